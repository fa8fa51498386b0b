// Tasks run through the manager end to end, with no window: pages on 127.0.0.1 parsed by the
// real extractor become tasks that the scheduler starts on the right engine, whose progress
// reaches the list and the store, and that end post-processed and stored as completed.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "engines/direct_http_file_metadata_resolver.h"
#include "engines/manifest_text_reader.h"
#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/intake/parse_flow.h"
#include "manager/local_site_fixture.h"
#include "manager/operations/task_operations.h"
#include "manager/records/fragment_download_info.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/settings_store.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "sites/download_preview_defaults.h"
#include "sites/download_task_creation_request.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/held_ffmpeg.h"
#include "support/media_probe.h"
#include "support/wait.h"
#include "torrent/aria2c_test_environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>

#include <algorithm>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::u8;

using test::probe;
using test::sha256Of;

// How many different paths starting with `prefix` the server was asked for.
int distinctPathsAsked(const test::TestHttpServer &server, const QString &prefix) {
    QSet<QString> paths;
    for (const auto &request : server.requests()) {
        if (request.path.startsWith(prefix))
            paths.insert(request.path);
    }
    return int(paths.size());
}

class DownloadManagerRunTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        serveMedia(m_server);
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.settings().setValue(u8("downloadPath"), m_downloads);
        env.settings().setValue(u8("showNotifications"), false);
        DownloadPostprocessPipeline::setThumbnailHttpsUpgradeForTesting(false);
    }
    void TearDown() override {
        m_manager.reset();
        DownloadPostprocessPipeline::setThumbnailHttpsUpgradeForTesting(true);
    }

    DownloadManager &makeManager(int maxRunning = 99, bool loadPersistedState = false,
                                 std::optional<Aria2cDaemonConfig> aria2 = std::nullopt,
                                 std::optional<DownloadEngine::Timing> httpTiming = std::nullopt) {
        DownloadManager::Options options;
        options.httpTiming = httpTiming;
        options.loadPersistedState = loadPersistedState;
        options.prepareNotifications = false;
        options.maxRunningDownloads = maxRunning;
        if (aria2)
            options.aria2Config = *aria2;
        watchStoredProgress();
        m_manager = std::make_unique<DownloadManager>(env.services(), options);
        // Progress of every row as the list showed it, and the most rows downloading at once.
        QObject::connect(m_manager->itemsModel(), &DownloadItemsModel::itemsChanged, [this] {
            int running = 0;
            for (const DownloadItem &item : m_manager->items()) {
                if (item.progress > 0 && item.progress < 1 && item.dbId)
                    m_partialProgress.insert(*item.dbId);
                if (item.state == DownloadState::downloading && item.dbId && !test::isPostprocessActive(*m_manager, *item.dbId))
                    ++running;
            }
            m_mostRunning = std::max(m_mostRunning, running);
        });
        return *m_manager;
    }

    // Serves every file of the media folder whose name ends with one of `suffixes` slowly, so
    // that each takes about `seconds` and progress shows before the end.
    void serveSlowly(const QStringList &suffixes, double seconds) {
        const QDir root(s_media->path());
        QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (std::none_of(suffixes.cbegin(), suffixes.cend(), [&](const QString &s) { return file.endsWith(s); }))
                continue;
            test::TestResponse response;
            response.filePath = file;
            response.contentType = test::contentTypeFor(file);
            response.bytesPerSecond = std::max<qint64>(1024, qint64(QFileInfo(file).size() / seconds));
            m_server.serve(QLatin1Char('/') + root.relativeFilePath(file), response);
        }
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

    static DownloadTaskCreationRequest requestFor(const ParsedVideoInfo &info, const QString &fileName) {
        DownloadTaskCreationRequest request;
        request.fileName = fileName;
        request.format = u8("mp4");
        const auto video = std::find_if(info.qualities.cbegin(), info.qualities.cend(),
                                        [](const VideoQuality &quality) { return quality.height > 0; });
        request.qualityId = video != info.qualities.cend() ? video->id
                            : info.qualities.isEmpty()     ? QString()
                                                           : info.qualities.first().id;
        return request;
    }

    // The media served below /pages/ as well, where a local site claims every page (the
    // registry holds the built-in sites besides until the test ends).
    void serveLocalPages() {
        m_registry.emplace(env.bridge());
        test::serveMediaBelow(m_server, s_media->path(), u8("/pages"));
        VideoSiteFactory::registerHandler(
            std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localpages"), u8("/pages/")));
    }

    // The page at `url` as the preview shows it once the user typed it in; nothing (and a
    // failure) when the parse shows none.
    std::optional<ParsedVideoInfo> previewOf(const QString &url) {
        m_manager->parseFlow().handleAddUrl(url, u8("manual"));
        const bool shown = test::waitUntil(
            [&] { return !m_manager->parseFlow().isParsing() && m_manager->parseFlow().parsedVideoInfo().has_value(); }, 60s);
        EXPECT_TRUE(shown) << m_manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
        return shown ? m_manager->parseFlow().parsedVideoInfo() : std::nullopt;
    }

    DownloadTaskRecord storedRow(qint64 id) {
        const auto row = env.services().taskStore->fetchTask(id);
        EXPECT_TRUE(row.has_value() && row->has_value());
        return row.value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }

    // The id of the task created last (the top row).
    qint64 newestTask() {
        EXPECT_FALSE(m_manager->items().isEmpty());
        return m_manager->items().isEmpty() ? 0 : m_manager->items().first().dbId.value_or(0);
    }

    // Adds the served file at `path` as a direct-file task saved as `name`.bin, as the file
    // preview does, and gives its task id.
    qint64 addDirectFile(const QString &path, const QString &name, qint64 size, bool acceptsRanges = true) {
        test::addDirectFileTask(*m_manager, m_server.url(path), name, size, acceptsRanges);
        return newestTask();
    }

    const DownloadItem *itemOf(qint64 taskId) const { return m_manager->itemsModel()->itemOfTask(taskId); }

    // Every write of a row that stores progress (a size, or a resume state with bytes in it)
    // while the task is not yet completed is noted by the store itself, in a table of the test's,
    // so none is missed between two looks.
    void watchStoredProgress() {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(env.path("downloads.db")).constData(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10'000);
        const char *sql =
            "CREATE TABLE IF NOT EXISTS test_stored_progress (task_id INTEGER);"
            "CREATE TRIGGER IF NOT EXISTS test_notes_stored_progress AFTER UPDATE ON download_tasks_v2 "
            "WHEN NEW.status IS NOT 'completed' AND (NEW.downloaded_size > 0 "
            "  OR coalesce(json_extract(NEW.resume_state_json, '$.downloadedBytes'), 0) > 0 "
            "  OR coalesce(json_extract(NEW.resume_state_json, '$.videoFragment.downloadedBytes'), 0) > 0 "
            "  OR coalesce(json_extract(NEW.resume_state_json, '$.audioFragment.downloadedBytes'), 0) > 0) "
            "BEGIN INSERT INTO test_stored_progress VALUES (NEW.id); END;";
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // Whether the store noted progress of `taskId` before it completed (watchStoredProgress).
    bool storedProgressOf(qint64 taskId) {
        if (m_storedProgress.contains(taskId))
            return true;
        sqlite3 *db = nullptr;
        bool seen = false;
        if (sqlite3_open_v2(QFile::encodeName(env.path("downloads.db")).constData(), &db, SQLITE_OPEN_READONLY,
                            nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10'000);
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT 1 FROM test_stored_progress WHERE task_id = ?;", -1, &statement,
                                   nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(statement, 1, taskId);
                seen = sqlite3_step(statement) == SQLITE_ROW;
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return seen;
    }

    // Waits until the task completes or fails.
    bool waitForEnd(qint64 taskId, std::chrono::milliseconds timeout = 120s) {
        return test::waitUntil(
            [&] {
                const DownloadItem *item = itemOf(taskId);
                return item && (item->state == DownloadState::completed || item->state == DownloadState::failed);
            },
            timeout);
    }

    // A finished, stored, post-processed task whose file has the clip's streams and length.
    void expectCompletedMedia(qint64 taskId, const QStringList &streams) {
        const DownloadItem *item = itemOf(taskId);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->state, DownloadState::completed);
        EXPECT_EQ(item->progress, 1.0);
        const DownloadTaskRecord row = storedRow(taskId);
        EXPECT_EQ(row.status, u8("completed"));
        EXPECT_EQ(row.taskStage, u8("completed"));
        ASSERT_TRUE(row.filePath.has_value());
        EXPECT_TRUE(row.filePath->startsWith(m_downloads + u8("/")));
        EXPECT_EQ(QFileInfo(*row.filePath).fileName(), row.fileName);
        EXPECT_EQ(row.md5, sha256Of(*row.filePath));
        EXPECT_FALSE(row.resumeStateJson.has_value());
        const test::MediaProbe media = probe(*row.filePath);
        EXPECT_EQ(media.streams, streams) << row.filePath->toStdString();
        EXPECT_NEAR(media.duration, 2.0, 0.3);
        EXPECT_TRUE(m_partialProgress.contains(taskId)) << "no progress between 0 and 1 reached the list";
        EXPECT_TRUE(storedProgressOf(taskId)) << "no progress reached the store";
        // No temporary file is left in the download folder.
        for (const QString &name : QDir(m_downloads).entryList(QDir::Files | QDir::Hidden))
            EXPECT_FALSE(name.startsWith(u8("."))) << name.toStdString();
    }

    test::TestHttpServer m_server;
    QString m_downloads;
    std::optional<test::ScopedSiteRegistry> m_registry;
    std::unique_ptr<DownloadManager> m_manager;
    QSet<qint64> m_partialProgress;
    QSet<qint64> m_storedProgress;
    int m_mostRunning = 0;
};

// A direct file (a clip big enough for parallel ranges), as the file probe finds it.
TEST_F(DownloadManagerRunTest, ADirectFileDownloadsInParallelRangesAndIsStored) {
    test::ffmpeg(s_media->path(), {u8("-f"), u8("lavfi"), u8("-i"),
                                   u8("nullsrc=size=320x240:rate=25:duration=2,geq=lum='random(1)*255':cb=128:cr=128"),
                                   u8("-f"), u8("lavfi"), u8("-i"), u8("sine=frequency=440:duration=2"), u8("-c:v"),
                                   u8("libx264"), u8("-qp"), u8("0"), u8("-preset"), u8("ultrafast"), u8("-c:a"),
                                   u8("aac"), u8("-shortest"), u8("-movflags"), u8("+faststart"), u8("big.mp4")});
    ASSERT_FALSE(HasFatalFailure());
    const QString big = s_media->filePath(u8("big.mp4"));
    ASSERT_GT(QFileInfo(big).size(), 3 * 1024 * 1024);
    test::TestResponse response;
    response.filePath = big;
    response.contentType = "video/mp4";
    // Each answer is rate-limited on its own: with three ranges at once the whole file still takes
    // about 3 s, so the once-a-second progress reports certainly show it part-way.
    env.settings().setValue(u8("maxConnections"), 3);
    response.bytesPerSecond = QFileInfo(big).size() / 9;
    m_server.serve(u8("/big.mp4"), response);

    DownloadManager &manager = makeManager();
    std::optional<DirectHTTPFileMetadata> probed;
    DirectHTTPFileMetadataResolver(std::nullopt).resolve(
        m_server.url(u8("/big.mp4")).toString(), [&](const DirectHTTPFileMetadataResolver::Result &result) {
            // Answered on a worker; the test reads it on the main thread.
            if (result && result->metadata())
                platform::dispatchMain([&, metadata = *result->metadata()] { probed = metadata; });
        });
    ASSERT_TRUE(test::waitUntil([&] { return probed.has_value(); }));
    ASSERT_EQ(probed->contentLength, QFileInfo(big).size());
    manager.parseFlow().setParsedHTTPFileInfo(probed);
    manager.parseFlow().startHTTPFileDownloadFromPreview(u8("big clip"));
    const qint64 id = newestTask();
    // The row holds numbers for the window to write: the size from the start, then the bytes so
    // far, the rate and the time left while the bytes move.
    EXPECT_EQ(itemOf(id)->totalBytes, probed->contentLength);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const DownloadItem *row = itemOf(id);
            return row->activity == RowActivity::transfer && row->downloadedBytes > 0 && row->bytesPerSecond > 0 &&
                   row->secondsLeft.has_value();
        },
        60s));
    ASSERT_TRUE(waitForEnd(id));
    expectCompletedMedia(id, {u8("audio"), u8("video")});
    EXPECT_EQ(itemOf(id)->activity, RowActivity::none);
    EXPECT_FALSE(itemOf(id)->secondsLeft.has_value());

    // Several ranges were asked for.
    int ranged = 0;
    for (const auto &request : m_server.requestsTo(u8("/big.mp4")))
        ranged += request.header("Range").has_value() && request.method == "GET" ? 1 : 0;
    EXPECT_GE(ranged, 2);
}

// A link signed for GET alone answers HEAD with 403: the ranged GET of its first byte finds the
// file, and the task downloads it whole. A link the server does not have stays not downloadable.
TEST_F(DownloadManagerRunTest, ALinkThatRefusesHeadIsDownloadedAndAMissingOneIsNot) {
    const QByteArray body = test::patternBytes(300'000);
    test::TestResponse signedLink;
    signedLink.body = body;
    signedLink.contentType = "application/zip";
    signedLink.headStatus = 403;
    m_server.serve(u8("/signed/archive.zip"), signedLink);

    DownloadManager &manager = makeManager();
    const auto probed = [&] {
        return test::waitUntil([&] {
            return !manager.parseFlow().isParsing() && (manager.parseFlow().parsedHTTPFileInfo().has_value() || manager.parseFlow().parseError().has_value());
        }, 60s);
    };
    manager.parseFlow().handleAddUrl(m_server.url(u8("/signed/archive.zip?sig=abc")).toString(), u8("manual"));
    ASSERT_TRUE(probed());
    ASSERT_TRUE(manager.parseFlow().parsedHTTPFileInfo()) << manager.parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    EXPECT_EQ(manager.parseFlow().parsedHTTPFileInfo()->contentLength, body.size());
    manager.parseFlow().startHTTPFileDownloadFromPreview(u8("archive.zip"));
    const qint64 id = newestTask();
    ASSERT_TRUE(waitForEnd(id));
    EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
    const DownloadTaskRecord row = storedRow(id);
    ASSERT_TRUE(row.filePath);
    EXPECT_EQ(test::readFile(*row.filePath), body);
    QList<QByteArray> methods;
    for (const auto &request : m_server.requestsTo(u8("/signed/archive.zip")))
        methods.append(request.method);
    EXPECT_EQ(methods.mid(0, 2), (QList<QByteArray>{"HEAD", "GET"}));

    manager.parseFlow().cancelCurrentParse(true);
    manager.parseFlow().handleAddUrl(m_server.url(u8("/signed/missing.zip")).toString(), u8("manual"));
    ASSERT_TRUE(probed());
    EXPECT_FALSE(manager.parseFlow().parsedHTTPFileInfo());
    EXPECT_EQ(manager.parseFlow().parseError(), ParseNotice{ParseNotice::Code::notDownloadable});
    EXPECT_EQ(m_server.requestsTo(u8("/signed/missing.zip")).size(), 1u) << "nothing asked after the 404";
}

// Start on a task that is still downloading changes nothing, even when its engine has just
// finished and the manager has not heard of it yet: no second run asks for the file again or
// writes it over the finished one.
TEST_F(DownloadManagerRunTest, StartOnARunningTaskLeavesItsRunAlone) {
    const QByteArray body = test::patternBytes(64 * 1024);
    m_server.serveBytes(u8("/running.bin"), body);
    env.settings().setValue(u8("maxConnections"), 1);

    DownloadManager &manager = makeManager();
    const qint64 id = addDirectFile(u8("/running.bin"), u8("running"), body.size());
    const DownloadItem *item = itemOf(id);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->state, DownloadState::downloading);
    const QUuid itemId = item->id;
    // The engine's run ends on its own threads; its report waits for this thread's event loop,
    // which does not turn here, so the task still shows downloading.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((m_server.requestsTo(u8("/running.bin")).empty() || !manager.engines().find<DownloadEngine>()->runningTaskIds().empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(manager.engines().find<DownloadEngine>()->runningTaskIds().empty());
    ASSERT_EQ(itemOf(id)->state, DownloadState::downloading);

    manager.operations().startItem(itemId);
    ASSERT_TRUE(waitForEnd(id));
    EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
    EXPECT_EQ(m_server.requestsTo(u8("/running.bin")).size(), 1u);
    const DownloadTaskRecord row = storedRow(id);
    ASSERT_TRUE(row.filePath);
    QFile stored(*row.filePath);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll() == body);
    EXPECT_EQ(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden), QStringList{u8("running.bin")});
}

// A failed download that a retry may mend (a server error) is retried while automatic retry is
// on and retries are left; the last failure is final. One the server does not have (404), or
// refuses (403) with no fresh address to be had, fails at once. Each tells the user why, on the
// row and in the store.
TEST_F(DownloadManagerRunTest, AFailedDownloadIsRetriedUntilItsRetriesAreUsedUp) {
    env.settings().setValue(u8("maxRetryAttempts"), 2);
    const QByteArray body = test::patternBytes(96 * 1024);
    m_server.serveBytes(u8("/flaky.bin"), body);
    test::TestResponse busy;
    busy.status = 503;
    busy.body = "busy";
    // Two failures, then the file: both retries are needed.
    m_server.serveNext(u8("/flaky.bin"), busy);
    m_server.serveNext(u8("/flaky.bin"), busy);
    m_server.serve(u8("/down.bin"), busy);
    test::TestResponse missing;
    missing.status = 404;
    missing.body = "not here";
    m_server.serve(u8("/missing.bin"), missing);
    test::TestResponse refused;
    refused.status = 403;
    refused.body = "refused";
    m_server.serve(u8("/refused.bin"), refused);

    // The engine gives up after its first attempt, so that every failure reaches the manager.
    DownloadEngine::Timing once;
    once.maxAttempts = 1;
    once.retryDelayUnit = std::chrono::milliseconds(10);
    makeManager(99, false, std::nullopt, once);
    const auto addFile = [&](const char *path, const char *name) {
        return addDirectFile(u8(path), u8(name), body.size(), false);
    };
    // The task failed for good, after `retries` retries and `requests` requests, saying `reason`.
    const auto expectFailed = [&](qint64 id, const char *path, qint64 retries, size_t requests,
                                  const TaskFailureReason &reason) {
        EXPECT_EQ(itemOf(id)->state, DownloadState::failed);
        EXPECT_EQ(itemOf(id)->failureReason, reason);
        const DownloadTaskRecord row = storedRow(id);
        EXPECT_EQ(row.status, u8("failed"));
        EXPECT_EQ(row.retryCount, retries);
        EXPECT_EQ(row.failureReason(), reason);
        EXPECT_EQ(m_server.requestsTo(u8(path)).size(), requests);
    };

    const qint64 flaky = addFile("/flaky.bin", "flaky");
    ASSERT_TRUE(waitForEnd(flaky));
    EXPECT_EQ(itemOf(flaky)->state, DownloadState::completed);
    const DownloadTaskRecord done = storedRow(flaky);
    EXPECT_EQ(done.retryCount, 2);
    ASSERT_TRUE(done.filePath.has_value());
    EXPECT_EQ(done.md5, sha256Of(*done.filePath));
    EXPECT_EQ(done.md5, platform::sha256Hex(body));
    EXPECT_FALSE(done.failureReason().has_value());

    // Every attempt fails: after its two retries the task fails for good.
    const qint64 down = addFile("/down.bin", "down");
    ASSERT_TRUE(waitForEnd(down));
    expectFailed(down, "/down.bin", 2, 3, {u8("failure.httpServer"), {u8("503")}});

    // Asking again cannot bring the file back: no retry.
    const qint64 gone = addFile("/missing.bin", "missing");
    ASSERT_TRUE(waitForEnd(gone));
    expectFailed(gone, "/missing.bin", 0, 1, {u8("failure.httpNotFound"), {u8("404")}});

    // A refused address is worth a retry only where a fresh one can be asked for; a direct file
    // has none.
    const qint64 refusedTask = addFile("/refused.bin", "refused");
    ASSERT_TRUE(waitForEnd(refusedTask));
    expectFailed(refusedTask, "/refused.bin", 0, 1, {u8("failure.httpDenied"), {u8("403")}});
}

// A refusal that no retry changes fails the task at its first answer, one connection or several,
// with automatic retry on: neither the engine nor the manager asks again, and the row says why.
TEST_F(DownloadManagerRunTest, ARefusalThatNoRetryChangesFailsTheTaskAtOnce) {
    m_server.redirect(u8("/loop.bin"), "/loop-hop.bin");
    m_server.redirect(u8("/loop-hop.bin"), "/loop-hop.bin");
    test::TestResponse badLength;
    badLength.body = test::patternBytes(3 * 1024 * 1024);
    badLength.headers = {{"Content-Length", "three"}};
    m_server.serve(u8("/bad-length.bin"), badLength);
    DownloadManager &manager = makeManager();
    const struct {
        const char *path;
        int connections;
        const char *key;
    } cases[] = {
        {"/loop.bin", 1, "failure.redirects"},
        {"/loop.bin", 3, "failure.redirects"},
        {"/bad-length.bin", 1, "failure.badResponse"},
        {"/bad-length.bin", 3, "failure.badResponse"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.connections) + " connections");
        manager.settings().setMaxConnections(c.connections);
        const size_t before = m_server.requestsTo(u8(c.path)).size();
        const qint64 id = addDirectFile(u8(c.path), u8("refused%1").arg(round++), badLength.body.size());
        ASSERT_TRUE(waitForEnd(id));
        const DownloadItem *item = itemOf(id);
        EXPECT_EQ(item->state, DownloadState::failed);
        ASSERT_TRUE(item->failureReason.has_value());
        EXPECT_EQ(item->failureReason->key, u8(c.key));
        EXPECT_EQ(storedRow(id).retryCount, 0);
        // One attempt: no byte range asked for twice.
        const auto requests = m_server.requestsTo(u8(c.path));
        std::set<QByteArray> ranges;
        for (size_t i = before; i < requests.size(); ++i)
            EXPECT_TRUE(ranges.insert(requests[i].header("Range").value_or("none")).second);
        EXPECT_GE(ranges.size(), 1u);
        EXPECT_LE(ranges.size(), size_t(c.connections));
    }
}

// A download that meets 404s says on its row that it tries again, which retry of how many, and
// why, from the moment it begins to wait until bytes come again; the task then completes without
// a retry of its own.
TEST_F(DownloadManagerRunTest, ADownloadThatMeets404sShowsItRetriesAndWhy) {
    env.settings().setValue(u8("maxConnections"), 1);
    const QByteArray body = test::patternBytes(96 * 1024);
    m_server.serveBytes(u8("/late.bin"), body);
    test::TestResponse missing;
    missing.status = 404;
    missing.body = "not yet";
    m_server.serveNext(u8("/late.bin"), missing);
    m_server.serveNext(u8("/late.bin"), missing);

    DownloadEngine::Timing timing;
    timing.maxAttempts = 4;
    timing.retryDelayUnit = 10ms;
    DownloadManager &manager = makeManager(99, false, std::nullopt, timing);
    // Every retry the row showed, with the state it showed it in.
    QList<std::pair<DownloadState, TaskRetry>> shown;
    QObject::connect(manager.itemsModel(), &DownloadItemsModel::itemsChanged, [&] {
        for (const DownloadItem &item : manager.items()) {
            if (item.fileName.startsWith(u8("late")) && item.retry &&
                (shown.isEmpty() || shown.last().second != *item.retry))
                shown.append({item.state, *item.retry});
        }
    });
    const qint64 id = addDirectFile(u8("/late.bin"), u8("late"), body.size());
    ASSERT_TRUE(waitForEnd(id));
    EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
    EXPECT_FALSE(itemOf(id)->retry.has_value());
    EXPECT_EQ(storedRow(id).retryCount, 0);
    EXPECT_EQ(m_server.requestsTo(u8("/late.bin")).size(), 3u);

    const TaskFailureReason http404{u8("retry.httpStatus"), {u8("404")}};
    const QList<std::pair<DownloadState, TaskRetry>> expected = {
        {DownloadState::downloading, TaskRetry{1, 3, http404, 0}},
        {DownloadState::downloading, TaskRetry{2, 3, http404, 0}},
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(http404.text(), u8("HTTP 404"));
}

// While the engine waits to try again (an hour here), the row keeps saying so; a pause ends the
// run, and the retry with it.
TEST_F(DownloadManagerRunTest, ARetryStaysOnTheRowWhileTheEngineWaitsAndGoesWithThePause) {
    env.settings().setValue(u8("maxConnections"), 1);
    test::TestResponse busy;
    busy.status = 503;
    busy.body = "busy";
    m_server.serve(u8("/busy.bin"), busy);
    DownloadEngine::Timing timing;
    timing.retryDelayUnit = std::chrono::hours(1);
    DownloadManager &manager = makeManager(99, false, std::nullopt, timing);
    const qint64 id = addDirectFile(u8("/busy.bin"), u8("busy"), 64 * 1024);
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(id) && itemOf(id)->retry.has_value(); }, 60s));
    const DownloadItem *item = itemOf(id);
    EXPECT_EQ(item->state, DownloadState::downloading);
    EXPECT_EQ(*item->retry, (TaskRetry{1, timing.maxAttempts - 1, {u8("retry.httpStatus"), {u8("503")}}, 0}));
    EXPECT_EQ(item->activity, RowActivity::none);

    manager.operations().pauseItem(item->id);
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(id)->state == DownloadState::paused; }));
    EXPECT_FALSE(itemOf(id)->retry.has_value());
    EXPECT_EQ(m_server.requestsTo(u8("/busy.bin")).size(), 1u);
}

// A stream address that expires while the task is stopped: the server answers 403 for it, the
// page is parsed again, the same choice found under its fresh address, and the download goes on
// from the bytes on disk.
TEST_F(DownloadManagerRunTest, AnExpiredStreamIsFoundAgainAndResumesFromTheBytesOnDisk) {
    env.settings().setValue(u8("maxConnections"), 1);
    const QString clip = s_media->filePath(u8("v.mp4"));
    const qint64 size = QFileInfo(clip).size();
    const auto page = [&](const char *folder) {
        m_server.serveBytes(u8("/exp/page.html"),
                            QByteArray("<html><head><title>Expiring</title></head><body><video src=\"") + folder +
                                "/v.mp4\"></video></body></html>");
    };
    page("t1");
    test::TestResponse slow;
    slow.filePath = clip;
    slow.contentType = "video/mp4";
    slow.bytesPerSecond = std::max<qint64>(1024, size / 8);
    m_server.serve(u8("/exp/t1/v.mp4"), slow);
    test::ScopedSiteRegistry registry(env.bridge());
    VideoSiteFactory::registerHandler(std::make_shared<test::LocalSiteHandler>(
        env.bridge(), u8("expiring"), u8("/exp/"), test::LocalSiteHandler::Login::none, true));

    DownloadEngine::Timing once;
    once.maxAttempts = 1;
    once.retryDelayUnit = std::chrono::milliseconds(10);
    DownloadManager &manager = makeManager(99, false, std::nullopt, once);
    const QString pageUrl = m_server.url(u8("/exp/page.html")).toString();
    const auto shown = previewOf(pageUrl);
    ASSERT_TRUE(shown.has_value());
    const ParsedVideoInfo info = *shown;
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("expiring")), pageUrl);
    const qint64 id = newestTask();
    EXPECT_EQ(storedRow(id).siteName, u8("expiring"));

    // Stopped part-way, then the address expires and the page names a new one.
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(id) && itemOf(id)->downloadedBytes > size / 4; }, 60s));
    manager.operations().pauseItem(itemOf(id)->id);
    ASSERT_TRUE(test::waitUntil([&] { return storedRow(id).status == u8("paused"); }, 10s));
    const QString partial = m_downloads + u8("/.") + QString::number(id) + u8(".dl");
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(partial).size() > 0; }, 10s));
    const qint64 onDisk = QFileInfo(partial).size();
    ASSERT_LT(onDisk, size);
    const DownloadTaskRecord paused = storedRow(id);
    EXPECT_GT(std::max(paused.downloadedSize, paused.resumeState().value_or(DownloadResumeState{}).downloadedBytes), 0);
    m_storedProgress.insert(id);
    test::TestResponse expired;
    expired.status = 403;
    expired.body = "expired";
    m_server.serve(u8("/exp/t1/v.mp4"), expired);
    m_server.serveFile(u8("/exp/t2/v.mp4"), clip);
    page("t2");

    manager.operations().startItem(itemOf(id)->id);
    ASSERT_TRUE(waitForEnd(id));
    expectCompletedMedia(id, {u8("audio"), u8("video")});
    EXPECT_TRUE(storedRow(id).url.contains(u8("/exp/t2/v.mp4")));
    // The old address was tried and refused; the fresh one was asked for the rest only.
    const auto fresh = m_server.requestsTo(u8("/exp/t2/v.mp4"));
    ASSERT_FALSE(fresh.empty());
    const auto ranges = [&] {
        std::vector<QByteArray> list;
        for (const auto &request : fresh)
            list.push_back(request.header("Range").value_or(QByteArray()));
        return list;
    }();
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=" + QByteArray::number(onDisk) + "-"), ranges.end())
        << "Range requests: " << QByteArrayList(ranges.begin(), ranges.end()).join(", ").toStdString();
    EXPECT_EQ(std::find(ranges.begin(), ranges.end(), QByteArray()), ranges.end()) << "the whole file was asked for";
}

// HLS (plain and AES-128) through the fragment engine, and DASH with its audio apart, merged.
TEST_F(DownloadManagerRunTest, StreamingPagesBecomeFinishedFiles) {
    // One fragment at a time, each taking a while: progress shows between fragments.
    env.settings().setValue(u8("maxConnections"), 1);
    serveSlowly({u8(".ts"), u8(".m4s")}, 1.2);
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();

    // The media playlists behind masters that tell their picture size.
    for (const char *folder : {"hls", "aes"}) {
        const QByteArray master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=64x48,"
                                  "CODECS=\"avc1.64000a,mp4a.40.2\"\nindex.m3u8\n";
        test::TestResponse response;
        response.body = master;
        response.contentType = "application/vnd.apple.mpegurl";
        m_server.serve(u8("/") + u8(folder) + u8("/master.m3u8"), response);
    }
    const struct {
        const char *page;
        const char *name;
    } cases[] = {{"/hls/master.m3u8", "plain hls"}, {"/aes/master.m3u8", "aes hls"}, {"/dash/manifest.mpd", "dash"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        const ParsedVideoInfo info = parse(u8(c.page));
        ASSERT_FALSE(HasFailure());
        manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8(c.name)), u8("raw"));
        const qint64 id = newestTask();
        const bool split = test::mergeInfoOf(manager, id).has_value();
        EXPECT_EQ(split, QString::fromLatin1(c.page).contains(u8("dash")));
        ASSERT_TRUE(waitForEnd(id));
        expectCompletedMedia(id, {u8("audio"), u8("video")});
        // A merged task drops its merge record once done.
        EXPECT_FALSE(test::mergeInfoOf(manager, id).has_value());
        EXPECT_FALSE(storedRow(id).mergeInfoJson.has_value());
    }
}

// The media playlist of an HLS task is fetched on a worker, never on the main thread; what it
// brings back is used only while the task still runs the start it was fetched for.
TEST_F(DownloadManagerRunTest, APlaylistFetchedAfterTheTaskStoppedStartsNothing) {
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo info = parse(u8("/master/master.m3u8"));
    ASSERT_FALSE(HasFailure());
    const size_t playlistRequests = m_server.requests().size();

    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("stopped")), u8("raw"));
    const qint64 id = newestTask();
    ASSERT_TRUE(test::videoFragmentsOf(manager, id).has_value());
    // The start returned before the playlist was had: nothing runs on an engine yet.
    EXPECT_EQ(itemOf(id)->state, DownloadState::downloading);
    EXPECT_EQ(manager.runner().choicesInFlight(), 1);
    EXPECT_TRUE(manager.engines().find<FragmentDownloadEngine>()->runningTaskIds().empty());
    EXPECT_TRUE(manager.engines().find<DownloadEngine>()->runningTaskIds().empty());

    // The task stops while the playlist is on its way; the playlist arrives later and is dropped.
    manager.runner().markItemFailed(id, {u8("failure.taskRecordMissing"), {}});
    ASSERT_TRUE(test::waitUntil([&] { return manager.runner().choicesInFlight() == 0; }, 30s));
    EXPECT_TRUE(manager.engines().find<FragmentDownloadEngine>()->runningTaskIds().empty());
    EXPECT_EQ(itemOf(id)->state, DownloadState::failed);
    for (size_t i = playlistRequests; i < m_server.requests().size(); ++i)
        EXPECT_FALSE(m_server.requests()[i].path.endsWith(u8(".ts"))) << m_server.requests()[i].path.toStdString();
}

// A live DASH page: ffmpeg keeps writing one-second segments into a folder (paced by the clock,
// the manifest naming only the last five); the server serves the folder as it grows. The
// extractor lists the manifest like a finished one; the task records past its first window for
// as long as the stream goes on, goes on after the application quits and starts again in the
// middle, and completes once the stream has ended, with no frame twice.
TEST_F(DownloadManagerRunTest, ALiveDashPageIsRecordedAcrossARestartUntilTheStreamEnds) {
    QTemporaryDir live;
    ASSERT_TRUE(live.isValid());
    platform::ChildProcess encoder(
        u8("ffmpeg"),
        {u8("-nostdin"), u8("-v"), u8("error"), u8("-re"), u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=64x48:rate=10"),
         u8("-c:v"), u8("libx264"), u8("-preset"), u8("ultrafast"), u8("-g"), u8("10"), u8("-keyint_min"), u8("10"),
         u8("-sc_threshold"), u8("0"), u8("-an"), u8("-f"), u8("dash"), u8("-streaming"), u8("1"), u8("-seg_duration"),
         u8("1"), u8("-window_size"), u8("5"), u8("-extra_window_size"), u8("1000"), u8("-use_template"), u8("1"),
         u8("-use_timeline"), u8("1"), live.filePath(u8("live.mpd"))});
    encoder.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    encoder.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(encoder.start().has_value());
    struct StopEncoder {
        platform::ChildProcess &process;
        ~StopEncoder() {
            process.kill();
            process.waitForExit(30s);
        }
    } stopEncoder{encoder};
    // The encoder writes its manifest before the first segment is done; a manifest without one
    // names no segment the extractor could count, so the parse waits for the first.
    ASSERT_TRUE(test::waitUntil([&] { return test::readFile(live.filePath(u8("live.mpd"))).contains("<S "); }, 60s));
    m_server.serveFolder(u8("/live"), live.path());
    test::TestResponse manifest;
    manifest.filePath = live.filePath(u8("live.mpd"));
    manifest.contentType = "application/dash+xml";
    m_server.serve(u8("/live/live.mpd"), manifest);
    // The segments of the stream the task has asked for so far.
    const auto segmentsAsked = [&] { return distinctPathsAsked(m_server, u8("/live/chunk-")); };

    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo info = parse(u8("/live/live.mpd"));
    ASSERT_FALSE(HasFailure());
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("live")), u8("raw"));
    const qint64 id = newestTask();
    EXPECT_FALSE(test::mergeInfoOf(manager, id).has_value());

    // Well past the window the task started with: the manifest is being followed, and the task
    // keeps what it needs to follow it after a restart.
    ASSERT_TRUE(test::waitUntil([&] { return segmentsAsked() >= 15; }, 120s)) << segmentsAsked() << " segments";
    const auto stored = fragmentDownloadSourcesFromJsonText(storedRow(id).fragmentJson);
    ASSERT_TRUE(stored && stored->video);
    EXPECT_TRUE(stored->video->isLive);
    EXPECT_EQ(stored->video->dashManifestUrl, m_server.url(u8("/live/live.mpd")).toString());
    EXPECT_TRUE(stored->video->dashRepresentationId.has_value());
    EXPECT_EQ(itemOf(id)->state, DownloadState::downloading);

    m_manager->prepareForQuit();
    m_manager.reset();
    const int beforeRestart = segmentsAsked();
    makeManager(99, true);
    ASSERT_TRUE(test::waitUntil([&] { return segmentsAsked() >= beforeRestart + 20; }, 180s))
        << "the recording did not go on after the restart: " << segmentsAsked() << " segments";

    // The stream ends; the recording notices it and the task completes.
    encoder.terminate();
    ASSERT_TRUE(encoder.waitForExit(60s));
    ASSERT_TRUE(waitForEnd(id, 180s));
    const DownloadItem *item = itemOf(id);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->state, DownloadState::completed);
    const DownloadTaskRecord row = storedRow(id);
    EXPECT_EQ(row.status, u8("completed"));
    ASSERT_TRUE(row.filePath.has_value());
    EXPECT_GE(probe(*row.filePath).duration, 30.0) << row.filePath->toStdString();
    // Ten frames a second: at least 30 s of them, each once and in order.
    platform::ChildProcess ffprobe(u8("ffprobe"), {u8("-v"), u8("error"), u8("-select_streams"), u8("v:0"),
                                                   u8("-show_entries"), u8("packet=pts"), u8("-of"), u8("csv=p=0"),
                                                   *row.filePath});
    ASSERT_TRUE(ffprobe.start().has_value());
    ASSERT_TRUE(ffprobe.waitForExit(std::chrono::seconds(60)));
    QList<qint64> times;
    for (const QByteArray &line : ffprobe.stdoutData().split('\n')) {
        bool ok = false;
        const qint64 pts = line.split(',').front().trimmed().toLongLong(&ok);
        if (ok)
            times.append(pts);
    }
    EXPECT_GE(times.size(), 300);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(std::adjacent_find(times.cbegin(), times.cend()), times.cend()) << "a frame was recorded twice";
}

TEST_F(DownloadManagerRunTest, TenTasksRunAtMostThreeAtATimeAndAllFinish) {
    serveSlowly({u8("/v.mp4")}, 1.0);
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager(3);
    const ParsedVideoInfo info = parse(u8("/v.mp4"));
    ASSERT_FALSE(HasFailure());
    for (int i = 0; i < 10; ++i)
        manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("clip %1").arg(i)), u8("raw"));
    ASSERT_EQ(manager.items().size(), 10);
    const auto running = [&] {
        return manager.engines().find<DownloadEngine>()->runningTaskIds().size() + manager.engines().find<FragmentDownloadEngine>()->runningTaskIds().size();
    };
    size_t mostOnEngines = 0;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            mostOnEngines = std::max(mostOnEngines, running());
            return std::all_of(manager.items().cbegin(), manager.items().cend(),
                               [](const DownloadItem &item) { return item.state == DownloadState::completed; });
        },
        180s));
    EXPECT_EQ(m_mostRunning, 3);
    EXPECT_LE(mostOnEngines, 3u);
    for (const DownloadItem &item : manager.items()) {
        const DownloadTaskRecord row = storedRow(*item.dbId);
        EXPECT_EQ(row.status, u8("completed"));
        EXPECT_EQ(row.md5, sha256Of(row.filePath.value_or(QString())));
    }
}

// A file the user already has at the task's name stays as it is; the download takes a free name.
TEST_F(DownloadManagerRunTest, AFinishedFileNeverReplacesOneAlreadyThere) {
    const QString existing = m_downloads + u8("/clip.mp4");
    ASSERT_TRUE(test::writeFile(existing, "the user's own file"));
    ASSERT_TRUE(test::writeFile(m_downloads + u8("/clip (1).mp4"), "another one"));
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo info = parse(u8("/v.mp4"));
    ASSERT_FALSE(HasFailure());
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("clip")), u8("raw"));
    const qint64 id = newestTask();
    ASSERT_TRUE(waitForEnd(id));
    ASSERT_EQ(itemOf(id)->state, DownloadState::completed);

    EXPECT_EQ(test::readFile(existing), QByteArray("the user's own file"));
    EXPECT_EQ(test::readFile(m_downloads + u8("/clip (1).mp4")), QByteArray("another one"));
    const DownloadTaskRecord row = storedRow(id);
    EXPECT_EQ(row.filePath, m_downloads + u8("/clip (2).mp4"));
    EXPECT_EQ(row.fileName, u8("clip (2).mp4"));
    EXPECT_EQ(itemOf(id)->fileName, u8("clip (2).mp4"));
    EXPECT_EQ(probe(m_downloads + u8("/clip (2).mp4")).streams, (QStringList{u8("audio"), u8("video")}));
}

// A merge that fails keeps the task's merge record: the next start merges again (with sound)
// instead of fetching the video stream alone.
TEST_F(DownloadManagerRunTest, AFailedMergeKeepsItsRecordAndTheNextStartMergesAgain) {
    const QString dir = s_media->path();
    test::ffmpeg(dir, {u8("-i"), u8("v.mp4"), u8("-an"), u8("-c"), u8("copy"), u8("video-only.mp4")});
    test::ffmpeg(dir, {u8("-i"), u8("v.mp4"), u8("-vn"), u8("-c"), u8("copy"), u8("audio-only.m4a")});
    ASSERT_FALSE(HasFatalFailure());
    test::ScopedSiteRegistry registry(env.bridge());
    // Nothing starts by itself: the test starts the task.
    DownloadManager &manager = makeManager(0);
    const ParsedVideoInfo info = parse(u8("/dash/manifest.mpd"));
    ASSERT_FALSE(HasFailure());
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("merged")), u8("raw"));
    const qint64 id = newestTask();
    auto merge = test::mergeInfoOf(manager, id);
    ASSERT_TRUE(merge.has_value());

    // Both streams are on disk, the audio one unreadable.
    ASSERT_TRUE(QFile::copy(dir + u8("/video-only.mp4"), merge->videoTmpPath));
    ASSERT_TRUE(test::writeFile(merge->audioTmpPath, QByteArray(4096, 'x')));
    merge->videoSize = QFileInfo(merge->videoTmpPath).size();
    merge->audioSize = 4096;
    merge->phase = MediaPhase::audio;
    manager.taskContext().restoreMergeInfo(id, *merge);
    manager.taskContext().persistMergeInfo(id, *merge);

    manager.runner().startItemDownload(*itemOf(id));
    ASSERT_TRUE(waitForEnd(id, 60s));
    EXPECT_EQ(itemOf(id)->state, DownloadState::failed);
    EXPECT_EQ(storedRow(id).status, u8("failed"));
    const auto kept = mergeInfoFromJsonText(storedRow(id).mergeInfoJson);
    ASSERT_TRUE(kept.has_value()) << "the merge record was dropped";
    EXPECT_EQ(kept->phase, MediaPhase::merging);
    EXPECT_EQ(test::mediaPhaseOf(manager, id), MediaPhase::merging);
    EXPECT_TRUE(QFileInfo::exists(merge->videoTmpPath));

    // The audio is fixed; the next start merges both.
    QFile::remove(merge->audioTmpPath);
    ASSERT_TRUE(QFile::copy(dir + u8("/audio-only.m4a"), merge->audioTmpPath));
    manager.runner().startItemDownload(*itemOf(id));
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(id)->state == DownloadState::completed ||
                                             itemOf(id)->state == DownloadState::failed; },
                                60s));
    ASSERT_EQ(itemOf(id)->state, DownloadState::completed);
    const DownloadTaskRecord row = storedRow(id);
    ASSERT_TRUE(row.filePath.has_value());
    EXPECT_EQ(probe(*row.filePath).streams, (QStringList{u8("audio"), u8("video")}));
    EXPECT_FALSE(row.mergeInfoJson.has_value());
    EXPECT_FALSE(test::mergeInfoOf(manager, id).has_value());
}

// A stored ".torrent" task goes to aria2 by its kind, whatever its URL looks like; the files
// of a multi-file torrent stay in the folder aria2 laid them out in.
TEST_F(DownloadManagerRunTest, AStoredTorrentRunsOnAria2AndKeepsItsFilesWhereAria2PutThem) {
    ASSERT_FALSE(test::systemAria2c().isEmpty());
    // The torrent "pack" with two files, served as its web seed.
    const std::map<QString, QByteArray> files{{u8("pack/a.bin"), test::patternBytes(384 * 1024)},
                                              {u8("pack/sub/b.bin"), test::patternBytes(200 * 1024).mid(7)}};
    for (const auto &[relative, bytes] : files) {
        const QString onDisk = env.path("seed") + u8("/") + relative;
        ASSERT_TRUE(test::writeFile(onDisk, bytes));
        test::TestResponse response;
        response.filePath = onDisk;
        response.bytesPerSecond = 160 * 1024;
        m_server.serve(u8("/seed/") + relative, response);
    }
    const QString torrentPath = env.path("pack.torrent");
    ASSERT_EQ(test::makeWebSeedTorrent(env.path("seed/pack"), m_server.url(u8("/seed/")), torrentPath), QString());
    m_server.serveFile(u8("/files/pack.torrent"), torrentPath);
    const QString torrentUrl = m_server.url(u8("/files/pack.torrent")).toString();

    // The task as the magnet flow stores it once the user chose the files.
    DownloadTaskRecord values;
    values.rawInput = torrentUrl;
    values.url = torrentUrl;
    values.siteName = u8("magnet");
    values.title = u8("a.bin");
    values.fileName = u8("a.bin");
    values.fileSize = 584 * 1024 - 7;
    values.selectedFormat = u8("torrent");
    values.taskStage = rawValue(DownloadTaskStage::waiting);
    const auto inserted = env.services().taskStore->insertTask(values);
    ASSERT_TRUE(inserted.has_value());
    const qint64 id = *inserted;

    const std::vector<quint16> ports = test::freeLoopbackPorts(3);
    ASSERT_EQ(ports.size(), 3u);
    Aria2cDaemonConfig config;
    test::keepOnLoopbackPorts(config, ports);
    config.debugLogPath = env.path("aria2c_debug.log");
    // The launch load starts the stored task.
    DownloadManager &manager = makeManager(99, true, config);
    ASSERT_NE(itemOf(id), nullptr);
    ASSERT_TRUE(waitForEnd(id, 120s));
    ASSERT_EQ(itemOf(id)->state, DownloadState::completed);

    // Nothing went through the HTTP engine, and the torrent's files are whole in their folder.
    for (const auto &[relative, bytes] : files)
        EXPECT_EQ(test::readFile(m_downloads + u8("/") + relative), bytes) << relative.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_downloads + u8("/a.bin")));
    const DownloadTaskRecord row = storedRow(id);
    EXPECT_EQ(row.status, u8("completed"));
    EXPECT_EQ(row.filePath, m_downloads + u8("/pack/a.bin"));
    EXPECT_EQ(row.md5, sha256Of(m_downloads + u8("/pack/a.bin")));
    EXPECT_TRUE(m_partialProgress.contains(id)) << "no progress between 0 and 1 reached the list";
    EXPECT_TRUE(storedProgressOf(id)) << "no progress reached the store";
    (void)manager;
}

// The download folder is made when a task needs it (a new machine has none); one that cannot be
// made fails the task with a reason that names the folder.
TEST_F(DownloadManagerRunTest, TheDownloadFolderIsMadeWhenMissingOrTheTaskSaysWhyNot) {
    const QByteArray body = test::patternBytes(64 * 1024);
    m_server.serveBytes(u8("/small.bin"), body);
    ASSERT_TRUE(test::writeFile(env.path("a-file"), "not a folder"));
    const struct {
        const char *folder;
        bool usable;
    } cases[] = {{"fresh/home/Downloads", true}, {"a-file/Downloads", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const QString folder = env.path(c.folder);
        env.settings().setValue(u8("downloadPath"), folder);
        makeManager();
        const qint64 id = addDirectFile(u8("/small.bin"), u8("small"), body.size());
        ASSERT_TRUE(waitForEnd(id, 60s));
        if (c.usable) {
            EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
            EXPECT_EQ(sha256Of(folder + u8("/small.bin")), platform::sha256Hex(body));
        } else {
            EXPECT_EQ(itemOf(id)->state, DownloadState::failed);
            ASSERT_TRUE(itemOf(id)->failureReason.has_value());
            EXPECT_TRUE(itemOf(id)->failureReason->text().contains(folder)) << itemOf(id)->failureReason->text().toStdString();
        }
    }
}

// A page whose one stream is a bare HLS playlist (no codecs, no size, no length) downloads the
// stream, not the playlist: the result is media of the clip's length, and nothing calls it audio.
TEST_F(DownloadManagerRunTest, ABarePlaylistFromAPageBecomesItsMediaNotItsText) {
    serveLocalPages();
    DownloadManager &manager = makeManager();
    const QString page = m_server.url(u8("/pages/hls/index.m3u8")).toString();
    const auto shown = previewOf(page);
    ASSERT_TRUE(shown.has_value());
    const ParsedVideoInfo info = *shown;
    ASSERT_EQ(info.qualities.size(), 1);
    EXPECT_NE(info.qualities.first().label, u8("Audio"));
    const DownloadTaskCreationRequest request =
        DownloadPreviewDefaults::makeTaskCreationRequest(info, page, env.settings(), {u8("en")});
    EXPECT_FALSE(request.fileName.contains(u8("Audio"))) << request.fileName.toStdString();
    manager.parseFlow().enqueueDownloadFromRequest(info, request, page);
    const qint64 id = newestTask();
    ASSERT_TRUE(waitForEnd(id));
    ASSERT_EQ(itemOf(id)->state, DownloadState::completed)
        << (itemOf(id)->failureReason ? itemOf(id)->failureReason->text().toStdString() : std::string());
    const DownloadTaskRecord row = storedRow(id);
    ASSERT_TRUE(row.filePath.has_value());
    const test::MediaProbe media = probe(*row.filePath);
    EXPECT_EQ(media.streams, (QStringList{u8("audio"), u8("video")}));
    EXPECT_NEAR(media.duration, 2.0, 0.3);
    EXPECT_NE(itemOf(id)->qualityLabel, u8("Audio"));
    EXPECT_GE(itemOf(id)->durationSeconds.value_or(0), 1);
}

// A page's HLS playlist that has turned endless by the time the task starts: the read stops at
// the playlist limit (or when the fetch's time runs out, should that come first), the task fails
// at once saying so, and nothing is downloaded or written as the video.
TEST_F(DownloadManagerRunTest, AnEndlessPlaylistFailsTheTaskAndNothingIsWritten) {
    serveLocalPages();
    DownloadManager &manager = makeManager();
    const QString page = m_server.url(u8("/pages/hls/index.m3u8")).toString();
    const auto shown = previewOf(page);
    ASSERT_TRUE(shown.has_value());
    const ParsedVideoInfo info = *shown;

    test::TestResponse endless;
    endless.endless = true;
    endless.body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nseg0.ts\n";
    m_server.serve(u8("/pages/hls/index.m3u8"), endless);
    const qint64 sentBefore = m_server.bodyBytesSent(u8("/pages/hls/index.m3u8"));
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("endless")), page);
    const qint64 id = newestTask();
    ASSERT_TRUE(waitForEnd(id));
    EXPECT_EQ(itemOf(id)->state, DownloadState::failed);
    // The reason: the playlist's size, or the fetch's time should that run out first.
    ASSERT_TRUE(itemOf(id)->failureReason.has_value());
    const TaskFailureReason &reason = *itemOf(id)->failureReason;
    EXPECT_TRUE((reason.key == u8("failure.badMedia") &&
                 reason.arguments == QStringList{L(u8("engine.manifestTooLarge")).arg(kMaxManifestBytes >> 20)}) ||
                reason.key.startsWith(u8("failure.network")))
        << reason.text().toStdString();
    EXPECT_EQ(storedRow(id).retryCount, 0);
    // The reader stopped at the limit: the server handed over no more than that and what the
    // socket buffers hold (16 MiB at the most).
    EXPECT_LE(m_server.bodyBytesSent(u8("/pages/hls/index.m3u8")) - sentBefore, kMaxManifestBytes + (qint64(16) << 20));
    EXPECT_TRUE(m_server.requestsTo(u8("/pages/hls/seg0.ts")).empty());
    EXPECT_TRUE(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(m_downloads).entryList(QDir::Files | QDir::Hidden).join(u8(", ")).toStdString();
}

// What a page names as a video but that the server answers with something else (a text) is not
// "completed": the task fails, says the file holds no media, and leaves no such file behind.
TEST_F(DownloadManagerRunTest, AFinishedFileThatIsNotMediaFailsTheTask) {
    test::ScopedSiteRegistry registry(env.bridge());
    test::TestResponse fake;
    fake.body = "#EXTM3U\n#EXT-X-ENDLIST\nThis is not a video at all.\n";
    fake.contentType = "video/mp4";
    m_server.serve(u8("/pages/fake.mp4"), fake);
    VideoSiteFactory::registerHandler(std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localpages"), u8("/pages/")));
    DownloadManager &manager = makeManager();
    const QString page = m_server.url(u8("/pages/fake.mp4")).toString();
    const auto shown = previewOf(page);
    ASSERT_TRUE(shown.has_value());
    const ParsedVideoInfo info = *shown;
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("fake")), page);
    const qint64 id = newestTask();
    ASSERT_TRUE(waitForEnd(id));
    EXPECT_EQ(itemOf(id)->state, DownloadState::failed);
    EXPECT_EQ(storedRow(id).status, u8("failed"));
    ASSERT_TRUE(itemOf(id)->failureReason.has_value());
    EXPECT_EQ(itemOf(id)->failureReason->key, u8("failure.notMedia"));
    EXPECT_TRUE(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden).isEmpty())
        << QDir(m_downloads).entryList(QDir::Files | QDir::Hidden).join(u8(", ")).toStdString();
}

// A step after a successful merge fails (the subtitle cannot be fetched): the merged file stays,
// the task fails with the step's reason, and a start goes on from the merged file, downloading
// nothing again.
TEST_F(DownloadManagerRunTest, AStepAfterTheMergeFailsAndTheRetryGoesOnFromTheMergedFile) {
    test::ScopedSiteRegistry registry(env.bridge());
    test::serveMediaBelow(m_server, s_media->path(), u8("/pages"));
    VideoSiteFactory::registerHandler(std::make_shared<test::LocalSiteHandler>(
        env.bridge(), u8("localpages"), u8("/pages/"), test::LocalSiteHandler::Login::none, false, true));
    env.settings().setValue(u8("autoRetry"), false);
    DownloadManager &manager = makeManager();
    const QString page = m_server.url(u8("/pages/dash/manifest.mpd")).toString();
    const auto shown = previewOf(page);
    ASSERT_TRUE(shown.has_value());
    ParsedVideoInfo info = *shown;
    SubtitleTrack track;
    track.id = u8("subtitles:en");
    track.languageKey = u8("en");
    track.languageCode = u8("en");
    track.languageName = u8("English");
    track.baseUrl = m_server.url(u8("/subs/en.vtt")).toString();
    track.variants = {SubtitleVariant{u8("vtt"), track.baseUrl, true}};
    info.subtitles = {track};
    test::TestResponse missing;
    missing.status = 404;
    m_server.serve(u8("/subs/en.vtt"), missing);
    DownloadTaskCreationRequest request = requestFor(info, u8("merged"));
    request.subtitleId = track.id;
    request.currentRawInput = page;
    manager.parseFlow().enqueueDownloadFromRequest(info, request, page);
    const qint64 id = newestTask();
    ASSERT_TRUE(test::mergeInfoOf(manager, id).has_value());
    ASSERT_TRUE(waitForEnd(id));
    ASSERT_EQ(itemOf(id)->state, DownloadState::failed);
    ASSERT_TRUE(itemOf(id)->failureReason.has_value());
    const QStringList leftAfterFailure = QDir(m_downloads).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(leftAfterFailure.size(), 1) << leftAfterFailure.join(u8(", ")).toStdString();

    // The subtitle can be had now; the retry fetches no stream again.
    m_server.serveBytes(u8("/subs/en.vtt"), "WEBVTT\n\n00:00.000 --> 00:01.500\nHello there\n");
    const auto segmentRequests = [&] {
        const auto requests = m_server.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto &r) { return r.path.endsWith(u8(".m4s")) || r.path.endsWith(u8(".mpd")); });
    };
    const auto segmentsBefore = segmentRequests();
    manager.operations().startItem(itemOf(id)->id);
    ASSERT_TRUE(waitForEnd(id));
    ASSERT_EQ(itemOf(id)->state, DownloadState::completed)
        << (itemOf(id)->failureReason ? itemOf(id)->failureReason->text().toStdString() : std::string());
    EXPECT_EQ(segmentRequests(), segmentsBefore);
    const DownloadTaskRecord row = storedRow(id);
    ASSERT_TRUE(row.filePath.has_value());
    EXPECT_EQ(probe(*row.filePath).streams, (QStringList{u8("audio"), u8("subtitle"), u8("video")}));
    EXPECT_EQ(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(*row.filePath).fileName()});
}

// Paused inside post-processing, a task stays paused whatever that run ends with; started again,
// it post-processes the file in place (downloading nothing again) and ends with one file.
TEST_F(DownloadManagerRunTest, APauseInsidePostProcessingHoldsAndAStartGoesOnFromTheFileInPlace) {
    // ffmpeg takes its time, so that the pause lands inside post-processing.
    test::BridgeTestEnvironment::writeScript(env.binDir() + u8("/ffmpeg"), u8("sleep 1\nexec /usr/bin/ffmpeg \"$@\"\n"));
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo info = parse(u8("/v.mp4"));
    ASSERT_FALSE(HasFailure());
    const struct {
        const char *name;
        bool waitForTheRunToEnd;
    } cases[] = {{"paused until the run ended", true}, {"started again at once", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8(c.name)), u8("raw"));
        const qint64 id = newestTask();
        ASSERT_TRUE(test::waitUntil([&] { return test::isPostprocessActive(manager, id); }, 60s));
        // The row says which step runs as a code; the window words it.
        EXPECT_EQ(itemOf(id)->activity, RowActivity::postProcessing);
        const auto requestsBefore = m_server.requestsTo(u8("/v.mp4")).size();
        manager.operations().pauseItem(itemOf(id)->id);
        EXPECT_EQ(itemOf(id)->state, DownloadState::paused);
        EXPECT_EQ(itemOf(id)->activity, RowActivity::none);
        if (c.waitForTheRunToEnd) {
            // The run ends unheard: the task neither completes nor fails while paused.
            manager.postProcessor().queue().sync([] {});
            // Its result is on its way to the main thread; a mark posted now comes after it, so
            // once the mark is in, the result has been handled: it must not have been heard.
            bool marked = false;
            platform::dispatchMain([&marked] { marked = true; });
            ASSERT_TRUE(test::waitUntil([&] { return marked; }, 60s));
            EXPECT_EQ(itemOf(id)->state, DownloadState::paused);
            EXPECT_EQ(storedRow(id).status, u8("paused"));
        }
        manager.operations().startItem(itemOf(id)->id);
        ASSERT_TRUE(waitForEnd(id));
        EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
        EXPECT_EQ(m_server.requestsTo(u8("/v.mp4")).size(), requestsBefore);
        const DownloadTaskRecord row = storedRow(id);
        ASSERT_TRUE(row.filePath.has_value());
        EXPECT_EQ(probe(*row.filePath).streams, (QStringList{u8("audio"), u8("video")}));
        EXPECT_EQ(row.md5, sha256Of(*row.filePath));
    }
    // One finished file per task, nothing beside them.
    EXPECT_EQ(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << QDir(m_downloads).entryList(QDir::Files | QDir::Hidden).join(u8(", ")).toStdString();
}

// Post-processing that is stopped ends at once: its ffmpeg is interrupted rather than left to
// run its course, nothing of a removed task is left or comes back, and a paused task
// post-processes again at its next start from its inputs: the downloaded file, or the two
// streams of a split task, unless their merge had finished (the merged file is kept and not
// merged again).
TEST_F(DownloadManagerRunTest, StoppingATaskInsidePostProcessingStopsItsFFmpegAtOnce) {
    test::HeldFFmpeg ffmpeg(env.binDir());
    env.settings().setValue(u8("deleteFilesOnRemove"), true);
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo clip = parse(u8("/v.mp4"));
    const ParsedVideoInfo dash = parse(u8("/dash/manifest.mpd"));
    ASSERT_FALSE(HasFailure());
    // What the arguments of the merge, and of the metadata step, contain and those of no other
    // call do.
    const QString merge = u8("1:a:0");
    const QString metadata = u8(".meta.");
    enum class Stop { pause, remove };
    const struct {
        const char *name;
        bool split;
        const QString &holdOn;
        Stop stop;
        int merges;
    } cases[] = {
        {"paused in a step", false, metadata, Stop::pause, 0},
        {"paused in the merge", true, merge, Stop::pause, 2},
        {"paused after the merge", true, metadata, Stop::pause, 1},
        {"removed in a step", false, metadata, Stop::remove, 0},
        {"removed in the merge", true, merge, Stop::remove, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList filesBefore = QDir(m_downloads).entryList(QDir::Files | QDir::Hidden);
        const int mergesBefore = ffmpeg.callsWith(merge);
        const int stepsBefore = ffmpeg.callsWith(c.holdOn);
        const qsizetype heldBefore = ffmpeg.held().size();
        ffmpeg.holdOn(c.holdOn);
        const ParsedVideoInfo &info = c.split ? dash : clip;
        manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8(c.name)), u8("raw"));
        const qint64 id = newestTask();
        ASSERT_TRUE(test::waitUntil([&] { return ffmpeg.held().size() > heldBefore; }, 60s));
        const qint64 pid = ffmpeg.held().back();
        ASSERT_TRUE(test::isPostprocessActive(manager, id));
        const size_t requestsBefore = m_server.requests().size();
        const QUuid itemId = itemOf(id)->id;
        if (c.stop == Stop::pause)
            manager.operations().pauseItem(itemId);
        else {
            manager.operations().removeItem(itemId);
            manager.operations().confirmPendingRemoval(true);
        }
        ASSERT_TRUE(test::waitUntil(
            [&] { return ffmpeg.stopped().contains(pid) && test::HeldFFmpeg::isGone(pid); }, 30s));
        ffmpeg.holdOn({});
        // Once the run has ended, nothing of it can touch the task's files any more.
        manager.postProcessor().queue().sync([] {});
        if (c.stop == Stop::remove) {
            EXPECT_EQ(itemOf(id), nullptr);
            EXPECT_EQ(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden), filesBefore);
            continue;
        }
        EXPECT_EQ(itemOf(id)->state, DownloadState::paused);
        manager.operations().startItem(itemId);
        ASSERT_TRUE(waitForEnd(id));
        ASSERT_EQ(itemOf(id)->state, DownloadState::completed)
            << (itemOf(id)->failureReason ? itemOf(id)->failureReason->text().toStdString() : std::string());
        // The step ran again, over what was on disk: nothing was downloaded again.
        EXPECT_EQ(ffmpeg.callsWith(c.holdOn) - stepsBefore, 2);
        EXPECT_EQ(ffmpeg.callsWith(merge) - mergesBefore, c.merges);
        EXPECT_EQ(m_server.requests().size(), requestsBefore);
        const DownloadTaskRecord row = storedRow(id);
        ASSERT_TRUE(row.filePath.has_value());
        EXPECT_EQ(probe(*row.filePath).streams, (QStringList{u8("audio"), u8("video")}));
        QStringList files = filesBefore;
        files.append(QFileInfo(*row.filePath).fileName());
        files.sort();
        QStringList now = QDir(m_downloads).entryList(QDir::Files | QDir::Hidden);
        now.sort();
        EXPECT_EQ(now, files);
    }
}

// A quit stops post-processing: the running step's ffmpeg is interrupted, the task waiting for
// its turn never begins, and the manager is gone at once. The next launch post-processes both
// again from their files.
TEST_F(DownloadManagerRunTest, AQuitStopsPostProcessingAndTheNextLaunchDoesItAgain) {
    test::HeldFFmpeg ffmpeg(env.binDir());
    ffmpeg.holdOn(u8(".meta."));
    test::ScopedSiteRegistry registry(env.bridge());
    DownloadManager &manager = makeManager();
    const ParsedVideoInfo info = parse(u8("/v.mp4"));
    ASSERT_FALSE(HasFailure());
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("first")), u8("raw"));
    const qint64 first = newestTask();
    manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("second")), u8("raw"));
    const qint64 second = newestTask();
    // One holds in its step, the other waits behind it.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return test::isPostprocessActive(manager, first) && test::isPostprocessActive(manager, second) &&
                   !ffmpeg.held().isEmpty();
        },
        60s));
    const qint64 pid = ffmpeg.held().front();
    const size_t requestsBefore = m_server.requests().size();

    m_manager->prepareForQuit();
    m_manager.reset();
    EXPECT_EQ(ffmpeg.stopped(), QList<qint64>{pid});
    EXPECT_TRUE(test::waitUntil([&] { return test::HeldFFmpeg::isGone(pid); }, 30s));
    EXPECT_EQ(ffmpeg.callsWith(u8(".meta.")), 1);

    ffmpeg.holdOn({});
    makeManager(99, true);
    for (const qint64 id : {first, second}) {
        ASSERT_TRUE(waitForEnd(id));
        ASSERT_EQ(itemOf(id)->state, DownloadState::completed);
        const DownloadTaskRecord row = storedRow(id);
        ASSERT_TRUE(row.filePath.has_value());
        EXPECT_EQ(probe(*row.filePath).streams, (QStringList{u8("audio"), u8("video")}));
    }
    // Post-processed again from the files in place, with nothing downloaded again.
    EXPECT_EQ(ffmpeg.callsWith(u8(".meta.")), 3);
    EXPECT_EQ(m_server.requests().size(), requestsBefore);
}

// A live stream with its sound apart from its picture, as DASH (one manifest for both) or as HLS
// (a master playlist whose picture comes with a sound rendition, each a media playlist of its
// own): ffmpeg writes one-second segments of both (paced by the clock) into a folder each, the
// manifest or playlists naming the last five, and the server serves them as they grow. The
// page is the manifest or the master playlist at /live/live.mpd or /live/live.m3u8.
enum class LiveFormat { dash, hls };

class LiveStreamWithSound {
public:
    LiveStreamWithSound(test::TestHttpServer &server, LiveFormat format)
        : m_server(server), m_format(format), m_encoder(u8("ffmpeg"), encoderArguments(format, m_folder)) {}
    ~LiveStreamWithSound() { end(); }

    [[nodiscard]] QString page() const { return m_format == LiveFormat::dash ? u8("/live/live.mpd") : u8("/live/live.m3u8"); }

    // Starts the stream and serves it once it names two segments of each stream (the extractor
    // counts what a manifest names); false when that does not happen.
    bool start() {
        for (const char *stream : {"stream0", "stream1"}) {
            if (!QDir(m_folder.path()).mkpath(u8(stream)))
                return false;
        }
        m_encoder.setOutputToNull(platform::ChildProcess::Channel::Stdout);
        m_encoder.setOutputToNull(platform::ChildProcess::Channel::Stderr);
        if (!m_encoder.start())
            return false;
        const QString page = m_folder.filePath(QFileInfo(this->page()).fileName());
        const auto named = [&] {
            if (m_format == LiveFormat::dash)
                return test::readFile(page).count("<S ") >= 2;
            return QFileInfo::exists(page) && test::readFile(m_folder.filePath(u8("stream0/index.m3u8"))).count(".ts") >= 2 &&
                   test::readFile(m_folder.filePath(u8("stream1/index.m3u8"))).count(".ts") >= 2;
        };
        if (!test::waitUntil(named, 60s))
            return false;
        test::TestResponse response;
        response.filePath = page;
        response.contentType = m_format == LiveFormat::dash ? "application/dash+xml" : "application/vnd.apple.mpegurl";
        m_server.serve(this->page(), response);
        for (const char *stream : {"stream0", "stream1"})
            m_server.serveFolder(u8("/live/") + u8(stream), m_folder.filePath(u8(stream)));
        return true;
    }
    // The sound's segments (and its HLS playlist) answer 404 from now on.
    void refuseSound() { m_server.serveFolder(u8("/live/stream1"), m_folder.filePath(u8("gone"))); }
    // The stream ends (ffmpeg writes its last manifest or playlists).
    void end() {
        if (m_encoder.isRunning()) {
            m_encoder.terminate();
            m_encoder.waitForExit(60s);
        }
    }
    // The segments of the picture (stream0) or the sound (stream1) asked for so far.
    int segmentsAsked(const char *stream) const {
        return distinctPathsAsked(m_server, u8("/live/") + u8(stream) + u8("/chunk-"));
    }
    bool bothAsked(int segments) const { return segmentsAsked("stream0") >= segments && segmentsAsked("stream1") >= segments; }

private:
    // The picture in stream0, the sound in stream1, their segments named chunk-<number>.
    static QStringList encoderArguments(LiveFormat format, const QTemporaryDir &folder) {
        QStringList arguments{u8("-nostdin"), u8("-v"), u8("error"), u8("-re"), u8("-f"), u8("lavfi"), u8("-i"),
                              u8("testsrc=size=64x48:rate=10"), u8("-re"), u8("-f"), u8("lavfi"), u8("-i"),
                              u8("sine=frequency=440:sample_rate=48000"), u8("-c:v"), u8("libx264"), u8("-preset"),
                              u8("ultrafast"), u8("-g"), u8("10"), u8("-keyint_min"), u8("10"), u8("-sc_threshold"),
                              u8("0"), u8("-c:a"), u8("aac"), u8("-b:a"), u8("32k")};
        if (format == LiveFormat::dash)
            return arguments + QStringList{u8("-f"), u8("dash"), u8("-streaming"), u8("1"), u8("-seg_duration"), u8("1"),
                                           u8("-window_size"), u8("5"), u8("-extra_window_size"), u8("1000"),
                                           u8("-use_template"), u8("1"), u8("-use_timeline"), u8("1"),
                                           u8("-adaptation_sets"), u8("id=0,streams=v id=1,streams=a"),
                                           u8("-init_seg_name"), u8("stream$RepresentationID$/init.$ext$"),
                                           u8("-media_seg_name"), u8("stream$RepresentationID$/chunk-$Number%05d$.$ext$"),
                                           folder.filePath(u8("live.mpd"))};
        return arguments + QStringList{u8("-map"), u8("0:v"), u8("-map"), u8("1:a"), u8("-f"), u8("hls"),
                                       u8("-hls_time"), u8("1"), u8("-hls_list_size"), u8("5"), u8("-hls_flags"),
                                       u8("independent_segments+temp_file"), u8("-master_pl_name"), u8("live.m3u8"),
                                       u8("-var_stream_map"), u8("v:0,agroup:sound a:0,agroup:sound"),
                                       u8("-hls_segment_filename"), folder.filePath(u8("stream%v/chunk-%05d.ts")),
                                       folder.filePath(u8("stream%v/index.m3u8"))};
    }

    test::TestHttpServer &m_server;
    const LiveFormat m_format;
    QTemporaryDir m_folder;
    platform::ChildProcess m_encoder;
};

class DownloadManagerLiveTest : public DownloadManagerRunTest, public ::testing::WithParamInterface<LiveFormat> {
protected:
    // Adds the live page, whose picture and sound come apart, on a new manager as a task saved
    // as `name`; its id.
    qint64 enqueueLivePage(const LiveStreamWithSound &live, const QString &name) {
        DownloadManager &manager = makeManager();
        const ParsedVideoInfo info = parse(live.page());
        manager.parseFlow().enqueueDownloadFromRequest(info, requestFor(info, name), u8("raw"));
        const qint64 id = newestTask();
        EXPECT_TRUE(test::mergeInfoOf(manager, id).has_value()) << "the task did not take the sound apart";
        return id;
    }
};

// The picture and the sound of a live page that come apart are recorded at the same time, each
// following its manifest or playlist on its own, on after a restart in the middle, until the
// stream ends; the finished file's sound is as long as its picture.
TEST_P(DownloadManagerLiveTest, ALivePageWithSeparateSoundIsRecordedWithItsSound) {
    LiveStreamWithSound live(m_server, GetParam());
    ASSERT_TRUE(live.start());
    test::ScopedSiteRegistry registry(env.bridge());
    const qint64 id = enqueueLivePage(live, u8("live with sound"));
    ASSERT_FALSE(HasFailure());

    // Both well past the window they started with.
    ASSERT_TRUE(test::waitUntil([&] { return live.bothAsked(10); }, 120s))
        << live.segmentsAsked("stream0") << " and " << live.segmentsAsked("stream1") << " segments";
    const auto stored = fragmentDownloadSourcesFromJsonText(storedRow(id).fragmentJson);
    ASSERT_TRUE(stored && stored->video && stored->audio);
    EXPECT_TRUE(stored->video->isLive);
    EXPECT_TRUE(stored->audio->isLive);

    m_manager->prepareForQuit();
    m_manager.reset();
    const int pictureBefore = live.segmentsAsked("stream0");
    const int soundBefore = live.segmentsAsked("stream1");
    makeManager(99, true);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return live.segmentsAsked("stream0") >= pictureBefore + 8 && live.segmentsAsked("stream1") >= soundBefore + 8;
        },
        180s))
        << "the recording did not go on after the restart";

    live.end();
    ASSERT_TRUE(waitForEnd(id, 180s));
    ASSERT_EQ(itemOf(id)->state, DownloadState::completed)
        << (itemOf(id)->failureReason ? itemOf(id)->failureReason->text().toStdString() : std::string());
    const DownloadTaskRecord row = storedRow(id);
    ASSERT_TRUE(row.filePath.has_value());
    const test::MediaProbe media = probe(*row.filePath);
    EXPECT_EQ(media.streams, (QStringList{u8("audio"), u8("video")}));
    // At least the segments asked for before and after the restart, ...
    EXPECT_GE(media.streamDurations.value(u8("video")), 15.0);
    // ... and sound as long as the picture, give or take a segment or two at either end.
    EXPECT_NEAR(media.streamDurations.value(u8("audio")), media.streamDurations.value(u8("video")), 2.5);
}

// A live page whose sound stops coming while its picture goes on: the recording fails with the
// sound's reason rather than finishing silent, and keeps what both had recorded.
TEST_P(DownloadManagerLiveTest, ALiveStreamWhoseSoundFailsFailsAndKeepsItsRecording) {
    LiveStreamWithSound live(m_server, GetParam());
    ASSERT_TRUE(live.start());
    test::ScopedSiteRegistry registry(env.bridge());
    const qint64 id = enqueueLivePage(live, u8("live losing its sound"));
    ASSERT_FALSE(HasFailure());
    const auto merge = test::mergeInfoOf(*m_manager, id);
    ASSERT_TRUE(merge.has_value());
    ASSERT_TRUE(test::waitUntil([&] { return live.bothAsked(8); }, 120s));

    live.refuseSound();
    ASSERT_TRUE(waitForEnd(id, 120s));
    ASSERT_EQ(itemOf(id)->state, DownloadState::failed);
    const TaskFailureReason reason{u8("failure.httpNotFound"), {u8("404")}};
    EXPECT_EQ(itemOf(id)->failureReason, reason);
    EXPECT_EQ(storedRow(id).failureReason(), reason);
    for (const QString &recorded : {merge->videoTmpPath, merge->audioTmpPath})
        EXPECT_GT(QFileInfo(recorded + u8(".part")).size(), 0) << recorded.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Formats, DownloadManagerLiveTest, ::testing::Values(LiveFormat::dash, LiveFormat::hls),
                         [](const ::testing::TestParamInfo<LiveFormat> &info) {
                             return info.param == LiveFormat::dash ? std::string("Dash") : std::string("Hls");
                         });

} // namespace
} // namespace tarvio
