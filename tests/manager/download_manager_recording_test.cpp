// Streams behind rtmp addresses, recorded through the manager as the window makes the task: a
// page on 127.0.0.1 that embeds the stream, parsed by the real extractor, recorded by the real
// ffmpeg from a local rtmp server, to the stream's end, across a pause, and when the server
// freezes.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "engines/external_download_engine.h"
#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/intake/parse_flow.h"
#include "manager/local_site_fixture.h"
#include "manager/operations/task_operations.h"
#include "manager/planners/start_plan.h"
#include "platform/settings_store.h"
#include "sites/download_preview_defaults.h"
#include "storage/database_manager.h"
#include "support/local_rtmp_source.h"
#include "support/media_probe.h"
#include "support/wait.h"

#include <QDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::LocalRtmpSource;
using test::u8;

class DownloadManagerRecordingTest : public test::RealExtractorTest {
protected:
    void SetUp() override {
        RealExtractorTest::SetUp();
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.settings().setValue(u8("downloadPath"), m_downloads);
        env.settings().setValue(u8("showNotifications"), false);
        m_registry.emplace(env.bridge());
        VideoSiteFactory::registerHandler(
            std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localpages"), u8("/pages/")));
    }
    void TearDown() override { m_manager.reset(); }

    // The manager, its recorder giving a stalled input up after `stallTimeout`.
    DownloadManager &makeManager(std::chrono::milliseconds stallTimeout = 60s) {
        DownloadManager::Options options;
        options.loadPersistedState = false;
        options.prepareNotifications = false;
        options.externalTiming = ExternalProcessEngine::Timing{200ms, 60s, 60s, stallTimeout};
        m_manager = std::make_unique<DownloadManager>(env.services(), options);
        return *m_manager;
    }

    // A page whose only video is the stream at `streamUrl`, added as the preview adds it with
    // the user's defaults; the new task's id.
    qint64 addPageOf(const QString &streamUrl) {
        test::TestResponse page;
        page.body = "<html><head><title>River cam</title></head><body><video><source src=\"" + streamUrl.toUtf8() +
                    "\" type=\"video/x-flv\"></video></body></html>";
        page.contentType = "text/html; charset=utf-8";
        m_server.serve(u8("/pages/cam.html"), page);
        const QString url = m_server.url(u8("/pages/cam.html")).toString();
        m_manager->parseFlow().handleAddUrl(url, u8("manual"));
        const bool shown =
            test::waitUntil([&] { return !m_manager->parseFlow().isParsing() && m_manager->parseFlow().parsedVideoInfo().has_value(); }, 60s);
        EXPECT_TRUE(shown) << m_manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
        if (!shown)
            return 0;
        const ParsedVideoInfo info = *m_manager->parseFlow().parsedVideoInfo();
        m_manager->parseFlow().enqueueDownloadFromRequest(
            info, DownloadPreviewDefaults::makeTaskCreationRequest(info, url, env.settings(), {u8("en")}), url);
        return m_manager->items().isEmpty() ? 0 : m_manager->items().first().dbId.value_or(0);
    }

    const DownloadItem *itemOf(qint64 taskId) const { return m_manager->itemsModel()->itemOfTask(taskId); }
    std::string reasonOf(qint64 taskId) const {
        const DownloadItem *item = itemOf(taskId);
        return item && item->failureReason ? item->failureReason->text().toStdString() : std::string();
    }
    bool waitForState(qint64 taskId, DownloadState state, std::chrono::milliseconds timeout = 120s) {
        return test::waitUntil(
            [&] {
                const DownloadItem *item = itemOf(taskId);
                return item && (item->state == state || item->state == DownloadState::failed ||
                                item->state == DownloadState::completed);
            },
            timeout) &&
               itemOf(taskId)->state == state;
    }
    bool waitForRecordedBytes(qint64 taskId) {
        return test::waitUntil([&] { return itemOf(taskId) && itemOf(taskId)->downloadedBytes > 0; }, 60s);
    }

    // The finished task: stored as completed, its file in the download folder named and labelled
    // by the container it was recorded in, playable, and nothing hidden left beside it.
    test::MediaProbe expectFinishedRecording(qint64 taskId) {
        const DownloadItem *item = itemOf(taskId);
        EXPECT_EQ(item->videoFormat, u8("FLV"));
        const auto row = env.services().taskStore->fetchTask(taskId).value_or(std::nullopt);
        EXPECT_TRUE(row.has_value());
        if (!row || !row->filePath)
            return {};
        EXPECT_EQ(row->status, u8("completed"));
        EXPECT_EQ(row->selectedFormat, u8("flv"));
        EXPECT_EQ(QFileInfo(*row->filePath).fileName(), row->fileName);
        EXPECT_TRUE(row->fileName.endsWith(u8(".flv"))) << row->fileName.toStdString();
        EXPECT_EQ(QFileInfo(*row->filePath).absolutePath(), m_downloads);
        for (const QString &name : QDir(m_downloads).entryList(QDir::Files | QDir::Hidden))
            EXPECT_FALSE(name.startsWith(u8("."))) << name.toStdString();
        const test::MediaProbe media = test::probe(*row->filePath);
        EXPECT_EQ(media.formatName, u8("flv"));
        EXPECT_EQ(media.streams, QStringList{u8("video")});
        return media;
    }

    test::TestHttpServer m_server;
    QString m_downloads;
    std::optional<test::ScopedSiteRegistry> m_registry;
    std::unique_ptr<DownloadManager> m_manager;
};

TEST_F(DownloadManagerRecordingTest, AStreamIsRecordedToItsEndAsAPlayableFileOfItsOwnContainer) {
    LocalRtmpSource source(2);
    ASSERT_TRUE(source.start());
    makeManager();
    const qint64 id = addPageOf(source.url());
    ASSERT_GT(id, 0);
    // Labelled by what it records from the start.
    EXPECT_EQ(itemOf(id)->videoFormat, u8("FLV"));
    ASSERT_TRUE(waitForState(id, DownloadState::completed)) << reasonOf(id);
    const test::MediaProbe media = expectFinishedRecording(id);
    EXPECT_NEAR(media.duration, 2.0, 0.5);
}

// Pausing keeps what was recorded as a playable file; starting again records on (the stream's
// address answering again) and the task ends with both runs in one file.
TEST_F(DownloadManagerRecordingTest, APausedRecordingKeepsAPlayableFileAndResumesIntoOne) {
    auto first = std::make_unique<LocalRtmpSource>(600);
    ASSERT_TRUE(first->start());
    const int port = first->port();
    DownloadManager &manager = makeManager();
    const qint64 id = addPageOf(first->url());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(waitForRecordedBytes(id)) << reasonOf(id);
    manager.operations().pauseItem(*test::itemIdOf(manager, id));
    ASSERT_TRUE(waitForState(id, DownloadState::paused)) << reasonOf(id);
    ASSERT_TRUE(manager.engines().find<ExternalDownloadEngine>()->waitUntilIdle(60s));
    const QString working = workingFilePath(m_downloads, id);
    const test::MediaProbe paused = test::probe(working);
    EXPECT_EQ(paused.formatName, u8("flv"));
    EXPECT_EQ(paused.streams, QStringList{u8("video")});
    ASSERT_GT(paused.duration, 0);

    first.reset();
    LocalRtmpSource again(2, port);
    ASSERT_TRUE(again.start());
    manager.operations().startItem(*test::itemIdOf(manager, id));
    ASSERT_TRUE(waitForState(id, DownloadState::completed)) << reasonOf(id);
    const test::MediaProbe media = expectFinishedRecording(id);
    EXPECT_NEAR(media.duration, paused.duration + 2.0, 0.6);
}

// The server freezes mid-stream (its connection stays open, nothing more comes): the recording
// gives the input up by itself and ends with what it recorded.
TEST_F(DownloadManagerRecordingTest, AStalledSourceEndsTheRecordingByItself) {
    LocalRtmpSource source(600);
    ASSERT_TRUE(source.start());
    makeManager(1s);
    const qint64 id = addPageOf(source.url());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(waitForRecordedBytes(id)) << reasonOf(id);
    ASSERT_TRUE(source.freeze());
    ASSERT_TRUE(waitForState(id, DownloadState::completed)) << reasonOf(id);
    const test::MediaProbe media = expectFinishedRecording(id);
    EXPECT_GT(media.duration, 0);
}

} // namespace
} // namespace tarvio
