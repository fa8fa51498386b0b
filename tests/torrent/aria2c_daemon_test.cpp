// The real aria2c, started and stopped by the engine on loopback ports in a temporary folder.
#include "torrent/aria2c_rpc_downloader.h"

#include "platform/crypto.h"
#include "platform/paths.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_daemon_record.h"
#include "torrent/aria2c_test_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include <sys/stat.h>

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

// Signal 0 delivers nothing and only asks whether the pid exists. ESRCH alone counts as gone:
// EPERM would mean a process of another user. An exited child that nobody has waited for still has
// its pid, so true also means that it was reaped.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The permission bits of a file or folder; -1 when it is not there.
int modeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
    // regular file with st_mode 0100600 gives 0600.
    return int(info.st_mode & 07777);
}

// Each test gets its own environment, an HTTP server to download from and recorders for the events
// of the engine. Tests may change m_config, but only before makeEngine(), which hands it to the
// engine. Secrets are collected along the way, so that TearDown can look for them in the logs.
class Aria2cDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = m_env.config();
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        // The engine goes before the checks, so that they also cover what it logs and reports
        // while it is being destroyed.
        m_engine.reset();
        // The secret of every daemon stays out of the log.
        for (const QString &secret : m_secretsSeen) {
            for (const QString &line : m_env.log())
                EXPECT_FALSE(line.contains(secret)) << line.toStdString();
            QFile debugLog(m_config.debugLogPath);
            // A test in which no debug log was written has nothing to search, so a file that
            // cannot be opened is passed over.
            if (debugLog.open(QIODevice::ReadOnly)) {
                EXPECT_FALSE(debugLog.readAll().contains(secret.toUtf8()));
            }
        }
        EXPECT_EQ(m_recorded.eventsOnMainThread(), 0);
        EXPECT_EQ(m_aria2Events.onMainThread(), 0);
    }

    // The assignment constructs the new engine before it destroys the old one. A test that makes
    // several on the same port or folder therefore resets m_engine first, or the two would
    // overlap.
    Aria2cRPCDownloader &makeEngine(CoreServices &services) {
        m_engine = std::make_unique<Aria2cRPCDownloader>(services, m_recorded, m_config, &m_aria2Events);
        return *m_engine;
    }
    Aria2cRPCDownloader &makeEngine() { return makeEngine(m_env.services()); }

    // A failed start is only recorded here, because ASSERT cannot be used in a function that
    // returns a value. Tests that can't go on without a daemon check isRunning() themselves.
    Aria2cRPCDownloader &startEngine() {
        makeEngine();
        EXPECT_TRUE(m_engine->ensureDaemonRunning());
        rememberSecret();
        return *m_engine;
    }

    // Services whose tools come from their Bin folder alone: no aria2c unless the test puts one
    // there.
    test::TestServices &binOnlyServices() {
        // The empty list replaces the default search path, so /usr/bin and /bin are left out as
        // well. Each object is held by pointer and kept until the fixture ends, so the returned
        // reference stays valid when the vector grows.
        m_binOnly.push_back(std::make_unique<test::TestServices>(QStringList{}));
        return *m_binOnly.back();
    }

    // A start can bring a new secret, so this is called again after every start or restart a test
    // causes. An empty secret is not kept: every string contains the empty one, and TearDown would
    // fail on the first log line.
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
        // 512 KiB at 16 KiB a second takes about 32 seconds, long enough for a test to kill or
        // stop the daemon while the transfer is still running.
        response.bytesPerSecond = 16 * 1024;
        m_server.serve(path, response);
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(path).toString();
        // The path begins with a slash, so task 5 writes to "out/slow-5.bin" and tests can look
        // for that name in the session.
        plan.outputPath = outputFolder() + path;
        EXPECT_TRUE(m_engine->startDownload(taskId, plan, 0));
        EXPECT_TRUE(waitUntil([&] { return m_engine->taskBindings().contains(taskId); }, 20s));
        // One snapshot is taken for both find() and end(), as iterators of two maps must not be
        // compared. When the wait ran out, the task is not in it and the result is an empty
        // string.
        const auto bindings = m_engine->taskBindings();
        const auto it = bindings.find(taskId);
        return it == bindings.end() ? QString() : it->second;
    }

    QString outputFolder() const { return m_env.path(QStringLiteral("out")); }

    // Members are destroyed in reverse order. The engine is declared after the environment, the
    // server, the recorders and the extra services, so it goes before anything it was given a
    // reference to, even if TearDown did not reset it.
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
    // The program the tool locator found runs.
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath(),
              QFileInfo(test::systemAria2c()).canonicalFilePath());

    const auto version = rpc().getVersion();
    ASSERT_TRUE(version) << describe(version.error()).toStdString();
    // The answer is examined as JSON text: the key followed by an opening quote shows that a
    // version string came back.
    EXPECT_TRUE(version->contains(QStringLiteral("\"version\":\""))) << version->toStdString();

    // The secret is fresh, kept for a later run in the daemon record that only this user can
    // read (in a folder only this user can enter), and the daemon wants it.
    const QString secret = rpc().secret();
    EXPECT_EQ(secret.size(), 16);
    const auto record = Aria2cDaemonRecord::read(engine.daemon().recordPath());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, pid);
    EXPECT_EQ(record->rpcPort, m_config.rpcPort);
    EXPECT_EQ(record->secret, secret);
    EXPECT_EQ(record->sessionPath, engine.daemon().sessionPath());
    EXPECT_EQ(modeOf(engine.daemon().recordPath()), 0600);
    EXPECT_EQ(modeOf(m_env.stateDirectory()), 0700);
    // A client with its own token talks to the same port. The refusal must be an answer from the
    // daemon: std::get throws if the error is of another kind, such as a refused connection. Error
    // code 1 is also what an unknown GID gives further down, so the code alone does not name the
    // cause.
    Aria2cRPCClient intruder(m_config.rpcPort, QStringLiteral("not-the-secret"));
    const auto refused = intruder.getVersion();
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<RPCError>(refused.error()), RPCError::rpcError(1, QString()));
    Aria2cRPCClient withoutToken(m_config.rpcPort, QString());
    EXPECT_FALSE(withoutToken.getVersion());
    // Every user of the machine can read a command line: the secret is on none, and the file
    // that handed it over is gone.
    const QByteArray commandLine = test::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // This proves that the command line could be read. Without it, an empty result would pass the
    // two checks for absence that follow.
    ASSERT_TRUE(commandLine.contains("--enable-rpc"));
    EXPECT_FALSE(commandLine.contains(secret.toUtf8()));
    EXPECT_FALSE(commandLine.contains("rpc-secret"));
    EXPECT_FALSE(QFileInfo::exists(engine.daemon().optionFilePath()));

    // Nothing of the daemon listens beyond 127.0.0.1.
    const QStringList sockets = test::boundSocketsOf(pid);
    // With an empty list the loop below would check nothing and pass.
    EXPECT_FALSE(sockets.isEmpty());
    // The port is written as four upper-case hex digits, padded with zeros, to match the end of a
    // socket entry. Port 16800, for example, becomes ":41A0".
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
    const QStringList arguments = production.daemon().arguments();
    // The checks below go by position, so the count has to hold before index 32 is read. No
    // session file exists yet, which is why there is no --input-file at the end.
    ASSERT_EQ(arguments.size(), 33);
    // aria2 writes over no file it finds in its way unless a download asks for it.
    EXPECT_FALSE(arguments.join(QLatin1Char(' ')).contains(QStringLiteral("allow-overwrite")));
    EXPECT_EQ(arguments[1], QStringLiteral("--rpc-listen-port=16800"));
    EXPECT_EQ(arguments[2], QStringLiteral("--conf-path=") + m_env.stateDirectory() + QStringLiteral("/daemon.conf"));
    EXPECT_EQ(production.daemon().optionFilePath(), m_env.stateDirectory() + QStringLiteral("/daemon.conf"));
    EXPECT_EQ(arguments[3], QStringLiteral("--rpc-listen-all=false"));
    EXPECT_EQ(arguments[26].count(QLatin1Char(',')), 12);  // 13 trackers
    EXPECT_EQ(arguments[27], QStringLiteral("--dir=") + m_env.stateDirectory());
    EXPECT_EQ(arguments[29], QStringLiteral("--save-session=") + m_env.stateDirectory() + QStringLiteral("/session.txt"));
    // aria2 ends itself when the process with this pid is gone. That is what takes the daemon down
    // after the application is killed and has no chance to stop it.
    EXPECT_EQ(arguments[31], QStringLiteral("--stop-with-process=%1").arg(::getpid()));
    // Torrents travel as base64, which grows them by a third: 24 MiB becomes 32 MiB, which still
    // fits. A lower limit has to leave room for that growth.
    EXPECT_EQ(arguments[32], QStringLiteral("--rpc-max-request-size=48M"));

    const QStringList loopback = makeEngine().daemon().arguments();
    // The test configuration switches off each way of finding peers and binds to loopback, so that
    // a test neither contacts trackers nor announces itself on the network.
    for (const char *flag : {"--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                             "--enable-peer-exchange=false", "--bt-tracker=", "--interface=127.0.0.1"})
        EXPECT_TRUE(loopback.contains(QLatin1String(flag))) << flag;
    EXPECT_FALSE(loopback.last().startsWith(QStringLiteral("--input-file=")));

    // An empty file is enough: the argument depends on the file being there, not on what it holds.
    // It is added last, so the positions of the others do not move.
    ASSERT_TRUE(writeFile(m_engine->daemon().sessionPath(), QByteArray()));
    const QStringList withSession = m_engine->daemon().arguments();
    EXPECT_EQ(withSession.size(), loopback.size() + 1);
    EXPECT_EQ(withSession.last(), QStringLiteral("--input-file=") + m_engine->daemon().sessionPath());
}

TEST_F(Aria2cDaemonTest, WithoutAria2cNothingStarts) {
    Aria2cRPCDownloader &engine = makeEngine(binOnlyServices().services());
    EXPECT_FALSE(engine.findBinary());
    EXPECT_FALSE(engine.ensureDaemonRunning());
    EXPECT_EQ(engine.daemon().processId(), -1);
    EXPECT_FALSE(engine.daemon().isPolling());
    // The daemon's own call gives the reason where the engine's gives only true or false. The
    // reason is what separates a missing program from one that is there but does not answer.
    const auto started = engine.daemon().ensureRunning();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), Aria2cDaemon::StartFailure::toolMissing);
    // Nothing was sent to the port.
    EXPECT_EQ(rpc().lastRequestId(), 0);
}

TEST_F(Aria2cDaemonTest, ADaemonThatNeverBecomesReadyIsEndedAndNotRestarted) {
    // Fake programs in the Bin folder, each failing the readiness test its own way; each notes
    // its pid in "runs" first.
    const struct {
        const char *name;
        const char *script;
    } cases[] = {
        {"exits at once", "exit 1\n"},
        {"never answers", "exec sleep 60\n"},
    };
    // Every case has its own task id, so the failure and the number of ends recorded for it cannot
    // come from the case before.
    qint64 taskId = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++taskId;
        test::TestServices &services = binOnlyServices();
        const QString runs = services.binFolder() + QStringLiteral("/runs");
        // The shell notes its own pid before the rest of the script runs. In the second case exec
        // replaces the shell with sleep under the same pid, so the noted pid is that of the
        // process the engine has to end.
        services.writeBinScript(QStringLiteral("aria2c"),
                                QStringLiteral("echo $$ >> '%1'\n").arg(runs) + QString::fromUtf8(c.script));
        Aria2cRPCDownloader &engine = makeEngine(services.services());
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(QStringLiteral("/never.bin")).toString();
        plan.outputPath = outputFolder() + QStringLiteral("/never.bin");
        // The call succeeds although no daemon will come up: accepting a task and starting the
        // daemon are separate, and the failure arrives later as an event.
        ASSERT_TRUE(engine.startDownload(taskId, plan, 0));

        const auto failure = m_recorded.waitForFailure(taskId, 30s);
        ASSERT_TRUE(failure);
        // aria2c is there: the failure says what happened, never that aria2c is missing.
        EXPECT_EQ(failure->code, EngineFailure::Code::daemon);
        EXPECT_EQ(failure->message, L(QStringLiteral("engine.daemonNoAnswer")));
        EXPECT_FALSE(QFileInfo::exists(engine.daemon().recordPath()));
        EXPECT_EQ(engine.daemon().processId(), -1);
        EXPECT_FALSE(engine.daemon().isRunning());
        EXPECT_FALSE(engine.daemon().isPolling());
        // Its end has been dealt with: the program ran once, is gone, and nothing restarted it.
        ASSERT_TRUE(engine.daemon().waitForBackgroundWork(30s));
        // Each run adds one line, so a restart would show as a second pid. Trimming removes the
        // last newline, which would otherwise give an extra empty entry.
        const QList<QByteArray> pids = test::readFile(runs).trimmed().split('\n');
        ASSERT_EQ(pids.size(), 1);
        EXPECT_TRUE(processGone(static_cast<pid_t>(pids.first().toInt())));
        EXPECT_TRUE(engine.runningTaskIds().empty());
        EXPECT_EQ(m_recorded.endCount(taskId), 1);
        // This engine has to be gone before the next round makes its own on the same port and
        // state folder.
        m_engine.reset();
    }
}

// What aria2c finds as it starts: a program in the Bin folder notes its arguments, the modes of
// the option file and its folder, and the file's text, then exits (the start then fails).
TEST_F(Aria2cDaemonTest, TheSecretReachesAria2cInAPrivateFileAndOnNoCommandLine) {
    test::TestServices &services = binOnlyServices();
    const QString seen = m_env.path(QStringLiteral("seen-at-start"));
    // The script takes the path of the option file from its --conf-path argument, as aria2c would,
    // and writes three blocks separated by "--". QString::arg() replaces only %1 and leaves the %s
    // and %a of the shell commands alone.
    services.writeBinScript(QStringLiteral("aria2c"), QStringLiteral(R"sh(for a in "$@"; do
  case "$a" in --conf-path=*) conf="${a#--conf-path=}" ;; esac
done
{ printf '%s\n' "$@"; echo --; stat -c '%a' "$conf" "$(dirname "$conf")"; echo --; cat "$conf"; } > '%1'
exit 1
)sh").arg(seen));
    Aria2cRPCDownloader &engine = makeEngine(services.services());
    EXPECT_FALSE(engine.ensureDaemonRunning());

    // The lines are the arguments, "--", "600", "700", "--" and then the text of the option file.
    // The first and the last separator therefore mark the blocks. If the script never ran, both
    // searches give -1 and the first assertion stops the test.
    const QList<QByteArray> parts = test::readFile(seen).split('\n');
    const qsizetype firstCut = parts.indexOf("--");
    const qsizetype secondCut = parts.lastIndexOf("--");
    ASSERT_GT(secondCut, firstCut);
    ASSERT_GT(firstCut, 0);
    const QList<QByteArray> arguments = parts.mid(0, firstCut);
    EXPECT_TRUE(arguments.contains("--conf-path=" + QFile::encodeName(engine.daemon().optionFilePath())));
    EXPECT_EQ(parts.mid(firstCut + 1, secondCut - firstCut - 1), (QList<QByteArray>{"600", "700"}));
    const QByteArray option = parts.value(secondCut + 1);
    ASSERT_TRUE(option.startsWith("rpc-secret=")) << option.toStdString();
    // "rpc-secret=" is 11 characters long, so the rest of the line is the secret.
    const QByteArray secret = option.mid(11);
    EXPECT_EQ(secret.size(), 16);
    // The start failed, but the secret was handed out all the same, so TearDown searches the logs
    // for this one too.
    m_secretsSeen.append(QString::fromLatin1(secret));
    for (const QByteArray &argument : arguments)
        EXPECT_FALSE(argument.contains(secret) || argument.startsWith("--rpc-secret")) << argument.toStdString();
    // The start is over: the file is gone.
    EXPECT_FALSE(QFileInfo::exists(engine.daemon().optionFilePath()));
}

TEST_F(Aria2cDaemonTest, DownloadsAFileOverHttpAndReportsItsFiles) {
    // The size is 3145745 bytes. The odd 17 at the end leaves the last piece incomplete, so a
    // length rounded to whole pieces or blocks would not match.
    const QByteArray data = test::patternBytes(3 * 1024 * 1024 + 17);
    m_server.serveBytes(QStringLiteral("/files/movie.bin"), data);
    startEngine();

    const auto gid = rpc().addUri(m_server.url(QStringLiteral("/files/movie.bin")).toString(),
                                  {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("out"), QStringLiteral("movie.bin")}});
    ASSERT_TRUE(gid) << describe(gid.error()).toStdString();
    // aria2 writes a GID, a 64-bit number, as 16 hex digits.
    EXPECT_EQ(gid->size(), 16);

    // addUri returns as soon as the download is queued, so the result can only be checked once
    // polling has seen the final state.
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

    // Matching lengths do not show that the bytes are in the right places. The digest compares the
    // file on disk with the data that was served.
    const auto digest = platform::sha256File(file.path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256Hex(data));

    // A key list narrows the answer; one that leaves out a required member cannot be read.
    const auto narrow = rpc().tellStatus(*gid, {QStringLiteral("gid"), QStringLiteral("status"), QStringLiteral("totalLength"),
                                                QStringLiteral("completedLength"), QStringLiteral("downloadSpeed"),
                                                QStringLiteral("uploadSpeed")});
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(narrow->files);
    // This list lacks totalLength and the other members that the narrow one above still had. The
    // daemon answers properly, and reading the answer is what fails, hence a decoding error and
    // not an RPC error.
    const auto tooNarrow = rpc().tellStatus(*gid, {QStringLiteral("gid"), QStringLiteral("status")});
    ASSERT_FALSE(tooNarrow);
    EXPECT_TRUE(std::holds_alternative<Aria2cRPCClient::DecodingError>(tooNarrow.error()));

    // A finished download moves to the list of stopped ones. The arguments are an offset and a
    // largest count, here the first ten.
    const auto stopped = rpc().tellStopped(0, 10);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(std::any_of(stopped->begin(), stopped->end(), [&](const Status &s) { return s.gid == *gid; }));
}

TEST_F(Aria2cDaemonTest, PausesResumesAndRemovesADownload) {
    test::TestResponse slow;
    slow.body = test::patternBytes(4 * 1024 * 1024);
    // 4 MiB at 256 KiB a second lasts about 16 seconds, so the download is still unfinished when
    // it is paused, resumed and removed.
    slow.bytesPerSecond = 256 * 1024;
    m_server.serve(QStringLiteral("/slow.bin"), slow);
    startEngine();

    const auto gid = rpc().addUri(m_server.url(QStringLiteral("/slow.bin")).toString(),
                                  {{QStringLiteral("dir"), outputFolder()}});
    ASSERT_TRUE(gid);
    // Waiting for the first bytes makes sure that the pause interrupts a transfer and does not
    // merely hold back one that has not begun.
    const auto running = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "active" && s.completedBytes() > 0; });
    ASSERT_TRUE(hasStatus(running, QStringLiteral("active")));

    ASSERT_TRUE(rpc().pause(*gid));
    const auto paused = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "paused"; });
    ASSERT_TRUE(hasStatus(paused, QStringLiteral("paused")));
    // aria2 lists paused downloads among the waiting ones, not among the active ones.
    const auto waiting = rpc().tellWaiting(0, 10);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(std::any_of(waiting->begin(), waiting->end(), [&](const Status &s) { return s.gid == *gid; }));

    ASSERT_TRUE(rpc().unpause(*gid));
    // A resumed download may stand in the queue for a moment before it is active, so either state
    // shows that the pause is over.
    const auto resumed = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "active" || s.status == "waiting"; });
    ASSERT_TRUE(resumed);
    EXPECT_NE(resumed->status, QStringLiteral("paused"));

    ASSERT_TRUE(rpc().forceRemove(*gid));
    // The order matters: aria2 drops the result only of a download that has stopped, so "removed"
    // has to be reached before removeDownloadResult. After that the GID is unknown to it.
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
    // The torrent names this address as a web seed, so its data comes over plain HTTP and the test
    // needs neither a peer nor a tracker.
    m_server.serveFile(QStringLiteral("/seed/clip.bin"), seedFile);

    const QString torrentPath = m_env.path(QStringLiteral("clip.torrent"));
    // The helper returns the text of an error, so an empty string means that the torrent was
    // written, and a failed comparison prints the reason.
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/clip.bin")), torrentPath), QString());
    QFile torrent(torrentPath);
    ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));

    startEngine();
    const auto gid = rpc().addTorrent(torrent.readAll(), {{QStringLiteral("dir"), outputFolder()}});
    ASSERT_TRUE(gid) << describe(gid.error()).toStdString();

    // The wait also ends on "error". The assertion below can then print aria2's message at once,
    // where waiting for "complete" alone would only run out of time.
    const auto status = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "complete" || s.status == "error"; });
    ASSERT_TRUE(hasStatus(status, QStringLiteral("complete")))
        << (status ? (status->status + QLatin1Char(' ') + status->errorMessage.value_or(QString())).toStdString() : "none");
    ASSERT_TRUE(status->infoHash);
    // The info hash is a SHA-1 digest, 20 bytes written as 40 hex digits.
    EXPECT_EQ(status->infoHash->size(), 40);
    ASSERT_TRUE(status->files);
    ASSERT_EQ(status->files->size(), 1);
    EXPECT_EQ(status->files->front().path, outputFolder() + QStringLiteral("/clip.bin"));
    const auto digest = platform::sha256File(outputFolder() + QStringLiteral("/clip.bin"));
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256Hex(data));
    // At least one request for the seed file shows that the data came through the web seed.
    EXPECT_FALSE(m_server.requestsTo(QStringLiteral("/seed/clip.bin")).empty());
}

// A torrent of many pieces or files runs to megabytes; the daemon takes one as large as the
// intake accepts (sent base64-encoded inside the request).
TEST_F(Aria2cDaemonTest, TakesATorrentOfSeveralMegabytes) {
    const QString seedFile = m_env.path(QStringLiteral("seed/big.bin"));
    ASSERT_TRUE(writeFile(seedFile, test::patternBytes(64 * 1024)));
    const QString torrentPath = m_env.path(QStringLiteral("big.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/big.bin")), torrentPath), QString());
    QFile torrent(torrentPath);
    ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));
    QByteArray data = torrent.readAll();
    // A long comment, the first key in bencode order, makes the file 24 MiB without changing its info.
    const QByteArray comment(24 * 1024 * 1024, 'c');
    // The insertion below goes in at index 1, just after the "d" that opens the dictionary.
    // Bencode wants its keys sorted, and "comment" sorts before "created by", so the result is
    // valid only if "created by" was the first key until now.
    ASSERT_TRUE(data.startsWith("d10:created by"));
    data.insert(1, "7:comment" + QByteArray::number(comment.size()) + ':' + comment);

    startEngine();
    // The torrent is added paused, because the test is about the size of the request: the daemon
    // has to parse it and list its one file, but nothing needs to be downloaded.
    const auto gid = rpc().addTorrent(data, {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("pause"), QStringLiteral("true")}});
    ASSERT_TRUE(gid) << describe(gid.error()).toStdString();
    const auto status = rpc().tellStatus(*gid);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->files);
    EXPECT_EQ(status->files->size(), 1);
}

TEST_F(Aria2cDaemonTest, RestartsADaemonThatWasKilled) {
    startEngine();
    const QString gid = startSlowDownload(5);
    // The session on disk holds the download, so the next daemon knows it under the same GID.
    ASSERT_TRUE(rpc().saveSession());
    const pid_t first = m_engine->daemon().processId();

    // SIGKILL cannot be caught, so the daemon gets no chance to save anything at this point. What
    // the next one knows is the session saved above.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The event is the signal that the restart is over. Reading the pid or the client's secret
    // earlier could still give those of the killed daemon.
    ASSERT_TRUE(m_aria2Events.waitForRestarts(1, 20s));
    rememberSecret();
    EXPECT_TRUE(m_engine->daemon().isRunning());
    EXPECT_TRUE(m_engine->daemon().isPolling());
    const pid_t second = m_engine->daemon().processId();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(rpc().getVersion());
    // The binding must be exactly the old one. A different GID would mean that the download had
    // been added anew instead of being taken over from the session.
    EXPECT_EQ(m_engine->taskBindings(), (std::map<qint64, QString>{{5, gid}}));
    EXPECT_EQ(m_engine->runningTaskIds(), std::vector<qint64>{5});
    // The task's run goes on: the poll reports it again from the new daemon.
    const auto reports = m_recorded.progress(5).size();
    EXPECT_TRUE(waitUntil([&] { return m_recorded.progress(5).size() > reports; }, 20s));
    EXPECT_FALSE(m_recorded.hasEnded(5));
}

TEST_F(Aria2cDaemonTest, GivesUpAfterThreeFailedRestartsAndFailsEveryRunningTaskOnce) {
    test::TestServices &services = binOnlyServices();
    const QString link = services.binFolder() + QStringLiteral("/aria2c");
    // The Bin folder holds only a link to the real aria2c. Deleting the link later makes the
    // program disappear for this engine without touching the installed one.
    ASSERT_TRUE(QFile::link(test::systemAria2c(), link));
    makeEngine(services.services());
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    startSlowDownload(5);
    // A second task, with a negative id, shows that the failure reaches every running task and not
    // only the first.
    startSlowDownload(-1);

    // The link goes before the kill. In the other order, the first restart could still find the
    // program and succeed.
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_EQ(::kill(m_engine->daemon().processId(), SIGKILL), 0);
    // Both ids are spelled as qint64 because a braced list in a range-for needs a single element
    // type.
    for (const qint64 taskId : {qint64(5), qint64(-1)}) {
        const auto failure = m_recorded.waitForFailure(taskId, 20s);
        ASSERT_TRUE(failure) << taskId;
        EXPECT_EQ(failure->code, EngineFailure::Code::daemon);
        EXPECT_EQ(failure->message, RPCError::connectionRefused().description());
    }
    // Every attempt is over, and none brought a daemon back.
    ASSERT_TRUE(m_engine->daemon().waitForBackgroundWork(60s));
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
    // Paused, the download is still unfinished at the stop. aria2 leaves completed downloads out
    // of the saved session, so a finished one could not show that the session was written.
    const auto gid = rpc().addUri(url, {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("pause"), QStringLiteral("true")}});
    ASSERT_TRUE(gid);
    const pid_t pid = m_engine->daemon().processId();

    m_engine->stopDaemon();
    // There is no wait before this check: stopDaemon() has to return only after the process has
    // ended and been reaped.
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(m_engine->daemon().isRunning());
    EXPECT_FALSE(m_engine->daemon().isPolling());
    EXPECT_EQ(m_engine->daemon().processId(), -1);
    // The client still exists and can be called after the stop. It has to report a refused
    // connection, which shows that nothing listens on the port any longer.
    const auto answer = rpc().getVersion();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(isConnectionRefused(answer.error()));
    QFile session(m_engine->daemon().sessionPath());
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    EXPECT_TRUE(session.readAll().contains(url.toUtf8()));
    // The session holds the downloads' addresses (with their passwords): this user's alone. The
    // daemon is gone, and its record with it.
    EXPECT_EQ(modeOf(m_engine->daemon().sessionPath()), 0600);
    EXPECT_FALSE(QFileInfo::exists(m_engine->daemon().recordPath()));
    // The daemon's exit has been dealt with, and it began no restart.
    ASSERT_TRUE(m_engine->daemon().waitForBackgroundWork(20s));
    EXPECT_EQ(m_aria2Events.restarts(), 0);
    EXPECT_FALSE(m_engine->daemon().isRunning());

    // The session file exists now, so the arguments for the next start end with it. This is how
    // the new daemon learns of the paused download.
    EXPECT_EQ(m_engine->daemon().arguments().last(),
              QStringLiteral("--input-file=") + m_engine->daemon().sessionPath());
    ASSERT_TRUE(m_engine->ensureDaemonRunning());
    rememberSecret();
    const auto waiting = rpc().tellWaiting(0, 10);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(std::any_of(waiting->begin(), waiting->end(), [&](const Status &s) {
        return s.status == QStringLiteral("paused") && s.files && !s.files->isEmpty();
    }));
}

// Whether aria2 holds a download that writes `path`, in any of its lists.
bool holdsDownloadOf(Aria2cRPCClient &client, const QString &path) {
    // aria2 keeps its downloads in three lists, and a paused one is in the waiting list. A call
    // that fails counts as an empty list, so false can also mean that the daemon did not answer.
    // Up to 100 entries are read from the waiting and from the stopped list.
    QList<Status> all = client.tellActive().value_or(QList<Status>());
    all += client.tellWaiting(0, 100).value_or(QList<Status>());
    all += client.tellStopped(0, 100).value_or(QList<Status>());
    return std::any_of(all.begin(), all.end(), [&](const Status &s) {
        return s.files && std::any_of(s.files->begin(), s.files->end(), [&](const auto &f) { return f.path == path; });
    });
}

TEST_F(Aria2cDaemonTest, ADaemonAnEarlierRunLeftIsStoppedAndItsDownloadsCarryOn) {
    // An aria2c of an earlier run on our own session file, with the record that run kept, or
    // with the record lost: then it is known by its command line and signalled.
    const struct {
        const char *name;
        bool keepRecord;
    } cases[] = {{"with its record", true}, {"record lost", false}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        m_config = m_env.config();
        // Each round has a state folder of its own. Otherwise the second would find the session
        // and the record that the first left behind, and its case of a lost record would not be
        // one.
        m_config.stateDirectory = m_env.path(QStringLiteral("state-%1").arg(round));
        QDir().mkpath(m_config.stateDirectory);
        const QString oldSecret = QStringLiteral("OldSecret012345%1").arg(round);
        m_secretsSeen.append(oldSecret);
        // This engine is never started. It only supplies the paths and the command line that an
        // earlier run with the same configuration would have used.
        Aria2cRPCDownloader layout(m_env.services(), m_recorded, m_config);
        // The command line names this file through --conf-path, and it is the only place from
        // which the old daemon gets its secret. It therefore has to be written before the process
        // starts.
        ASSERT_TRUE(writeFile(layout.daemon().optionFilePath(), "rpc-secret=" + oldSecret.toUtf8()));
        // The --stop-with-process argument names this test process, which stays alive. The old
        // daemon thus does not end by itself, and its exit below is the engine's doing.
        platform::ChildProcess old(test::systemAria2c(), layout.daemon().arguments());
        old.setOutputToNull(platform::ChildProcess::Channel::Stdout);
        old.setOutputToNull(platform::ChildProcess::Channel::Stderr);
        ASSERT_TRUE(old.start());
        Aria2cRPCClient oldClient(m_config.rpcPort, oldSecret);
        ASSERT_TRUE(waitUntil([&] { return oldClient.getVersion().has_value(); }, 10s));
        const QString name = QStringLiteral("/kept-%1.bin").arg(round);
        m_server.serveBytes(name, test::patternBytes(1024));
        // The download exists only in the memory of the old daemon. It can reach the new one only
        // if the old one saves its session before it ends.
        ASSERT_TRUE(oldClient.addUri(m_server.url(name).toString(),
                                     {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("pause"), QStringLiteral("true")}}));
        if (c.keepRecord) {
            const Aria2cDaemonRecord record{old.pid(), m_config.rpcPort, oldSecret, test::systemAria2c(),
                                            layout.daemon().sessionPath()};
            ASSERT_TRUE(record.write(layout.daemon().recordPath()));
        }

        startEngine();
        ASSERT_TRUE(m_engine->daemon().isRunning());
        // The old daemon is a child of the test, so its exit can be waited for here. It held the
        // RPC port, which the new one could not have bound before that.
        EXPECT_TRUE(old.waitForExit(10s));
        // The new daemon must not take over the old secret, even where the record offered it.
        EXPECT_NE(rpc().secret(), oldSecret);
        // The paused download is in the new daemon, read back from the session the old one saved
        // (a paused download has no file path yet).
        const auto waiting = rpc().tellWaiting(0, 10);
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(std::any_of(waiting->begin(), waiting->end(), [](const Status &s) { return s.status == QStringLiteral("paused"); }));
        // The record now names the new daemon, whether an old one was there to replace or not.
        const auto record = Aria2cDaemonRecord::read(m_engine->daemon().recordPath());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->pid, m_engine->daemon().processId());
        m_engine.reset();
    }
}

// A program that is not our daemon listens on the RPC port: it is sent nothing, left alone, and
// the start fails saying the port is taken (never that aria2c is missing).
TEST_F(Aria2cDaemonTest, AForeignListenerOnThePortGetsNoSecretAndTheStartFailsAsPortTaken) {
    // A listener in this very process.
    TestHttpServer inProcess;
    ASSERT_TRUE(inProcess.start());
    test::TestResponse version;
    // The body is a well-formed answer to a version request. An engine that simply asked the port
    // and believed the reply would take this server for its daemon.
    version.body = R"({"id":"1","jsonrpc":"2.0","result":{"version":"1.36.0"}})";
    version.supportsRanges = false;
    inProcess.serve(QStringLiteral("/jsonrpc"), version);

    // A program named aria2c that notes every request it gets, with a program connected to it.
    const QString folder = m_env.path(QStringLiteral("foreign"));
    QDir().mkpath(folder);
    const QString fakeDaemon = folder + QStringLiteral("/aria2c");
    const QString requestsSeen = folder + QStringLiteral("/requests");
    // The script takes the port and the file for its notes as arguments. It appends the body of
    // each request to the file and gives a valid version answer with the same id.
    ASSERT_TRUE(writeFile(fakeDaemon, QByteArrayLiteral(R"(#!/usr/bin/python3
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        with open(sys.argv[2], 'ab') as seen:
            seen.write(body + b'\n')
        request = json.loads(body)
        answer = json.dumps({'id': request.get('id'), 'jsonrpc': '2.0', 'result': {'version': '1.36.0'}}).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)")));
    QFile::setPermissions(fakeDaemon, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const quint16 fakePort = test::freeLoopbackPorts(1).at(0);
    platform::ChildProcess fake(fakeDaemon, {QString::number(fakePort), requestsSeen});
    fake.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    fake.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(fake.start());
    Aria2cRPCClient probe(fakePort, QString());
    ASSERT_TRUE(waitUntil([&] { return probe.getVersion().has_value(); }, 10s));
    // The probes above were noted as well. With the file removed, it comes back only if somebody
    // sends a request from here on, which is what the check at the end relies on.
    QFile::remove(requestsSeen);

    // A real aria2c, but not ours: another session file.
    const quint16 otherPort = test::freeLoopbackPorts(1).at(0);
    // This one differs from our daemon in its --save-session path and its secret, although program
    // and options are otherwise alike. The program name alone is therefore not enough to recognise
    // a daemon as ours.
    platform::ChildProcess other(test::systemAria2c(),
                                 {QStringLiteral("--enable-rpc"), QStringLiteral("--rpc-listen-port=%1").arg(otherPort),
                                  QStringLiteral("--rpc-secret=TheirSecret0123"), QStringLiteral("--rpc-listen-all=false"),
                                  QStringLiteral("--enable-dht=false"), QStringLiteral("--bt-enable-lpd=false"),
                                  QStringLiteral("--disable-ipv6=true"), QStringLiteral("--dir=") + folder,
                                  QStringLiteral("--save-session=") + folder + QStringLiteral("/session.txt")});
    other.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    other.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(other.start());
    Aria2cRPCClient otherClient(otherPort, QStringLiteral("TheirSecret0123"));
    // All three listeners have to be answering before the engine tries their ports. Otherwise its
    // own daemon might get the port first, and the start would succeed.
    ASSERT_TRUE(waitUntil([&] { return otherClient.getVersion().has_value(); }, 10s));

    const struct {
        const char *name;
        quint16 port;
        // Each case brings its own test of whether the listener survived. The server in this
        // process needs none, as ending it would end the test as well.
        std::function<bool()> stillThere;
    } cases[] = {
        {"a server in this process", quint16(inProcess.port()), [] { return true; }},
        {"a program named aria2c", fakePort, [&] { return fake.isRunning(); }},
        {"an aria2c of another folder", otherPort, [&] { return other.isRunning(); }},
    };
    qint64 taskId = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++taskId;
        // Only the port changes between the rounds, and the engine gets it when it is made, so it
        // is set first.
        m_config.rpcPort = c.port;
        Aria2cRPCDownloader &engine = makeEngine();
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(QStringLiteral("/never.bin")).toString();
        plan.outputPath = outputFolder() + QStringLiteral("/never.bin");
        ASSERT_TRUE(engine.startDownload(taskId, plan, 0));
        const auto failure = m_recorded.waitForFailure(taskId, 30s);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, EngineFailure::Code::daemonPortTaken);
        // For this code the message is the bare port number and not a finished sentence.
        EXPECT_EQ(failure->message, QString::number(c.port));
        EXPECT_FALSE(engine.daemon().isRunning());
        EXPECT_EQ(engine.daemon().processId(), -1);
        EXPECT_FALSE(QFileInfo::exists(engine.daemon().recordPath()));
        EXPECT_TRUE(c.stillThere());
        m_engine.reset();
    }
    // The final checks cover all three listeners: the server recorded no request, the script wrote
    // no file, and the other aria2c still answers to its own secret.
    EXPECT_TRUE(inProcess.requestsTo(QStringLiteral("/jsonrpc")).empty());
    EXPECT_FALSE(QFileInfo::exists(requestsSeen));
    EXPECT_TRUE(otherClient.getVersion());
    fake.kill();
    (void)otherClient.forceShutdown();
    EXPECT_TRUE(other.waitForExit(10s));
}

// The application was killed (SIGKILL); there is no keyring (no session bus). Its daemon goes
// with it, saving its session; the record it left names a daemon that is gone. The next start
// reads the session back: the download goes on in the new daemon, and a torrent downloads at once.
TEST_F(Aria2cDaemonTest, ADaemonEndsWithAKilledRunAndItsDownloadGoesOnAtTheNextStart) {
    test::TestResponse slow;
    slow.body = test::patternBytes(512 * 1024);
    // The 512 KiB take about 32 seconds at this rate, so the download is unfinished when the
    // program is killed.
    slow.bytesPerSecond = 16 * 1024;
    m_server.serve(QStringLiteral("/left.bin"), slow);
    const QString leftOutput = outputFolder() + QStringLiteral("/left.bin");
    QDir().mkpath(m_env.path(QStringLiteral("tmp")));

    // The run that gets killed has to be a separate process, since SIGKILL would otherwise end the
    // test too. It gets the same state folder and RPC port as the engine started afterwards, which
    // is how that engine comes upon what was left.
    platform::ChildProcess program(platform::executableDir() + QStringLiteral("/tarvio_aria2_program"),
                                   {m_env.stateDirectory(), QString::number(m_config.rpcPort),
                                    QString::number(m_config.dhtPort), QString::number(m_config.listenPortFirst),
                                    m_server.url(QStringLiteral("/left.bin")).toString(), leftOutput});
    program.unsetEnvironmentValue(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    program.setEnvironmentValue(QStringLiteral("TMPDIR"), m_env.path(QStringLiteral("tmp")));
    const QString printed = m_env.path(QStringLiteral("program.out"));
    program.setOutputToFile(platform::ChildProcess::Channel::Stdout, printed);
    program.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(program.start());
    pid_t leftPid = -1;
    // The program prints "ready " and the pid of its daemon once the download is running. Until
    // that line is there, the file is read again, and the pid begins after the 6 characters of the
    // prefix.
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile out(printed);
            if (!out.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = out.readAll().trimmed();
            if (!line.startsWith("ready "))
                return false;
            leftPid = pid_t(line.mid(6).toInt());
            return true;
        },
        60s));
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    ASSERT_TRUE(program.waitForExit(10s));

    // Its daemon went with it, and saved its session on the way; the record only this user can
    // read stays behind.
    EXPECT_TRUE(waitUntil([&] { return !aria2c_processes::isAlive(leftPid); }, 60s));
    EXPECT_TRUE(test::readFile(m_env.stateDirectory() + QStringLiteral("/session.txt")).contains("/left.bin"));
    const QString recordPath = m_env.stateDirectory() + QStringLiteral("/daemon.json");
    const auto record = Aria2cDaemonRecord::read(recordPath);
    ASSERT_TRUE(record);
    // Nobody was left to delete the record, so it still holds the dead daemon's pid. The start
    // below must not mistake it for a running daemon.
    EXPECT_EQ(record->pid, leftPid);
    EXPECT_EQ(modeOf(recordPath), 0600);
    m_secretsSeen.append(record->secret);

    startEngine();
    ASSERT_TRUE(m_engine->daemon().isRunning());
    EXPECT_NE(m_engine->daemon().processId(), leftPid);
    // The path is searched for in all lists, because the download may be active, queued or even
    // finished by now. What counts is that the new daemon has it.
    EXPECT_TRUE(holdsDownloadOf(rpc(), leftOutput));

    // A torrent at once.
    const QByteArray data = test::patternBytes(256 * 1024 + 3);
    const QString seedFile = m_env.path(QStringLiteral("seed/after.bin"));
    ASSERT_TRUE(writeFile(seedFile, data));
    m_server.serveFile(QStringLiteral("/seed/after.bin"), seedFile);
    const QString torrentPath = m_env.path(QStringLiteral("after.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/after.bin")), torrentPath), QString());
    QFile torrent(torrentPath);
    ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));
    // With the old download still in the queue, a new torrent has to be taken and completed as
    // well, which shows that the daemon does more than hold the restored session.
    const auto gid = rpc().addTorrent(torrent.readAll(), {{QStringLiteral("dir"), outputFolder()}});
    ASSERT_TRUE(gid) << describe(gid.error()).toStdString();
    const auto status = pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "complete" || s.status == "error"; });
    ASSERT_TRUE(hasStatus(status, QStringLiteral("complete")));
    EXPECT_EQ(platform::sha256File(outputFolder() + QStringLiteral("/after.bin")), platform::sha256Hex(data));
}

TEST_F(Aria2cDaemonTest, DebugLogIsKeptInTheApplicationsOwnFolder) {
    // The application's own configuration: nothing is started.
    Aria2cRPCDownloader production(m_env.services(), m_recorded);
    const QString path = production.daemon().debugLogPath();
    EXPECT_TRUE(path.startsWith(m_env.services().paths.applicationSupport + QLatin1Char('/'))) << path.toStdString();
    EXPECT_NE(path, QDir::tempPath() + QStringLiteral("/tarvio_aria2c_debug.log"));

    // Writing a line needs no daemon, and it creates the log file whose place and permissions are
    // examined next.
    production.daemon().debugLog(QStringLiteral("hello"));
    QFile log(path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[Aria2cRPC] hello"));
    // The mask picks out reading by the group and by others and writing by others. None of these
    // bits may be set.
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
    // With a null pointer for the new action, sigaction only reports the current one and changes
    // nothing. The default action shows that the engine, running at this point, has installed no
    // handler.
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
    // The task stops without a failure or a completion being reported. This differs from a daemon
    // that could not be restarted, where every running task gets exactly one end.
    EXPECT_EQ(m_recorded.endCount(5), 0);
    // Shutting down is final for this engine. After stopDaemon() the same call starts a new
    // daemon, and here it has to be refused.
    EXPECT_FALSE(m_engine->ensureDaemonRunning());
    // The daemon's exit is handled in the background. Only once that has finished do the last two
    // checks show that no restart followed.
    ASSERT_TRUE(m_engine->daemon().waitForBackgroundWork(20s));
    EXPECT_EQ(m_engine->daemon().processId(), -1);
    EXPECT_EQ(m_aria2Events.restarts(), 0);
}

} // namespace
} // namespace tarvio
