// Quality lists per container, audio-track options and the standalone audio choice.
#include "sites/download_planner.h"

#include "storage/localization.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvio {
namespace {

// "id|label|video|audio|size".
std::string describe(const QList<VideoQuality> &qualities) {
    QStringList lines;
    for (const VideoQuality &q : qualities) {
        // The four-string arg() fills %1 to %4 in one pass, so a percent sign inside a label can't
        // be taken for a placeholder; the size then takes %5. An unset audio id prints as "-",
        // while an empty video id leaves nothing between its bars, as in "audio|Audio||251|400".
        lines.append(QStringLiteral("%1|%2|%3|%4|%5")
                         .arg(q.id, q.label, q.videoFormatId, q.audioFormatId.value_or(QStringLiteral("-")))
                         .arg(q.totalSize));
    }
    // There is no newline after the last row, which matches what lines() builds, and an empty list
    // gives an empty string.
    return lines.join(u'\n').toStdString();
}

// "id|name|default|drc|format|codec|bitrate|size".
std::string describe(const QList<AudioTrackOption> &options) {
    QStringList lines;
    for (const AudioTrackOption &o : options) {
        // Successive arg() calls fill the lowest placeholder still left, so they must follow the
        // order of the row. Text already filled in is scanned again by the next call, so an id or
        // track name in a case must not contain something like "%3". An unknown length prints as
        // "-" and so differs from a known length of 0.
        lines.append(QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                         .arg(o.id, o.trackName)
                         .arg(int(o.isDefault))
                         .arg(int(o.isDrc))
                         .arg(o.formatId, o.codec)
                         .arg(o.bitrate)
                         .arg(o.contentLength ? QString::number(*o.contentLength) : QStringLiteral("-")));
    }
    return lines.join(u'\n').toStdString();
}

// Joins with the same newline as describe(), so one literal stands for one expected row. It takes
// plain C strings; a row with a part known only at run time, such as the localized label in
// AudioTrackOptions, has to be concatenated with its own "\n" instead.
std::string lines(std::initializer_list<const char *> items) {
    QStringList list;
    for (const char *item : items)
        list.append(QString::fromUtf8(item));
    return list.join(u'\n').toStdString();
}

// A page with streams in two containers, audio in both kinds, a DRC and a non-default audio
// variant, and a muxed stream without a height.
QList<VideoStreamFormat> mixedPage() {
    // Several streams are here to lose: 139 has the highest audio bitrate but is not a default
    // track, and 140-drc beats 140 on bitrate but is DRC. 136 has no contentLength, so its size
    // must be estimated from bitrate and duration. Designated initializers must keep the order in
    // which the struct declares its fields, and a field left out keeps its default.
    return {
        {.id = "137", .container = "mp4", .mimeType = "video/mp4; codecs=\"avc1.640028\"", .hasVideo = true,
         .height = 1080, .codec = "avc1.640028", .bitrate = 4000000, .contentLength = 1000},
        {.id = "248", .container = "webm", .mimeType = "video/webm", .hasVideo = true, .height = 1080, .codec = "vp9",
         .bitrate = 5000000, .contentLength = 2000},
        {.id = "136", .container = "mp4", .mimeType = "video/mp4", .hasVideo = true, .height = 720, .codec = "avc1",
         .bitrate = 2000000, .fps = 60},
        {.id = "400", .container = "mp4", .mimeType = "video/mp4", .hasVideo = true, .height = 1440, .codec = "av01",
         .bitrate = 9000000, .contentLength = 5000, .fps = 60, .hdrType = ""},
        {.id = "muxed", .container = "flv", .hasVideo = true, .hasAudio = true, .bitrate = 800000},
        {.id = "140", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.2",
         .bitrate = 128000, .contentLength = 300, .isDefault = true},
        {.id = "251", .container = "webm", .mimeType = "audio/webm", .hasAudio = true, .codec = "opus",
         .bitrate = 160000, .contentLength = 400, .isDefault = true},
        {.id = "140-drc", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.2",
         .bitrate = 200000, .isDefault = true, .isDrc = true},
        {.id = "139", .container = "m4a", .mimeType = "audio/mp4", .hasAudio = true, .codec = "mp4a.40.5",
         .bitrate = 999999},
    };
}

TEST(DownloadPlanner, QualitiesPerContainer) {
    // The sizes add video and audio: 5000 + 300 = 5300 for 1440p and 1000 + 300 = 1300 for 1080p.
    // Stream 136 has no length, so 2000000 / 8 * 10 s = 2500000 is estimated, and 300 for stream
    // 140 makes 2500300. The 60 fps streams get "60" in their label. Rows run from the tallest
    // height down.
    const std::string mp4 = lines({"1440p|2K60 HDR|400|140|5300", "1080p|1080p|137|140|1300",
                                   "720p|720p60|136|140|2500300"});
    const struct {
        const char *name;
        // Unset means that no container was asked for, which gives the same list as "mp4" on this
        // page. A set value is compared exactly, so "MP4" finds neither the mp4 video nor the AAC
        // narrowing, and the richer default stream 251 (160000 against 128000) becomes the
        // standalone audio.
        std::optional<QString> container;
        std::string expected;
    } cases[] = {
        // The avc1 stream wins 1080p over the larger VP9 one; audio is the default, non-DRC AAC.
        {"no container", std::nullopt, mp4},
        {"mp4 pairs m4a audio", QStringLiteral("mp4"), mp4},
        {"webm pairs webm audio", QStringLiteral("webm"), lines({"1080p|1080p|248|251|2400"})},
        // Exact container comparison: no video, and no "MP4" audio to narrow to.
        {"MP4 in capitals", QStringLiteral("MP4"), lines({"audio|Audio||251|400"})},
        {"container whose video has no height", QStringLiteral("flv"), lines({"audio|Audio||251|400"})},
    };
    // The duration of 10 seconds matters just for streams without a contentLength. The case name
    // is printed on failure because the loop makes the failing line the same for the whole table.
    for (const auto &c : cases)
        EXPECT_EQ(describe(DownloadPlanner::buildQualities(mixedPage(), 10, c.container)), c.expected) << c.name;

    // The keys come from the containers of streams with video. "m4a" is therefore missing, while
    // "flv" is there although its one stream has no height and its list falls back to the audio
    // entry.
    const auto byContainer = DownloadPlanner::buildQualitiesByContainer(mixedPage(), 10);
    // The list comparison depends on order, so the keys must come out sorted, not in the order of
    // the page, where mp4 comes first.
    EXPECT_EQ(byContainer.keys(), (QStringList{"flv", "mp4", "webm"}));
    // Ties the two entry points together: a container's list in the map must equal what
    // buildQualities() returns when asked for that container, in all fields that VideoQuality
    // compares and not just those that describe() prints.
    for (const QString &container : byContainer.keys())
        EXPECT_EQ(byContainer.value(container), DownloadPlanner::buildQualities(mixedPage(), 10, container));
}

TEST(DownloadPlanner, QualityChoicesOnSmallPages) {
    // The saturation case uses a video of kMax - 5 bytes and an audio of 100. A plain sum would
    // overflow a signed 64-bit integer, which is undefined behaviour in C++, so the expected total
    // stays at kMax.
    const qint64 kMax = std::numeric_limits<qint64>::max();
    // Each page isolates one rule, so most streams carry just the fields that the rule reads. In
    // the estimate case 97 / 8 = 12 bytes per second, times 10 gives 120; multiplying first would
    // give 121. Likewise 7 / 8 = 0 gives 0 where the other order would give 8.
    const struct {
        const char *name;
        QList<VideoStreamFormat> formats;
        // In seconds. With 0, a stream without a contentLength counts as 0 bytes, which is why
        // many rows end in "|0" although their streams have a bitrate.
        int duration;
        // With no container set, AAC is preferred for audio as it is for "mp4": the audio-only
        // page picks "aac" at 128000 over "opus" at 300000. The preference is no filter, since the
        // last case keeps Opus when there is no AAC to take.
        std::optional<QString> container;
        std::string expected;
    } cases[] = {
        {"empty page", {}, 10, std::nullopt, ""},
        {"preference beats a higher bitrate",
         {{.id = "a", .hasVideo = true, .height = 1080, .bitrate = 1, .preference = 10},
          {.id = "b", .hasVideo = true, .height = 1080, .bitrate = 9}},
         0, std::nullopt, lines({"1080p|1080p|a|-|0"})},
        {"equal keys: the first listed wins",
         {{.id = "first", .hasVideo = true, .height = 480, .bitrate = 5},
          {.id = "second", .hasVideo = true, .height = 480, .bitrate = 5}},
         0, std::nullopt, lines({"480p|480p|first|-|0"})},
        {"labels of large heights",
         {{.id = "8k", .hasVideo = true, .height = 4320, .fps = 30},
          {.id = "tall", .hasVideo = true, .height = 2880},
          {.id = "4k", .hasVideo = true, .height = 2160, .fps = 30}},
         0, std::nullopt, lines({"4320p|8K|8k|-|0", "2880p|2880p|tall|-|0", "2160p|4K|4k|-|0"})},
        {"estimated sizes: bytes per second rounded down before multiplying",
         {{.id = "v97", .hasVideo = true, .height = 360, .bitrate = 97},
          {.id = "v7", .hasVideo = true, .height = 240, .bitrate = 7}},
         10, std::nullopt, lines({"360p|360p|v97|-|120", "240p|240p|v7|-|0"})},
        {"sizes saturate",
         {{.id = "v", .hasVideo = true, .height = 360, .contentLength = kMax - 5},
          {.id = "a", .hasAudio = true, .contentLength = 100}},
         0, std::nullopt, lines({"360p|360p|v|a|9223372036854775807"})},
        {"audio only: the best default non-DRC MP4/AAC",
         {{.id = "opus", .container = "webm", .mimeType = "audio/webm", .hasAudio = true, .codec = "opus",
           .bitrate = 300000, .isDefault = true},
          {.id = "aac", .container = "m4a", .hasAudio = true, .codec = "MP4A.40.2", .bitrate = 128000,
           .contentLength = 77, .isDefault = true},
          {.id = "aac-drc", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 500000,
           .isDefault = true, .isDrc = true},
          {.id = "aac-other", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 400000}},
         0, std::nullopt, lines({"audio|Audio||aac|77"})},
        // Downloaded as the one stream, but it is a video, and says so.
        {"a muxed stream without a height",
         {{.id = "muxed", .hasVideo = true, .hasAudio = true, .bitrate = 800}}, 10, std::nullopt,
         lines({"audio|Video||muxed|1000"})},
        {"mp4 without m4a audio keeps the audio it has",
         {{.id = "v", .container = "mp4", .hasVideo = true, .height = 720},
          {.id = "opus", .container = "webm", .hasAudio = true, .bitrate = 1, .isDefault = true}},
         0, QStringLiteral("mp4"), lines({"720p|720p|v|opus|0"})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(DownloadPlanner::buildQualities(c.formats, c.duration, c.container)), c.expected) << c.name;

    // A page without streams yields no keys at all, not a key with an empty list.
    EXPECT_TRUE(DownloadPlanner::buildQualitiesByContainer({}, 10).isEmpty());

    // Keys in order: preference, language preference, quality, source preference, avc1 MIME type,
    // size, bitrate. Each pair differs in one key only, the winner listed second.
    const QList<VideoStreamFormat> ladder = {
        {.id = "bitrate", .hasVideo = true, .height = 1, .bitrate = 2},
        {.id = "size", .hasVideo = true, .height = 1, .bitrate = 1, .contentLength = 1},
        {.id = "avc1", .mimeType = "video/mp4; codecs=\"AVC1\"", .hasVideo = true, .height = 1},
        {.id = "source", .hasVideo = true, .height = 1, .sourcePreference = 1},
        {.id = "quality", .hasVideo = true, .height = 1, .quality = 0},
        {.id = "language", .hasVideo = true, .height = 1, .languagePreference = 1},
        {.id = "preference", .hasVideo = true, .height = 1, .preference = 1},
    };
    // Walks neighbouring pairs of the ladder. Each winner lacks the advantage that its predecessor
    // won by, so if a key were dropped from the comparison, a lower key would hand the pair to the
    // first stream and the check would fail. "size" beats "bitrate", for example, with a length of
    // 1 although its bitrate is 1 against 2.
    for (qsizetype i = 1; i < ladder.size(); ++i) {
        const auto picked = DownloadPlanner::pickPreferredVideoFormat(1, {ladder[i - 1], ladder[i]});
        // Ends the test before the next line would dereference an empty optional.
        ASSERT_TRUE(picked);
        EXPECT_EQ(picked->id, ladder[i].id) << "over " << ladder[i - 1].id.toStdString();
    }
    // The height has to match exactly. Every stream in the ladder has height 1, so asking for 2
    // finds nothing and does not fall back to a nearby height.
    EXPECT_EQ(DownloadPlanner::pickPreferredVideoFormat(2, ladder), std::nullopt);
}

TEST(DownloadPlanner, AudioTrackOptions) {
    // Looked up at run time so that the expected row follows the current translation. It names a
    // default track that has no name of its own; the unnamed track that is not the default shows
    // its id "__default__" instead.
    const std::string defaultLabel = L(QStringLiteral("preview.audioTrackDefault")).toStdString();
    // Streams with video are left out, and those without a track id share the group "__default__".
    // At most one option is marked default, even if several tracks have default streams: in the
    // first case "ja" prints 0 next to "en". Its stream ja2 also shows that acodec fills in for a
    // missing codec and that abr wins over bitrate, 96 becoming 96000 in place of 100000.
    const struct {
        const char *name;
        QList<VideoStreamFormat> formats;
        std::string expected;
    } cases[] = {
        {"grouped by track, represented by the non-DRC AAC stream, default tracks first",
         {{.id = "en1", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 128000,
           .contentLength = 300, .audioTrackId = "en", .audioTrackName = "English", .isDefault = true},
          {.id = "en-drc", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 256000,
           .audioTrackId = "en", .isDefault = true, .isDrc = true},
          {.id = "nd", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 64000},
          {.id = "ja1", .container = "webm", .hasAudio = true, .codec = "opus", .bitrate = 160000,
           .audioTrackId = "ja", .audioTrackName = "Japanese", .isDefault = true},
          {.id = "ja2", .container = "m4a", .hasAudio = true, .bitrate = 100000, .audioTrackId = "ja",
           .audioTrackName = "Japanese", .isDefault = true, .acodec = "mp4a.40.5", .abr = 96},
          {.id = "video", .hasVideo = true, .hasAudio = true, .audioTrackId = "en"}},
         lines({"en|English (en)|1|0|en1|mp4a.40.2|128000|300", "__default__|__default__|0|0|nd|mp4a.40.2|64000|-",
                "ja|Japanese (ja)|0|0|ja2|mp4a.40.5|96000|-"})},
        {"a default track without a name; a track of DRC streams only",
         {{.id = "k1", .hasAudio = true, .bitrate = 100, .audioTrackId = "ko", .isDrc = true},
          {.id = "k2", .hasAudio = true, .bitrate = 200, .audioTrackId = "ko", .isDrc = true},
          {.id = "d1", .hasAudio = true, .codec = "opus", .bitrate = 50, .isDefault = true}},
         "__default__|" + defaultLabel + "|1|0|d1|opus|50|-\nko|ko|0|1|k2||200|-"},
        {"names ignore case",
         {{.id = "b", .hasAudio = true, .audioTrackId = "b", .audioTrackName = "Beta"},
          {.id = "a", .hasAudio = true, .audioTrackId = "a", .audioTrackName = "alpha"}},
         lines({"a|alpha (a)|0|0|a||0|-", "b|Beta (b)|0|0|b||0|-"})},
        {"no audio-only stream", {{.id = "muxed", .hasVideo = true, .hasAudio = true}}, ""},
        // A manifest names every track alike and ranks none: the name says the language, and
        // only one track, the first of the richest, is the preferred one.
        {"two manifest tracks that no one ranks",
         {{.id = "a-eng", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 128000,
           .audioTrackId = "eng", .audioTrackName = "DASH audio", .isDefault = true},
          {.id = "a-fra", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 128000,
           .audioTrackId = "fra", .audioTrackName = "DASH audio", .isDefault = true}},
         lines({"eng|DASH audio (eng)|1|0|a-eng|mp4a.40.2|128000|-", "fra|DASH audio (fra)|0|0|a-fra|mp4a.40.2|128000|-"})},
        // The page's own ranking of its languages comes before the richer stream.
        {"a track the page prefers",
         {{.id = "a-eng", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 192000, .audioTrackId = "eng",
           .audioTrackName = "DASH audio", .isDefault = true},
          {.id = "a-fra", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 96000, .audioTrackId = "fra",
           .audioTrackName = "DASH audio", .isDefault = true, .languagePreference = 10}},
         lines({"fra|DASH audio (fra)|1|0|a-fra|mp4a.40.2|96000|-", "eng|DASH audio (eng)|0|0|a-eng|mp4a.40.2|192000|-"})},
        // A name that holds its language as a word keeps it once.
        {"a name that already says its language",
         {{.id = "de", .hasAudio = true, .audioTrackId = "de-DE", .audioTrackName = "Deutsch (de-DE) original",
           .isDefault = true}},
         lines({"de-DE|Deutsch (de-DE) original|1|0|de||0|-"})},
    };
    // A duration is passed, yet options without a contentLength are expected to show "-": unlike
    // the quality lists, the track options don't report an estimated size.
    for (const auto &c : cases)
        EXPECT_EQ(describe(DownloadPlanner::buildAudioTrackOptions(c.formats, 10)), c.expected) << c.name;
}

TEST(DownloadPlanner, StandaloneAudioForTrackAndContainer) {
    // The stream with the highest bitrate, e-video, also has video and must never be picked. Among
    // the "en" audio streams e-drc is the richest but is DRC, which leaves e-aac and e-opus for
    // the container to decide between.
    const QList<VideoStreamFormat> formats = {
        {.id = "e-aac", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 128000,
         .audioTrackId = "en"},
        {.id = "e-opus", .container = "webm", .hasAudio = true, .codec = "opus", .bitrate = 192000,
         .audioTrackId = "en"},
        {.id = "e-drc", .container = "m4a", .hasAudio = true, .codec = "mp4a.40.2", .bitrate = 300000,
         .audioTrackId = "en", .isDrc = true},
        {.id = "e-video", .container = "m4a", .hasVideo = true, .hasAudio = true, .bitrate = 900000,
         .audioTrackId = "en"},
        {.id = "untracked", .container = "m4a", .hasAudio = true, .bitrate = 500000},
        {.id = "k-drc", .container = "m4a", .hasAudio = true, .bitrate = 10, .audioTrackId = "ko", .isDrc = true},
    };
    // An mp4 target takes e-aac over the richer e-opus, and here "MP4" does the same, unlike in
    // buildQualities(). A container with no match, "flv", gets the best non-DRC bitrate, e-opus.
    // DRC is accepted when the track has nothing else, as with "ko". "__default__" does not find
    // the stream without a track id, and an unknown track does not fall back to another one.
    const struct {
        const char *trackId;
        const char *container;
        const char *expected;  // nullptr: none
    } cases[] = {
        {"en", "mp4", "e-aac"},     {"en", "MP4", "e-aac"}, {"en", "webm", "e-opus"}, {"en", "", "e-aac"},
        {"en", "flv", "e-opus"},    {"ko", "mp4", "k-drc"}, {"__default__", "mp4", nullptr},
        {"ja", "mp4", nullptr},
    };
    for (const auto &c : cases) {
        const auto picked = DownloadPlanner::resolvePreferredStandaloneAudioFormat(
            formats, QString::fromLatin1(c.trackId), QString::fromLatin1(c.container));
        // "none" stands for an empty result on both sides. The left side is a std::string, so the
        // two are compared by content and not by pointer.
        EXPECT_EQ(picked ? picked->id.toStdString() : std::string("none"), c.expected ? c.expected : "none")
            << c.trackId << " in " << c.container;
    }
}

} // namespace
} // namespace tarvio
