// The engine's download operations against the real aria2c on loopback ports: plain HTTP
// downloads, pausing, cancelling, the task map in the settings store and web-seed torrents.
#include "torrent/aria2c_rpc_downloader.h"
#include "support/files.h"

#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/settings_store.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tarvio {
namespace {

using test::readFile;
using test::readText;
using test::writeFile;

using namespace std::chrono_literals;
using test::Aria2cTestEnvironment;
using test::TestHttpServer;
using test::waitUntil;
using RPCError = Aria2cRPCClient::RPCError;
using Status = Aria2cRPCClient::DownloadStatus;

// What the engine reported, collected from its threads.
struct Reports {
    struct Completion {
        qint64 taskId = 0;
        QString path;
        QString sha256;
    };
    struct Failure {
        qint64 taskId = 0;
        Aria2cFailure error;
        bool onMainThread = false;
    };

    mutable std::mutex lock;
    std::vector<std::pair<qint64, qint64>> progress;  // (task, completed)
    std::vector<Completion> completions;
    std::vector<Failure> failures;
    std::vector<qint64> magnetsAdded;

    void attach(Aria2cRPCDownloader &engine) {
        engine.onProgress = [this](qint64 taskId, qint64 completed, qint64, qint64) {
            std::lock_guard guard(lock);
            progress.emplace_back(taskId, completed);
        };
        engine.onComplete = [this](qint64 taskId, const QString &path, const QString &sha256) {
            std::lock_guard guard(lock);
            completions.push_back({taskId, path, sha256});
        };
        engine.onFailed = [this](qint64 taskId, const Aria2cFailure &error) {
            const bool onMain = platform::isMainThread();
            std::lock_guard guard(lock);
            failures.push_back({taskId, error, onMain});
        };
        engine.onMagnetAdded = [this](qint64 taskId) {
            std::lock_guard guard(lock);
            magnetsAdded.push_back(taskId);
        };
    }
    std::optional<Completion> completionOf(qint64 taskId) const {
        std::lock_guard guard(lock);
        for (const auto &completion : completions) {
            if (completion.taskId == taskId)
                return completion;
        }
        return std::nullopt;
    }
    std::optional<Failure> failureOf(qint64 taskId) const {
        std::lock_guard guard(lock);
        for (const auto &failure : failures) {
            if (failure.taskId == taskId)
                return failure;
        }
        return std::nullopt;
    }
    size_t progressCount(qint64 taskId) const {
        std::lock_guard guard(lock);
        return size_t(std::count_if(progress.begin(), progress.end(), [&](const auto &p) { return p.first == taskId; }));
    }
    size_t callbackCount() const {
        std::lock_guard guard(lock);
        return completions.size() + failures.size();
    }
};

class Aria2cTaskOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previousSettings = platform::SettingsStore::shared();
        platform::SettingsStore::setShared(m_settings);
        m_config = m_env.config();
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        m_engine.reset();
        platform::SettingsStore::setShared(m_previousSettings);
    }

    Aria2cRPCDownloader &makeEngine() {
        m_engine = Aria2cRPCDownloader::create(m_config);
        m_reports.attach(*m_engine);
        return *m_engine;
    }

    // A resource of `size` pattern bytes, sent at `bytesPerSecond` (0: at once).
    QByteArray serve(const QString &path, qint64 size, qint64 bytesPerSecond = 0) {
        const QByteArray data = test::patternBytes(size);
        test::TestResponse response;
        response.body = data;
        response.bytesPerSecond = bytesPerSecond;
        m_server.serve(path, response);
        return data;
    }

    ProgressiveDownloadPlan plan(const QString &path, const QString &fileName) const {
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(path).toString();
        plan.outputPath = outputFolder() + QLatin1Char('/') + fileName;
        plan.maxConnections = 1;
        return plan;
    }

    QString outputFolder() const { return m_env.path(QStringLiteral("out")); }
    Aria2cRPCClient &rpc() { return m_engine->rpcClient(); }

    std::optional<QString> storedGID(qint64 taskId) const {
        const auto value = m_settings->value(Aria2cRPCDownloader::gidSettingsKey(taskId));
        if (!value || !value->isString())
            return std::nullopt;
        return value->toString();
    }
    std::optional<QString> boundGID(qint64 taskId) const {
        const auto bindings = m_engine->taskBindings();
        const auto it = bindings.find(taskId);
        return it == bindings.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QString waitForBinding(qint64 taskId) {
        EXPECT_TRUE(waitUntil([&] { return boundGID(taskId).has_value(); }, 20s)) << "task " << taskId << " never bound";
        return boundGID(taskId).value_or(QString());
    }

    Aria2cTestEnvironment m_env;
    std::shared_ptr<platform::SettingsStore> m_settings = platform::makeMemorySettingsStore();
    std::shared_ptr<platform::SettingsStore> m_previousSettings;
    Aria2cDaemonConfig m_config;
    TestHttpServer m_server;
    Reports m_reports;
    std::shared_ptr<Aria2cRPCDownloader> m_engine;
};

TEST_F(Aria2cTaskOperationsTest, PlainHttpDownloadReportsProgressAndCompletesWithTheSourceDigest) {
    const QByteArray data = serve(QStringLiteral("/movie.bin"), 600 * 1024 + 17, 200 * 1024);
    auto &engine = makeEngine();
    ProgressiveDownloadPlan request = plan(QStringLiteral("/movie.bin"), QStringLiteral("movie.bin"));
    request.maxConnections = 4;
    request.headers = {{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/page")},
                       {QStringLiteral("X-Tarvio-Test"), QStringLiteral("yes")}};
    engine.startDownload(7, request, 0);

    const QString gid = waitForBinding(7);
    EXPECT_EQ(storedGID(7), gid);
    ASSERT_TRUE(waitUntil([&] { return m_reports.completionOf(7).has_value() || m_reports.failureOf(7); }, 30s));
    const auto completion = m_reports.completionOf(7);
    ASSERT_TRUE(completion) << describe(m_reports.failureOf(7)->error).toStdString();
    EXPECT_EQ(completion->path, request.outputPath);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));
    EXPECT_GE(m_reports.progressCount(7), 1u);
    // Done: no longer tracked, but the stored key stays for the manager's records.
    EXPECT_FALSE(boundGID(7));
    EXPECT_EQ(storedGID(7), gid);
    // The plan's headers went out with every request.
    const auto requests = m_server.requestsTo(QStringLiteral("/movie.bin"));
    ASSERT_FALSE(requests.empty());
    for (const auto &recorded : requests) {
        EXPECT_EQ(recorded.header("X-Tarvio-Test"), QByteArray("yes"));
        EXPECT_EQ(recorded.header("Referer"), QByteArray("http://127.0.0.1/page"));
    }
    EXPECT_EQ(Aria2cRPCDownloader::userDownloadPath(), outputFolder());
}

TEST_F(Aria2cTaskOperationsTest, PausedDownloadKeepsItsBindingAndResumesToTheSameBytes) {
    const QByteArray data = serve(QStringLiteral("/slow.bin"), 400 * 1024, 64 * 1024);
    auto &engine = makeEngine();
    EXPECT_FALSE(engine.pauseDownload(3));  // not running: nothing to pause

    engine.startDownload(3, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0);
    const QString gid = waitForBinding(3);
    ASSERT_TRUE(waitUntil([&] { return m_reports.progressCount(3) > 0; }, 10s));
    EXPECT_TRUE(engine.pauseDownload(3));
    const auto paused = test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "paused"; });
    ASSERT_TRUE(test::hasStatus(paused, QStringLiteral("paused")));
    EXPECT_EQ(boundGID(3), gid);
    EXPECT_EQ(storedGID(3), gid);
    EXPECT_FALSE(m_reports.completionOf(3));

    // Resuming the paused download carries on to the whole file.
    ASSERT_TRUE(engine.bindTaskToGID(3, gid, true));
    ASSERT_TRUE(waitUntil([&] { return m_reports.completionOf(3).has_value(); }, 30s));
    EXPECT_EQ(m_reports.completionOf(3)->sha256, platform::sha256Hex(data));
    EXPECT_FALSE(m_reports.failureOf(3));
}

TEST_F(Aria2cTaskOperationsTest, CancelRemovesTheDownloadFromAria2AndForgetsTheTask) {
    serve(QStringLiteral("/slow.bin"), 400 * 1024, 32 * 1024);
    auto &engine = makeEngine();
    engine.startDownload(4, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0);
    const QString gid = waitForBinding(4);
    ASSERT_TRUE(waitUntil([&] { return m_reports.progressCount(4) > 0; }, 10s));

    EXPECT_TRUE(engine.cancelDownload(4));
    ASSERT_TRUE(waitUntil([&] { return !boundGID(4) && !storedGID(4); }, 10s));
    // aria2 holds nothing of it any more, not even a stopped result.
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(gid).has_value(); }, 10s));
    // The partial file stays for the manager to decide about; nothing is reported.
    EXPECT_TRUE(QFileInfo::exists(outputFolder() + QStringLiteral("/slow.bin")));
    EXPECT_FALSE(waitUntil([&] { return m_reports.callbackCount() > 0; }, 1500ms));
    EXPECT_FALSE(engine.cancelDownload(4));
}

TEST_F(Aria2cTaskOperationsTest, TaskMapSurvivesANewEngineThroughTheSettingsStore) {
    const QByteArray data = serve(QStringLiteral("/slow.bin"), 300 * 1024, 64 * 1024);
    serve(QStringLiteral("/other.bin"), 300 * 1024, 16 * 1024);
    QString gid;
    QString otherGid;
    {
        auto &first = makeEngine();
        first.startDownload(21, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0);
        first.startDownload(22, plan(QStringLiteral("/other.bin"), QStringLiteral("other.bin")), 0);
        gid = waitForBinding(21);
        otherGid = waitForBinding(22);
        first.pauseDownload(21);
        ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "paused"; }),
                                    QStringLiteral("paused")));
        m_engine.reset();  // saves aria2's session and stops the daemon
    }

    auto &second = makeEngine();
    ASSERT_TRUE(second.ensureDaemonRunning());
    EXPECT_EQ(storedGID(21), gid);
    EXPECT_EQ(storedGID(22), otherGid);

    // The stored GID is enough to pick the paused download up again ...
    ASSERT_TRUE(second.bindTaskToGID(21, *storedGID(21), true));
    ASSERT_TRUE(waitUntil([&] { return m_reports.completionOf(21).has_value(); }, 30s));
    EXPECT_EQ(m_reports.completionOf(21)->sha256, platform::sha256Hex(data));

    // ... and to remove one that this engine never bound.
    ASSERT_TRUE(rpc().tellStatus(otherGid));
    second.cancelDownload(22);
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(otherGid).has_value(); }, 10s));
    EXPECT_FALSE(storedGID(22));
}

TEST_F(Aria2cTaskOperationsTest, FailuresReachOnFailed) {
    serve(QStringLiteral("/present.bin"), 1024);
    auto &engine = makeEngine();

    // A plan aria2 does not serve, on the main thread.
    engine.startDownload(31, FragmentPlan{}, 0);
    // A URL aria2 refuses outright: reported by the engine's own thread.
    ProgressiveDownloadPlan refused = plan(QStringLiteral("/present.bin"), QStringLiteral("x.bin"));
    refused.url = QStringLiteral("nosuchscheme://nothing");
    engine.startDownload(32, refused, 0);
    // A download aria2 accepts and then fails on (404): reported by the poll.
    engine.startDownload(33, plan(QStringLiteral("/missing.bin"), QStringLiteral("missing.bin")), 0);

    ASSERT_TRUE(waitUntil([&] { return m_reports.failureOf(31) && m_reports.failureOf(32) && m_reports.failureOf(33); }, 30s));
    const auto unsupported = m_reports.failureOf(31);
    EXPECT_EQ(unsupported->error, Aria2cFailure(DownloaderSelectorError::unsupportedExecutionPlan()));
    EXPECT_EQ(describe(unsupported->error), QStringLiteral("Unsupported executionPlan"));
    EXPECT_TRUE(unsupported->onMainThread);

    const auto rejected = m_reports.failureOf(32);
    ASSERT_TRUE(std::holds_alternative<RPCError>(rejected->error));
    EXPECT_EQ(std::get<RPCError>(rejected->error).kind, RPCError::Kind::rpcError);
    EXPECT_FALSE(rejected->onMainThread);
    EXPECT_FALSE(boundGID(32));

    const auto failed = m_reports.failureOf(33);
    ASSERT_TRUE(std::holds_alternative<RPCError>(failed->error));
    EXPECT_EQ(std::get<RPCError>(failed->error).code, -1);
    EXPECT_FALSE(std::get<RPCError>(failed->error).message.isEmpty());
    EXPECT_FALSE(boundGID(33));
}

TEST_F(Aria2cTaskOperationsTest, WithoutAria2cEveryPlanFailsAsAMissingTool) {
    m_config.binaryCandidates = {m_env.path(QStringLiteral("bin/aria2c"))};
    auto &engine = makeEngine();
    engine.startDownload(41, FragmentPlan{}, 0);
    engine.startDownload(42, plan(QStringLiteral("/a.bin"), QStringLiteral("a.bin")), 0);
    ASSERT_TRUE(waitUntil([&] { return m_reports.failureOf(41) && m_reports.failureOf(42); }, 30s));
    for (const qint64 taskId : {41, 42}) {
        const auto failure = m_reports.failureOf(taskId);
        EXPECT_EQ(failure->error, Aria2cFailure(ExternalDownloadError::toolNotFound(QStringLiteral("aria2c"))));
        EXPECT_EQ(describe(failure->error), QStringLiteral("未找到外部工具: aria2c"));
        EXPECT_TRUE(failure->onMainThread);
    }
}

TEST_F(Aria2cTaskOperationsTest, WaitingMagnetMovesToItsStoredIdAndCancelSweepsItsInfoHash) {
    const QString magnet =
        QStringLiteral("magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=nothing");
    auto &engine = makeEngine();
    MagnetDownloadPlan request;
    request.url = magnet;
    request.outputPath = outputFolder();
    engine.startDownload(-1, request, 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(m_reports.lock);
        return !m_reports.magnetsAdded.empty();
    }, 20s));
    const QString gid = waitForBinding(-1);
    EXPECT_FALSE(storedGID(-1));  // temporary ids are never stored

    engine.remapTaskId(-1, 12);
    EXPECT_FALSE(boundGID(-1));
    EXPECT_EQ(boundGID(12), gid);
    EXPECT_EQ(storedGID(12), gid);
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] taskId 重映射 -1 -> 12")));
    // Still waiting for metadata, now under the new id.
    ASSERT_TRUE(waitUntil([&] { return m_env.logContains(QStringLiteral("[Aria2cRPC] 等待元数据 taskId=12 ")); }, 10s));

    // Starting the stored task again finds it already tracked.
    engine.startDownload(12, request, 0);
    ASSERT_TRUE(waitUntil([&] { return m_env.logContains(QStringLiteral("[Aria2cRPC] magnet 已在跟踪 taskId=12")); }, 10s));

    engine.cancelDownload(12);
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(gid).has_value(); }, 10s));
    EXPECT_FALSE(boundGID(12));
    EXPECT_FALSE(storedGID(12));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] cancelDownload 清除 InfoHash 下载 gid=") + gid));
    EXPECT_FALSE(m_reports.failureOf(12));
}

TEST_F(Aria2cTaskOperationsTest, WebSeedTorrentWithAFileSelectionFollowsToItsContent) {
    const QByteArray data = test::patternBytes(700 * 1024 + 3);
    const QString seedFile = m_env.path(QStringLiteral("seed/clip.bin"));
    ASSERT_TRUE(writeFile(seedFile, data));
    m_server.serveFile(QStringLiteral("/seed/clip.bin"), seedFile);
    const QString torrentPath = m_env.path(QStringLiteral("clip.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/clip.bin")), torrentPath), QString());
    m_server.serveFile(QStringLiteral("/clip.torrent"), torrentPath);

    auto &engine = makeEngine();
    MagnetDownloadPlan request;
    request.url = m_server.url(QStringLiteral("/clip.torrent")).toString();
    request.outputPath = outputFolder();
    request.selectedFileIndices = QList<int>{1};
    engine.startDownload(51, request, 0);
    const QString parent = waitForBinding(51);

    ASSERT_TRUE(waitUntil([&] { return m_reports.completionOf(51) || m_reports.failureOf(51); }, 60s));
    const auto completion = m_reports.completionOf(51);
    ASSERT_TRUE(completion) << describe(m_reports.failureOf(51)->error).toStdString();
    EXPECT_EQ(completion->path, outputFolder() + QStringLiteral("/clip.bin"));
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));
    // The task moved from the .torrent's download to the content's.
    const auto stored = storedGID(51);
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, parent);
    EXPECT_TRUE(m_env.logContains(QStringLiteral("切换到内容GID taskId=51 parent=") + parent));
}

TEST_F(Aria2cTaskOperationsTest, MagnetIntakeBindsTemporaryIdsAndFailsADuplicateOfAnUnconfirmedMagnet) {
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:89ABCDEF0123456789ABCDEF0123456789ABCDEF&dn=dup");
    auto &engine = makeEngine();
    Aria2cRPCDownloader::setUserDownloadPath(QString());
    engine.addMagnet(-1, magnet);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(m_reports.lock);
        return m_reports.magnetsAdded.size() == 1;
    }, 20s));
    const QString first = waitForBinding(-1);
    EXPECT_FALSE(storedGID(-1));
    const auto status = rpc().tellStatus(first);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dir, engine.stateDirectory());  // no folder given, none of the manager's

    // The same info hash again: aria2 takes it, then fails it with its duplicate code. An
    // unconfirmed magnet cannot be re-added, so every download of the hash goes and the task
    // fails as a duplicate.
    engine.addMagnet(-2, magnet, outputFolder());
    ASSERT_TRUE(waitUntil([&] { return m_reports.failureOf(-2).has_value(); }, 20s));
    const auto failure = m_reports.failureOf(-2);
    EXPECT_EQ(failure->error, Aria2cFailure(MagnetError::duplicateInfoHash(QString())));
    EXPECT_TRUE(failure->onMainThread);
    EXPECT_FALSE(boundGID(-2));
    ASSERT_TRUE(waitUntil([&] { return !boundGID(-1).has_value(); }, 10s));
    EXPECT_FALSE(rpc().tellStatus(first));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] cancelDownload 清除 InfoHash 下载 gid=") + first));
}

TEST_F(Aria2cTaskOperationsTest, TorrentFileIntakeWaitsForItsFileListAndRejectsGarbage) {
    const QString seedFile = m_env.path(QStringLiteral("seed/song.bin"));
    ASSERT_TRUE(writeFile(seedFile, test::patternBytes(64 * 1024)));
    m_server.serveFile(QStringLiteral("/seed/song.bin"), seedFile);
    const QString torrentPath = m_env.path(QStringLiteral("song.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/song.bin")), torrentPath), QString());
    QFile torrent(torrentPath);
    ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));
    const QByteArray torrentData = torrent.readAll();

    auto &engine = makeEngine();
    engine.addTorrentFromData(-5, torrentData, outputFolder());
    engine.addTorrentFromData(61, QByteArray("not a torrent"), outputFolder());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(m_reports.lock);
        return !m_reports.magnetsAdded.empty();
    }, 20s));
    EXPECT_FALSE(waitForBinding(-5).isEmpty());
    EXPECT_FALSE(storedGID(-5));
    // Waiting for the user's choice of files: progress, but no completion.
    ASSERT_TRUE(waitUntil([&] { return m_env.logContains(QStringLiteral("[Aria2cRPC] 等待元数据 taskId=-5 ")); }, 10s));
    EXPECT_FALSE(m_reports.completionOf(-5));

    ASSERT_TRUE(waitUntil([&] { return m_reports.failureOf(61).has_value(); }, 20s));
    EXPECT_TRUE(m_reports.failureOf(61)->onMainThread);
    EXPECT_FALSE(boundGID(61));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] torrent 添加失败 taskId=61")));
}

TEST(Aria2cInfoHashTest, ReadsTheHashAsWritten) {
    const struct {
        const char *magnet;
        std::optional<QString> hash;
    } cases[] = {
        {"magnet:?XT=urn:btih:AbC123&dn=x", QStringLiteral("AbC123")},
        {"magnet:?dn=x&xt=urn:btih:abc", QStringLiteral("abc")},
        {"magnet:?xt=urn:btih:&dn=x", std::nullopt},
        {"magnet:?dn=x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Aria2cRPCDownloader::extractInfoHash(QString::fromUtf8(c.magnet)), c.hash) << c.magnet;
}

} // namespace
} // namespace tarvio
