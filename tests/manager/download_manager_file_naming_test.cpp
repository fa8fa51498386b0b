// The finished file of a task from a page: the name it takes when one is already taken (a free
// one beside it, or that very name when the user agreed to replace the file there), and the same
// file, named and tagged the same, whether its post-processing ran through or was paused and
// resumed; the row follows the file all the way.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/intake/parse_flow.h"
#include "manager/local_site_fixture.h"
#include "manager/operations/task_operations.h"
#include "sites/video_site_factory.h"

#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "sites/download_task_creation_request.h"
#include "platform/child_process.h"
#include "platform/settings_store.h"
#include "storage/database_manager.h"
#include "support/files.h"
#include "support/held_ffmpeg.h"
#include "support/media_probe.h"
#include "support/wait.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::u8;

// What ffprobe says of a file's container tags and of each stream (its kind and language), as
// one text that two files can be compared by.
QString streamsAndTags(const QString &path) {
    platform::ChildProcess ffprobe(u8("ffprobe"), {u8("-v"), u8("error"), u8("-show_entries"),
                                                   u8("format_tags:stream=codec_type:stream_tags=language"), u8("-of"),
                                                   u8("json"), path});
    if (!ffprobe.start() || !ffprobe.waitForExit(60s) || !ffprobe.exitStatus().succeeded())
        return {};
    const QJsonObject object = QJsonDocument::fromJson(ffprobe.stdoutData()).object();
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString titleTagOf(const QString &path) {
    const QJsonObject object = QJsonDocument::fromJson(streamsAndTags(path).toUtf8()).object();
    return object.value(u8("format")).toObject().value(u8("tags")).toObject().value(u8("title")).toString();
}

class DownloadManagerFileNamingTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        serveMedia(m_server);
        // A site of its own below /pages/ whose subtitles post-processing fetches and embeds.
        test::serveMediaBelow(m_server, s_media->path(), u8("/pages"));
        m_server.serveBytes(u8("/pages/en.vtt"), "WEBVTT\n\n00:00.000 --> 00:01.500\nHello there\n");
        m_server.serveBytes(u8("/pages/sub.html"),
                            "<html><head><title>Sub</title></head><body><video src=\"v.mp4\">"
                            "<track kind=\"subtitles\" src=\"en.vtt\" srclang=\"en\" label=\"English\">"
                            "</video></body></html>");
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.settings().setValue(u8("downloadPath"), m_downloads);
    }

    DownloadManager &makeManager(int maxRunning = 99, bool loadPersistedState = false) {
        m_manager = test::makeManager(env.services(),
                                      {.loadPersistedState = loadPersistedState, .maxRunningDownloads = maxRunning});
        return *m_manager;
    }

    ParsedVideoInfo parse(const QString &path) {
        const QString page = m_server.url(path).toString();
        const SiteRouteMatch route{u8("generic"), u8("generic"), page, std::nullopt};
        const auto result = YTDLPJSONBridge::parseResult(env.bridge(), u8("generic"), page, {}, route, std::nullopt,
                                                         nullptr, {});
        EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().description().toStdString());
        const NormalizedMediaDescriptor *media = result ? mediaDescriptor(*result) : nullptr;
        EXPECT_NE(media, nullptr);
        return media ? media->parsedVideoInfo : ParsedVideoInfo{};
    }

    // The page at `url` as the preview shows it once the user typed it in.
    ParsedVideoInfo previewOf(const QString &url) {
        m_manager->parseFlow().handleAddUrl(url, u8("manual"));
        const bool shown = test::waitUntil(
            [&] { return !m_manager->parseFlow().isParsing() && m_manager->parseFlow().parsedVideoInfo().has_value(); }, 60s);
        EXPECT_TRUE(shown) << m_manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
        const std::optional<ParsedVideoInfo> info = m_manager->parseFlow().parsedVideoInfo();
        m_manager->parseFlow().setShowPreviewSheet(false);
        m_manager->parseFlow().setParsedVideoInfo(std::nullopt);
        return info.value_or(ParsedVideoInfo{});
    }

    // The request the preview makes for the page's first video quality (and its first subtitle).
    static DownloadTaskCreationRequest requestFor(const ParsedVideoInfo &info, const QString &fileName,
                                                  bool replaceExisting = false) {
        DownloadTaskCreationRequest request;
        request.fileName = fileName;
        request.format = u8("mp4");
        const auto video = std::find_if(info.qualities.cbegin(), info.qualities.cend(),
                                        [](const VideoQuality &quality) { return quality.height > 0; });
        request.qualityId = video != info.qualities.cend() ? video->id
                            : info.qualities.isEmpty()     ? QString()
                                                           : info.qualities.first().id;
        if (!info.subtitles.isEmpty())
            request.subtitleId = info.subtitles.first().id;
        request.replaceExisting = replaceExisting;
        return request;
    }

    qint64 newestTask() const {
        return m_manager->items().isEmpty() ? 0 : m_manager->items().first().dbId.value_or(0);
    }
    const DownloadItem *itemOf(qint64 taskId) const { return m_manager->itemsModel()->itemOfTask(taskId); }
    DownloadTaskRecord storedRow(qint64 id) {
        return env.services().taskStore->fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }
    bool waitForEnd(qint64 id) const {
        return test::waitUntil(
            [&] {
                const DownloadItem *item = itemOf(id);
                return item && (item->state == DownloadState::completed || item->state == DownloadState::failed);
            },
            120s);
    }
    QString failureOf(qint64 id) const {
        const DownloadItem *item = itemOf(id);
        return item && item->failureReason ? item->failureReason->text() : QString();
    }

    // The row of the completed task names its file and its size, as the store does.
    void expectRowMatchesFile(qint64 id, const QString &path) {
        const DownloadItem *item = itemOf(id);
        ASSERT_NE(item, nullptr);
        const qint64 size = QFileInfo(path).size();
        EXPECT_EQ(item->fileName, QFileInfo(path).fileName());
        EXPECT_EQ(item->totalBytes, size);
        const DownloadTaskRecord row = storedRow(id);
        EXPECT_EQ(row.filePath, path);
        EXPECT_EQ(row.fileName, QFileInfo(path).fileName());
        EXPECT_EQ(row.fileSize, size);
        EXPECT_EQ(row.md5, test::sha256Of(path));
    }

    QStringList filesInDownloads() const {
        QStringList files = QDir(m_downloads).entryList(QDir::Files | QDir::Hidden);
        files.sort();
        return files;
    }

    test::TestHttpServer m_server;
    QString m_downloads;
    std::unique_ptr<DownloadManager> m_manager;
};

// After "Replace" the new file takes the name of the old one, which stays untouched until the
// new one is complete; without it, or when the file at the name is no longer the one the user
// agreed to replace (changed by then), the file there keeps its bytes and the new one takes a
// free name. The answer is kept with the task, so a restart in between changes nothing; nor does
// a change of the folder setting: the task's file still goes to the folder it was made for, and a
// file of that name in the new folder is left alone.
TEST_F(DownloadManagerFileNamingTest, AConfirmedReplaceReplacesThatFileAndNothingElse) {
    test::ScopedSiteRegistry registry(env.bridge());
    const ParsedVideoInfo clip = parse(u8("/v.mp4"));
    const ParsedVideoInfo dash = parse(u8("/dash/manifest.mpd"));
    ASSERT_FALSE(HasFailure());
    const QByteArray oldBytes = "the file the user had before";
    const QString elsewhere = m_downloads + u8("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    enum class Then { nothing, restart, fileChanged, folderChanged };
    const struct {
        const char *name;
        bool split;
        bool replace;
        Then then;
        bool replaced;
    } cases[] = {
        {"replace-whole", false, true, Then::nothing, true},
        {"keep-whole", false, false, Then::nothing, false},
        {"replace-merged", true, true, Then::nothing, true},
        {"keep-merged", true, false, Then::nothing, false},
        {"replace-after-restart", false, true, Then::restart, true},
        {"replace-a-changed-file", false, true, Then::fileChanged, false},
        {"replace-after-the-folder-changed", false, true, Then::folderChanged, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        env.settings().setValue(u8("downloadPath"), m_downloads);
        const QString fileName = u8(c.name) + u8(".mp4");
        const QString confirmed = m_downloads + u8("/") + fileName;
        ASSERT_TRUE(test::writeFile(confirmed, oldBytes));
        const ParsedVideoInfo &info = c.split ? dash : clip;
        // A task that is to wait for a change first does not start yet.
        makeManager(c.then == Then::nothing ? 99 : 0);
        m_manager->parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8(c.name), c.replace), u8("raw"));
        const qint64 id = newestTask();
        ASSERT_GT(id, 0);
        const std::optional<ReplacedFile> kept = storedRow(id).replacedFile();
        EXPECT_EQ(kept.has_value(), c.replace);
        if (kept) {
            EXPECT_EQ(kept->path, confirmed);
            EXPECT_EQ(kept->size, oldBytes.size());
        }
        const QString folder = m_downloads;
        QByteArray before = oldBytes;
        const QString inNewFolder = elsewhere + u8("/") + fileName;
        if (c.then == Then::fileChanged) {
            before = "the user wrote something else there meanwhile";
            ASSERT_TRUE(test::writeFile(confirmed, before));
        } else if (c.then == Then::folderChanged) {
            ASSERT_TRUE(test::writeFile(inNewFolder, "a file of that name in the new folder"));
            env.settings().setValue(u8("downloadPath"), elsewhere);
        }
        if (c.then != Then::nothing) {
            m_manager.reset();
            makeManager(99, true);
            m_manager->operations().startItem(itemOf(id)->id);
        }
        ASSERT_TRUE(waitForEnd(id));
        ASSERT_EQ(itemOf(id)->state, DownloadState::completed) << failureOf(id).toStdString();
        const DownloadTaskRecord row = storedRow(id);
        ASSERT_TRUE(row.filePath.has_value());
        const QString taken = folder + u8("/") + fileName;
        const QString freeName = folder + u8("/") + u8(c.name) + u8(" (1).mp4");
        EXPECT_EQ(*row.filePath, c.replaced ? taken : freeName);
        EXPECT_EQ(test::probe(*row.filePath).streams, (QStringList{u8("audio"), u8("video")}));
        expectRowMatchesFile(id, *row.filePath);
        if (c.replaced) {
            EXPECT_FALSE(QFileInfo::exists(freeName));
        } else {
            EXPECT_EQ(test::readFile(taken), before);
        }
        if (c.then == Then::folderChanged) {
            EXPECT_EQ(test::readFile(inNewFolder), QByteArray("a file of that name in the new folder"));
            EXPECT_EQ(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{fileName});
        }
        // Nothing of the work is left beside the files.
        for (const QString &file : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            EXPECT_FALSE(file.startsWith(u8("."))) << file.toStdString();
        m_manager.reset();
    }
}

// A task paused while its subtitle was being embedded, and started again, ends with the file an
// uninterrupted run makes: the same name (a free one when its name was taken), the same streams
// and tags. Meanwhile the row shows the file the task works on and, for a task whose video and
// audio come apart, the size of both together.
TEST_F(DownloadManagerFileNamingTest, APausedPostProcessingResumesToTheFileOfAnUninterruptedRun) {
    test::HeldFFmpeg ffmpeg(env.binDir());
    test::ScopedSiteRegistry registry(env.bridge());
    VideoSiteFactory::registerHandler(std::make_shared<test::LocalSiteHandler>(
        env.bridge(), u8("subtitled"), u8("/pages/"), test::LocalSiteHandler::Login::none, false, true));
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo single = previewOf(m_server.url(u8("/pages/sub.html")).toString());
    const ParsedVideoInfo dash = parse(u8("/dash/manifest.mpd"));
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(single.siteName, u8("subtitled"));
    ASSERT_FALSE(single.subtitles.isEmpty());
    // The arguments of the subtitle's embedding contain this and those of no other step.
    const QString embedding = u8(".subtmp.");
    // And those of the metadata step.
    const QString metadata = u8(".meta.");
    const struct {
        const char *name;
        const ParsedVideoInfo &info;
        const QString &holdOn;
    } cases[] = {
        {"whole", single, embedding},
        {"merged", dash, metadata},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString made[2];
        QString described[2];
        for (const bool pause : {false, true}) {
            const QString name = u8(c.name) + (pause ? u8("-paused") : u8("-through"));
            // The name is taken: the task's file gets a free one.
            ASSERT_TRUE(test::writeFile(m_downloads + u8("/") + name + u8(".mp4"), "taken"));
            const qsizetype heldBefore = ffmpeg.held().size();
            ffmpeg.holdOn(pause ? c.holdOn : QString());
            manager.parseFlow().enqueueDownloadFromRequest(c.info, requestFor(c.info, name), u8("raw"));
            const qint64 id = newestTask();
            ASSERT_GT(id, 0);
            const std::optional<MergeInfo> merge = test::mergeInfoOf(manager, id);
            if (pause) {
                ASSERT_TRUE(test::waitUntil([&] { return ffmpeg.held().size() > heldBefore; }, 60s));
                const qint64 pid = ffmpeg.held().back();
                const DownloadItem *item = itemOf(id);
                ASSERT_NE(item, nullptr);
                if (merge) {
                    // Its streams are on disk still, and the row counts both.
                    EXPECT_EQ(item->totalBytes,
                              QFileInfo(merge->videoTmpPath).size() + QFileInfo(merge->audioTmpPath).size());
                } else {
                    EXPECT_EQ(item->fileName, name + u8(" (1).mp4"));
                }
                manager.operations().pauseItem(item->id);
                ASSERT_TRUE(test::waitUntil(
                    [&] { return ffmpeg.stopped().contains(pid) && test::HeldFFmpeg::isGone(pid); }, 30s));
                ffmpeg.holdOn({});
                manager.postProcessor().queue().sync([] {});
                EXPECT_EQ(itemOf(id)->state, DownloadState::paused);
                manager.operations().startItem(itemOf(id)->id);
            }
            ASSERT_TRUE(waitForEnd(id));
            ASSERT_EQ(itemOf(id)->state, DownloadState::completed) << failureOf(id).toStdString();
            const DownloadTaskRecord row = storedRow(id);
            ASSERT_TRUE(row.filePath.has_value());
            EXPECT_EQ(QFileInfo(*row.filePath).fileName(), name + u8(" (1).mp4"));
            expectRowMatchesFile(id, *row.filePath);
            EXPECT_GT(itemOf(id)->durationSeconds.value_or(0), 0);
            made[pause] = *row.filePath;
            described[pause] = streamsAndTags(*row.filePath);
        }
        EXPECT_FALSE(described[0].isEmpty());
        EXPECT_EQ(described[1], described[0]);
        EXPECT_EQ(titleTagOf(made[1]), titleTagOf(made[0]));
        EXPECT_FALSE(titleTagOf(made[0]).isEmpty());
        EXPECT_EQ(test::probe(made[1]).streams, test::probe(made[0]).streams);
        if (&c.info == &single) {
            EXPECT_EQ(test::probe(made[1]).streams, (QStringList{u8("audio"), u8("subtitle"), u8("video")}));
        }
    }
    // Only the finished files and the names they found taken: no subtitle or working file left.
    for (const QString &file : filesInDownloads())
        EXPECT_FALSE(file.startsWith(u8(".")) || file.endsWith(u8(".vtt")) || file.endsWith(u8(".srt")))
            << file.toStdString();
}

} // namespace
} // namespace tarvio
