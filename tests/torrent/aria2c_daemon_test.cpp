// The real aria2c, started and stopped by the engine on loopback ports in a temporary folder.
#include "torrent/aria2c_rpc_downloader.h"

#include "platform/crypto.h"
#include "platform/secret_store.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <csignal>

namespace tarvio {
namespace {

using test::writeFile;

using namespace std::chrono_literals;
using test::Aria2cTestEnvironment;
using test::hasStatus;
using test::pollStatus;
using test::TestHttpServer;
using test::waitUntil;
using RPCError = Aria2cRPCClient::RPCError;
using Status = Aria2cRPCClient::DownloadStatus;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Aria2cDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = m_env.config();
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        m_engine.reset();
        // The secret of every daemon stays out of the log.
        for (const QString &secret : m_secretsSeen) {
            for (const QString &line : m_env.log())
                EXPECT_FALSE(line.contains(secret)) << line.toStdString();
            QFile debugLog(m_config.debugLogPath);
            if (debugLog.open(QIODevice::ReadOnly)) {
                EXPECT_FALSE(debugLog.readAll().contains(secret.toUtf8()));
            }
        }
        EXPECT_EQ(m_recorded.eventsOnMainThread(), 0);
        EXPECT_EQ(m_aria2Events.onMainThread(), 0);
    }

    Aria2cRPCDownloader &makeEngine(CoreServices &services) {
        m_engine = std::make_unique<Aria2cRPCDownloader>(services, m_recorded, m_config, &m_aria2Events);
        return *m_engine;
    }
    Aria2cRPCDownloader &makeEngine() { return makeEngine(m_env.services()); }

    Aria2cRPCDownloader &startEngine() {
        makeEngine();
        EXPECT_TRUE(m_engine->ensureDaemonRunning());
        rememberSecret();
        return *m_engine;
    }

    // Services whose tools come from their Bin folder alone: no aria2c unless the test puts one
    // there.
    test::TestServices &binOnlyServices() {
        m_binOnly.push_back(std::make_unique<test::TestServices>(QStringList{}));
        return *m_binOnly.back();
    }

    void rememberSecret() {
        if (m_engine && !rpc().secret().isEmpty())
            m_secretsSeen.append(rpc().secret());
    }

    Aria2cRPCClient &rpc() { return m_engine->daemon().rpc(); }

    // Hands the engine a plain HTTP download that takes a while and waits until it is bound.
    QString startSlowDownload(qint64 taskId) {
        const QString path = QStringLiteral("/slow-%1.bin").arg(taskId);
        test::TestResponse response;
        response.body = test::patternBytes(512 * 1024);
        response.bytesPerSecond = 16 * 1024;
        m_server.serve(path, response);
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(path).toString();
        plan.outputPath = outputFolder() + path;
        EXPECT_TRUE(m_engine->startDownload(taskId, plan, 0));
        EXPECT_TRUE(waitUntil([&] { return m_engine->taskBindings().contains(taskId); }, 20s));
        const auto bindings = m_engine->taskBindings();
        const auto it = bindings.find(taskId);
        return it == bindings.end() ? QString() : it->second;
    }

    QString outputFolder() const { return m_env.path(QStringLiteral("out")); }

    Aria2cTestEnvironment m_env;
    Aria2cDaemonConfig m_config;
    TestHttpServer m_server;
    test::RecordingEvents m_recorded;
    test::RecordingAria2cEvents m_aria2Events;
    std::vector<std::unique_ptr<test::TestServices>> m_binOnly;
    std::unique_ptr<Aria2cRPCDownloader> m_engine;
    QStringList m_secretsSeen;
};

TEST_F(Aria2cDaemonTest, StartsOnLoopbackWithAFreshSecretAndAnswers) {
    Aria2cRPCDownloader &engine = startEngine();
    ASSERT_TRUE(engine.daemon().isRunning());
    EXPECT_TRUE(engine.daemon().isPolling());
    const pid_t pid = engine.daemon().processId();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] 使用二进制: ") + test::systemAria2c()));

    const auto version = rpc().getVersion();
    ASSERT_TRUE(version) << describe(version.error()).toStdString();
    EXPECT_TRUE(version->contains(QStringLiteral("\"version\":\""))) << version->toStdString();

    // The secret is fresh, kept for a later run, and the daemon wants it.
    const QString secret = rpc().secret();
    EXPECT_EQ(secret.size(), 16);
    EXPECT_EQ(m_env.services().secrets->read(Aria2cDaemon::rpcSecretAccount()), secret);
    Aria2cRPCClient intruder(m_config.rpcPort, QStringLiteral("not-the-secret"));
    const auto refused = intruder.getVersion();
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<RPCError>(refused.error()), RPCError::rpcError(1, QString()));
    Aria2cRPCClient withoutToken(m_config.rpcPort, QString());
    EXPECT_FALSE(withoutToken.getVersion());

    // Nothing of the daemon listens beyond 127.0.0.1.
    const QStringList sockets = test::boundSocketsOf(pid);
    EXPECT_FALSE(sockets.isEmpty());
    const QString rpcPortHex = QStringLiteral(":%1").arg(m_config.rpcPort, 4, 16, QLatin1Char('0')).toUpper();
    EXPECT_TRUE(std::any_of(sockets.begin(), sockets.end(), [&](const QString &s) { return s.endsWith(rpcPortHex); }))
        << sockets.join(QStringLiteral(", ")).toStdString();
    for (const QString &socket : sockets)
        EXPECT_TRUE(test::isLoopbackSocket(socket)) << socket.toStdString();

    // A second call finds it running and asks nothing.
    const qint64 requests = rpc().lastRequestId();
    EXPECT_TRUE(engine.ensureDaemonRunning());
    EXPECT_EQ(rpc().lastRequestId(), requests);
    EXPECT_EQ(engine.daemon().processId(), pid);
    // The state folder lies in the application's data folder.
    EXPECT_EQ(engine.stateDirectory(), m_env.stateDirectory());
    EXPECT_TRUE(QFileInfo(m_env.stateDirectory() + QStringLiteral("/aria2c_stderr.log")).isFile());
}

TEST_F(Aria2cDaemonTest, CommandLineKeepsItsShapeAndTheSessionComesLast) {
    // The application's own configuration; nothing is started.
    Aria2cRPCDownloader production(m_env.services(), m_recorded);
    const QStringList arguments = production.daemon().arguments(QStringLiteral("S"));
    ASSERT_EQ(arguments.size(), 32);
    EXPECT_EQ(arguments[1], QStringLiteral("--rpc-listen-port=16800"));
    EXPECT_EQ(arguments[2], QStringLiteral("--rpc-secret=S"));
    EXPECT_EQ(arguments[3], QStringLiteral("--rpc-listen-all=false"));
    EXPECT_EQ(arguments[27].count(QLatin1Char(',')), 12);  // 13 trackers
    EXPECT_EQ(arguments[28], QStringLiteral("--dir=") + m_env.stateDirectory());
    EXPECT_EQ(arguments[30], QStringLiteral("--save-session=") + m_env.stateDirectory() + QStringLiteral("/session.txt"));

    const QStringList loopback = makeEngine().daemon().arguments(QStringLiteral("S"));
    for (const char *flag : {"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                             "--enable-peer-exchange=false", "--bt-tracker=", "--interface=127.0.0.1"})
        EXPECT_TRUE(loopback.contains(QLatin1String(flag))) << flag;
    EXPECT_FALSE(loopback.last().startsWith(QStringLiteral("--input-file=")));

    ASSERT_TRUE(writeFile(m_engine->daemon().sessionPath(), QByteArray()));
    const QStringList withSession = m_engine->daemon().arguments(QStringLiteral("S"));
    EXPECT_EQ(withSession.size(), loopback.size() + 1);
    EXPECT_EQ(withSession.last(), QStringLiteral("--input-file=") + m_engine->daemon().sessionPath());
}

TEST_F(Aria2cDaemonTest, WithoutAria2cNothingStarts) {
    Aria2cRPCDownloader &engine = makeEngine(binOnlyServices().services());
    EXPECT_FALSE(engine.findBinary());
    EXPECT_FALSE(engine.ensureDaemonRunning());
    EXPECT_EQ(engine.daemon().processId(), -1);
    EXPECT_FALSE(engine.daemon().isPolling());
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] 未找到 aria2c 二进制")));
    // Only the probe of the port went out.
    EXPECT_EQ(rpc().lastRequestId(), 1);
}

TEST_F(Aria2cDaemonTest, ADaemonThatNeverBecomesReadyIsEndedAndNotRestarted) {
    // Fake programs in the Bin folder, each failing the readiness test its own way.
    const struct {
        const char *name;
        const char *script;
        const char *logLine;
    } cases[] = {
        {"exits at once", "exit 1\n", "[Aria2cRPC] 守护进程启动后退出（端口冲突或进程异常），等待重试"},
        {"never answers", "exec sleep 60\n", "[Aria2cRPC] 守护进程启动超时"},
    };
    qint64 taskId = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++taskId;
        test::TestServices &services = binOnlyServices();
        services.writeBinScript(QStringLiteral("aria2c"), QString::fromUtf8(c.script));
        Aria2cRPCDownloader &engine = makeEngine(services.services());
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(QStringLiteral("/never.bin")).toString();
        plan.outputPath = outputFolder() + QStringLiteral("/never.bin");
        ASSERT_TRUE(engine.startDownload(taskId, plan, 0));

        const auto failure = m_recorded.waitForFailure(taskId, 30s);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, EngineFailure::Code::daemon);
        EXPECT_EQ(failure->message, L(QStringLiteral("engine.toolNotFound")).arg(QStringLiteral("aria2c")));
        EXPECT_TRUE(m_env.logContains(QString::fromUtf8(c.logLine)));
        EXPECT_EQ(engine.daemon().processId(), -1);
        EXPECT_FALSE(engine.daemon().isRunning());
        EXPECT_FALSE(engine.daemon().isPolling());
        EXPECT_FALSE(m_env.logContains(QStringLiteral("触发自动重启")));
        EXPECT_TRUE(engine.runningTaskIds().empty());
        EXPECT_EQ(m_recorded.endCount(taskId), 1);
        m_engine.reset();
    }
}

TEST_F(Aria2cDaemonTest, DownloadsAFileOverHttpAndReportsItsFiles) {
    const QByteArray data = test::patternBytes(3 * 1024 * 1024 + 17);
    m_server.serveBytes(QStringLiteral("/files/movie.bin"), data);
    startEngine();

    const auto gid = rpc().addUri(m_server.url(QStringLiteral("/files/movie.bin")).toString(),
                                  {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("out"), QStringLiteral("movie.bin")}});
    ASSERT_TRUE(gid) << describe(gid.error()).toStdString();
    EXPECT_EQ(gid->size(), 16);

    const auto status = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == QStringLiteral("complete"); });
    ASSERT_TRUE(hasStatus(status, QStringLiteral("complete"))) << (status ? status->status.toStdString() : "none");
    EXPECT_EQ(status->gid, *gid);
    EXPECT_EQ(status->totalBytes(), data.size());
    EXPECT_EQ(status->completedBytes(), data.size());
    EXPECT_EQ(status->dir, outputFolder());
    ASSERT_TRUE(status->files);
    ASSERT_EQ(status->files->size(), 1);
    const Aria2cRPCClient::FileInfo &file = status->files->front();
    EXPECT_EQ(file.fileIndex(), 1);
    EXPECT_EQ(file.path, outputFolder() + QStringLiteral("/movie.bin"));
    EXPECT_EQ(file.fileLength(), data.size());
    EXPECT_EQ(file.completedLength, QString::number(data.size()));
    EXPECT_EQ(file.selected, QStringLiteral("true"));

    const auto digest = platform::sha256File(file.path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256Hex(data));

    // A key list narrows the answer; one that leaves out a required member cannot be read.
    const auto narrow = rpc().tellStatus(*gid, {QStringLiteral("gid"), QStringLiteral("status"), QStringLiteral("totalLength"),
                                                QStringLiteral("completedLength"), QStringLiteral("downloadSpeed"),
                                                QStringLiteral("uploadSpeed")});
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(narrow->files);
    const auto tooNarrow = rpc().tellStatus(*gid, {QStringLiteral("gid"), QStringLiteral("status")});
    ASSERT_FALSE(tooNarrow);
    EXPECT_TRUE(std::holds_alternative<Aria2cRPCClient::DecodingError>(tooNarrow.error()));

    const auto stopped = rpc().tellStopped(0, 10);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(std::any_of(stopped->begin(), stopped->end(), [&](const Status &s) { return s.gid == *gid; }));
}

TEST_F(Aria2cDaemonTest, PausesResumesAndRemovesADownload) {
    test::TestResponse slow;
    slow.body = test::patternBytes(4 * 1024 * 1024);
    slow.bytesPerSecond = 256 * 1024;
    m_server.serve(QStringLiteral("/slow.bin"), slow);
    startEngine();

    const auto gid = rpc().addUri(m_server.url(QStringLiteral("/slow.bin")).toString(),
                                  {{QStringLiteral("dir"), outputFolder()}});
    ASSERT_TRUE(gid);
    const auto running = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "active" && s.completedBytes() > 0; });
    ASSERT_TRUE(hasStatus(running, QStringLiteral("active")));

    ASSERT_TRUE(rpc().pause(*gid));
    const auto paused = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "paused"; });
    ASSERT_TRUE(hasStatus(paused, QStringLiteral("paused")));
    const auto waiting = rpc().tellWaiting(0, 10);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(std::any_of(waiting->begin(), waiting->end(), [&](const Status &s) { return s.gid == *gid; }));

    ASSERT_TRUE(rpc().unpause(*gid));
    const auto resumed = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "active" || s.status == "waiting"; });
    ASSERT_TRUE(resumed);
    EXPECT_NE(resumed->status, QStringLiteral("paused"));

    ASSERT_TRUE(rpc().forceRemove(*gid));
    const auto removed = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "removed"; });
    ASSERT_TRUE(hasStatus(removed, QStringLiteral("removed")));
    ASSERT_TRUE(rpc().removeDownloadResult(*gid));
    const auto gone = rpc().tellStatus(*gid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(std::get<RPCError>(gone.error()), RPCError::rpcError(1, QString()));
}

TEST_F(Aria2cDaemonTest, DownloadsAWebSeedTorrent) {
    const QByteArray data = test::patternBytes(1536 * 1024 + 5);
    const QString seedFile = m_env.path(QStringLiteral("seed/clip.bin"));
    ASSERT_TRUE(writeFile(seedFile, data));
    m_server.serveFile(QStringLiteral("/seed/clip.bin"), seedFile);

    const QString torrentPath = m_env.path(QStringLiteral("clip.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/clip.bin")), torrentPath), QString());
    QFile torrent(torrentPath);
    ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));

    startEngine();
    const auto gid = rpc().addTorrent(torrent.readAll(), {{QStringLiteral("dir"), outputFolder()}});
    ASSERT_TRUE(gid) << describe(gid.error()).toStdString();

    const auto status = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "complete" || s.status == "error"; });
    ASSERT_TRUE(hasStatus(status, QStringLiteral("complete")))
        << (status ? (status->status + QLatin1Char(' ') + status->errorMessage.value_or(QString())).toStdString() : "none");
    ASSERT_TRUE(status->infoHash);
    EXPECT_EQ(status->infoHash->size(), 40);
    ASSERT_TRUE(status->files);
    ASSERT_EQ(status->files->size(), 1);
    EXPECT_EQ(status->files->front().path, outputFolder() + QStringLiteral("/clip.bin"));
    const auto digest = platform::sha256File(outputFolder() + QStringLiteral("/clip.bin"));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256Hex(data));
    EXPECT_FALSE(m_server.requestsTo(QStringLiteral("/seed/clip.bin")).empty());
}

TEST_F(Aria2cDaemonTest, RestartsADaemonThatWasKilled) {
    startEngine();
    const QString gid = startSlowDownload(5);
    // The session on disk holds the download, so the next daemon knows it under the same GID.
    ASSERT_TRUE(rpc().saveSession());
    const pid_t first = m_engine->daemon().processId();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(m_aria2Events.waitForRestarts(1, 20s));
    rememberSecret();
    EXPECT_TRUE(m_engine->daemon().isRunning());
    EXPECT_TRUE(m_engine->daemon().isPolling());
    const pid_t second = m_engine->daemon().processId();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(rpc().getVersion());
    EXPECT_EQ(m_engine->taskBindings(), (std::map<qint64, QString>{{5, gid}}));
    EXPECT_EQ(m_engine->runningTaskIds(), std::vector<qint64>{5});
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] aria2c 进程意外退出 (pid=%1)，触发自动重启").arg(first)));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] aria2c 自动重启成功")));
    // The task's run goes on: the poll reports it again from the new daemon.
    const auto reports = m_recorded.progress(5).size();
    EXPECT_TRUE(waitUntil([&] { return m_recorded.progress(5).size() > reports; }, 20s));
    EXPECT_FALSE(m_recorded.hasEnded(5));
}

TEST_F(Aria2cDaemonTest, GivesUpAfterThreeFailedRestartsAndFailsEveryRunningTaskOnce) {
    test::TestServices &services = binOnlyServices();
    const QString link = services.binFolder() + QStringLiteral("/aria2c");
    ASSERT_TRUE(QFile::link(test::systemAria2c(), link));
    makeEngine(services.services());
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    startSlowDownload(5);
    startSlowDownload(-1);

    ASSERT_TRUE(QFile::remove(link));
    ASSERT_EQ(::kill(m_engine->daemon().processId(), SIGKILL), 0);
    for (const qint64 taskId : {qint64(5), qint64(-1)}) {
        const auto failure = m_recorded.waitForFailure(taskId, 20s);
        ASSERT_TRUE(failure) << taskId;
        EXPECT_EQ(failure->code, EngineFailure::Code::daemon);
        EXPECT_EQ(failure->message, RPCError::connectionRefused().description());
    }
    EXPECT_TRUE(m_env.waitForLog(QStringLiteral("[Aria2cRPC] aria2c 自动重启失败，已用完所有重试次数")));
    EXPECT_EQ(m_recorded.endCount(5), 1);
    EXPECT_EQ(m_recorded.endCount(-1), 1);
    EXPECT_EQ(m_aria2Events.restarts(), 0);
    EXPECT_FALSE(m_engine->daemon().isRunning());
    EXPECT_FALSE(m_engine->daemon().isPolling());
    EXPECT_TRUE(m_engine->runningTaskIds().empty());
    // The maps stay for a later start.
    EXPECT_EQ(m_engine->taskBindings().size(), 2u);
}

TEST_F(Aria2cDaemonTest, StopSavesTheSessionEndsTheDaemonAndTheNextStartReadsItBack) {
    startEngine();
    m_server.serveBytes(QStringLiteral("/later.bin"), test::patternBytes(1024));
    const QString url = m_server.url(QStringLiteral("/later.bin")).toString();
    const auto gid = rpc().addUri(url, {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("pause"), QStringLiteral("true")}});
    ASSERT_TRUE(gid);
    const pid_t pid = m_engine->daemon().processId();

    m_engine->stopDaemon();
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(m_engine->daemon().isRunning());
    EXPECT_FALSE(m_engine->daemon().isPolling());
    EXPECT_EQ(m_engine->daemon().processId(), -1);
    const auto answer = rpc().getVersion();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(isConnectionRefused(answer.error()));
    QFile session(m_engine->daemon().sessionPath());
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    EXPECT_TRUE(session.readAll().contains(url.toUtf8()));
    EXPECT_FALSE(waitUntil([&] { return m_aria2Events.restarts() > 0; }, 500ms));

    EXPECT_EQ(m_engine->daemon().arguments(QStringLiteral("S")).last(),
              QStringLiteral("--input-file=") + m_engine->daemon().sessionPath());
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    const auto waiting = rpc().tellWaiting(0, 10);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(std::any_of(waiting->begin(), waiting->end(), [&](const Status &s) {
        return s.status == QStringLiteral("paused") && s.files && !s.files->isEmpty();
    }));
}

TEST_F(Aria2cDaemonTest, ShutsDownADaemonAnEarlierRunLeftOnThePort) {
    // An earlier run's daemon, with the secret that run kept.
    const QString oldSecret = QStringLiteral("OldSecret0123456");
    ASSERT_TRUE(m_env.services().secrets->write(Aria2cDaemon::rpcSecretAccount(), oldSecret));
    m_secretsSeen.append(oldSecret);
    const QString oldSession = m_env.path(QStringLiteral("old/session.txt"));
    QDir().mkpath(m_env.path(QStringLiteral("old")));
    platform::ChildProcess old(test::systemAria2c(),
                               {QStringLiteral("--enable-rpc"), QStringLiteral("--rpc-listen-port=%1").arg(m_config.rpcPort),
                                QStringLiteral("--rpc-secret=") + oldSecret, QStringLiteral("--rpc-listen-all=false"),
                                QStringLiteral("--enable-dht=false"), QStringLiteral("--enable-dht6=false"),
                                QStringLiteral("--bt-enable-lpd=false"), QStringLiteral("--enable-peer-exchange=false"),
                                QStringLiteral("--interface=127.0.0.1"), QStringLiteral("--disable-ipv6=true"),
                                QStringLiteral("--listen-port=%1").arg(m_config.listenPortFirst),
                                QStringLiteral("--dir=") + m_env.path(QStringLiteral("old")),
                                QStringLiteral("--save-session=") + oldSession});
    old.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    old.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(old.start());
    Aria2cRPCClient oldClient(m_config.rpcPort, oldSecret);
    ASSERT_TRUE(waitUntil([&] { return oldClient.getVersion().has_value(); }, 10s));
    m_server.serveBytes(QStringLiteral("/kept.bin"), test::patternBytes(1024));
    const QString url = m_server.url(QStringLiteral("/kept.bin")).toString();
    ASSERT_TRUE(oldClient.addUri(url, {{QStringLiteral("pause"), QStringLiteral("true")}}));

    startEngine();
    ASSERT_TRUE(m_engine->daemon().isRunning());
    // The old one saved its session and went by itself.
    EXPECT_TRUE(old.waitForExit(5s));
    EXPECT_EQ(old.exitStatus().kind, platform::ProcessExitStatus::Kind::Exited);
    QFile session(oldSession);
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    EXPECT_TRUE(session.readAll().contains(url.toUtf8()));
    EXPECT_FALSE(m_env.logContains(QStringLiteral("强制终止旧守护进程")));
    EXPECT_NE(rpc().secret(), oldSecret);
    EXPECT_TRUE(rpc().getVersion());
}

TEST_F(Aria2cDaemonTest, ListenerThatWillNotGoIsSignalledButNeverThisProcess) {
    // Something in this very process answers on the port and ignores the shutdown request:
    // lsof lists this process, which must be left alone.
    TestHttpServer stubborn;
    ASSERT_TRUE(stubborn.start());
    test::TestResponse version;
    version.body = R"({"id":"1","jsonrpc":"2.0","result":{"version":"1.36.0"}})";
    version.supportsRanges = false;
    stubborn.serve(QStringLiteral("/jsonrpc"), version);
    m_config.rpcPort = quint16(stubborn.port());
    // No aria2c; the real lsof behind a script that keeps its answer for the test.
    test::TestServices &services = binOnlyServices();
    const QString lsofOutput = m_env.path(QStringLiteral("lsof.out"));
    services.writeBinScript(QStringLiteral("lsof"), QStringLiteral("/usr/bin/lsof \"$@\" | tee '%1'\n").arg(lsofOutput));

    makeEngine(services.services());
    EXPECT_FALSE(m_engine->ensureDaemonRunning());
    QStringList methods;
    for (const auto &request : stubborn.requestsTo(QStringLiteral("/jsonrpc")))
        methods.append(QJsonDocument::fromJson(request.body).object().value(QStringLiteral("method")).toString());
    ASSERT_GE(methods.size(), 3);
    EXPECT_EQ(methods[0], QStringLiteral("aria2.getVersion"));
    EXPECT_EQ(methods[1], QStringLiteral("aria2.saveSession"));
    EXPECT_EQ(methods[2], QStringLiteral("aria2.forceShutdown"));
    QFile listed(lsofOutput);
    ASSERT_TRUE(listed.open(QIODevice::ReadOnly));
    // This process is the listener; being no aria2c, it is not signalled.
    EXPECT_TRUE(listed.readAll().split('\n').contains("p" + QByteArray::number(::getpid())));
    EXPECT_FALSE(m_env.logContains(QStringLiteral("强制终止旧守护进程 pid=%1").arg(::getpid())));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] 未找到 aria2c 二进制")));
}

TEST_F(Aria2cDaemonTest, OnlyTheAria2cListeningOnThePortIsSignalledNotWhatIsConnectedToIt) {
    // An aria2c of an earlier run that answers on the RPC port but ignores the shutdown request
    // (a program named aria2c), and an unrelated program connected to that port.
    const QString folder = m_env.path(QStringLiteral("old"));
    QDir().mkpath(folder);
    const QString fakeDaemon = folder + QStringLiteral("/aria2c");
    ASSERT_TRUE(writeFile(fakeDaemon, QByteArrayLiteral(R"(#!/usr/bin/python3
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        body = json.dumps({'id': request.get('id'), 'jsonrpc': '2.0', 'result': {'version': '1.36.0'}}).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)")));
    QFile::setPermissions(fakeDaemon, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    platform::ChildProcess listener(fakeDaemon, {QString::number(m_config.rpcPort)});
    listener.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    listener.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(listener.start());
    Aria2cRPCClient probe(m_config.rpcPort, QString());
    ASSERT_TRUE(waitUntil([&] { return probe.getVersion().has_value(); }, 10s));

    const QString connectedMark = m_env.path(QStringLiteral("connected"));
    platform::ChildProcess client(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import socket, sys, time\n"
                                                  "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                                  "open(sys.argv[2], 'w').close()\n"
                                                  "time.sleep(120)\n"),
                                   QString::number(m_config.rpcPort), connectedMark});
    client.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    client.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(connectedMark); }, 10s));

    startEngine();
    EXPECT_TRUE(m_engine->daemon().isRunning());
    // The listener was told to go, and went; the connected program was left alone.
    EXPECT_TRUE(listener.waitForExit(10s));
    EXPECT_EQ(listener.exitStatus().kind, platform::ProcessExitStatus::Kind::Signaled);
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] 强制终止旧守护进程 pid=%1").arg(listener.pid())));
    EXPECT_TRUE(client.isRunning());
    EXPECT_FALSE(m_env.logContains(QStringLiteral("强制终止旧守护进程 pid=%1").arg(client.pid())));
    client.kill();
}

TEST_F(Aria2cDaemonTest, DebugLogIsKeptInTheApplicationsOwnFolder) {
    // The application's own configuration: nothing is started.
    Aria2cRPCDownloader production(m_env.services(), m_recorded);
    const QString path = production.daemon().debugLogPath();
    EXPECT_TRUE(path.startsWith(m_env.services().paths.applicationSupport + QLatin1Char('/'))) << path.toStdString();
    EXPECT_NE(path, QDir::tempPath() + QStringLiteral("/tarvio_aria2c_debug.log"));

    production.daemon().debugLog(QStringLiteral("hello"));
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[Aria2cRPC] hello"));
    EXPECT_EQ(log.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
}

TEST_F(Aria2cDaemonTest, ShutdownBeforeExitSavesTheSessionEndsTheDaemonAndReturns) {
    startEngine();
    startSlowDownload(5);
    m_server.serveBytes(QStringLiteral("/unfinished.bin"), test::patternBytes(1024));
    const QString url = m_server.url(QStringLiteral("/unfinished.bin")).toString();
    ASSERT_TRUE(rpc().addUri(url, {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("pause"), QStringLiteral("true")}}));
    const pid_t pid = m_engine->daemon().processId();
    // The engine leaves SIGTERM to the application: no handler of its own.
    struct sigaction action {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);

    m_engine->shutdownBeforeExit();
    // We are still here; the daemon is not, and its session is on disk.
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(m_engine->daemon().processId(), -1);
    EXPECT_FALSE(m_engine->daemon().isPolling());
    QFile session(m_env.stateDirectory() + QStringLiteral("/session.txt"));
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    const QByteArray saved = session.readAll();
    EXPECT_TRUE(saved.contains(url.toUtf8()));
    EXPECT_TRUE(saved.contains("/slow-5.bin"));
    // The running task stopped without an end, nothing restarts, and nothing starts any more.
    EXPECT_TRUE(m_engine->runningTaskIds().empty());
    EXPECT_EQ(m_recorded.endCount(5), 0);
    EXPECT_FALSE(m_engine->ensureDaemonRunning());
    EXPECT_FALSE(waitUntil([&] { return m_engine->daemon().processId() != -1; }, 500ms));
    EXPECT_EQ(m_aria2Events.restarts(), 0);
}

} // namespace
} // namespace tarvio
