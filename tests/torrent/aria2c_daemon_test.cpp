// The real aria2c, started and stopped by the engine on loopback ports in a temporary folder.
#include "torrent/aria2c_rpc_downloader.h"
#include "support/files.h"

#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace tarvio {
namespace {

using test::readFile;
using test::readText;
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
    }

    Aria2cRPCDownloader &startEngine() {
        m_engine = Aria2cRPCDownloader::create(m_config);
        EXPECT_TRUE(m_engine->ensureDaemonRunning());
        rememberSecret();
        return *m_engine;
    }

    void rememberSecret() {
        if (m_engine && !m_engine->rpcClient().secret().isEmpty())
            m_secretsSeen.append(m_engine->rpcClient().secret());
    }

    Aria2cRPCClient &rpc() { return m_engine->rpcClient(); }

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
        m_engine->startDownload(taskId, plan, 0);
        EXPECT_TRUE(waitUntil([&] { return m_engine->taskBindings().contains(taskId); }, 20s));
        const auto bindings = m_engine->taskBindings();
        const auto it = bindings.find(taskId);
        return it == bindings.end() ? QString() : it->second;
    }

    QString outputFolder() const { return m_env.path(QStringLiteral("out")); }

    Aria2cTestEnvironment m_env;
    Aria2cDaemonConfig m_config;
    TestHttpServer m_server;
    std::shared_ptr<Aria2cRPCDownloader> m_engine;
    QStringList m_secretsSeen;
};

TEST_F(Aria2cDaemonTest, StartsOnLoopbackWithAFreshSecretAndAnswers) {
    Aria2cRPCDownloader &engine = startEngine();
    ASSERT_TRUE(engine.isDaemonRunning());
    EXPECT_TRUE(engine.isPolling());
    const pid_t pid = engine.daemonProcessId();
    ASSERT_GT(pid, 0);

    const auto version = rpc().getVersion();
    ASSERT_TRUE(version) << describe(version.error()).toStdString();
    EXPECT_TRUE(version->contains(QStringLiteral("\"version\":\""))) << version->toStdString();

    // The secret is fresh, kept for a later run, and the daemon wants it.
    const QString secret = rpc().secret();
    EXPECT_EQ(secret.size(), 16);
    EXPECT_EQ(m_env.secrets()->read(Aria2cRPCDownloader::rpcSecretAccount()), secret);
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
    EXPECT_EQ(engine.daemonProcessId(), pid);
    EXPECT_TRUE(QFileInfo(m_config.stateDirectory + QStringLiteral("/aria2c_stderr.log")).isFile());
}

TEST_F(Aria2cDaemonTest, CommandLineKeepsItsShapeAndTheSessionComesLast) {
    Aria2cDaemonConfig production;
    production.stateDirectory = m_env.path(QStringLiteral("production"));
    const auto engine = Aria2cRPCDownloader::create(production);
    const QStringList arguments = engine->daemonArguments(QStringLiteral("S"));
    ASSERT_EQ(arguments.size(), 32);
    EXPECT_EQ(arguments[1], QStringLiteral("--rpc-listen-port=16800"));
    EXPECT_EQ(arguments[2], QStringLiteral("--rpc-secret=S"));
    EXPECT_EQ(arguments[3], QStringLiteral("--rpc-listen-all=false"));
    EXPECT_EQ(arguments[27].count(QLatin1Char(',')), 12);  // 13 trackers

    const auto isolated = Aria2cRPCDownloader::create(m_config);
    QStringList loopback = isolated->daemonArguments(QStringLiteral("S"));
    for (const char *flag : {"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                             "--enable-peer-exchange=false", "--bt-tracker=", "--interface=127.0.0.1"})
        EXPECT_TRUE(loopback.contains(QLatin1String(flag))) << flag;
    EXPECT_FALSE(loopback.last().startsWith(QStringLiteral("--input-file=")));

    ASSERT_TRUE(writeFile(isolated->sessionPath(), QByteArray()));
    const QStringList withSession = isolated->daemonArguments(QStringLiteral("S"));
    EXPECT_EQ(withSession.size(), loopback.size() + 1);
    EXPECT_EQ(withSession.last(), QStringLiteral("--input-file=") + isolated->sessionPath());
}

TEST_F(Aria2cDaemonTest, WithoutAria2cNothingStarts) {
    m_config.binaryCandidates = {m_env.path(QStringLiteral("bin/aria2c"))};
    m_engine = Aria2cRPCDownloader::create(m_config);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_engine->ensureDaemonRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(m_engine->daemonProcessId(), -1);
    EXPECT_FALSE(m_engine->isPolling());
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] 未找到 aria2c 二进制")));
    // Only the probe of the port went out.
    EXPECT_EQ(rpc().lastRequestId(), 1);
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
    std::atomic<int> restarts{0};
    m_engine = Aria2cRPCDownloader::create(m_config);
    m_engine->onDaemonRestarted = [&] { ++restarts; };
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    const QString gid = startSlowDownload(5);
    // The session on disk holds the download, so the next daemon knows it under the same GID.
    ASSERT_TRUE(rpc().saveSession());
    const pid_t first = m_engine->daemonProcessId();

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return restarts.load() == 1; }, 20s));
    rememberSecret();
    EXPECT_TRUE(m_engine->isDaemonRunning());
    EXPECT_TRUE(m_engine->isPolling());
    const pid_t second = m_engine->daemonProcessId();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(rpc().getVersion());
    EXPECT_EQ(m_engine->taskBindings(), (std::map<qint64, QString>{{5, gid}}));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] aria2c 进程意外退出 (pid=%1)，触发自动重启").arg(first)));
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] aria2c 自动重启成功")));
}

TEST_F(Aria2cDaemonTest, GivesUpAfterThreeFailedRestartsAndFailsEveryMappedTaskOnce) {
    const QString link = m_env.path(QStringLiteral("bin/aria2c"));
    QDir().mkpath(QFileInfo(link).absolutePath());
    ASSERT_TRUE(QFile::link(test::systemAria2c(), link));
    m_config.binaryCandidates = {link};

    std::mutex lock;
    std::vector<std::pair<qint64, RPCError>> failures;
    std::atomic<bool> offMainThread{false};
    std::atomic<int> restarts{0};
    m_engine = Aria2cRPCDownloader::create(m_config);
    m_engine->onFailed = [&](qint64 taskId, const Aria2cFailure &error) {
        if (!platform::isMainThread())
            offMainThread = true;
        std::lock_guard guard(lock);
        failures.emplace_back(taskId, std::get<RPCError>(error));
    };
    m_engine->onDaemonRestarted = [&] { ++restarts; };
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    startSlowDownload(5);
    startSlowDownload(-1);

    ASSERT_TRUE(QFile::remove(link));
    ASSERT_EQ(::kill(m_engine->daemonProcessId(), SIGKILL), 0);
    const auto failureCount = [&] {
        std::lock_guard guard(lock);
        return failures.size();
    };
    ASSERT_TRUE(waitUntil([&] { return failureCount() == 2; }, 20s));
    // Nothing more comes: the engine has given up.
    EXPECT_FALSE(waitUntil([&] { return failureCount() > 2; }, 700ms));
    EXPECT_FALSE(offMainThread.load());
    EXPECT_EQ(restarts.load(), 0);
    {
        std::lock_guard guard(lock);
        std::set<qint64> ids;
        for (const auto &[taskId, error] : failures) {
            ids.insert(taskId);
            EXPECT_EQ(error, RPCError::connectionRefused());
        }
        EXPECT_EQ(ids, (std::set<qint64>{-1, 5}));
    }
    EXPECT_FALSE(m_engine->isDaemonRunning());
    EXPECT_FALSE(m_engine->isPolling());
    EXPECT_TRUE(m_env.logContains(QStringLiteral("[Aria2cRPC] aria2c 自动重启失败，已用完所有重试次数")));
    // The maps stay for a later start.
    EXPECT_EQ(m_engine->taskBindings().size(), 2u);
}

TEST_F(Aria2cDaemonTest, StopSavesTheSessionEndsTheDaemonAndTheNextStartReadsItBack) {
    std::atomic<int> restarts{0};
    m_engine = Aria2cRPCDownloader::create(m_config);
    m_engine->onDaemonRestarted = [&] { ++restarts; };
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    m_server.serveBytes(QStringLiteral("/later.bin"), test::patternBytes(1024));
    const QString url = m_server.url(QStringLiteral("/later.bin")).toString();
    const auto gid = rpc().addUri(url, {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("pause"), QStringLiteral("true")}});
    ASSERT_TRUE(gid);
    const pid_t pid = m_engine->daemonProcessId();

    m_engine->stopDaemon();
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(m_engine->isDaemonRunning());
    EXPECT_FALSE(m_engine->isPolling());
    EXPECT_EQ(m_engine->daemonProcessId(), -1);
    const auto answer = rpc().getVersion();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(isConnectionRefused(answer.error()));
    QFile session(m_engine->sessionPath());
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    EXPECT_TRUE(session.readAll().contains(url.toUtf8()));
    EXPECT_FALSE(waitUntil([&] { return restarts.load() > 0; }, 500ms));

    EXPECT_EQ(m_engine->daemonArguments(QStringLiteral("S")).last(), QStringLiteral("--input-file=") + m_engine->sessionPath());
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
    ASSERT_TRUE(m_env.secrets()->write(Aria2cRPCDownloader::rpcSecretAccount(), oldSecret));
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
    ASSERT_TRUE(m_engine->isDaemonRunning());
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
    m_config.binaryCandidates = {m_env.path(QStringLiteral("bin/aria2c"))};
    // The real lsof, with its answer kept for the test.
    const QString lsofOutput = m_env.path(QStringLiteral("lsof.out"));
    const QString lsofWrapper = m_env.path(QStringLiteral("lsof-wrapper"));
    ASSERT_TRUE(writeFile(lsofWrapper, QStringLiteral("#!/bin/sh\nlsof \"$@\" | tee '%1'\n").arg(lsofOutput).toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(lsofWrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_config.lsofProgram = lsofWrapper;

    m_engine = Aria2cRPCDownloader::create(m_config);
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
    EXPECT_TRUE(listed.readAll().split('\n').contains(QByteArray::number(::getpid())));
    EXPECT_FALSE(m_env.logContains(QStringLiteral("强制终止旧守护进程 pid=%1").arg(::getpid())));
}

TEST_F(Aria2cDaemonTest, SigtermSavesAndShutsTheDaemonDownThenExitsWithZero) {
    // The child runs this test afresh (with folders and ports of its own): hand it ours.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // (The child passes here too, with the parent's values already set.)
    if (!qEnvironmentVariableIsSet("TARVIO_TEST_ARIA2C_STATE")) {
        qputenv("TARVIO_TEST_ARIA2C_STATE", m_config.stateDirectory.toUtf8());
        qputenv("TARVIO_TEST_ARIA2C_PORTS", QByteArray::number(m_config.rpcPort) + ',' +
                                                QByteArray::number(m_config.dhtPort) + ',' +
                                                QByteArray::number(m_config.listenPortFirst));
    }
    EXPECT_EXIT(
        {
            const QList<QByteArray> ports = qgetenv("TARVIO_TEST_ARIA2C_PORTS").split(',');
            m_config.stateDirectory = qEnvironmentVariable("TARVIO_TEST_ARIA2C_STATE");
            m_config.rpcPort = quint16(ports.value(0).toUInt());
            m_config.dhtPort = quint16(ports.value(1).toUInt());
            m_config.listenPortFirst = m_config.listenPortLast = quint16(ports.value(2).toUInt());
            auto engine = Aria2cRPCDownloader::create(m_config);
            if (!engine->ensureDaemonRunning())
                std::_Exit(3);
            m_server.serveBytes(QStringLiteral("/unfinished.bin"), test::patternBytes(1024));
            const auto gid = engine->rpcClient().addUri(m_server.url(QStringLiteral("/unfinished.bin")).toString(),
                                                        {{QStringLiteral("pause"), QStringLiteral("true")}});
            if (!gid)
                std::_Exit(4);
            ::raise(SIGTERM);
            for (;;)
                ::pause();
        },
        ::testing::ExitedWithCode(0), "");
    qunsetenv("TARVIO_TEST_ARIA2C_STATE");
    qunsetenv("TARVIO_TEST_ARIA2C_PORTS");
    // The child's daemon was told to shut down and saved its session.
    Aria2cRPCClient probe(m_config.rpcPort, QStringLiteral("unknown"));
    EXPECT_TRUE(waitUntil([&] {
        const auto answer = probe.getVersion();
        return !answer && isConnectionRefused(answer.error());
    }, 10s));
    QFile session(m_config.stateDirectory + QStringLiteral("/session.txt"));
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    EXPECT_TRUE(session.readAll().contains("/unfinished.bin"));
}

} // namespace
} // namespace tarvio
