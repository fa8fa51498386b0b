// What a restart keeps: a task that was downloading when the application quit goes on by itself
// (resume at launch), from the last progress known; a finished row shows what it showed before;
// a failed task still says why it failed, until it is started again.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/intake/parse_flow.h"
#include "manager/local_site_fixture.h"
#include "manager/operations/task_operations.h"
#include "platform/crypto.h"
#include "platform/settings_store.h"
#include "sites/download_task_creation_request.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/wait.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::u8;

class DownloadManagerRestartTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        env.settings().setValue(u8("downloadPath"), m_downloads);
        env.settings().setValue(u8("showNotifications"), false);
    }
    void TearDown() override { m_manager.reset(); }

    // A manager as the application makes it at launch: the stored tasks loaded, resume at
    // launch as the settings say.
    DownloadManager &launch(std::optional<DownloadEngine::Timing> httpTiming = std::nullopt) {
        m_manager.reset();
        DownloadManager::Options options = test::localManagerOptions(env.path("aria2.log"));
        options.loadPersistedState = true;
        options.httpTiming = httpTiming;
        m_manager = std::make_unique<DownloadManager>(env.services(), options);
        return *m_manager;
    }

    // The application quitting: what it does before the event loop ends, then the manager goes.
    void quit() {
        m_manager->prepareForQuit();
        m_manager.reset();
    }

    const DownloadItem *itemOf(qint64 taskId) const { return m_manager->itemsModel()->itemOfTask(taskId); }
    qint64 newestTask() const { return m_manager->items().isEmpty() ? 0 : m_manager->items().first().dbId.value_or(0); }

    bool waitForState(qint64 taskId, DownloadState state, std::chrono::milliseconds timeout = 120s) {
        return test::waitUntil(
            [&] {
                const DownloadItem *item = itemOf(taskId);
                return item && item->state == state;
            },
            timeout);
    }

    DownloadTaskRecord storedRow(qint64 id) {
        const auto row = env.services().taskStore->fetchTask(id);
        return row.value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }

    qint64 addDirectFile(const QString &path, const QString &name, qint64 size) {
        test::addDirectFileTask(*m_manager, m_server.url(path), name, size, true);
        return newestTask();
    }

    test::TestHttpServer m_server;
    QString m_downloads;
    std::unique_ptr<DownloadManager> m_manager;
};

// Quit mid-download with resume at launch on: the next launch starts the task by itself, goes on
// from the bytes the quit left on record, and ends with the source's bytes.
TEST_F(DownloadManagerRestartTest, ADownloadCutByQuitGoesOnByItselfAtTheNextLaunch) {
    env.settings().setValue(u8("maxConnections"), 1);
    const QByteArray body = test::patternBytes(2 * 1024 * 1024);
    test::TestResponse slow;
    slow.body = body;
    slow.contentType = "application/octet-stream";
    slow.bytesPerSecond = 256 * 1024;
    m_server.serve(u8("/slow.bin"), slow);

    launch();
    const qint64 id = addDirectFile(u8("/slow.bin"), u8("slow"), body.size());
    ASSERT_TRUE(test::waitUntil([&] {
        const DownloadItem *item = itemOf(id);
        return item && item->downloadedBytes >= 512 * 1024;
    }, 60s));
    quit();
    // What the quit left on record: still a download, and its progress (written once a second
    // while it ran) as far as the quit knew it, not a second behind.
    const DownloadTaskRecord atQuit = storedRow(id);
    EXPECT_EQ(atQuit.status, u8("downloading"));
    EXPECT_GE(atQuit.downloadedSize, 512 * 1024);

    const auto requestsBefore = m_server.requestsTo(u8("/slow.bin")).size();
    launch();
    ASSERT_TRUE(waitForState(id, DownloadState::completed)) << "the task did not go on by itself";
    const DownloadTaskRecord done = storedRow(id);
    ASSERT_TRUE(done.filePath.has_value());
    EXPECT_EQ(platform::sha256File(*done.filePath).value_or(QString()), platform::sha256Hex(body));
    // It went on from the bytes on disk rather than from the start.
    const auto requests = m_server.requestsTo(u8("/slow.bin"));
    ASSERT_GT(requests.size(), requestsBefore);
    for (auto i = requestsBefore; i < requests.size(); ++i) {
        if (requests[i].method == "GET") {
            EXPECT_NE(requests[i].header("Range").value_or(QByteArray("bytes=0-")), QByteArray("bytes=0-"));
        }
    }
}

// With resume at launch off, the same task waits, paused, for the user.
TEST_F(DownloadManagerRestartTest, WithoutResumeAtLaunchTheCutDownloadWaitsPaused) {
    env.settings().setValue(u8("autoStart"), false);
    const QByteArray body = test::patternBytes(1024 * 1024);
    test::TestResponse slow;
    slow.body = body;
    slow.bytesPerSecond = 128 * 1024;
    m_server.serve(u8("/slow.bin"), slow);
    launch();
    const qint64 id = addDirectFile(u8("/slow.bin"), u8("slow"), body.size());
    m_manager->operations().startItem(itemOf(id)->id);
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(id)->downloadedBytes > 0; }, 60s));
    quit();
    launch();
    EXPECT_EQ(itemOf(id)->state, DownloadState::paused);
}

// A finished row after a restart shows what it showed before: its size, its format, its quality
// as labelled (not the stored id), its length and codecs, and no empty tag.
TEST_F(DownloadManagerRestartTest, AFinishedRowShowsWhatItShowedBefore) {
    const QByteArray body = test::patternBytes(300 * 1024);
    m_server.serveBytes(u8("/file.bin"), body);
    test::serveMediaBelow(m_server, s_media->path(), u8("/pages"));
    test::ScopedSiteRegistry registry(env.bridge());
    VideoSiteFactory::registerHandler(std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localpages"), u8("/pages/")));

    launch();
    const qint64 direct = addDirectFile(u8("/file.bin"), u8("file"), body.size());
    const QString page = m_server.url(u8("/pages/hls/index.m3u8")).toString();
    m_manager->parseFlow().handleAddUrl(page, u8("manual"));
    ASSERT_TRUE(test::waitUntil([&] { return !m_manager->parseFlow().isParsing() && m_manager->parseFlow().parsedVideoInfo().has_value(); }, 60s))
        << m_manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    const ParsedVideoInfo info = *m_manager->parseFlow().parsedVideoInfo();
    ASSERT_FALSE(info.qualities.isEmpty());
    DownloadTaskCreationRequest request;
    request.fileName = u8("stream");
    request.format = u8("mp4");
    request.qualityId = info.qualities.first().id;
    request.currentRawInput = page;
    m_manager->parseFlow().enqueueDownloadFromRequest(info, request, page);
    const qint64 stream = newestTask();
    ASSERT_TRUE(waitForState(direct, DownloadState::completed));
    ASSERT_TRUE(waitForState(stream, DownloadState::completed));
    const DownloadItem directBefore = *itemOf(direct);
    const DownloadItem streamBefore = *itemOf(stream);

    launch();
    for (const auto &[id, before] : {std::pair(direct, directBefore), std::pair(stream, streamBefore)}) {
        SCOPED_TRACE(before.fileName.toStdString());
        const DownloadItem *after = itemOf(id);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->state, DownloadState::completed);
        EXPECT_EQ(after->fileName, before.fileName);
        EXPECT_EQ(after->totalBytes, before.totalBytes);
        EXPECT_GT(after->totalBytes, 0);
        EXPECT_EQ(after->title, before.title);
        EXPECT_EQ(after->author, before.author);
        EXPECT_EQ(after->videoFormat, before.videoFormat);
        EXPECT_EQ(after->qualityLabel, before.qualityLabel);
        EXPECT_EQ(after->qualityLabelKey, before.qualityLabelKey);
        EXPECT_EQ(after->durationSeconds.value_or(0), before.durationSeconds.value_or(0));
        EXPECT_EQ(after->videoCodec.value_or(QString()), before.videoCodec.value_or(QString()));
        EXPECT_EQ(after->audioCodec.value_or(QString()), before.audioCodec.value_or(QString()));
        EXPECT_EQ(after->siteName, before.siteName);
    }
    EXPECT_EQ(itemOf(direct)->qualityLabel, L(u8("directHTTP.qualityDirect")));
    // The rows name the key of the system's own quality texts, so that they follow a language
    // switch: a direct file's, and the bare stream's "Video".
    EXPECT_EQ(itemOf(direct)->qualityLabelKey, u8("directHTTP.qualityDirect"));
    EXPECT_EQ(itemOf(stream)->qualityLabel, u8("Video"));
    EXPECT_EQ(itemOf(stream)->qualityLabelKey, u8("preview.qualityVideo"));
    // The bare stream said nothing of its length: the finished file did.
    EXPECT_GE(itemOf(stream)->durationSeconds.value_or(0), 1);
}

// A failed task says why, on its row and after a restart; starting it again clears the reason.
TEST_F(DownloadManagerRestartTest, AFailedTaskKeepsItsReasonUntilItStartsAgain) {
    env.settings().setValue(u8("autoRetry"), false);
    test::TestResponse missing;
    missing.status = 404;
    missing.body = "gone";
    m_server.serve(u8("/gone.bin"), missing);
    DownloadEngine::Timing once;
    once.maxAttempts = 1;
    once.retryDelayUnit = 10ms;
    launch(once);
    const qint64 id = addDirectFile(u8("/gone.bin"), u8("gone"), 1000);
    ASSERT_TRUE(waitForState(id, DownloadState::failed));
    ASSERT_TRUE(itemOf(id)->failureReason.has_value());
    const QString shown = itemOf(id)->failureReason->text();
    EXPECT_TRUE(shown.contains(u8("404"))) << shown.toStdString();

    launch(once);
    ASSERT_EQ(itemOf(id)->state, DownloadState::failed);
    ASSERT_TRUE(itemOf(id)->failureReason.has_value());
    EXPECT_EQ(itemOf(id)->failureReason->text(), shown);

    const QByteArray body = test::patternBytes(1000);
    m_server.serveBytes(u8("/gone.bin"), body);
    m_manager->operations().startItem(itemOf(id)->id);
    EXPECT_FALSE(itemOf(id)->failureReason.has_value());
    ASSERT_TRUE(waitForState(id, DownloadState::completed));
    EXPECT_FALSE(storedRow(id).failureReason().has_value());
}

// A task keeps its files in the folder it was made for. Paused, then the folder setting changed:
// it resumes from its bytes there and its finished file goes there, also when it was stored before
// the folder was kept with the task (the next launch keeps the folder it was started in); and
// removing it with its files deletes them there.
TEST_F(DownloadManagerRestartTest, APausedTaskKeepsItsFolderWhenTheSettingChanges) {
    env.settings().setValue(u8("maxConnections"), 1);
    env.settings().setValue(u8("autoStart"), false);
    const QByteArray body = test::patternBytes(2 * 1024 * 1024);
    test::TestResponse slow;
    slow.body = body;
    slow.contentType = "application/octet-stream";
    slow.bytesPerSecond = 256 * 1024;
    m_server.serve(u8("/slow.bin"), slow);
    const QString moved = env.path("moved");
    const struct {
        const char *name;
        bool storedWithoutFolder;
        bool removed;
    } cases[] = {
        {"kept", false, false},
        {"older", true, false},
        {"removed", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        env.settings().setValue(u8("downloadPath"), m_downloads);
        launch();
        const qint64 id = addDirectFile(u8("/slow.bin"), u8(c.name), body.size());
        m_manager->operations().startItem(itemOf(id)->id);
        ASSERT_TRUE(test::waitUntil([&] { return itemOf(id)->downloadedBytes >= 512 * 1024; }, 60s));
        m_manager->operations().pauseItem(itemOf(id)->id);
        const QString working = m_downloads + u8("/.") + QString::number(id) + u8(".dl");
        ASSERT_TRUE(QFileInfo::exists(working));
        EXPECT_GE(storedRow(id).downloadedSize, 512 * 1024);
        if (c.storedWithoutFolder) {
            // As a row of an earlier release: nothing kept beside the columns.
            quit();
            ASSERT_TRUE(env.services().taskStore->updateExtraJson(id, std::nullopt));
            ASSERT_FALSE(storedRow(id).downloadFolder().has_value());
            launch();
            EXPECT_EQ(storedRow(id).downloadFolder(), m_downloads);
        }
        m_manager->settings().setDownloadPath(moved);

        if (c.removed) {
            m_manager->removeAllItems();
            ASSERT_TRUE(m_manager->operations().deleteFilesQuestion().has_value());
            m_manager->operations().confirmPendingRemoval(true);
            EXPECT_FALSE(QFileInfo::exists(working));
            EXPECT_TRUE(m_manager->items().isEmpty());
            continue;
        }
        const auto requestsBefore = m_server.requestsTo(u8("/slow.bin")).size();
        m_manager->operations().startItem(itemOf(id)->id);
        ASSERT_TRUE(waitForState(id, DownloadState::completed));
        const DownloadTaskRecord done = storedRow(id);
        ASSERT_TRUE(done.filePath.has_value());
        EXPECT_EQ(QFileInfo(*done.filePath).absolutePath(), m_downloads);
        EXPECT_EQ(platform::sha256File(*done.filePath).value_or(QString()), platform::sha256Hex(body));
        EXPECT_FALSE(QFileInfo::exists(working));
        EXPECT_TRUE(QDir(moved).entryList(QDir::Files | QDir::Hidden).isEmpty());
        // It went on from the bytes on disk rather than from the start.
        const auto requests = m_server.requestsTo(u8("/slow.bin"));
        ASSERT_GT(requests.size(), requestsBefore);
        for (auto i = requestsBefore; i < requests.size(); ++i) {
            if (requests[i].method == "GET") {
                EXPECT_NE(requests[i].header("Range").value_or(QByteArray("bytes=0-")), QByteArray("bytes=0-"));
            }
        }
    }
}

} // namespace
} // namespace tarvio
