// DASH manifests made by the real ffmpeg and written by hand, parsed into representations and
// their fragment lists; hostile manifests that must neither crash nor exhaust memory.
#include "sites/dash_mpd_parser.h"

#include "platform/child_process.h"
#include "platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <cmath>

namespace tarvio {
namespace {

using DashMPDParser::DashFormat;

// A full URL takes precedence over a path and is marked with "U:", so a fragment that moved from
// one member to the other no longer matches. The position is not shown; the live test builds its
// own text for that. Durations are written with QString's default of six significant digits, so
// 2.0 becomes "@2".
QString describeFragment(const DashFragment &fragment) {
    QString text = fragment.url ? QStringLiteral("U:") + *fragment.url : fragment.path.value_or(QStringLiteral("?"));
    // Tests for presence, not for a value above zero. An initialization segment has no duration
    // and therefore gets no "@" part.
    if (fragment.duration)
        text += u'@' + QString::number(*fragment.duration);
    return text;
}

// "id | baseUrl | fragmentBaseUrl | fragment;fragment;...", "-" for absent members.
QString describeFragments(const DashFormat &format) {
    QStringList fragments;
    for (const DashFragment &fragment : format.fragments)
        fragments.append(describeFragment(fragment));
    // All four values go into one arg() call, which replaces the markers in a single pass. With
    // chained calls, a percent sign and digit inside a URL could be taken for the next marker.
    return QStringLiteral("%1 | %2 | %3 | %4")
        .arg(format.formatId, format.baseUrl.value_or(QStringLiteral("-")),
             format.fragmentBaseUrl.value_or(QStringLiteral("-")), fragments.join(u';'));
}

// "id video/audio container codec WxH@fps bw=.. sr=.. lang=.. drm=.. size=..".
QString describeAttributes(const DashFormat &format) {
    // Keeps an absent value apart from a zero, which would print as "0".
    const auto opt = [](const auto &value) {
        return value ? QString::number(*value) : QStringLiteral("-");
    };
    // Each further arg() call fills the lowest markers still left, so the order of the calls
    // decides the fields: the first takes %1 to %7, the bitrate %8, then the sample rate and
    // language %9 and %10. The bitrate is no optional and prints 0 when the manifest gives none.
    // Two decimals turn 30000/1001 into 29.97.
    return QStringLiteral("%1 %2 %3 %4 %5x%6@%7 bw=%8 sr=%9 lang=%10 drm=%11 size=%12")
        .arg(format.formatId, format.hasVideo ? QStringLiteral("video") : QStringLiteral("audio"), format.container,
             format.codec, opt(format.width), opt(format.height),
             format.fps ? QString::number(*format.fps, 'f', 2) : QStringLiteral("-"))
        .arg(format.bitrate)
        .arg(opt(format.sampleRate), format.language.value_or(QStringLiteral("-")))
        .arg(int(format.hasDrm))
        .arg(opt(format.filesize));
}

// Passes the current time as the moment of the parse, so it suits manifests whose expected values
// do not depend on the clock; the live window test calls parse() itself with a fixed time.
QList<DashFormat> parseOrFail(const QByteArray &mpd, const QString &url, const DashMPDParser::ParseLimits &limits = {}) {
    auto formats = DashMPDParser::parse(mpd, url, QDateTime::currentDateTimeUtc(), limits);
    if (!formats) {
        // A non-fatal failure is recorded here, and the caller goes on with an empty list. Callers
        // that index into the result must check its size first.
        ADD_FAILURE() << "parse failed: " << formats.error().description().toStdString();
        return {};
    }
    return *formats;
}

// Needs an ffmpeg with libx264 that can be started by name. Both addressing modes are made from
// the same six seconds of picture and sound, so the attributes must come out alike and only the
// fragment checks differ.
TEST(DashMPDParser, ManifestsWrittenByFfmpeg) {
    const struct {
        const char *name;
        bool timeline;
    } cases[] = {{"SegmentTemplate with SegmentTimeline", true}, {"numbered SegmentTemplate", false}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the chunks of the first run out of the count of
        // files made by the second.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // At 25 frames a second, a keyframe interval of 50 frames is two seconds, the same as the
        // segment duration, so the video can be cut at each two-second mark. The output name is
        // relative and lands in the working directory.
        platform::ChildProcess ffmpeg(
            QStringLiteral("ffmpeg"),
            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=6:size=320x240:rate=25", "-f",
             "lavfi", "-i", "sine=duration=6", "-c:v", "libx264", "-g", "50", "-c:a", "aac", "-f", "dash", "-seg_duration", "2",
             "-use_template", "1", "-use_timeline", c.timeline ? "1" : "0", "out.mpd"});
        // Has to come before start(), or out.mpd and its chunks would be written to the directory
        // of the test run.
        ffmpeg.setWorkingDirectory(dir.path());
        ASSERT_TRUE(ffmpeg.start().has_value());
        ASSERT_TRUE(ffmpeg.waitForExit(std::chrono::seconds(120)));
        // Fatal, since there is no manifest to read after a failed run. The log level leaves only
        // errors in stderr, which makes it short enough to show.
        ASSERT_TRUE(ffmpeg.exitStatus().succeeded()) << ffmpeg.stderrData().toStdString();

        QFile file(dir.filePath(QStringLiteral("out.mpd")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString mpdUrl = QUrl::fromLocalFile(file.fileName()).toString();
        // The trailing slash belongs to the expected value: without it, resolving a relative path
        // would replace the directory's own name instead of adding to it.
        const QString folderUrl = QUrl::fromLocalFile(dir.path() + u'/').toString();
        const QList<DashFormat> formats = parseOrFail(file.readAll(), mpdUrl);
        // Fatal because both entries are indexed below. The video stream is mapped first and so
        // has id 0, the audio id 1.
        ASSERT_EQ(formats.size(), 2);

        // Only the first four fields are compared as text: id, kind, container and codec. The
        // bitrate further on depends on the encoder, so it is merely required to be positive.
        EXPECT_EQ(describeAttributes(formats[0]).section(u' ', 0, 3), QStringLiteral("0 video mp4 avc1.f4000d"))
            << describeAttributes(formats[0]).toStdString();
        EXPECT_EQ(formats[0].width, 320);
        EXPECT_EQ(formats[0].height, 240);
        EXPECT_EQ(formats[0].fps, 25.0);
        EXPECT_GT(formats[0].bitrate, 0);
        EXPECT_EQ(formats[0].sampleRate, std::nullopt);
        // The fifth field is included here to show that audio has neither a size nor a frame rate:
        // "-x-@-".
        EXPECT_EQ(describeAttributes(formats[1]).section(u' ', 0, 4), QStringLiteral("1 audio mp4 mp4a.40.2 -x-@-"));
        // The sine source is given no rate, so this is ffmpeg's default for it.
        EXPECT_EQ(formats[1].sampleRate, 44100);

        for (const DashFormat &format : formats) {
            SCOPED_TRACE(describeFragments(format).toStdString());
            // No BaseURL in the manifest: fragments are found beside it.
            EXPECT_EQ(format.baseUrl, std::nullopt);
            // Fatal because the value is dereferenced when the fragment paths are resolved below.
            ASSERT_EQ(format.fragmentBaseUrl, folderUrl);
            ASSERT_GE(format.fragments.size(), 2);
            // The initialization segment comes first, as a path without a URL and without a
            // duration. Everything after it is media.
            EXPECT_EQ(format.fragments[0], (DashFragment{std::nullopt, "init-stream" + format.formatId + ".m4s", {}}));

            // The hyphen after the id keeps the pattern to this representation, and the prefix
            // leaves out its initialization file.
            const int chunksOnDisk =
                QDir(dir.path()).entryList({"chunk-stream" + format.formatId + "-*.m4s"}, QDir::Files).size();
            double total = 0;
            // Starts at 1 to pass over the initialization. The index then equals the segment
            // number, because ffmpeg numbers its segments from 1: fragments[1] is chunk 00001.
            for (qsizetype i = 1; i < format.fragments.size(); ++i) {
                const DashFragment &fragment = format.fragments[i];
                // Checked before the dereferences below, which would be undefined on an empty
                // optional.
                ASSERT_TRUE(fragment.path && fragment.duration && !fragment.url);
                EXPECT_EQ(*fragment.path,
                          QString::asprintf("chunk-stream%s-%05lld.m4s", qPrintable(format.formatId), qint64(i)));
                // Joins base and path by the usual URL rules and looks for the result on disk, so
                // a name that is well formed but points to the wrong folder fails too.
                const QUrl resolved = QUrl(*format.fragmentBaseUrl).resolved(QUrl(*fragment.path));
                EXPECT_TRUE(QFileInfo::exists(resolved.toLocalFile())) << resolved.toString().toStdString();
                total += *fragment.duration;
            }
            if (c.timeline) {
                // The timeline lists exactly the segments ffmpeg wrote, with their real lengths.
                EXPECT_EQ(format.fragments.size() - 1, chunksOnDisk);
                // A tolerance is needed because audio is cut at whole AAC frames, which do not
                // divide two seconds evenly at 44,100 samples a second.
                EXPECT_NEAR(total, 6.0, 0.1);
            } else {
                // Six seconds in segments of two: three fragments, each nominally two seconds.
                EXPECT_EQ(format.fragments.size() - 1, 3);
                // Exact comparison holds here: three nominal lengths of 2.0 add up without
                // rounding.
                EXPECT_EQ(total, 6.0);
            }
        }
    }
}

// Each manifest is reduced to one line per representation, so fragment order, URL form and
// durations are compared together. In the first case, 10 s in segments of 4 s round up to three,
// and the last keeps its nominal 4 s although only 2 s remain. There $Time$ counts in timescale
// units: 0, 4000, 8000. Representation "t" replaces only the media pattern and inherits the
// initialization, timescale and duration from the set.
TEST(DashMPDParser, FragmentListsFromHandWrittenManifests) {
    const struct {
        // In the timeline case, S t=0 d=20 r=2 at timescale 10 gives times 0, 20 and 40, and the
        // next entry goes on at 60 with length 1 s. For "a2", r=-1 fills up to the next entry at
        // 30, which makes three fragments; the last entry then runs to the period's end, 6 s or 60
        // units, which makes three more. An unknown identifier stays as written and "$$" becomes
        // one "$".
        const char *name;
        const char *mpdUrl;
        // In the SegmentList case the timeline would give six fragments, but only three SegmentURL
        // entries carry a media address, so the list ends it at three. The entry with nothing but
        // a mediaRange adds no fragment.
        const char *mpd;
        // One line for each representation, in document order across periods. Templates give paths
        // relative to the fragment base, segment lists give complete URLs. Where periods have only
        // start times, the first runs from 0 to 4 s and gets two segments of 2 s, and the second
        // runs from 4 to 10 s and gets three.
        std::vector<const char *> expected;
    } cases[] = {
        {"numbered template with a number width, template inherited from the set",
         "https://cdn.example/live/manifest.mpd",
         R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" mediaPresentationDuration="PT10S"><Period>
            <AdaptationSet mimeType="video/mp4" codecs="avc1.64001f">
              <SegmentTemplate timescale="1000" duration="4000" startNumber="1"
                  initialization="$RepresentationID$/init.mp4" media="$RepresentationID$/seg-$Number%05d$.m4s"/>
              <Representation id="vid" bandwidth="800000"/>
              <Representation id="t"><SegmentTemplate media="$RepresentationID$-$Time$.m4s"/></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"vid | - | https://cdn.example/live/ | vid/init.mp4;vid/seg-00001.m4s@4;vid/seg-00002.m4s@4;vid/seg-00003.m4s@4",
          "t | - | https://cdn.example/live/ | t/init.mp4;t-0.m4s@4;t-4000.m4s@4;t-8000.m4s@4"}},
        {"timeline: times run on, identifiers with widths, negative repeat counts",
         "https://cdn.example/a/m.mpd",
         R"MPD(<MPD mediaPresentationDuration="PT6S"><Period><AdaptationSet mimeType="audio/mp4">
            <Representation id="a1" bandwidth="128000">
              <SegmentTemplate timescale="10" startNumber="5"
                  media="$RepresentationID$_$Bandwidth%08d$_$Number$_$Time%06d$_$Unknown$.m4s$$">
                <SegmentTimeline><S t="0" d="20" r="2"/><S d="10"/></SegmentTimeline>
              </SegmentTemplate></Representation>
            <Representation id="a2"><SegmentTemplate timescale="10" media="a2-$Time$">
                <SegmentTimeline><S t="0" d="10" r="-1"/><S t="30" d="10" r="-1"/></SegmentTimeline>
              </SegmentTemplate></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"a1 | - | https://cdn.example/a/ | a1_00128000_5_000000_$Unknown$.m4s$@2;a1_00128000_6_000020_$Unknown$.m4s$@2;"
          "a1_00128000_7_000040_$Unknown$.m4s$@2;a1_00128000_8_000060_$Unknown$.m4s$@1",
          "a2 | - | https://cdn.example/a/ | a2-0@1;a2-10@1;a2-20@1;a2-30@1;a2-40@1;a2-50@1"}},
        {"SegmentList: the list limits the timeline, relative entries are resolved",
         "https://cdn.example/vod/manifest.mpd",
         R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011"><Period><AdaptationSet mimeType="video/mp4">
            <Representation id="list"><BaseURL>media/</BaseURL>
              <SegmentList timescale="1"><Initialization sourceURL="init.mp4"/>
                <SegmentTimeline><S d="2" r="5"/></SegmentTimeline>
                <SegmentURL media="a.m4s"/><SegmentURL media="https://other.example/b.m4s"/>
                <SegmentURL media="c.m4s"/><SegmentURL mediaRange="0-10"/>
              </SegmentList></Representation>
            <Representation id="plain"><SegmentList duration="3">
                <SegmentURL media="x.m4s"/><SegmentURL media="y.m4s"/></SegmentList></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"list | https://cdn.example/vod/media/ | https://cdn.example/vod/media/ | "
          "U:https://cdn.example/vod/media/init.mp4;U:https://cdn.example/vod/media/a.m4s@2;"
          "U:https://other.example/b.m4s@2;U:https://cdn.example/vod/media/c.m4s@2",
          "plain | - | https://cdn.example/vod/ | U:https://cdn.example/vod/x.m4s@3;U:https://cdn.example/vod/y.m4s@3"}},
        {"SegmentBase: one file, no fragments", "https://cdn.example/vod/manifest.mpd",
         R"MPD(<MPD><Period><AdaptationSet mimeType="audio/webm" codecs="opus">
            <Representation id="single"><BaseURL>audio.webm</BaseURL>
              <SegmentBase indexRange="100-200"><Initialization range="0-99"/></SegmentBase></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"single | https://cdn.example/vod/audio.webm | - | "}},
        {"BaseURL at every level (the innermost non-empty one decides), two periods",
         "https://cdn.example/live/manifest.mpd",
         R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" mediaPresentationDuration="PT10S">
            <BaseURL>https://root.example/r/</BaseURL>
            <Period duration="PT4S"><BaseURL>https://period.example/p/</BaseURL>
              <SegmentTemplate media="$RepresentationID$-$Number$.m4s" duration="2"/>
              <AdaptationSet mimeType="video/mp4"><BaseURL>https://set.example/s/</BaseURL>
                <Representation id="own"><BaseURL>video/</BaseURL></Representation>
                <Representation id="set"/></AdaptationSet>
              <AdaptationSet mimeType="audio/mp4"><Representation id="period"/></AdaptationSet>
            </Period>
            <Period duration="PT6S"><SegmentTemplate media="p2-$Number$.m4s" duration="3"/>
              <AdaptationSet mimeType="audio/mp4"><Representation id="root"><BaseURL></BaseURL></Representation>
              </AdaptationSet></Period></MPD>)MPD",
         {"own | https://cdn.example/live/video/ | https://cdn.example/live/video/ | own-1.m4s@2;own-2.m4s@2",
          "set | https://set.example/s/ | https://set.example/s/ | set-1.m4s@2;set-2.m4s@2",
          "period | https://period.example/p/ | https://period.example/p/ | period-1.m4s@2;period-2.m4s@2",
          "root | https://root.example/r/ | https://root.example/r/ | p2-1.m4s@3;p2-2.m4s@3"}},
        {"periods without a duration end where the next one starts", "https://cdn.example/m.mpd",
         R"MPD(<MPD mediaPresentationDuration="PT10S">
            <Period start="PT0S"><AdaptationSet mimeType="video/mp4"><SegmentTemplate media="a-$Number$" duration="2"/>
              <Representation id="a"/></AdaptationSet></Period>
            <Period start="PT4S"><AdaptationSet mimeType="video/mp4"><SegmentTemplate media="b-$Number$" duration="2"/>
              <Representation id="b"/></AdaptationSet></Period></MPD>)MPD",
         {"a | - | https://cdn.example/ | a-1@2;a-2@2", "b | - | https://cdn.example/ | b-1@2;b-2@2;b-3@2"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<DashFormat> formats = parseOrFail(QByteArray(c.mpd), QString::fromLatin1(c.mpdUrl));
        QStringList described;
        for (const DashFormat &format : formats)
            described.append(describeFragments(format));
        QStringList expected;
        for (const char *line : c.expected)
            expected.append(QString::fromUtf8(line));
        // Joined into one string, so a missing, additional or misplaced representation fails as
        // well, and the message shows both lists in full.
        EXPECT_EQ(described.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    }
}

// Pins which level decides each attribute. A representation's own size, frame rate and bandwidth
// win over the set's, but the language does not: "own" says "fr" and still gets the set's "en".
// Values that cannot be used count as absent, so width="wide" and bandwidth="-1" fall back to 640
// and 500000. A ContentProtection on the set marks its representations as protected, while one
// inside a representation marks that one alone.
TEST(DashMPDParser, RepresentationAttributes) {
    const struct {
        const char *name;
        // For application/mp4 the codec decides: "avc1" makes it video, while "stpp" is text and
        // is left out. Without a MIME type the codec alone is enough, so "opus" becomes audio in
        // mp4.
        const char *mpd;
        // A representation missing from this list must be missing from the result too, which is
        // how the two text tracks are covered. For sizes, yt:contentLength comes first; where it
        // is -5 the number after /clen/ is used, here 9.
        std::vector<const char *> expected;
    } cases[] = {
        {"inheritance from the set, audio keeps no picture values, DRM and language from the set",
         R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011"><Period>
            <AdaptationSet mimeType="video/mp4" codecs="avc1.4d401f" width="640" height="360" frameRate="30000/1001"
                bandwidth="500000" lang="en"><ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011"/>
              <Representation id="own" width="1280" height="720" frameRate="60" bandwidth="2500000" lang="fr"/>
              <Representation id="inherits" width="wide" bandwidth="-1"/></AdaptationSet>
            <AdaptationSet mimeType="audio/mp4" codecs="mp4a.40.2" width="640" frameRate="25" audioSamplingRate="48000">
              <Representation id="aud" bandwidth="96000"/>
              <Representation id="aud-drm" audioSamplingRate="44100"><ContentProtection/></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"own video mp4 avc1.4d401f 1280x720@60.00 bw=2500000 sr=- lang=en drm=1 size=-",
          "inherits video mp4 avc1.4d401f 640x360@29.97 bw=500000 sr=- lang=en drm=1 size=-",
          "aud audio mp4 mp4a.40.2 -x-@- bw=96000 sr=48000 lang=- drm=0 size=-",
          "aud-drm audio mp4 mp4a.40.2 -x-@- bw=0 sr=44100 lang=- drm=1 size=-"}},
        {"content types and containers (text tracks left out)",
         R"MPD(<MPD><Period><AdaptationSet>
            <Representation id="vtt" mimeType="text/vtt"/>
            <Representation id="stpp" mimeType="application/mp4" codecs="stpp"/>
            <Representation id="app-avc" mimeType="application/mp4" codecs="avc1.64001f"/>
            <Representation id="opus" codecs="opus"/>
            <Representation id="mpeg" mimeType="audio/mpeg"/>
            <Representation id="mp2t" mimeType="video/mp2t"/>
            <Representation id="webm" mimeType="video/webm" codecs="vp9"/>
            <Representation id="3gp" mimeType="video/3gpp"/>
            </AdaptationSet></Period></MPD>)MPD",
         {"app-avc video mp4 avc1.64001f -x-@- bw=0 sr=- lang=- drm=0 size=-",
          "opus audio mp4 opus -x-@- bw=0 sr=- lang=- drm=0 size=-",
          "mpeg audio ts  -x-@- bw=0 sr=- lang=- drm=0 size=-", "mp2t video mp4  -x-@- bw=0 sr=- lang=- drm=0 size=-",
          "webm video webm vp9 -x-@- bw=0 sr=- lang=- drm=0 size=-", "3gp video 3gp  -x-@- bw=0 sr=- lang=- drm=0 size=-"}},
        {"prefixed DASH namespace; sizes from yt:contentLength, else (also when unusable) from /clen/",
         R"MPD(<dash:MPD xmlns:dash="urn:mpeg:dash:schema:mpd:2011" xmlns:yt="http://youtube.com/yt/2012/10/10">
            <dash:Period><dash:AdaptationSet mimeType="audio/mp4">
              <dash:Representation id="yt"><dash:BaseURL yt:contentLength="4242">https://r.example/v?x=1</dash:BaseURL></dash:Representation>
              <dash:Representation id="clen"><dash:BaseURL>https://r.example/videoplayback/clen/777/dur/1</dash:BaseURL></dash:Representation>
              <dash:Representation id="bad"><dash:BaseURL yt:contentLength="-5">https://r.example/clen/9</dash:BaseURL></dash:Representation>
            </dash:AdaptationSet></dash:Period></dash:MPD>)MPD",
         {"yt audio mp4  -x-@- bw=0 sr=- lang=- drm=0 size=4242", "clen audio mp4  -x-@- bw=0 sr=- lang=- drm=0 size=777",
          "bad audio mp4  -x-@- bw=0 sr=- lang=- drm=0 size=9"}},
        {"a type written Dynamic is no live manifest",
         R"MPD(<MPD type="Dynamic"><Period><AdaptationSet mimeType="video/mp4"><Representation id="v"/>
            </AdaptationSet></Period></MPD>)MPD",
         {"v video mp4  -x-@- bw=0 sr=- lang=- drm=0 size=-"}},
        {"a live manifest gives its representations",
         R"MPD(<MPD type="dynamic"><Period><AdaptationSet mimeType="video/mp4"><Representation id="v"/>
            </AdaptationSet></Period></MPD>)MPD",
         {"v video mp4  -x-@- bw=0 sr=- lang=- drm=0 size=-"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<DashFormat> formats = parseOrFail(QByteArray(c.mpd), QStringLiteral("https://m.example/x.mpd"));
        QStringList described;
        // describeAttributes() shows nothing of the manifest's type, so the "Dynamic" and
        // "dynamic" cases expect the same line. They pin that both are parsed and keep their
        // representation.
        for (const DashFormat &format : formats)
            described.append(describeAttributes(format));
        QStringList expected;
        for (const char *line : c.expected)
            expected.append(QString::fromUtf8(line));
        EXPECT_EQ(described.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    }
}

// All the extreme values sit in one manifest, so a bad representation that stopped the parse or
// disturbed its neighbours would show. Two pairs mark the limits: r=499999 makes exactly 500,000
// fragments and is kept, r=500000 makes one more and is not; the largest 64-bit start number is
// fine for one segment but not for two.
TEST(DashMPDParser, HostileNumbersLeaveOutOnlyTheRepresentationConcerned) {
    // A template of 1000 characters over 200,000 fragments would need more than 200 million
    // characters of paths, although the number of fragments is within the cap.
    const QString longName = QString(1000, u'x');
    // Some sizes come from division rather than from a repeat count: "tiny-duration" has segments
    // of a billionth of a second, so 10 s would hold 10,000,000,000 of them. In "time-overflow"
    // the first time still fits, but the second, 100 further on, does not. "ok" takes its
    // timescale of 1000 from the set, so a duration of 2000 is 2 s and gives five fragments.
    const QByteArray mpd = QStringLiteral(R"MPD(<MPD mediaPresentationDuration="PT10S">
        <Period><AdaptationSet mimeType="video/mp4">
          <SegmentTemplate media="$RepresentationID$-$Number$.m4s" timescale="1000"/>
          <Representation id="ok"><SegmentTemplate duration="2000"/></Representation>
          <Representation id="huge-r"><SegmentTemplate><SegmentTimeline><S t="0" d="1" r="999999999999"/>
            </SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="max-r"><SegmentTemplate><SegmentTimeline><S d="1" r="9223372036854775807"/>
            </SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="many-entries"><SegmentTemplate><SegmentTimeline><S d="1" r="300000"/>
            <S d="1" r="300000"/></SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="at-cap"><SegmentTemplate><SegmentTimeline><S d="1" r="499999"/>
            </SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="over-cap"><SegmentTemplate><SegmentTimeline><S d="1" r="500000"/>
            </SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="tiny-duration"><SegmentTemplate timescale="1000000000" duration="1"/></Representation>
          <Representation id="time-overflow"><SegmentTemplate><SegmentTimeline>
            <S t="9223372036854775800" d="100" r="1"/></SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="number-overflow"><SegmentTemplate startNumber="9223372036854775807"><SegmentTimeline>
            <S d="1" r="1"/></SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="number-max"><SegmentTemplate startNumber="9223372036854775807"><SegmentTimeline>
            <S d="1"/></SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="negative-d"><SegmentTemplate><SegmentTimeline><S d="-5"/></SegmentTimeline>
            </SegmentTemplate></Representation>
          <Representation id="wide-number"><SegmentTemplate media="$Number%0999999999d$" duration="2000"/>
            </Representation>
          <Representation id="long-template"><SegmentTemplate media="@LONG@$Number$"><SegmentTimeline>
            <S d="1" r="199999"/></SegmentTimeline></SegmentTemplate></Representation>
          <Representation id="unreadable" startNumber="1e3"><SegmentTemplate duration="NaN" timescale="-4"/>
            </Representation>
        </AdaptationSet></Period>
        <Period duration="PT99999999999999999999H"><AdaptationSet mimeType="video/mp4">
          <Representation id="long-period"><SegmentTemplate media="p-$Number$" duration="2"/></Representation>
        </AdaptationSet></Period></MPD>)MPD")
                               .replace(QStringLiteral("@LONG@"), longName)
                               .toUtf8();

    // Each representation over its cap counts in full against the budget of the whole manifest
    // (see below): this one is given room for all of them, so that each is seen to be left out.
    DashMPDParser::ParseLimits roomy;
    // Only the fragment budget is raised; the time limit keeps its default.
    roomy.fragmentsPerManifest = 100 * DashMPDParser::kMaxFragmentsPerManifest;
    const QList<DashFormat> formats = parseOrFail(mpd, QStringLiteral("https://cdn.example/m.mpd"), roomy);
    // Keyed by id, so the comparison does not depend on order. The ids in the manifest have to
    // stay unique, because a second entry with the same id would overwrite the first.
    QMap<QString, qsizetype> kept;
    for (const DashFormat &format : formats)
        kept.insert(format.formatId, format.fragments.size());
    // "unreadable": the unreadable attributes are ignored, the inherited template has no
    // duration left, so there is nothing to expand. Every other representation is left out.
    const QMap<QString, qsizetype> expectedKept{
        {"ok", 5}, {"at-cap", DashMPDParser::kMaxFragmentsPerRepresentation}, {"number-max", 1}, {"unreadable", 0}};
    EXPECT_EQ(kept, expectedKept);
    for (const DashFormat &format : formats) {
        if (format.formatId == u"number-max") {
            // The number is printed without wrapping. One unit at the inherited timescale of 1000
            // is 0.001 s, and the position is the segment's time, 0, rather than its number,
            // because it comes from a timeline.
            EXPECT_EQ(format.fragments, (QList<DashFragment>{{{}, "number-max-9223372036854775807.m4s", 0.001, 0}}));
        }
    }
    for (const char *id : {"huge-r", "max-r", "many-entries", "over-cap", "tiny-duration", "time-overflow",
                           "number-overflow", "negative-d", "wide-number", "long-template", "long-period"}) {
        // Guards the next check: a misspelt id would be absent from the result for the wrong
        // reason and the test would still pass.
        EXPECT_TRUE(mpd.contains(QByteArray("id=\"") + id + '"')) << id;
        EXPECT_FALSE(kept.contains(QLatin1String(id))) << id;
    }
}

// Live manifests list the segments that exist at the moment of the parse; each segment carries
// the time (with a timeline) or number that names it across refreshes.
TEST(DashMPDParser, LiveManifestsGiveTheirCurrentWindow) {
    // A fixed moment handed to parse() in place of the clock, so the windows below can be worked
    // out by hand.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-05-01T12:00:00.000Z"), Qt::ISODateWithMs);
    // In the second case the stream has run for 100 s, so 50 segments of 2 s are complete; a depth
    // of 10 s keeps the last five, numbers 46 to 50. In the third, 240 s have passed but the
    // period starts at 100 s, which leaves 140 s and four complete segments of 30 s. The default
    // depth keeps the last two, with offsets 2 and 3 and times 600 and 900. In the fourth, 6 s
    // have passed, so an open repeat of 2 s gives three fragments.
    const struct {
        const char *name;
        const char *mpd;
        QStringList fragments;  // path@duration#position, the initialization first
    } cases[] = {
        {"timeline as ffmpeg writes it",
         R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT1S"
              availabilityStartTime="2026-05-01T11:59:50.000Z" timeShiftBufferDepth="PT3.0S">
            <Period id="0" start="PT0.0S"><AdaptationSet contentType="video">
            <Representation id="0" mimeType="video/mp4" codecs="avc1.f4000a"><SegmentTemplate timescale="10240"
              initialization="init-stream$RepresentationID$.m4s" media="chunk-stream$RepresentationID$-$Number%05d$.m4s"
              startNumber="4"><SegmentTimeline><S t="30720" d="10240" r="2"/></SegmentTimeline></SegmentTemplate>
            </Representation></AdaptationSet></Period></MPD>)MPD",
         {"init-stream0.m4s", "chunk-stream0-00004.m4s@1#30720", "chunk-stream0-00005.m4s@1#40960",
          "chunk-stream0-00006.m4s@1#51200"}},
        {"numbered template: complete segments of the time-shift window",
         R"MPD(<MPD type="dynamic" availabilityStartTime="2026-05-01T11:58:20Z" timeShiftBufferDepth="PT10S">
            <Period start="PT0S"><AdaptationSet mimeType="video/mp4"><Representation id="v">
            <SegmentTemplate media="v-$Number$.m4s" duration="2" startNumber="1"/></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"v-46.m4s@2#46", "v-47.m4s@2#47", "v-48.m4s@2#48", "v-49.m4s@2#49", "v-50.m4s@2#50"}},
        {"numbered template of a later period, window from the default depth",
         R"MPD(<MPD type="dynamic" availabilityStartTime="2026-05-01T11:56:00Z">
            <Period start="PT100S"><AdaptationSet mimeType="video/mp4"><Representation id="v">
            <SegmentTemplate media="v-$Time$.m4s" timescale="10" duration="300" startNumber="0"/></Representation>
            </AdaptationSet></Period></MPD>)MPD",
         {"v-600.m4s@30#2", "v-900.m4s@30#3"}},
        {"open repeat count runs to the live edge",
         R"MPD(<MPD type="dynamic" availabilityStartTime="2026-05-01T11:59:54Z">
            <Period><AdaptationSet mimeType="video/mp4"><Representation id="v">
            <SegmentTemplate media="v-$Time$.m4s" timescale="1"><SegmentTimeline><S t="0" d="2" r="-1"/>
            </SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>)MPD",
         {"v-0.m4s@2#0", "v-2.m4s@2#2", "v-4.m4s@2#4"}},
        {"numbered template without a start time has no window",
         R"MPD(<MPD type="dynamic"><Period><AdaptationSet mimeType="video/mp4"><Representation id="v">
            <SegmentTemplate media="v-$Number$.m4s" duration="2"/></Representation></AdaptationSet></Period></MPD>)MPD",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Called directly because parseOrFail() would put the current time in place of the fixed
        // one.
        const auto formats = DashMPDParser::parse(QByteArray(c.mpd), QStringLiteral("http://live.example/a/m.mpd"), now);
        ASSERT_TRUE(formats) << formats.error().description().toStdString();
        // Collects the fragments of all representations in one list. An empty expectation
        // therefore says only that there are no fragments, not whether the representation itself
        // was kept.
        QStringList described;
        for (const DashFormat &format : *formats) {
            for (const DashFragment &fragment : format.fragments) {
                QString text = fragment.path.value_or(QStringLiteral("?"));
                if (fragment.duration)
                    text += u'@' + QString::number(*fragment.duration);
                // Tests for presence, so a position of 0 is still written, as in "v-0.m4s@2#0".
                // The position is the time for a timeline and the number for a numbered template,
                // whichever of them the path contains: "chunk-stream0-00004.m4s" has position
                // 30720.
                if (fragment.position)
                    text += u'#' + QString::number(*fragment.position);
                described.append(text);
            }
        }
        EXPECT_EQ(described.join(u' ').toStdString(), c.fragments.join(u' ').toStdString());
    }

    // What the root says of updates, read before anything else: the first case asks for a
    // fetch every second over three seconds of window.
    using Timing = DashMPDParser::ManifestTiming;
    // The members are whether the manifest is live, its update period and its window depth, both
    // in seconds. The first two table rows are used by index, so they must keep their places.
    EXPECT_EQ(DashMPDParser::manifestTiming(QByteArray(cases[0].mpd)), (Timing{true, 1.0, 3.0}));
    // A live manifest may leave out the update period, which is then empty rather than zero.
    EXPECT_EQ(DashMPDParser::manifestTiming(QByteArray(cases[1].mpd)), (Timing{true, std::nullopt, 10.0}));
    // The XML declaration and a comment before the root are passed over. The update period is
    // reported even for a static manifest, so its presence does not mean that the manifest is
    // live.
    EXPECT_EQ(DashMPDParser::manifestTiming(QByteArray(
                  "<?xml version=\"1.0\"?><!-- written by hand --><MPD type=\"static\" minimumUpdatePeriod=\"PT2S\"/>")),
              (Timing{false, 2.0, std::nullopt}));
    // Without a readable root the result is empty; no error value is involved.
    EXPECT_FALSE(DashMPDParser::manifestTiming(QByteArray("not a manifest")));
}

// Representations that each inherit one long timeline count against one budget for the whole
// manifest: a few KB must not expand into tens of millions of fragments, nor make the parse walk
// a timeline too long for any representation once for each of them. The budget decides, not the
// clock: these parses get all the time they need, and one past its time fails whatever it does.
TEST(DashMPDParser, ManyRepresentationsShareOneFragmentBudget) {
    // `entries` timeline entries, each repeated for `repeat` more fragments (the first for
    // `firstRepeat` more, when given).
    const auto manifest = [](int representations, int entries, int repeat, std::optional<int> firstRepeat = {}) {
        // The template sits on the set, so each representation added below inherits the whole
        // timeline without repeating it.
        QByteArray mpd = R"MPD(<MPD mediaPresentationDuration="PT10S"><Period><AdaptationSet mimeType="video/mp4">
          <SegmentTemplate media="$RepresentationID$/$Number$.m4s"><SegmentTimeline>)MPD";
        // The first entry can have its own repeat count, to put the timeline over the cap either
        // at its first entry or only after walking many.
        for (int i = 0; i < entries; ++i)
            mpd += "<S d=\"1\" r=\"" + QByteArray::number(i == 0 ? firstRepeat.value_or(repeat) : repeat) + "\"/>";
        mpd += "</SegmentTimeline></SegmentTemplate>";
        // These carry nothing but an id, so a representation adds only a few bytes to the manifest
        // while its share of the timeline can be half a million fragments.
        for (int i = 0; i < representations; ++i)
            mpd += QByteArray("<Representation id=\"r") + QByteArray::number(i) + "\"/>";
        return mpd + "</AdaptationSet></Period></MPD>";
    };
    DashMPDParser::ParseLimits unhurried;
    // Long enough that a slow machine cannot turn an expected budget failure into a time failure.
    unhurried.time = std::chrono::hours(24);
    // 20,000 representations sharing one timeline of 500,001 entries, the first alone already
    // more than a representation may have.
    const int cap = int(DashMPDParser::kMaxFragmentsPerRepresentation);
    // A repeat count equal to the cap makes cap + 1 fragments from the first entry. The 500,000
    // entries after it matter only to a parser that keeps walking once the answer is known.
    const QByteArray overFromTheStart = manifest(20'000, cap + 1, 0, cap);
    const QString url = QStringLiteral("https://m.example/x.mpd");
    const QString overBudget = QString::number(DashMPDParser::kMaxFragmentsPerManifest);
    // Used as a number of entries with r=0, each of which is one fragment, so the cap is passed
    // only at the very last entry.
    const qint64 overCap = DashMPDParser::kMaxFragmentsPerRepresentation + 1;
    // 2,000 periods of 100,000 segments each.
    QByteArray periods = "<MPD>";
    // Each period has its own timeline, well within the cap for one representation. Only a count
    // carried on from period to period notices the 200 million fragments they add up to.
    for (int i = 0; i < 2000; ++i)
        periods += R"(<Period duration="PT100000S"><AdaptationSet mimeType="video/mp4"><Representation id="v">)"
                   R"(<SegmentTemplate media="$Number$.m4s"><SegmentTimeline><S d="1" r="99999"/></SegmentTimeline>)"
                   R"(</SegmentTemplate></Representation></AdaptationSet></Period>)";
    periods += "</MPD>";
    using Cause = ManifestError::Cause;
    const qint64 fragmentLimit = DashMPDParser::kMaxFragmentsPerManifest;
    // The first row asks for 100 times 499,999 fragments, each representation being one under the
    // cap. The second has just three representations of 500,001 and must fail as well, so what is
    // refused for one representation still has to be charged to the manifest.
    const struct {
        const char *name;
        QByteArray mpd;
        // The row for the time limit sets the time to zero and reuses the manifest of the second
        // row, which would also exceed the fragment budget. The expected cause shows that the time
        // is reported first.
        DashMPDParser::ParseLimits limits;
        QString detailPart;  // of the failure
        Cause cause;
        // The bound that was exceeded, in the unit of its cause: fragments for the budget,
        // milliseconds for the time.
        qint64 limit;
    } failing[] = {
        {"one repeated entry, expanded for each", manifest(100, 1, 499998), unhurried, overBudget,
         Cause::tooManyFragments, fragmentLimit},
        {"a timeline too long for any, walked for each", manifest(3, int(overCap), 0), unhurried, overBudget,
         Cause::tooManyFragments, fragmentLimit},
        // Over the cap from its first entry: found out at once, charged in full all the same, so
        // the budget stops the parse after two of the 20,000 instead of the clock after all.
        {"a timeline too long for any from its first entry, for each", overFromTheStart, unhurried, overBudget,
         Cause::tooManyFragments, fragmentLimit},
        {"many periods, each within the cap", periods, unhurried, overBudget, Cause::tooManyFragments, fragmentLimit},
        {"past the time limit", manifest(3, int(overCap), 0), {DashMPDParser::kMaxFragmentsPerManifest, {}},
         QStringLiteral("MPD 解析超过 0 毫秒"), Cause::tooSlowToRead, 0},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.name);
        const auto result = DashMPDParser::parse(c.mpd, url, QDateTime::currentDateTimeUtc(), c.limits);
        // Fatal because error() may not be read from a result that holds a value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ManifestError::Kind::invalidFormat);
        // Only the part with the limit is looked for, which leaves the wording around it free to
        // change.
        EXPECT_TRUE(result.error().detail.contains(c.detailPart)) << result.error().detail.toStdString();
        EXPECT_EQ(result.error().cause, c.cause);
        EXPECT_EQ(result.error().limit, c.limit);
    }
    // Confirms the proportion that the first row relies on: less than 8 KB of manifest asks for
    // almost 50 million fragments.
    EXPECT_LT(manifest(100, 1, 499998).size(), 8 * 1024);

    // Within the budget, the same timeline serves each representation in full, and one too
    // long for any representation is left out of it alone.
    const auto within = DashMPDParser::parse(manifest(2, 1, 499998), url, QDateTime::currentDateTimeUtc(), unhurried);
    ASSERT_TRUE(within) << within.error().detail.toStdString();
    // Fatal because the second representation is read below. Two times 499,999 is 999,998
    // fragments, which the budget still has to allow.
    ASSERT_EQ(within->size(), 2);
    EXPECT_EQ(within->at(1).fragments.size(), 499999);
    // Without a startNumber the count begins at 1, so the last number equals the number of
    // fragments. Reading the second representation shows that the first did not use up the
    // timeline they share.
    EXPECT_EQ(within->at(1).fragments.back().path, QStringLiteral("r1/499999.m4s"));
    const auto skipped = DashMPDParser::parse(manifest(1, int(overCap), 0), url, QDateTime::currentDateTimeUtc(), unhurried);
    ASSERT_TRUE(skipped) << skipped.error().detail.toStdString();
    // The parse succeeds, but the representation is left out altogether instead of being returned
    // with an empty fragment list.
    EXPECT_TRUE(skipped->isEmpty());
}

// The cause depends on how far the reader gets. Input that fails before a root element has been
// opened is noRootElement, even if it is not XML at all; once <MPD> has been read, a fault further
// on is notXml.
TEST(DashMPDParser, InputThatIsNoManifestFails) {
    using Cause = ManifestError::Cause;
    const struct {
        const char *name;
        // The binary row passes its length, 10, because it begins with a zero byte: built from a
        // plain C string, it would be empty and merely repeat the first row.
        QByteArray bytes;
        // A null pointer leaves the wording open, and the test then asks only that there is some
        // detail.
        const char *detail;  // the start of the error's detail
        Cause cause;
    } cases[] = {
        {"empty", QByteArray(), "MPD 无根元素", Cause::noRootElement},
        {"only a comment", "<?xml version=\"1.0\"?><!-- nothing -->", "MPD 无根元素", Cause::noRootElement},
        {"not XML", "{\"formats\": []}", nullptr, Cause::noRootElement},
        {"cut off", "<MPD><Period><AdaptationSet>", nullptr, Cause::notXml},
        {"mismatched tags", "<MPD><Period></AdaptationSet></MPD>", nullptr, Cause::notXml},
        {"binary", QByteArray("\x00\x01\x02\xff<MPD/>", 10), nullptr, Cause::noRootElement},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the time and the limits to their defaults, since these inputs fail before either
        // could matter.
        const auto result = DashMPDParser::parse(c.bytes, QStringLiteral("https://m.example/x.mpd"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ManifestError::Kind::invalidFormat);
        EXPECT_EQ(result.error().cause, c.cause);
        if (c.detail)
            EXPECT_EQ(result.error().detail, QString::fromUtf8(c.detail));
        else
            EXPECT_FALSE(result.error().detail.isEmpty());
    }
}

// Each text is given to both parsers, so a valid duration also has to be refused as a frame rate
// and the other way round. PT1H2M3.5S is 3600 + 120 + 3.5 = 3723.5 seconds.
TEST(DashMPDParser, DurationsAndFrameRates) {
    const struct {
        const char *text;
        // Empty stands for unusable as well as absent. A zero duration belongs here, as do forms
        // with days, a negative part, "nan" and 1e400, which is too large for a double.
        std::optional<double> duration;
        // Either a plain number or a fraction. A zero denominator, a missing numerator, a negative
        // value and "inf" all give no rate, so callers never receive an infinite or negative one
        // from these texts.
        std::optional<double> frameRate;
    } cases[] = {
        {"PT1H2M3.5S", 3723.5, std::nullopt},
        {"PT45S", 45, std::nullopt},
        {"PT0S", std::nullopt, std::nullopt},
        {"P2D", std::nullopt, std::nullopt},
        {"P1DT2H", std::nullopt, std::nullopt},
        {"1H", std::nullopt, std::nullopt},
        {"PTnanS", std::nullopt, std::nullopt},
        {"PT1e400S", std::nullopt, std::nullopt},
        {"PT-5S", std::nullopt, std::nullopt},
        {"30000/1001", std::nullopt, 30000.0 / 1001.0},
        {"25", std::nullopt, 25},
        {"24/0", std::nullopt, std::nullopt},
        {"/25", std::nullopt, std::nullopt},
        {"-25", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(DashMPDParser::parseISO8601Duration(text), c.duration) << c.text;
        // Exact equality works for the fraction because the expected value comes from the same
        // division of two doubles.
        EXPECT_EQ(DashMPDParser::parseFrameRate(text), c.frameRate) << c.text;
    }
    // Both parsers take an optional text and hand absence on, so a missing attribute can be passed
    // in without a check beforehand.
    EXPECT_EQ(DashMPDParser::parseISO8601Duration(std::nullopt), std::nullopt);
    EXPECT_EQ(DashMPDParser::parseFrameRate(std::nullopt), std::nullopt);
}

} // namespace
} // namespace tarvio
