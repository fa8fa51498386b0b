// The video preview sheet on pages parsed by the real extractor from 127.0.0.1: what its
// pickers offer and choose (a table over the pages and the user's defaults), the subtitle the
// picker shows being the one downloaded, the overwrite check and the report export looking
// where the files really go, a screenshot, and a page taken through the window to a merged file.
#include "ui/sheets/video_preview_sheet.h"

#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "extractor/ytdlp_document_mapping.h"
#include "interface_language.h"
#include "manager/download_manager.h"
#include "manager/intake/parse_flow.h"
#include "manager/planners/download_task_creation_planner.h"
#include "platform/child_process.h"
#include "platform/settings_store.h"
#include "sites/file_name_rules.h"
#include "sites/site_extraction_result.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/manager_fixture.h"
#include "support/wait.h"
#include "ui/download_list_screen.h"
#include "ui/sheets/fixed_width_pop_up.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/widgets/action_button.h"
#include "window_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvio::ui {
namespace {

using tarvio::test::u8;
using tarvio::test::waitUntil;

// What ffprobe says of a media file: per stream its kind, picture height and sound channels.
struct ProbedStream {
    QString kind;
    int height = 0;
    int channels = 0;
};

QList<ProbedStream> probeStreams(const QString &path) {
    platform::ChildProcess ffprobe(u8("ffprobe"), {u8("-v"), u8("error"), u8("-show_entries"),
                                                   u8("stream=codec_type,height,channels"), u8("-of"),
                                                   u8("json"), path});
    QList<ProbedStream> streams;
    if (!ffprobe.start() || !ffprobe.waitForExit(std::chrono::seconds(60)) || !ffprobe.exitStatus().succeeded())
        return streams;
    const QJsonObject json = QJsonDocument::fromJson(ffprobe.stdoutData()).object();
    for (const QJsonValue &value : json.value(u8("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        streams.append({stream.value(u8("codec_type")).toString(), stream.value(u8("height")).toInt(),
                        stream.value(u8("channels")).toInt()});
    }
    return streams;
}

// The button of `box` labelled `text`.
QAbstractButton *buttonLabelled(QMessageBox *box, const QString &text) {
    for (QAbstractButton *button : box->buttons()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// A site of the test's own: it claims the pages below `prefix` and parses them with the real
// extractor; its video and sound may come apart and be merged.
class LocalShowSite final : public YTDLPBridgeBackedSiteHandler {
public:
    LocalShowSite(QString prefix, YTDLPBridgeEnvironment bridge)
        : YTDLPBridgeBackedSiteHandler(facts(), std::move(bridge)), m_prefix(std::move(prefix)) {}

    std::optional<SiteRouteMatch> routeMatch(const QString &url) const override {
        if (!url.startsWith(m_prefix))
            return std::nullopt;
        return SiteRouteMatch{siteName(), QStringLiteral("show"), url, std::nullopt};
    }

private:
    static SiteDescriptor facts() {
        SiteRouteDescriptor route;
        route.routeKey = QStringLiteral("show");
        route.displayName = QStringLiteral("show");
        SiteDescriptor result;
        result.siteKey = QStringLiteral("localshow");
        result.displayName = QStringLiteral("Local show");
        result.routes = {route};
        result.capabilities.supportsSeparateAudioVideo = true;
        return result;
    }

    QString m_prefix;
};

QStringList tags(const QList<PopUpItem> &items) {
    QStringList result;
    for (const auto &item : items)
        result.append(item.tag);
    return result;
}

QStringList titles(const QList<PopUpItem> &items) {
    QStringList result;
    for (const auto &item : items)
        result.append(item.title);
    return result;
}

// The pages, made once: a DASH page of three pictures (H.264 at 180 and 90 lines, VP9 at 144)
// with an English (stereo) and a French (mono) audio track and English and German subtitles; a plain MP4 page
// (picture and sound in one file, no tracks, no subtitles); and a thumbnail image.
class VideoPreviewPagesTest : public tarvio::test::RealExtractorTest {
protected:
    static void SetUpTestSuite() {
        s_media = new QTemporaryDir;
        const QString dir = s_media->path();
        QDir(dir).mkpath(u8("show"));
        tarvio::test::ffmpeg(dir, {u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=320x180:rate=10:duration=2"),
                           u8("-f"), u8("lavfi"), u8("-i"), u8("sine=frequency=440:duration=2"),
                           u8("-f"), u8("lavfi"), u8("-i"), u8("sine=frequency=660:duration=2"),
                           u8("-filter_complex"), u8("[0:v]split=3[a][b][c];[b]scale=160:90[b2];[c]scale=256:144[c2]"),
                           u8("-map"), u8("[a]"), u8("-map"), u8("[b2]"), u8("-map"), u8("[c2]"), u8("-map"), u8("1:a"),
                           u8("-map"), u8("2:a"), u8("-c:v:0"), u8("libx264"), u8("-c:v:1"), u8("libx264"), u8("-g"),
                           u8("10"), u8("-pix_fmt"), u8("yuv420p"), u8("-b:v:0"), u8("300k"), u8("-b:v:1"), u8("120k"),
                           u8("-c:v:2"), u8("libvpx-vp9"), u8("-deadline"), u8("realtime"), u8("-cpu-used"), u8("8"),
                           u8("-b:v:2"), u8("200k"), u8("-c:a"), u8("aac"), u8("-b:a:0"), u8("64k"), u8("-b:a:1"),
                           u8("48k"), u8("-ac:a:0"), u8("2"), u8("-ac:a:1"), u8("1"), u8("-metadata:s:a:0"), u8("language=eng"), u8("-metadata:s:a:1"),
                           u8("language=fra"), u8("-f"), u8("dash"), u8("-seg_duration"), u8("1"), u8("-use_template"),
                           u8("1"), u8("-use_timeline"), u8("1"), u8("-dash_segment_type"), u8("auto"),
                           u8("-adaptation_sets"), u8("id=0,streams=0,1 id=1,streams=2 id=2,streams=3 id=3,streams=4"),
                           u8("show/harbour-at-dusk.mpd")});
        // Subtitle tracks beside the media, as sites list them in the manifest.
        QFile manifest(dir + u8("/show/harbour-at-dusk.mpd"));
        ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
        QByteArray mpd = manifest.readAll();
        manifest.close();
        QByteArray subtitles;
        int set = 4;
        for (const char *language : {"en", "de"}) {
            subtitles += QByteArray("<AdaptationSet id=\"") + QByteArray::number(set++) +
                         "\" contentType=\"text\" mimeType=\"text/vtt\" lang=\"" + language +
                         "\"><Representation id=\"sub-" + language + "\" bandwidth=\"256\"><BaseURL>subs-" + language +
                         ".vtt</BaseURL></Representation></AdaptationSet>\n";
            tarvio::test::writeMediaFile(dir + u8("/show/subs-") + QString::fromLatin1(language) + u8(".vtt"),
                                 QByteArray("WEBVTT\n\n00:00.000 --> 00:01.500\nHello ") + language + "\n");
        }
        ASSERT_TRUE(mpd.contains("</Period>"));
        mpd.replace("</Period>", subtitles + "</Period>");
        tarvio::test::writeMediaFile(dir + u8("/show/harbour-at-dusk.mpd"), mpd);

        tarvio::test::ffmpeg(dir, {u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=64x48:rate=10:duration=2"), u8("-f"),
                           u8("lavfi"), u8("-i"), u8("sine=frequency=440:duration=2"), u8("-c:v"), u8("libx264"),
                           u8("-pix_fmt"), u8("yuv420p"), u8("-c:a"), u8("aac"), u8("-shortest"), u8("plain.mp4")});
        tarvio::test::ffmpeg(dir, {u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=480x270:rate=1:duration=1"),
                           u8("-frames:v"), u8("1"), u8("cover.png")});
    }
    static void TearDownTestSuite() {
        delete s_media;
        s_media = nullptr;
    }

    void SetUp() override {
        RealExtractorTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        const QDir root(s_media->path());
        QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            tarvio::test::TestResponse response;
            response.filePath = file;
            response.contentType = file.endsWith(u8(".vtt")) ? QByteArray("text/vtt")
                                   : file.endsWith(u8(".png")) ? QByteArray("image/png")
                                                               : tarvio::test::contentTypeFor(file);
            m_server.serve(QLatin1Char('/') + root.relativeFilePath(file), response);
        }
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
    }

    QString pageUrl(const char *path) const { return m_server.url(u8(path)).toString(); }

    ParsedVideoInfo parse(const char *path) {
        const QString page = pageUrl(path);
        const SiteRouteMatch route{u8("generic"), u8("generic"), page, std::nullopt};
        const auto result =
            YTDLPJSONBridge::parseResult(env.bridge(), u8("generic"), page, {}, route, std::nullopt, nullptr, {});
        EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().description().toStdString());
        const NormalizedMediaDescriptor *media = result ? mediaDescriptor(*result) : nullptr;
        EXPECT_NE(media, nullptr);
        return media ? media->parsedVideoInfo : ParsedVideoInfo{};
    }

    // The DASH page's own document with automatic captions added as a site lists them beside
    // its manual subtitles: French, and a machine translation into Japanese.
    ParsedVideoInfo withCaptions(const ParsedVideoInfo &parsed) {
        QJsonObject document = QJsonDocument::fromJson(parsed.metaJson.toUtf8()).object();
        const auto caption = [&](const char *language, const char *name) {
            QJsonObject file{{u8("ext"), u8("vtt")},
                             {u8("url"), pageUrl("/show/subs-en.vtt") + u8("?caption=") + u8(language)},
                             {u8("name"), u8(name)}};
            return QJsonArray{file};
        };
        document.insert(u8("automatic_captions"),
                        QJsonObject{{u8("fr"), caption("fr", "French")}, {u8("ja"), caption("ja", "Japanese")}});
        return YTDLPJSONBridge::buildParsedVideoInfo(u8("generic"), parsed.pageUrl, document);
    }

    VideoPreviewSheet::Options options(const QStringList &languages) const {
        VideoPreviewSheet::Options result;
        result.preferredLanguages = languages;
        result.upgradeThumbnailToHttps = false;
        return result;
    }

    static inline QTemporaryDir *s_media = nullptr;
    tarvio::test::TestHttpServer m_server;
    QString m_downloads;
};

// What the pickers offer and what is chosen, for each page and set of defaults.
TEST_F(VideoPreviewPagesTest, ChoiceRulesOverParsedPages) {
    const ParsedVideoInfo dash = parse("/show/harbour-at-dusk.mpd");
    const ParsedVideoInfo plain = parse("/plain.mp4");
    ASSERT_FALSE(HasFailure());
    // The pages as the extractor gave them: the table below reads what the rules make of them.
    ASSERT_EQ(dash.audioTracks.size(), 2);
    ASSERT_EQ(dash.subtitles.size(), 2);
    ASSERT_TRUE(plain.audioTracks.isEmpty());

    const struct Case {
        const char *name;
        const ParsedVideoInfo *page;
        const char *defaultVideoFormat;
        const char *defaultQuality;
        const char *defaultSubtitle;
        QStringList languages;
        // Expected.
        QStringList containers;
        const char *format;
        QStringList qualities;
        const char *quality;
        QStringList subtitles;
        const char *subtitle;
        QStringList audioTracks;
        const char *audioTrack;
    } cases[] = {
        {"best picture, English speaker", &dash, "auto", "auto", "system", {u8("en-US")}, {u8("mp4"), u8("webm")},
         "mp4", {u8("180p"), u8("90p")}, "180p", {u8("none"), u8("subtitles:de"), u8("subtitles:en")}, "subtitles:en",
         {u8("eng"), u8("fra")}, "eng"},
        {"French speaker", &dash, "auto", "auto", "system", {u8("fr-FR")}, {u8("mp4"), u8("webm")}, "mp4",
         {u8("180p"), u8("90p")}, "180p", {u8("none"), u8("subtitles:de"), u8("subtitles:en")}, "none",
         {u8("eng"), u8("fra")}, "fra"},
        {"webm preferred, no subtitles, 720p wanted", &dash, "webm", "720p", "none", {u8("de-DE")},
         {u8("mp4"), u8("webm")}, "webm", {u8("144p")}, "144p", {u8("none"), u8("subtitles:de"), u8("subtitles:en")},
         "none", {u8("eng"), u8("fra")}, "eng"},
        {"360p wanted: the nearest is 180p", &dash, "mp4", "360p", "system", {u8("de-DE")}, {u8("mp4"), u8("webm")},
         "mp4", {u8("180p"), u8("90p")}, "180p", {u8("none"), u8("subtitles:de"), u8("subtitles:en")},
         "subtitles:de", {u8("eng"), u8("fra")}, "eng"},
        {"an unknown preference aims at the lowest", &dash, "auto", "potato", "system", {u8("ja")},
         {u8("mp4"), u8("webm")}, "mp4", {u8("180p"), u8("90p")}, "90p",
         {u8("none"), u8("subtitles:de"), u8("subtitles:en")}, "none", {u8("eng"), u8("fra")}, "eng"},
        // The extractor does not measure a plain file's picture: its one choice is the whole file.
        {"one file of unknown size, no tracks", &plain, "auto", "auto", "system", {u8("en-US")}, {u8("mp4")}, "mp4",
         {u8("audio")}, "audio", {u8("none")}, "none", {}, "auto"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env.settings().setValue(u8("defaultVideoFormat"), u8(c.defaultVideoFormat));
        env.settings().setValue(u8("defaultQuality"), u8(c.defaultQuality));
        env.settings().setValue(u8("defaultSubtitle"), u8(c.defaultSubtitle));
        env.settings().setValue(u8("defaultAudioTrack"), u8("system"));
        const VideoPreviewChoices choices(*c.page, env.settings(), c.languages);
        EXPECT_EQ(choices.uniqueContainers(), c.containers);
        EXPECT_EQ(choices.selectedFormat(), u8(c.format));
        EXPECT_EQ(tags(choices.qualityItems()), c.qualities);
        EXPECT_EQ(choices.selectedQuality(), u8(c.quality));
        EXPECT_EQ(tags(choices.subtitleItems()), c.subtitles);
        EXPECT_EQ(choices.selectedSubtitle(), u8(c.subtitle));
        EXPECT_EQ(choices.hasSubtitleChoice(), c.subtitles.size() > 1);
        EXPECT_EQ(tags(choices.audioItems()), c.audioTracks);
        EXPECT_EQ(choices.selectedAudioTrack(), u8(c.audioTrack));
        // Every preselected value is an item of its picker (or the page offers no such choice).
        if (!c.audioTracks.isEmpty()) {
            EXPECT_TRUE(tags(choices.audioItems()).contains(choices.selectedAudioTrack()));
        }
        EXPECT_TRUE(tags(choices.subtitleItems()).contains(choices.selectedSubtitle()));
        // The file name names the picture and sound chosen, and the subtitle when there is one.
        const DownloadTaskCreationRequest request = choices.downloadRequest();
        EXPECT_EQ(request.fileName, choices.fileName());
        EXPECT_TRUE(request.fileName.startsWith(c.page->title)) << request.fileName.toStdString();
        const auto quality = std::find_if(c.page->qualities.cbegin(), c.page->qualities.cend(),
                                          [&](const VideoQuality &q) { return q.id == u8(c.quality); });
        ASSERT_NE(quality, c.page->qualities.cend());
        EXPECT_TRUE(request.fileName.contains(u8("-") + quality->label)) << request.fileName.toStdString();
        // A file whose picture the extractor did not measure is still a video, not "audio".
        EXPECT_FALSE(request.fileName.contains(u8("-Audio"))) << request.fileName.toStdString();
        EXPECT_EQ(request.subtitleId.has_value(), QString::fromLatin1(c.subtitle) != u8("none"));
        EXPECT_EQ(request.audioTrackId.has_value(), !c.audioTracks.isEmpty());
    }

    // Titles: the container in capitals, the quality with its codec and bitrate, the audio
    // tracks with their language, codec, bitrate and a star for the page's preferred track only
    // (the manifest ranks neither language: the richer stream is preferred).
    env.settings().setValue(u8("defaultVideoFormat"), u8("auto"));
    env.settings().setValue(u8("defaultQuality"), u8("auto"));
    const VideoPreviewChoices choices(dash, env.settings(), QStringList{u8("en-US")});
    EXPECT_EQ(titles(choices.containerItems()), (QStringList{u8("MP4"), u8("WEBM")}));
    EXPECT_EQ(choices.qualityItems().first().title.section(u8(" \u00b7 "), 0, 2), u8("180p \u00b7 H.264 \u00b7 300kbps"));
    const QStringList audio = titles(choices.audioItems());
    ASSERT_EQ(audio.size(), 2);
    EXPECT_TRUE(audio[0].startsWith(u8("DASH audio (eng) AAC 64kbps \u2605"))) << audio[0].toStdString();
    EXPECT_TRUE(audio[1].startsWith(u8("DASH audio (fra) AAC 48kbps"))) << audio[1].toStdString();
    EXPECT_FALSE(audio[1].contains(u8("\u2605"))) << audio[1].toStdString();

    // The whole file of unmeasured picture is offered as a video in the interface language; its
    // file name keeps the label that is stored.
    for (const char *language : {"en", "zh-Hans"}) {
        test::ScopedInterfaceLanguage scoped(u8(language));
        const VideoPreviewChoices whole(plain, env.settings(), QStringList{u8("en-US")});
        ASSERT_EQ(whole.qualityItems().size(), 1);
        EXPECT_TRUE(whole.qualityItems().first().title.startsWith(L(u8("preview.qualityVideo"))))
            << whole.qualityItems().first().title.toStdString();
        EXPECT_TRUE(whole.fileName().contains(u8("-Video"))) << whole.fileName().toStdString();
    }

    // Another container selects from its own list, from the preference again, and rebuilds the
    // name, dropping a typed one.
    VideoPreviewChoices changing(dash, env.settings(), QStringList{u8("en-US")});
    changing.setFileName(u8("typed"));
    EXPECT_TRUE(changing.setSelectedQuality(u8("90p")));
    EXPECT_TRUE(changing.fileName().contains(u8("-90p-"))) << changing.fileName().toStdString();
    changing.setFileName(u8("typed"));
    EXPECT_FALSE(changing.setSelectedQuality(u8("90p")));
    EXPECT_EQ(changing.fileName(), u8("typed"));
    EXPECT_TRUE(changing.setSelectedFormat(u8("webm")));
    EXPECT_EQ(changing.selectedQuality(), u8("144p"));
    EXPECT_TRUE(changing.fileName().contains(u8("-144p-VP9-"))) << changing.fileName().toStdString();
    // A container the page has no list for offers the general list.
    EXPECT_TRUE(changing.setSelectedFormat(u8("mkv")));
    EXPECT_EQ(tags(changing.qualityItems()), (QStringList{u8("180p"), u8("144p"), u8("90p")}));
}

// Automatic captions: offered only when the page has no manual subtitles, translations never.
// A caption chosen by default beside manual subtitles is listed too, so the picker always
// shows what is downloaded.
TEST_F(VideoPreviewPagesTest, TheSubtitleShownIsTheSubtitleDownloaded) {
    const ParsedVideoInfo parsed = parse("/show/harbour-at-dusk.mpd");
    ASSERT_FALSE(HasFailure());
    env.settings().setValue(u8("defaultSubtitle"), u8("system"));

    ParsedVideoInfo captionsOnly = withCaptions(parsed);
    captionsOnly.subtitles.clear();
    captionsOnly.automaticCaptions[1].isTranslated = true;
    const VideoPreviewChoices onlyCaptions(captionsOnly, env.settings(), QStringList{u8("fr-FR")});
    EXPECT_EQ(tags(onlyCaptions.subtitleItems()), (QStringList{u8("none"), u8("automatic_captions:fr")}));
    EXPECT_EQ(onlyCaptions.subtitleItems()[1].title, u8("French (") + L(u8("preview.auto")) + u8(")"));
    EXPECT_EQ(onlyCaptions.selectedSubtitle(), u8("automatic_captions:fr"));

    // Manual English and German; the user reads French, which only a caption has.
    const ParsedVideoInfo mixed = withCaptions(parsed);
    ASSERT_EQ(mixed.subtitles.size(), 2);
    VideoPreviewSheet sheet(mixed, env.services(), m_downloads, options({u8("fr-FR")}));
    DownloadTaskCreationRequest downloaded;
    QObject::connect(&sheet, &VideoPreviewSheet::downloadRequested,
                     [&](const DownloadTaskCreationRequest &request) { downloaded = request; });
    sheet.requestDownload();
    ASSERT_EQ(downloaded.subtitleId, std::optional(u8("automatic_captions:fr")));
    EXPECT_EQ(sheet.subtitlePicker()->currentTag(), *downloaded.subtitleId);
    EXPECT_EQ(sheet.subtitlePicker()->currentText(), u8("French (") + L(u8("preview.auto")) + u8(")"));
    EXPECT_TRUE(sheet.subtitleAudioRow()->isVisibleTo(&sheet));
    // The manual tracks stay offered first, and picking one (or none) downloads that.
    EXPECT_EQ(tags(sheet.subtitlePicker()->items()),
              (QStringList{u8("none"), u8("subtitles:de"), u8("subtitles:en"), u8("automatic_captions:fr")}));
    ASSERT_TRUE(sheet.subtitlePicker()->pick(u8("none")));
    sheet.requestDownload();
    EXPECT_EQ(downloaded.subtitleId, std::nullopt);
    EXPECT_FALSE(downloaded.fileName.contains(u8("French")));
    // ... and the caption can be picked again.
    ASSERT_TRUE(sheet.subtitlePicker()->pick(u8("automatic_captions:fr")));
    sheet.requestDownload();
    EXPECT_EQ(downloaded.subtitleId, std::optional(u8("automatic_captions:fr")));
    EXPECT_TRUE(downloaded.fileName.endsWith(u8("-French"))) << downloaded.fileName.toStdString();
}

// The overwrite check looks for the file the download will write: the typed or built name made
// safe by the manager's rule, in the download folder, never beside it.
TEST_F(VideoPreviewPagesTest, OverwriteCheckLooksWhereTheFileWillBe) {
    ParsedVideoInfo page = parse("/show/harbour-at-dusk.mpd");
    ASSERT_FALSE(HasFailure());
    const QString outside = QFileInfo(m_downloads).absolutePath();

    const struct {
        const char *name;
        const char *typed;       // empty: the name built from the page
        const char *pageTitle;   // the title the page gave
        const char *existing;    // a file made before the download, relative to the download folder
        bool alert;
    } cases[] = {
        {"no such file", "clip", "Harbour", "other.mp4", false},
        {"same name", "clip", "Harbour", "clip.mp4", true},
        {"a typed path leads nowhere else", "../clip", "Harbour", "../clip.mp4", false},
        {"the typed path's file in the folder", "../clip", "Harbour", "_clip.mp4", true},
        {"a title with a slash", "", "News/Weather", "../News.mp4", false},
        {"a title with leading dots", "", "..hidden", "hidden", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        page.title = u8(c.pageTitle);
        VideoPreviewSheet sheet(page, env.services(), m_downloads, options({u8("en-US")}));
        sheet.show();
        int downloads = 0;
        DownloadTaskCreationRequest request;
        QObject::connect(&sheet, &VideoPreviewSheet::downloadRequested, [&](const DownloadTaskCreationRequest &r) {
            ++downloads;
            request = r;
        });
        if (*c.typed) {
            sheet.fileNameField()->clear();
            QTest::keyClicks(sheet.fileNameField(), u8(c.typed));
        }
        // "hidden" stands for the whole name the download writes.
        const QString written = FileNameRules::outputFileName(sheet.choices().fileName(), u8("mp4"));
        const QString existing = QString::fromLatin1(c.existing) == u8("hidden") ? written : u8(c.existing);
        const QString existingPath = QDir::cleanPath(m_downloads + u8("/") + existing);
        ASSERT_TRUE(tarvio::test::writeFile(existingPath, "old"));
        EXPECT_EQ(sheet.choices().targetPath(m_downloads), m_downloads + u8("/") + written);
        EXPECT_FALSE(written.contains(u8("/")));

        QTest::mouseClick(sheet.downloadButton(), Qt::LeftButton);
        EXPECT_EQ(sheet.overwriteAlert() != nullptr, c.alert);
        EXPECT_EQ(downloads, c.alert ? 0 : 1);
        if (c.alert) {
            // Cancel leaves everything as it was; replace hands the choices on once.
            QMessageBox *alert = sheet.overwriteAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->text(), L(u8("preview.overwriteMsg")));
            const QString nameBefore = sheet.choices().fileName();
            ASSERT_NE(buttonLabelled(alert, L(u8("add.cancel"))), nullptr);
            buttonLabelled(alert, L(u8("add.cancel")))->click();
            EXPECT_EQ(downloads, 0);
            EXPECT_EQ(sheet.choices().fileName(), nameBefore);
            QTest::mouseClick(sheet.downloadButton(), Qt::LeftButton);
            ASSERT_NE(sheet.overwriteAlert(), nullptr);
            QAbstractButton *replace = buttonLabelled(sheet.overwriteAlert(), L(u8("preview.overwriteYes")));
            ASSERT_NE(replace, nullptr);
            replace->click();
            EXPECT_EQ(downloads, 1);
        }
        // The name handed on is the field's text as it stands; the manager cleans it the same way.
        EXPECT_EQ(request.fileName, sheet.fileNameField()->text());
        // Only the answer "replace" lets the new file take the old one's place.
        EXPECT_EQ(request.replaceExisting, c.alert);
        QFile::remove(existingPath);
    }
}

// The report is written as Markdown and JSON under the chosen name, in the chosen folder; a
// folder that cannot be written shows the error alert; the save panel proposes a safe name.
TEST_F(VideoPreviewPagesTest, ParseReportExport) {
    ParsedVideoInfo page = parse("/show/harbour-at-dusk.mpd");
    ASSERT_FALSE(HasFailure());
    // The report as a site's parse writes it (the page itself brought none).
    if (!page.parseReportText || page.parseReportText->isEmpty())
        page.parseReportText = u8("# Parse report\n\n- site: generic\n- formats: ") + QString::number(page.formats.size()) + u8("\n");
    if (!page.parseReportJson || page.parseReportJson->isEmpty())
        page.parseReportJson = u8("{\"formats\":") + QString::number(page.formats.size()) + u8("}");
    page.siteName = u8("You/Tube");
    page.videoId = u8("../a_b");
    VideoPreviewSheet sheet(page, env.services(), m_downloads, options({u8("en-US")}));
    EXPECT_TRUE(sheet.exportButton()->isEnabled());
    EXPECT_EQ(sheet.choices().proposedReportFileName(), u8("you-tube-a-b-parse-report.md"));

    const QString folder = env.path("reports");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(sheet.exportParseReportTo(folder + u8("/x.md")));
    EXPECT_EQ(tarvio::test::readFile(folder + u8("/x.md")), page.parseReportText->toUtf8());
    EXPECT_EQ(tarvio::test::readFile(folder + u8("/x.json")), page.parseReportJson->toUtf8());
    EXPECT_EQ(sheet.exportErrorAlert(), nullptr);

    // Through the save panel, as the button opens it.
    QTest::mouseClick(sheet.exportButton(), Qt::LeftButton);
    QFileDialog *panel = sheet.saveReportPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->selectedFiles().value(0).section(u8("/"), -1), u8("you-tube-a-b-parse-report.md"));
    panel->selectFile(folder + u8("/from-panel.md"));
    QMetaObject::invokeMethod(panel, "accept");
    EXPECT_TRUE(QFileInfo::exists(folder + u8("/from-panel.md")));
    EXPECT_TRUE(QFileInfo::exists(folder + u8("/from-panel.json")));

    // A name beginning with dots is written as the downloads would name it, visible.
    ASSERT_TRUE(sheet.exportParseReportTo(folder + u8("/..notes.md")));
    EXPECT_TRUE(QFileInfo::exists(folder + u8("/notes.md")));
    EXPECT_TRUE(QFileInfo::exists(folder + u8("/notes.json")));

    // A folder that is not there cannot be written: the alert names the failure.
    const QString missing = env.path("reports") + u8("/no/such/folder");
    EXPECT_FALSE(sheet.exportParseReportTo(missing + u8("/y.md")));
    QMessageBox *alert = sheet.exportErrorAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), L(u8("preview.saveParseReportErrorTitle")));
    // The folder is not there: a file failure, told as one.
    EXPECT_EQ(alert->text(), L(u8("preview.saveParseReportFailed")).arg(L(u8("error.user.fileIO"))));
    EXPECT_FALSE(QFileInfo::exists(missing + u8("/y.md")));
    alert->buttons().at(0)->click();
    EXPECT_TRUE(waitUntil([&] { return sheet.exportErrorAlert() == nullptr; }));

    // Without a report in both forms there is nothing to save.
    page.parseReportJson = u8("");
    VideoPreviewSheet without(page, env.services(), m_downloads, options({u8("en-US")}));
    EXPECT_FALSE(without.exportButton()->isEnabled());
}

// The sheet as the user sees it, with the page's thumbnail fetched from 127.0.0.1, in English
// and in Simplified Chinese.
TEST_F(VideoPreviewPagesTest, Screenshot) {
    ParsedVideoInfo page = parse("/show/harbour-at-dusk.mpd");
    ASSERT_FALSE(HasFailure());
    page.thumbnailUrl = pageUrl("/missing.jpg");
    page.thumbnails = {ThumbnailInfo{pageUrl("/cover.png"), 480, 270, 5}};
    page.author = u8("Harbour Webcams");
    page.duration = 754;
    page.warnings = {u8("The French track is a dub made after the original broadcast.")};
    page.parseReportText = u8("# Parse report\n");
    page.parseReportJson = u8("{}");
    QDir().mkpath(u8(TARVIO_SCREENSHOT_DIR));
    for (const char *language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        Localization::setPreferredLanguagesProviderForTesting([language] { return QStringList{u8(language)}; });
        Localization::resetForTesting();
        VideoPreviewSheet sheet(page, env.services(), m_downloads, options({u8("en-US")}));
        sheet.show();
        // The first address fails; the next one brings the picture.
        ASSERT_TRUE(waitUntil([&] { return sheet.hasThumbnail(); }));
        EXPECT_EQ(sheet.warningsBox() != nullptr, true);
        EXPECT_TRUE(sheet.subtitleAudioRow()->isVisibleTo(&sheet));
        // The picture in place of the placeholder, laid out as the next paint shows it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QPixmap shot = sheet.grab();
        EXPECT_EQ(shot.size() / shot.devicePixelRatio(), QSize(VideoPreviewSheet::kWidth, VideoPreviewSheet::kHeight));
        const QString path = u8(TARVIO_SCREENSHOT_DIR "/video-preview-%1.png").arg(u8(language));
        EXPECT_TRUE(shot.save(path)) << path.toStdString();
    }
    Localization::setPreferredLanguagesProviderForTesting({});
    Localization::resetForTesting();
}

// End to end in the window: the page parsed through the intake, the lower picture and the
// French sound picked in the sheet, and one file on disk holding exactly those two streams.
TEST_F(VideoPreviewPagesTest, PickedPictureAndSoundBecomeOneMergedFile) {
    tarvio::test::ScopedSiteRegistry registry(env.bridge());
    VideoSiteFactory::registerHandler(std::make_shared<LocalShowSite>(pageUrl("/show/"), env.bridge()));
    env.settings().setValue(u8("downloadPath"), m_downloads);
    env.settings().setValue(u8("showNotifications"), false);
    const auto manager = tarvio::test::makeManager(env.services(), {.loadPersistedState = false});
    DownloadListScreen screen(*manager);
    screen.show();

    manager->parseFlow().handleAddUrl(pageUrl("/show/harbour-at-dusk.mpd"), u8("manual"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<VideoPreviewSheet *>(screen.previewSheet()->content()) != nullptr; },
                          std::chrono::seconds(120)));
    auto *sheet = qobject_cast<VideoPreviewSheet *>(screen.previewSheet()->content());
    ASSERT_TRUE(screen.previewSheet()->isVisible());
    ASSERT_TRUE(sheet->formatPicker()->pick(u8("mp4")));
    ASSERT_TRUE(sheet->qualityPicker()->pick(u8("90p")));
    ASSERT_TRUE(sheet->audioPicker()->pick(u8("fra")));
    ASSERT_TRUE(sheet->subtitlePicker()->pick(u8("none")));
    QTest::mouseClick(sheet->downloadButton(), Qt::LeftButton);
    EXPECT_FALSE(manager->parseFlow().showPreviewSheet());
    ASSERT_EQ(manager->items().size(), 1);
    const qint64 taskId = manager->items().first().dbId.value_or(0);
    ASSERT_GT(taskId, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const DownloadItem *item = manager->itemsModel()->itemOfTask(taskId);
            return item && (item->state == DownloadState::completed || item->state == DownloadState::failed);
        },
        std::chrono::seconds(120)));
    ASSERT_EQ(manager->itemsModel()->itemOfTask(taskId)->state, DownloadState::completed);
    const auto row = env.services().taskStore->fetchTask(taskId);
    ASSERT_TRUE(row && *row && (*row)->filePath);
    const QString file = *(*row)->filePath;
    EXPECT_TRUE(file.startsWith(m_downloads + u8("/"))) << file.toStdString();
    const QList<ProbedStream> streams = probeStreams(file);
    ASSERT_EQ(streams.size(), 2) << file.toStdString();
    int video = 0;
    int audio = 0;
    for (const ProbedStream &stream : streams) {
        if (stream.kind == u8("video")) {
            ++video;
            EXPECT_EQ(stream.height, 90);
        } else if (stream.kind == u8("audio")) {
            ++audio;
            // The French track is the mono one (the English one is stereo).
            EXPECT_EQ(stream.channels, 1);
        }
    }
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
}

// The window's preview sheet: a parsed page shows its own sheet (a new page a new one), and
// cancel closes the sheet and forgets the page.
class VideoPreviewRoutingTest : public ui::test::WindowTest {};

TEST_F(VideoPreviewRoutingTest, EachPageGetsItsSheetAndCancelForgetsIt) {
    DownloadListScreen screen(manager());
    screen.show();
    ParsedVideoInfo first;
    first.title = u8("First");
    first.pageUrl = u8("https://media.example/1");
    manager().parseFlow().setParsedVideoInfo(first);
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return screen.previewSheet()->isVisible(); }));
    auto *sheet = qobject_cast<VideoPreviewSheet *>(screen.previewSheet()->content());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->choices().info().title, u8("First"));

    ParsedVideoInfo second = first;
    second.title = u8("Second");
    second.pageUrl = u8("https://media.example/2");
    manager().parseFlow().setParsedVideoInfo(second);
    sheet = qobject_cast<VideoPreviewSheet *>(screen.previewSheet()->content());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->choices().info().title, u8("Second"));
    // A page without formats: no quality, no third row, still a file name.
    EXPECT_EQ(sheet->choices().selectedQuality(), QString());
    EXPECT_FALSE(sheet->subtitleAudioRow()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->fileNameField()->text(), u8("Second"));

    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_EQ(manager().parseFlow().parsedVideoInfo(), std::nullopt);
    EXPECT_FALSE(screen.previewSheet()->isVisible());
}

} // namespace
} // namespace tarvio::ui
