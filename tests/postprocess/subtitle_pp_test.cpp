/*
 * Checks the subtitle steps of post-processing against real files, a local HTTP server and ffmpeg:
 * fetching a track, converting it between formats and muxing it into a media file. The steps pass
 * their work along in a PostProcessContext, where downloadedSubtitlePath names the current
 * subtitle file, so the tests look at the context as well as at the returned result. The pure
 * conversions are compared as text, while muxing is judged by probing the media afterwards. The
 * download tests share a fixture that owns the server, a temporary folder and a configurable site.
 * Many cases also list the folder, so that a stray file fails them.
 */
#include "postprocess/embed_subtitle_pp.h"
#include "postprocess/subtitle_convert_pp.h"
#include "postprocess/subtitle_download_pp.h"

#include "media_fixtures.h"
#include "platform/settings_store.h"
#include "postprocess/post_processor_chain.h"
#include "postprocess_test_site.h"
#include "storage/cookie_manager.h"
#include "storage/proxy_config.h"
#include "support/test_http_server.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

namespace Pipeline = DownloadPostprocessPipeline;
using test::copyMediaFixture;
using test::LogCapture;
using test::probeMedia;

// Returns the path it was given, so a call can stand directly inside a case table or an
// assignment. Truncate lets a loop rewrite the same file for each case without remains of a longer
// earlier text. The check is EXPECT rather than ASSERT because gtest's ASSERT macros need a
// function returning void.
QString writeText(const QString &path, const QByteArray &text) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    return path;
}

// A file that cannot be opened reads as a null string, which Qt compares equal to an empty one. To
// tell a missing file from an empty one, also check the path or the folder listing.
QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Subfolders count too, so a test that expects one name also notices a directory made by mistake.
// Hidden entries are not listed, since QDir::Hidden is not set.
QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

// "<codec>/<language>/<title>" of every subtitle stream, and whether it is the default one.
QStringList subtitleStreams(const QJsonObject &probe) {
    QStringList streams;
    for (const QJsonValue &value : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        if (stream.value(QStringLiteral("codec_type")).toString() != QLatin1String("subtitle"))
            continue;
        const QJsonObject tags = stream.value(QStringLiteral("tags")).toObject();
        // The title falls back to handler_name when the stream has no title tag, so one expected
        // string fits containers that keep the track name in either place. An English default
        // track in MP4 gives "mov_text/eng/English default", and a French one with neither tag
        // gives "webvtt/fre/ default", with nothing after the second slash.
        streams << QStringLiteral("%1/%2/%3%4")
                       .arg(stream.value(QStringLiteral("codec_name")).toString(),
                            tags.value(QStringLiteral("language")).toString(),
                            tags.value(QStringLiteral("title")).toString(tags.value(QStringLiteral("handler_name")).toString()),
                            stream.value(QStringLiteral("disposition")).toObject().value(QStringLiteral("default")).toInt()
                                ? QStringLiteral(" default")
                                : QString());
    }
    return streams;
}

// One cue with both a setting after the timing (align:start) and inline tags, because the two VTT
// to SRT converters treat tags differently: convertVttToSrt strips them, giving "Hello world",
// while convertVTTtoSRT keeps them. Both keep the setting and turn the dot in the times into a
// comma.
const QByteArray kWebVtt = "WEBVTT\n\n00:00:00.500 --> 00:00:01.500 align:start\n<c.yellow>Hello</c> <b>world</b>\n\n";
const QString kWebVttAsSrt = QStringLiteral("1\n00:00:00,500 --> 00:00:01,500 align:start\nHello world\n\n");

TEST(SubtitleConvert, FetchedWebVttToSrt) {
    // The cases fix how convertVttToSrt splits cues: a timing line starts a new cue even without a
    // blank line before it. Short times keep their short form, so 00:01.000 becomes 00:01,000 with
    // no hours added. A cue whose text is only markup still gets its number and timing, but input
    // without a single cue gives nullopt instead of an empty string.
    const struct {
        const char *label;
        QString vtt;
        std::optional<QString> srt;
    } cases[] = {
        {"tags removed, settings kept", QString::fromUtf8(kWebVtt), kWebVttAsSrt},
        {"CR LF like LF", QString::fromUtf8(kWebVtt).replace(QStringLiteral("\n"), QStringLiteral("\r\n")), kWebVttAsSrt},
        {"cues without a blank line between them",
         QStringLiteral("WEBVTT\n\n00:01.000 --> 00:02.000\nOne\n00:03.000 --> 00:04.000\nTwo\n"),
         QStringLiteral("1\n00:01,000 --> 00:02,000\nOne\n\n2\n00:03,000 --> 00:04,000\nTwo\n\n")},
        {"a cue of only markup has no text line",
         QStringLiteral("WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<i></i>\n"),
         QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\n\n")},
        {"no cue", QStringLiteral("WEBVTT\n\nNOTE nothing here\n"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Pipeline::convertVttToSrt(c.vtt), c.srt);
    }
}

TEST(SubtitleConvert, FileConverters) {
    QTemporaryDir dir;
    // Unlike convertVttToSrt, this converter ends a cue only at a blank line. In the "no blank
    // line" case the second timing line is therefore taken as text of cue 1 and keeps its dots,
    // while the first timing line gets commas. Bytes that are not valid UTF-8 give nullopt, just
    // as a file without cues does.
    const struct {
        const char *label;
        QByteArray vtt;
        std::optional<QString> srt;
    } vttCases[] = {
        {"tags kept", kWebVtt,
         QStringLiteral("1\n00:00:00,500 --> 00:00:01,500 align:start\n<c.yellow>Hello</c> <b>world</b>\n\n")},
        {"CR LF", QByteArray(kWebVtt).replace("\n", "\r\n"),
         QStringLiteral("1\n00:00:00,500 --> 00:00:01,500 align:start\n<c.yellow>Hello</c> <b>world</b>\n\n")},
        // A timing line does not end a cue here.
        {"no blank line", "WEBVTT\n00:01.000 --> 00:02.000\nOne\n00:03.000 --> 00:04.000\nTwo\n",
         QStringLiteral("1\n00:01,000 --> 00:02,000\nOne\n00:03.000 --> 00:04.000\nTwo\n\n")},
        {"not UTF-8", "WEBVTT\n\n00:01.000 --> 00:02.000\n\xff\xfe\n", std::nullopt},
        {"no cue", "WEBVTT\n\n", std::nullopt},
    };
    for (const auto &c : vttCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SubtitleConvertPP::convertVTTtoSRT(writeText(dir.filePath(QStringLiteral("in.vtt")), c.vtt)), c.srt);
    }

    // All three SRT inputs below must give this same text: cue numbers are dropped, commas in the
    // times become dots, and the last cue ends with a blank line even where the input had none.
    // The block holding only "7" has no timing line and disappears.
    const QString expectedVtt = QStringLiteral("WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n\n"
                                               "00:00:03.000 --> 00:00:04.000\nThere\nagain\n\n");
    const struct {
        const char *label;
        QByteArray srt;
    } srtCases[] = {
        {"numbered", "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n2\n00:00:03,000 --> 00:00:04,000\nThere\nagain\n"},
        {"without numbers, a lone number skipped",
         "00:00:01,000 --> 00:00:02,000\nHi\n\n7\n\n00:00:03,000 --> 00:00:04,000\nThere\nagain\n\n"},
        // Written on another system: the blank lines between blocks are "\r\n\r\n".
        {"CR LF", "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nThere\r\nagain\r\n"},
    };
    for (const auto &c : srtCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SubtitleConvertPP::convertSRTtoVTT(writeText(dir.filePath(QStringLiteral("in.srt")), c.srt)),
                  expectedVtt);
    }
    // A source that cannot be read gives nullopt, the same answer as for content that cannot be
    // converted, so a caller cannot tell the two apart from the result.
    EXPECT_EQ(SubtitleConvertPP::convertSRTtoVTT(dir.filePath(QStringLiteral("missing.srt"))), std::nullopt);
}

TEST(SubtitleConvert, Step) {
    test::TestServices services;
    // Built with an empty list, these services find no ffmpeg. The last failure case relies on
    // that to get ffmpegNotFound.
    test::TestServices withoutFFmpeg(QStringList{});
    const auto &tools = services.services().tools;
    QTemporaryDir dir;
    PostProcessContext context;
    EXPECT_EQ(SubtitleConvertPP(tools, QStringLiteral("srt")).run(context),
              PostProcessResult::skipped(QStringLiteral("无已下载字幕文件")));
    // The target is compared without regard to case: "SRT" against a file ending in .srt is a
    // skip, not a conversion of the file onto itself.
    const QString srt = writeText(dir.filePath(QStringLiteral("a.en.srt")), "1\n00:00:00,500 --> 00:00:01,500\nHi\n\n");
    context.downloadedSubtitlePath = srt;
    EXPECT_EQ(SubtitleConvertPP(tools, QStringLiteral("SRT")).run(context),
              PostProcessResult::skipped(QStringLiteral("字幕已是目标格式 SRT")));

    // Other pairs go through ffmpeg.
    const QString ass = dir.filePath(QStringLiteral("a.en.ass"));
    EXPECT_EQ(SubtitleConvertPP(tools, QStringLiteral("ass")).run(context), PostProcessResult::success(ass));
    // After a conversion the context points to the new file, which has the same name with the new
    // extension, and the replaced source is listed in temporaryFiles. Later steps therefore pick
    // up the .ass file and not the .srt it came from.
    EXPECT_EQ(context.downloadedSubtitlePath, ass);
    EXPECT_EQ(context.temporaryFiles, QStringList{srt});
    EXPECT_TRUE(readText(ass).contains(QLatin1String("Dialogue:")));

    // VTT -> SRT is done here.
    context = {};
    context.downloadedSubtitlePath = writeText(dir.filePath(QStringLiteral("b.en.vtt")), kWebVtt);
    EXPECT_EQ(SubtitleConvertPP(tools, QStringLiteral("srt")).run(context),
              PostProcessResult::success(dir.filePath(QStringLiteral("b.en.srt"))));
    EXPECT_EQ(context.downloadedSubtitlePath, dir.filePath(QStringLiteral("b.en.srt")));

    // A kind ffmpeg is not told how to read is never handed to it; without ffmpeg nothing runs.
    const struct {
        // The kind of the source is judged by its extension, so c.en.json3 fails even though
        // ffmpeg is available. A VTT file without cues makes the converter return nullopt, which
        // the step reports as subtitleConvertFailed. The error for a missing ffmpeg is a separate
        // one.
        const char *label;
        QString source;
        QString target;
        bool ffmpeg;
        PostProcessError error;
    } failures[] = {
        {"unknown source kind", writeText(dir.filePath(QStringLiteral("c.en.json3")), "#EXTM3U\nfile:///etc/passwd\n"),
         QStringLiteral("srt"), true, PostProcessError::subtitleConvertFailed()},
        {"vtt without cues", writeText(dir.filePath(QStringLiteral("d.en.vtt")), "WEBVTT\n"), QStringLiteral("srt"),
         true, PostProcessError::subtitleConvertFailed()},
        {"no ffmpeg", srt, QStringLiteral("ass"), false, PostProcessError::ffmpegNotFound()},
    };
    for (const auto &c : failures) {
        SCOPED_TRACE(c.label);
        context = {};
        context.downloadedSubtitlePath = c.source;
        EXPECT_EQ(SubtitleConvertPP((c.ffmpeg ? services : withoutFFmpeg).services().tools, c.target).run(context),
                  PostProcessResult::failure(c.error));
        // A failed conversion must leave the context as it was. Had the source been replaced or
        // listed as temporary, the subtitle already downloaded would be lost to whatever runs
        // next.
        EXPECT_EQ(context.downloadedSubtitlePath, c.source);
        EXPECT_TRUE(context.temporaryFiles.isEmpty());
    }
}

TEST(EmbedSubtitle, LanguageTags) {
    // Two-letter codes become the three-letter bibliographic ISO 639-2 codes, hence "chi" and
    // "ger" rather than "zho" and "deu". Letter case is ignored and anything after the hyphen is
    // dropped, so "zh-Hans" is looked up as "zh". Codes that are not known, such as "xx", and the
    // empty string come back unchanged.
    const struct {
        const char *code;
        const char *tag;
    } cases[] = {{"en", "eng"}, {"en-US", "eng"}, {"zh-Hans", "chi"}, {"DE", "ger"}, {"eng", "eng"},
                 {"und", "und"}, {"xx", "xx"}, {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(Pipeline::subtitleLanguageTag(QString::fromUtf8(c.code)), QString::fromUtf8(c.tag)) << c.code;
}

TEST(EmbedSubtitle, MuxesIntoEachContainer) {
    test::TestServices services;
    const platform::ToolLocator &tools = *services.services().tools;
    QTemporaryDir dir;
    const QString srt = writeText(dir.filePath(QStringLiteral("s.srt")), "1\n00:00:00,500 --> 00:00:01,500\nHi\n\n");
    const QString vtt = writeText(dir.filePath(QStringLiteral("s.vtt")), kWebVtt);
    // The codec expected in the result follows from the container and the subtitle kind together:
    // Matroska takes SRT and WebVTT as they are, while MP4 turns both into mov_text and WebM turns
    // SRT into WebVTT. The name b.MP4 shows that the container is recognised whatever the case of
    // its extension.
    const struct {
        const char *fixture;
        const char *name;
        QString subtitle;
        const char *stream;
    } cases[] = {
        {"av.mp4", "a.mp4", srt, "mov_text/eng/English default"},
        // MP4 holds no WebVTT stream and Matroska no mov_text one.
        {"av.mp4", "b.MP4", vtt, "mov_text/eng/English default"},
        {"av.mkv", "c.mkv", srt, "subrip/eng/English default"},
        {"av.mkv", "d.mkv", vtt, "webvtt/eng/English default"},
        {"av.webm", "e.webm", srt, "webvtt/eng/English default"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString media = copyMediaFixture(QString::fromUtf8(c.fixture), dir.path(), QString::fromUtf8(c.name));
        // The media file is changed in place: the same path is probed afterwards, and no second
        // output name is passed. ASSERT stops here because probing a file that was not muxed would
        // only add confusing failures.
        ASSERT_TRUE(Pipeline::embedSubtitle(tools, media, c.subtitle, QStringLiteral("en"), QStringLiteral("English")));
        const QJsonObject probe = probeMedia(media);
        EXPECT_EQ(subtitleStreams(probe), QStringList{QString::fromUtf8(c.stream)});
        // Video, audio and the one new subtitle: muxing must not drop or duplicate the streams
        // that were there before.
        EXPECT_EQ(test::streamCodecs(probe).size(), 3);
    }

    // A second track lands after the first and carries its own tags; an empty title adds none.
    const QString twice = dir.filePath(QStringLiteral("c.mkv"));
    // Reuses c.mkv from the loop above, which already holds the English SRT track, so this part
    // depends on that case having run.
    ASSERT_TRUE(Pipeline::embedSubtitle(tools, twice, vtt, QStringLiteral("fr"), QString()));
    EXPECT_EQ(subtitleStreams(probeMedia(twice)),
              (QStringList{"subrip/eng/English default", "webvtt/fre/ default"}));
    // A language the file holds already is not embedded twice (a run done again after it stopped).
    ASSERT_TRUE(Pipeline::embedSubtitle(tools, twice, srt, QStringLiteral("fr-FR"), QStringLiteral("French")));
    // The call reports success although the file is unchanged. "fr-FR" reduces to the same "fre"
    // tag as the existing track, so neither the SRT text nor the title "French" is added.
    EXPECT_EQ(subtitleStreams(probeMedia(twice)),
              (QStringList{"subrip/eng/English default", "webvtt/fre/ default"}));
    EXPECT_EQ(entries(dir.path()).size(), 7);  // the five media files and two subtitles, nothing else
}

TEST(EmbedSubtitle, Step) {
    test::TestServices services;
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("av.mp4"), dir.path(), QStringLiteral("clip.mp4"));
    // Media without a downloaded subtitle is a skip and not a failure, so downloads that never had
    // subtitles pass through this step unharmed.
    EXPECT_EQ(EmbedSubtitlePP(services.services().tools).run(context),
              PostProcessResult::skipped(QStringLiteral("无字幕文件可嵌入")));

    context.subtitleTrack = test::subtitleTrackAt(QStringLiteral("https://s.example/x"), QStringLiteral("vtt"));
    const QString srt = writeText(dir.filePath(QStringLiteral("clip.en.srt")), "1\n00:00:00,500 --> 00:00:01,500\nHi\n\n");
    context.downloadedSubtitlePath = srt;
    {
        test::TestServices withoutFFmpeg(QStringList{});
        // Without ffmpeg this step reports subtitleEmbedFailed, whereas the conversion step has
        // its own ffmpegNotFound error. The subtitle path stays in the context, and the chain
        // below embeds that same file.
        EXPECT_EQ(EmbedSubtitlePP(withoutFFmpeg.services().tools).run(context),
                  PostProcessResult::failure(PostProcessError::subtitleEmbedFailed()));
        EXPECT_EQ(context.downloadedSubtitlePath, srt);
    }
    // Run through the chain, so that the recorded result and the state left behind are checked
    // together. On success the path in the context is cleared and the .srt is gone from the
    // folder, leaving only clip.mp4 with the track inside it.
    const PostProcessorChain chain{{std::make_shared<EmbedSubtitlePP>(services.services().tools)}};
    EXPECT_EQ(chain.execute(context), QList<PostProcessResult>{test::stepRecord(
                                          QStringLiteral("EmbedSubtitle"), PostProcessResult::success(context.filePath))});
    EXPECT_EQ(context.downloadedSubtitlePath, std::nullopt);
    EXPECT_EQ(subtitleStreams(probeMedia(context.filePath)), QStringList{"mov_text/eng/English default"});
    EXPECT_EQ(entries(dir.path()), QStringList{"clip.mp4"});
}

class SubtitleDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(server.start());
        server.serveBytes(QStringLiteral("/subs.vtt"), kWebVtt);
        server.serveBytes(QStringLiteral("/subs.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
        // The header comes only after blank lines and spaces, and the extension says json3. The
        // file is still recognised as WebVTT, so the content decides and leading whitespace does
        // not matter.
        server.serveBytes(QStringLiteral("/late.json3"), "\n\n  " + kWebVtt);
        server.serveBytes(QStringLiteral("/events.json3"), R"({"events":[]})");
        server.serveBytes(QStringLiteral("/cueless.vtt"), "WEBVTT\n\nNOTE only a note\n");
        server.serveBytes(QStringLiteral("/blank.vtt"), " \n\n \r\n");
        // \xe9 and \xe0 are accented letters in Latin-1 but do not form valid UTF-8 here, which
        // makes this body undecodable although the server answers 200.
        server.serveBytes(QStringLiteral("/latin1.srt"), "1\n00:00:01,000 --> 00:00:02,000\nD\xe9j\xe0\n");
    }
    // Downloads a track whose target the site gives as (url, ext).
    std::optional<QString> download(const QString &url, const QString &ext,
                                    SubtitleCategory category = SubtitleCategory::subtitles,
                                    const QString &language = QStringLiteral("en")) {
        // The target must be set on the site before the call, since downloadSubtitle receives the
        // site and asks it where to fetch from. ProxyConfig is built anew on each call from the
        // current settings.
        site->subtitleTarget = SubtitleDownloadTarget{url, ext};
        const CoreServices &core = services.services();
        return Pipeline::downloadSubtitle(core.cookieStore.get(), ProxyConfig(core.settings, core.secrets),
                                          test::subtitleTrackAt(url, ext, language, category), *site, dir.path(),
                                          QStringLiteral("clip"));
    }
    // A path that SetUp did not register, such as /missing.vtt, is answered with 404.
    QString url(const QString &path) const { return server.url(path).toString(); }

    test::TestServices services;
    test::TestHttpServer server;
    QTemporaryDir dir;
    std::shared_ptr<test::PostProcessTestSite> site =
        std::make_shared<test::PostProcessTestSite>(QStringLiteral("testsite"), true, true);
};

TEST_F(SubtitleDownloadTest, SavesNextToTheMedia) {
    // The file name is built from the base name, the language, ".auto" for automatic captions, and
    // an extension: automatic English captions become clip.en.auto.srt. WebVTT with cues is saved
    // as SRT whatever extension it came with, but without cues it keeps its text and its .vtt
    // name. Data URLs are decoded without a request; their percent escapes are resolved (%0A is a
    // line feed), and text with a broken escape is kept as it stands.
    const struct {
        const char *label;
        QString url;
        const char *ext;
        SubtitleCategory category;
        const char *file;
        QString content;
    } cases[] = {
        {"automatic captions as SRT", url("/subs.vtt"), "vtt", SubtitleCategory::automaticCaptions,
         "clip.en.auto.srt", kWebVttAsSrt},
        {"VTT in capitals", url("/subs.vtt"), "VTT", SubtitleCategory::subtitles, "clip.en.srt", kWebVttAsSrt},
        {"SRT as fetched", url("/subs.srt"), "srt", SubtitleCategory::subtitles, "clip.en.srt",
         QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\n")},
        {"WebVTT served as json3", url("/late.json3"), "json3", SubtitleCategory::subtitles, "clip.en.srt",
         kWebVttAsSrt},
        {"json3 kept", url("/events.json3"), "json3", SubtitleCategory::subtitles, "clip.en.json3",
         QStringLiteral(R"({"events":[]})")},
        {"WebVTT without cues kept", url("/cueless.vtt"), "vtt", SubtitleCategory::subtitles, "clip.en.vtt",
         QStringLiteral("WEBVTT\n\nNOTE only a note\n")},
        {"data URL, Base64 in capitals", QStringLiteral("data:text/vtt;BASE64,") + QString::fromLatin1(kWebVtt.toBase64()),
         "vtt", SubtitleCategory::subtitles, "clip.en.srt", kWebVttAsSrt},
        {"data URL, percent-encoded", QStringLiteral("data:text/plain,1%0A00:00:01,000 --> 00:00:02,000%0AHi%C3%A9"),
         "srt", SubtitleCategory::subtitles, "clip.en.srt",
         QStringLiteral("1\n00:00:01,000 --> 00:00:02,000\nHi\u00e9")},
        {"data URL, broken escape kept as is", QStringLiteral("data:,100% sure"), "txt", SubtitleCategory::subtitles,
         "clip.en.txt", QStringLiteral("100% sure")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<QString> path = download(c.url, QString::fromUtf8(c.ext), c.category);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, dir.filePath(QString::fromUtf8(c.file)));
        EXPECT_EQ(readText(*path), c.content);
        EXPECT_EQ(entries(dir.path()), QStringList{QString::fromUtf8(c.file)});
        // Most cases write clip.en.srt, so the file has to go before the next case; otherwise the
        // listing could pass on an old file or show two.
        QFile::remove(*path);
    }
    // The site's request profile: its user agent, no cookies stored for it.
    const auto requests = server.requestsTo(QStringLiteral("/subs.vtt"));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("User-Agent"), defaultBrowserUserAgent().toUtf8());
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

TEST_F(SubtitleDownloadTest, LanguageFromTheSiteCannotLeaveTheFolder) {
    // Both the extension and the language hold path separators here. The exact cleaned name is
    // left open: what must hold is that one entry appears directly in the folder, with no
    // subfolder made on the way, and that its name still starts with "clip.".
    const std::optional<QString> path =
        download(url("/subs.srt"), QStringLiteral("../../x/srt"), SubtitleCategory::subtitles,
                 QStringLiteral("../../../evil"));
    ASSERT_TRUE(path);
    EXPECT_EQ(QFileInfo(*path).absolutePath(), dir.path());
    EXPECT_EQ(entries(dir.path()), QStringList{QFileInfo(*path).fileName()});
    EXPECT_TRUE(QFileInfo(*path).fileName().startsWith(QLatin1String("clip.")));
}

TEST_F(SubtitleDownloadTest, FailuresSaveNothing) {
    const struct {
        const char *label;
        QString url;
        const char *logLine;
        // Requests seen by the fixture's server. A 404 or an undecodable body is fetched a second
        // time, while a blank body is accepted as an answer and not retried. Data URLs need no
        // network, and the unreachable address is not this server, so those count 0.
        size_t requests;
    } cases[] = {
        {"404", url("/missing.vtt"), "[Tarvio] 字幕 HTTP 失败: statusCode=404", 2},
        {"not UTF-8", url("/latin1.srt"), "[Tarvio] 字幕 HTTP 失败: statusCode=200", 2},
        {"blank", url("/blank.vtt"), "[Tarvio] 字幕内容为空", 1},
        {"data URL without comma", QStringLiteral("data:text/vtt;base64"), "[Tarvio] 字幕 data URL 解码失败", 0},
        {"Base64 of something that is not UTF-8", QStringLiteral("data:;base64,//79"),
         "[Tarvio] 字幕 data URL 解码失败", 0},
        {"unreachable", QStringLiteral("http://127.0.0.1:1/x.vtt"), "[Tarvio] 字幕 HTTP 请求异常", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log;
        // The server's list keeps growing over the whole loop, so each case counts only the
        // difference. The log capture is made anew for each case for the same reason.
        const size_t before = server.requests().size();
        EXPECT_EQ(download(c.url, QStringLiteral("vtt")), std::nullopt);
        EXPECT_TRUE(log.hasLine(QString::fromUtf8(c.logLine))) << log.lines().join("\n").toStdString();
        EXPECT_EQ(server.requests().size() - before, c.requests);
        EXPECT_TRUE(entries(dir.path()).isEmpty());
    }
}

TEST_F(SubtitleDownloadTest, LongUrlsAreLoggedInPieces) {
    LogCapture log;
    // Pads the query with "a" to exactly 1200 characters, which gives two full pieces of 500 and a
    // last one of 200. The path is unregistered and the download fails; only the log lines matter
    // here.
    const QString longUrl = url("/missing.vtt?") + QString(1200 - url("/missing.vtt?").size(), QLatin1Char('a'));
    ASSERT_EQ(longUrl.size(), 1200);
    (void)download(longUrl, QStringLiteral("vtt"));
    const QStringList lines = log.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("[Tarvio] 字幕下载 URL(1200字符):")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Tarvio]   URL[0]: ") + longUrl.left(500)));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Tarvio]   URL[1]: ") + longUrl.mid(500, 500)));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Tarvio]   URL[2]: ") + longUrl.mid(1000)));
}

TEST_F(SubtitleDownloadTest, Step) {
    const SubtitleDownloadPP step(services);
    PostProcessContext context;
    context.subtitleTrack = test::subtitleTrackAt(url("/subs.vtt"), QStringLiteral("vtt"));
    context.subtitleHandler = site;
    context.subtitleBaseName = QStringLiteral("clip");
    // Track, handler and base name are set but the output folder is not, and that one gap is
    // enough to skip the step without a download.
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("无字幕配置")));

    context.subtitleOutputDir = dir.path();
    EXPECT_EQ(step.run(context), PostProcessResult::success(dir.filePath(QStringLiteral("clip.en.srt"))));
    EXPECT_EQ(context.downloadedSubtitlePath, dir.filePath(QStringLiteral("clip.en.srt")));

    // Only the track changes; the rest of the context is kept from the successful run. The nullopt
    // from a failed download turns into subtitleDownloadFailed.
    context.subtitleTrack = test::subtitleTrackAt(url("/missing.vtt"), QStringLiteral("vtt"));
    EXPECT_EQ(step.run(context), PostProcessResult::failure(PostProcessError::subtitleDownloadFailed()));
}

// The step fetches with the cookie store and the proxy settings of the services it was made
// with, as they stand when it runs.
// The site's own headers go with the subtitle request to its origin, not on to another origin
// that a redirect leads to.
TEST_F(SubtitleDownloadTest, CredentialsStayOnTheOriginTheyWereGivenFor) {
    // A second server listens on its own port, and the port is part of an origin, so a redirect to
    // it leaves the origin for which the site gave its headers.
    test::TestHttpServer other;
    ASSERT_TRUE(other.start());
    other.serveBytes(QStringLiteral("/subs.srt"), "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    server.redirect(QStringLiteral("/away.srt"), other.url(QStringLiteral("/subs.srt")).toEncoded());
    server.redirect(QStringLiteral("/here.srt"), "/subs.srt");
    site->subtitleHeaders = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")},
                             {QStringLiteral("X-Site-Token"), QStringLiteral("t")}};

    struct Case {
        const char *start;
        const test::TestHttpServer *target;
        bool credentialsAtTarget;
    };
    const Case cases[] = {{"/away.srt", &other, false}, {"/here.srt", &server, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        const std::optional<QString> path = download(url(QString::fromLatin1(c.start)), QStringLiteral("srt"));
        ASSERT_TRUE(path);
        QFile::remove(*path);
        const auto first = server.requestsTo(QString::fromLatin1(c.start));
        const auto target = c.target->requestsTo(QStringLiteral("/subs.srt"));
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(target.size(), 1u);
        EXPECT_EQ(first[0].header("Authorization"), QByteArray("Bearer secret"));
        EXPECT_EQ(first[0].header("X-Site-Token"), QByteArray("t"));
        // The first request must carry both headers in either case. At the target they may appear
        // only if the redirect stayed on the same server, while the user agent is sent to both
        // origins.
        EXPECT_EQ(target[0].header("Authorization").has_value(), c.credentialsAtTarget);
        EXPECT_EQ(target[0].header("X-Site-Token").has_value(), c.credentialsAtTarget);
        EXPECT_EQ(target[0].header("User-Agent"), defaultBrowserUserAgent().toUtf8());
    }
}

TEST_F(SubtitleDownloadTest, StepUsesTheServicesCookiesAndProxy) {
    // Built with the same string that the cookies are saved under below, so the stored cookie
    // belongs to this site. The fixture's own site is named "testsite" and has none.
    const auto local = std::make_shared<test::PostProcessTestSite>(QStringLiteral("127.0.0.1"), true, true);
    services.services().cookieStore->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}},
                                                 QStringLiteral("127.0.0.1"));
    const SubtitleDownloadPP step(services);
    PostProcessContext context;
    context.subtitleTrack = test::subtitleTrackAt(url("/subs.srt"), QStringLiteral("srt"));
    context.subtitleHandler = local;
    context.subtitleOutputDir = dir.path();
    context.subtitleBaseName = QStringLiteral("clip");
    EXPECT_EQ(step.run(context), PostProcessResult::success(dir.filePath(QStringLiteral("clip.en.srt"))));
    const auto requests = server.requestsTo(QStringLiteral("/subs.srt"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cookie"), QByteArray("sid=abc"));

    // A proxy that refuses every connection: nothing reaches the server any more.
    platform::SettingsStore &settings = *services.services().settings;
    // The settings change after the step was made, and the same step object must now fail, which
    // proves it reads them at each run rather than keeping a copy.
    settings.setValue(QStringLiteral("useProxy"), true);
    settings.setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("proxyPort"), QStringLiteral("1"));
    EXPECT_EQ(step.run(context), PostProcessResult::failure(PostProcessError::subtitleDownloadFailed()));
    // Still the single request from the first run: when the proxy refuses, the download must not
    // fall back to a direct connection.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/subs.srt")).size(), 1u);
}

} // namespace
} // namespace tarvio
