// The engine's download operations against the real aria2c on loopback ports: plain HTTP
// downloads, pausing, cancelling, the task map in the settings store, magnets and web-seed
// torrents.
#include "torrent/aria2c_rpc_downloader.h"

#include "platform/crypto.h"
#include "platform/settings_store.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>

namespace tarvio {
namespace {

using test::writeFile;

using namespace std::chrono_literals;
using test::Aria2cTestEnvironment;
using test::TestHttpServer;
using test::waitUntil;
using RPCError = Aria2cRPCClient::RPCError;
using Status = Aria2cRPCClient::DownloadStatus;

// Each test gets its own fixture object, so task ids can repeat from test to test. The engine is
// not built in SetUp: several tests first put settings, task records or a clock in place that it
// must find when it starts. Tests compare three views of a task that may differ: the GID in the
// settings store, the engine's live binding, and the list of running tasks.
class Aria2cTaskOperationsTest : public ::testing::Test {
protected:
    // The server must listen before plan() can build a URL on it. A fatal failure here makes gtest
    // skip the test body, so no test runs against a server that did not start.
    void SetUp() override {
        m_config = m_env.config();
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        // The engine goes before the counts are read, so events it raises while shutting down are
        // counted too. Both recorders must have seen nothing on the main thread.
        m_engine.reset();
        EXPECT_EQ(m_recorded.eventsOnMainThread(), 0);
        EXPECT_EQ(m_aria2Events.onMainThread(), 0);
    }

    // The new engine is built before the assignment destroys the old one. A test that wants a
    // second engine therefore resets m_engine first, or two engines would exist at once on the
    // same configuration. The returned reference holds only until m_engine is reset or replaced.
    Aria2cRPCDownloader &makeEngine(CoreServices &services) {
        m_engine = std::make_unique<Aria2cRPCDownloader>(services, m_recorded, m_config, &m_aria2Events);
        return *m_engine;
    }
    Aria2cRPCDownloader &makeEngine() { return makeEngine(m_env.services()); }

    // A resource of `size` pattern bytes, sent at `bytesPerSecond` (0: at once).
    QByteArray serve(const QString &path, qint64 size, qint64 bytesPerSecond = 0) {
        const QByteArray data = test::patternBytes(size);
        test::TestResponse response;
        response.body = data;
        // The rate decides how long a test has to act. For example, 400 * 1024 bytes at 64 * 1024
        // per second take a little over 6 seconds, which leaves room to see progress and pause
        // before the file is complete.
        response.bytesPerSecond = bytesPerSecond;
        m_server.serve(path, response);
        return data;
    }

    ProgressiveDownloadPlan plan(const QString &path, const QString &fileName) const {
        ProgressiveDownloadPlan plan;
        plan.url = m_server.url(path).toString();
        plan.outputPath = outputFolder() + QLatin1Char('/') + fileName;
        // One connection keeps the timing of throttled resources predictable, since parallel
        // ranges could finish sooner. A test that wants more raises the number on the returned
        // plan.
        plan.maxConnections = 1;
        return plan;
    }

    // A plan with headers of its own and a request profile of the site 127.0.0.1, whose cookies
    // the store holds.
    ProgressiveDownloadPlan profiledPlan(const QString &path, const QString &fileName) {
        // The headers come from three places: the plan itself, the request profile, and the cookie
        // store. Tests can thus tell which source a header at the server came from.
        ProgressiveDownloadPlan request = plan(path, fileName);
        request.headers = {{QStringLiteral("X-Tarvio-Test"), QStringLiteral("yes")}};
        DownloadRequestProfile profile;
        profile.sourceSite = QStringLiteral("127.0.0.1");
        profile.userAgent = QStringLiteral("TarvioTestAgent/1.0");
        profile.httpHeaders = {{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/watch")},
                               {QStringLiteral("Authorization"), QStringLiteral("Bearer secret")}};
        request.requestProfile = profile;
        // The cookie is not part of the profile. The engine has to look it up by site, so the site
        // saved here must equal profile.sourceSite. The pair should reach the server as "sid=abc".
        m_env.services().cookieStore->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}},
                                                  QStringLiteral("127.0.0.1"));
        return request;
    }

    QString outputFolder() const { return m_env.path(QStringLiteral("out")); }
    Aria2cRPCClient &rpc() { return m_engine->daemon().rpc(); }

    // Reads the persisted side of the task map, which outlives an engine. A value that is not a
    // string counts as no GID, just like an absent key.
    std::optional<QString> storedGID(qint64 taskId) {
        const auto value = m_env.services().settings->value(Aria2cTaskBook::gidSettingsKey(taskId));
        if (!value || !value->isString())
            return std::nullopt;
        return value->toString();
    }
    // Reads the live side of the map. It differs from storedGID() in both directions: a temporary
    // id is bound but not stored, and a completed task is stored but no longer bound.
    std::optional<QString> boundGID(qint64 taskId) const {
        const auto bindings = m_engine->taskBindings();
        const auto it = bindings.find(taskId);
        return it == bindings.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    // startDownload() and addMagnet() return before aria2 has given a GID, so tests wait for it
    // here. On a timeout the expectation fails, but the test goes on with an empty string instead
    // of stopping.
    QString waitForBinding(qint64 taskId) {
        EXPECT_TRUE(waitUntil([&] { return boundGID(taskId).has_value(); }, 20s)) << "task " << taskId << " never bound";
        return boundGID(taskId).value_or(QString());
    }
    // Running is not the same as bound: a paused task keeps its binding but is not in this list.
    bool isRunning(qint64 taskId) const {
        const auto ids = m_engine->runningTaskIds();
        return std::find(ids.begin(), ids.end(), taskId) != ids.end();
    }
    // Waits until the poll has run `ticks` more times.
    bool waitForPolls(int ticks) {
        // The target counts from the moment of the call: at 5 completed polls, two ticks wait for
        // 7. The first of them may already have been under way, so callers ask for two to see the
        // effect of what they just did.
        const quint64 target = m_engine->completedPolls() + ticks;
        return waitUntil([&] { return m_engine->completedPolls() >= target; }, 20s);
    }

    // Members are destroyed in reverse order, so m_engine, declared last, goes before the
    // services, the server and the recorders it was given. Keep it last.
    Aria2cTestEnvironment m_env;
    Aria2cDaemonConfig m_config;
    TestHttpServer m_server;
    test::RecordingEvents m_recorded;
    test::RecordingAria2cEvents m_aria2Events;
    // Replacement services for the test without aria2c. They live in the fixture and not in the
    // test body because the engine built on them is destroyed only in TearDown, after the body's
    // locals are gone.
    std::unique_ptr<test::TestServices> m_binOnly;
    std::unique_ptr<Aria2cRPCDownloader> m_engine;
};

TEST_F(Aria2cTaskOperationsTest, PlainHttpDownloadReportsProgressAndCompletesWithTheSourceDigest) {
    // The odd 17 bytes make the size no round multiple, so a lost tail would show in the digest.
    // At this rate a single connection needs about 3 seconds, time enough for the poll to report
    // progress.
    const QByteArray data = serve(QStringLiteral("/movie.bin"), 600 * 1024 + 17, 200 * 1024);
    auto &engine = makeEngine();
    ProgressiveDownloadPlan request = plan(QStringLiteral("/movie.bin"), QStringLiteral("movie.bin"));
    request.maxConnections = 4;
    request.headers = {{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/page")},
                       {QStringLiteral("X-Tarvio-Test"), QStringLiteral("yes")}};
    ASSERT_TRUE(engine.startDownload(7, request, 0));
    // The task counts as running as soon as the start is accepted, before any GID exists.
    EXPECT_TRUE(isRunning(7));

    const QString gid = waitForBinding(7);
    // There is no wait here: by the time a binding can be seen, its key must already be in the
    // settings store.
    EXPECT_EQ(storedGID(7), gid);
    const auto end = m_recorded.waitForEnd(7, 30s);
    ASSERT_TRUE(end);
    // gtest evaluates the streamed text only when the assertion fails. The std::get on
    // EngineFailure is therefore not reached for a completion, where it would throw.
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    const auto completion = std::get<DownloadCompletion>(*end);
    EXPECT_EQ(completion.filePath, request.outputPath);
    EXPECT_EQ(completion.sha256, platform::sha256Hex(data));
    const auto progress = m_recorded.progress(7);
    ASSERT_FALSE(progress.isEmpty());
    for (const DownloadProgress &report : progress) {
        EXPECT_LE(report.downloadedBytes, data.size());
        // A total of 0 is accepted for a report made while the size is not known. Any other total
        // must be the full size, so a partial length can never pass as the total.
        EXPECT_TRUE(report.totalBytes == 0 || report.totalBytes == data.size()) << report.totalBytes;
    }
    // Done: no longer tracked nor running, but the stored key stays for the manager's records.
    EXPECT_FALSE(boundGID(7));
    EXPECT_EQ(storedGID(7), gid);
    EXPECT_FALSE(isRunning(7));
    EXPECT_EQ(m_recorded.endCount(7), 1);
    EXPECT_EQ(m_recorded.reportsAfterEnd(7), 0);
    // The plan's headers went out with every request.
    const auto requests = m_server.requestsTo(QStringLiteral("/movie.bin"));
    ASSERT_FALSE(requests.empty());
    for (const auto &recorded : requests) {
        EXPECT_EQ(recorded.header("X-Tarvio-Test"), QByteArray("yes"));
        EXPECT_EQ(recorded.header("Referer"), QByteArray("http://127.0.0.1/page"));
    }
    // The test does not set this folder. The engine took it from the plan, as the folder part of
    // outputPath.
    EXPECT_EQ(engine.userDownloadPath(), outputFolder());
}

TEST_F(Aria2cTaskOperationsTest, PausedDownloadKeepsItsBindingAndResumesToTheSameBytes) {
    const QByteArray data = serve(QStringLiteral("/slow.bin"), 400 * 1024, 64 * 1024);
    auto &engine = makeEngine();
    EXPECT_FALSE(engine.pauseDownload(3));  // not running: nothing to pause

    ASSERT_TRUE(engine.startDownload(3, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0));
    const QString gid = waitForBinding(3);
    ASSERT_TRUE(m_recorded.waitForProgress(3, 1, 10s));
    EXPECT_TRUE(engine.pauseDownload(3));
    // Counted only after pauseDownload() has returned. From then on no report may come, not even
    // one that was being prepared during the call, or the comparison after two polls fails.
    const int reportsAtPause = m_recorded.progress(3).size();
    EXPECT_FALSE(isRunning(3));
    // The engine stops counting the task as running at once, but aria2 reaches "paused" in its own
    // time, so its status has to be polled.
    const auto paused = test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "paused"; });
    ASSERT_TRUE(test::hasStatus(paused, QStringLiteral("paused")));
    EXPECT_EQ(boundGID(3), gid);
    EXPECT_EQ(storedGID(3), gid);
    // The poll still asks about the paused download, but the paused run reports nothing.
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_EQ(m_recorded.progress(3).size(), reportsAtPause);
    EXPECT_FALSE(m_recorded.hasEnded(3));

    // Resuming the paused download carries on to the whole file.
    ASSERT_TRUE(engine.bindTaskToGID(3, gid, true));
    EXPECT_TRUE(isRunning(3));
    const auto completion = m_recorded.waitForCompletion(3, 30s);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));
    // Two runs, one end: the pause ended the first run without reporting a completion or a
    // failure.
    EXPECT_EQ(m_recorded.endCount(3), 1);
}

TEST_F(Aria2cTaskOperationsTest, CancelRemovesTheDownloadFromAria2AndForgetsTheTask) {
    // At this rate the file needs about 12 seconds, so it cannot complete before the cancel and
    // blur the result.
    serve(QStringLiteral("/slow.bin"), 400 * 1024, 32 * 1024);
    auto &engine = makeEngine();
    ASSERT_TRUE(engine.startDownload(4, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0));
    const QString gid = waitForBinding(4);
    ASSERT_TRUE(m_recorded.waitForProgress(4, 1, 10s));

    EXPECT_TRUE(engine.cancelDownload(4));
    // Taken after the cancel has returned, as the mark that no later report may pass.
    const int reportsAtCancel = m_recorded.progress(4).size();
    // cancelDownload() returns before the clean-up is done. The binding and the stored key both
    // have to go, or a later engine would pick the cancelled download up again.
    ASSERT_TRUE(waitUntil([&] { return !boundGID(4) && !storedGID(4); }, 10s));
    // aria2 holds nothing of it any more, not even a stopped result.
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(gid).has_value(); }, 10s));
    // The partial file stays for the manager to decide about; nothing is reported.
    EXPECT_TRUE(QFileInfo::exists(outputFolder() + QStringLiteral("/slow.bin")));
    // Once its run has left the engine, nothing can report for the task any more.
    ASSERT_TRUE(waitUntil([&] { return engine.runningTaskIds().empty(); }, 10s));
    EXPECT_FALSE(m_recorded.hasEnded(4));
    EXPECT_EQ(m_recorded.progress(4).size(), reportsAtCancel);
    // Nothing runs under this id any more, so a second cancel answers false.
    EXPECT_FALSE(engine.cancelDownload(4));
}

TEST_F(Aria2cTaskOperationsTest, TaskMapSurvivesANewEngineThroughTheSettingsStore) {
    const QByteArray data = serve(QStringLiteral("/slow.bin"), 300 * 1024, 64 * 1024);
    // The slower file needs almost 19 seconds, so task 22 is still unfinished when the first
    // engine goes away and there is something left to remove later.
    serve(QStringLiteral("/other.bin"), 300 * 1024, 16 * 1024);
    QString gid;
    QString otherGid;
    {
        auto &first = makeEngine();
        ASSERT_TRUE(first.startDownload(21, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0));
        ASSERT_TRUE(first.startDownload(22, plan(QStringLiteral("/other.bin"), QStringLiteral("other.bin")), 0));
        gid = waitForBinding(21);
        otherGid = waitForBinding(22);
        first.pauseDownload(21);
        // Waiting for aria2's own "paused" matters here: the session saved on shutdown must hold
        // the download in that state, not one still on its way there.
        ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "paused"; }),
                                    QStringLiteral("paused")));
        m_engine.reset();  // saves aria2's session and stops the daemon
    }
    // The engine going away touched neither aria2's downloads nor the stored keys.
    EXPECT_EQ(storedGID(21), gid);
    EXPECT_EQ(storedGID(22), otherGid);
    // Both engines report to the same recorder. An end sent during the shutdown would still be
    // there and would be mistaken for one of the second engine.
    EXPECT_FALSE(m_recorded.hasEnded(21));
    EXPECT_FALSE(m_recorded.hasEnded(22));

    auto &second = makeEngine();
    // The tests reach aria2 through the engine's daemon, so it has to be up before a binding or a
    // direct RPC call is tried.
    ASSERT_TRUE(second.ensureDaemonRunning());

    // The stored GID is enough to pick the paused download up again ...
    ASSERT_TRUE(second.bindTaskToGID(21, *storedGID(21), true));
    const auto completion = m_recorded.waitForCompletion(21, 30s);
    ASSERT_TRUE(completion);
    // The digest covers the whole file, so the bytes fetched before the restart and those fetched
    // after it must fit together without a gap.
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));

    // ... and to remove one that this engine never bound.
    ASSERT_TRUE(rpc().tellStatus(otherGid));
    // False only says that the task was not running in this engine. The removal goes ahead all the
    // same, by the stored GID, so a caller must not read false as "nothing was done".
    EXPECT_FALSE(second.cancelDownload(22));
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(otherGid).has_value(); }, 10s));
    // Checked without a wait of its own: once aria2 has forgotten the download, the key must be
    // gone as well.
    EXPECT_FALSE(storedGID(22));
}

TEST_F(Aria2cTaskOperationsTest, BindingAFinishedDownloadRunsTheTaskToItsCompletion) {
    const QByteArray data = serve(QStringLiteral("/done.bin"), 64 * 1024);
    auto &engine = makeEngine();
    ASSERT_TRUE(engine.ensureDaemonRunning());
    // A download aria2 finished while no task was bound to it.
    const auto gid = rpc().addUri(m_server.url(QStringLiteral("/done.bin")).toString(),
                                  {{QStringLiteral("dir"), outputFolder()}, {QStringLiteral("out"), QStringLiteral("done.bin")}});
    ASSERT_TRUE(gid);
    // The download has to be complete before the bind, otherwise the test would follow a live
    // transfer and not the finished case.
    ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc(), *gid, [](const Status &s) { return s.status == "complete"; }),
                                QStringLiteral("complete")));
    // Nothing aria2 does not hold can be bound.
    EXPECT_FALSE(engine.bindTaskToGID(8, QStringLiteral("0123456789abcdef"), true));
    // A refused bind leaves no trace, neither a binding nor a run.
    EXPECT_FALSE(boundGID(8));
    EXPECT_FALSE(isRunning(8));

    ASSERT_TRUE(engine.bindTaskToGID(9, *gid, true));
    // Only the stored key is checked at this point. The completion may already have dropped the
    // live binding, while the stored key outlasts it.
    EXPECT_EQ(storedGID(9), *gid);
    // This log message says that a paused download was resumed. The bind passes the same true that
    // resumes a paused download elsewhere, but a finished one has nothing to resume, so the
    // message must not appear.
    EXPECT_FALSE(m_env.logContains(QStringLiteral("[Aria2cRPC] 已恢复暂停下载 taskId=9")));
    const auto completion = m_recorded.waitForCompletion(9, 20s);
    ASSERT_TRUE(completion);
    // No plan was given for this task, so the path has to come from what aria2 reports about the
    // download.
    EXPECT_EQ(completion->filePath, outputFolder() + QStringLiteral("/done.bin"));
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));
    EXPECT_FALSE(boundGID(9));
}

TEST_F(Aria2cTaskOperationsTest, UnservedPlansAreRefusedAndFailuresEndTheirTaskOnce) {
    serve(QStringLiteral("/present.bin"), 1024);
    serve(QStringLiteral("/slow.bin"), 400 * 1024, 32 * 1024);
    auto &engine = makeEngine();

    // Plans aria2 does not serve: refused at once, nothing runs, no event ever.
    const DownloadExecutionPlan unserved[] = {FragmentPlan{}, ExternalDownloadPlan{}};
    for (const auto &execution : unserved) {
        // Errors take two ways. A start that can be judged on the spot returns a StartRefused and
        // sends no event; whatever shows only when aria2 is asked comes later, as one failure
        // event of an accepted start.
        const auto refused = engine.startDownload(31, execution, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, StartRefused::Reason::unsupportedPlan);
        EXPECT_EQ(refused.error().message, QStringLiteral("Unsupported executionPlan"));
    }
    EXPECT_FALSE(isRunning(31));
    // A task that runs here already is refused too; the first run goes on.
    ASSERT_TRUE(engine.startDownload(34, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0));
    const auto again = engine.startDownload(34, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().reason, StartRefused::Reason::alreadyRunning);
    EXPECT_TRUE(isRunning(34));

    // A URL aria2 refuses outright.
    ProgressiveDownloadPlan refused = plan(QStringLiteral("/present.bin"), QStringLiteral("x.bin"));
    refused.url = QStringLiteral("nosuchscheme://nothing");
    // The start is accepted because the kind of plan is one aria2 serves. The scheme is judged
    // only by aria2, so the refusal arrives as an event.
    ASSERT_TRUE(engine.startDownload(32, refused, 0));
    // A download aria2 accepts and then fails on (404): reported by the poll.
    ASSERT_TRUE(engine.startDownload(33, plan(QStringLiteral("/missing.bin"), QStringLiteral("missing.bin")), 0));

    const auto rejected = m_recorded.waitForFailure(32, 30s);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->code, EngineFailure::Code::rpc);
    // Only the beginning is compared. The expected description is built with an empty text, and
    // aria2's own wording, which may differ between its versions, can follow it.
    EXPECT_TRUE(rejected->message.startsWith(RPCError::rpcError(1, QString()).description())) << rejected->message.toStdString();
    EXPECT_FALSE(boundGID(32));

    const auto failed = m_recorded.waitForFailure(33, 30s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, EngineFailure::Code::rpc);
    // The message must carry a reason; the bare description of an error without text is not
    // enough.
    EXPECT_NE(failed->message, RPCError::rpcError(-1, QString()).description());
    EXPECT_FALSE(boundGID(33));

    // Two more polls give a second end or a late report the chance to show up before the counts
    // are checked.
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_FALSE(m_recorded.hasEnded(31));
    for (const qint64 taskId : {32, 33}) {
        EXPECT_EQ(m_recorded.endCount(taskId), 1) << taskId;
        EXPECT_EQ(m_recorded.reportsAfterEnd(taskId), 0) << taskId;
        EXPECT_FALSE(isRunning(taskId)) << taskId;
    }
}

TEST_F(Aria2cTaskOperationsTest, WithoutAria2cAStartFailsAsAMissingTool) {
    // These services are built with an empty list, and the engine on them finds no aria2c. The
    // daemon configuration stays the usual one, so the missing tool is the only difference.
    m_binOnly = std::make_unique<test::TestServices>(QStringList{});
    auto &engine = makeEngine(m_binOnly->services());
    ASSERT_TRUE(engine.startDownload(42, plan(QStringLiteral("/a.bin"), QStringLiteral("a.bin")), 0));
    // A magnet intake is not refused on the spot, so its failure can only come as an event, under
    // the temporary id it was given.
    engine.addMagnet(-3, QStringLiteral("magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567"));
    for (const qint64 taskId : {qint64(42), qint64(-3)}) {
        const auto failure = m_recorded.waitForFailure(taskId, 30s);
        ASSERT_TRUE(failure) << taskId;
        EXPECT_EQ(failure->code, EngineFailure::Code::toolMissing);
        EXPECT_EQ(failure->message, L(QStringLiteral("engine.toolNotFound")).arg(QStringLiteral("aria2c")));
        EXPECT_EQ(m_recorded.endCount(taskId), 1);
    }
    // The added event stands for a magnet that aria2 has taken, so none may be sent when the
    // daemon never came up.
    EXPECT_TRUE(m_aria2Events.added().empty());
    // A plan aria2 would not serve is refused before the daemon is even looked for.
    EXPECT_FALSE(engine.startDownload(41, FragmentPlan{}, 0));
}

TEST_F(Aria2cTaskOperationsTest, WaitingMagnetMovesToItsStoredIdResumesAfterAPauseAndCancelSweepsItsInfoHash) {
    // The hash is made up for the test, which needs the magnet to stay in its wait for metadata
    // through every step below.
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=nothing");
    auto &engine = makeEngine();
    MagnetDownloadPlan request;
    request.url = magnet;
    // For a magnet, outputPath is the target folder. The plain HTTP plans here give the full path
    // of the file instead.
    request.outputPath = outputFolder();
    ASSERT_TRUE(engine.startDownload(-1, request, 0));
    ASSERT_TRUE(m_aria2Events.waitForMagnetAdded(-1));
    const QString gid = waitForBinding(-1);
    EXPECT_FALSE(storedGID(-1));  // temporary ids are never stored
    ASSERT_TRUE(m_recorded.waitForProgress(-1, 0, 10s));

    // The move is complete when the call returns: binding, run and stored key are checked without
    // a wait. Since the new id is a lasting one, the GID is written to the settings store now for
    // the first time.
    engine.remapTaskId(-1, 12);
    EXPECT_FALSE(boundGID(-1));
    EXPECT_EQ(boundGID(12), gid);
    EXPECT_EQ(storedGID(12), gid);
    EXPECT_FALSE(isRunning(-1));
    EXPECT_TRUE(isRunning(12));
    // Still waiting for metadata, now under the new id, which reports its progress.
    ASSERT_TRUE(waitUntil([&] { return engine.book().metadataWait(12).pending; }, 10s));
    ASSERT_TRUE(m_recorded.waitForProgress(12, 0, 10s));
    // Being renamed is not an end, so the old id must not report one.
    EXPECT_FALSE(m_recorded.hasEnded(-1));
    // The stored task runs already.
    const auto running = engine.startDownload(12, request, 0);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().reason, StartRefused::Reason::alreadyRunning);

    // Paused, then started again: the engine finds the paused download it tracks and resumes it.
    EXPECT_TRUE(engine.pauseDownload(12));
    ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "paused"; }),
                                QStringLiteral("paused")));
    // The same start that was refused a moment ago is accepted now, because a paused task does not
    // count as running.
    ASSERT_TRUE(engine.startDownload(12, request, 0));
    // An accepted start returns before aria2 has resumed, hence the wait. A failed status query
    // counts as "not yet".
    ASSERT_TRUE(waitUntil([&] {
        const auto status = rpc().tellStatus(gid);
        return status && status->status != QStringLiteral("paused");
    }, 10s));
    const auto resumed = rpc().tellStatus(gid);
    ASSERT_TRUE(resumed);
    EXPECT_NE(resumed->status, QStringLiteral("paused"));
    // The same GID shows that the paused download was resumed and not replaced by a new one.
    EXPECT_EQ(boundGID(12), gid);

    EXPECT_TRUE(engine.cancelDownload(12));
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(gid).has_value(); }, 10s));
    // No wait here: when aria2 no longer knows the download, the engine must have dropped the
    // binding and the key too.
    EXPECT_FALSE(boundGID(12));
    EXPECT_FALSE(storedGID(12));
    EXPECT_FALSE(m_recorded.hasEnded(12));
}

TEST_F(Aria2cTaskOperationsTest, MetadataWaitTimesOutAfterTwoMinutesOfTheServicesClock) {
    // The clock the engine reads is the services' one, moved by the test.
    const QDateTime base = QDateTime::currentDateTimeUtc();
    // The value is atomic because the engine may read the clock on its own threads while the test
    // moves it. It is shared because the clock function stays in the services and can still be
    // called in TearDown, after the locals of this body are gone.
    auto offsetMs = std::make_shared<std::atomic<qint64>>(0);
    // Time stands still between the moves: base is fixed and only the offset changes it. The
    // function must be in place before the engine is built, so that the start of the wait is taken
    // from the same clock.
    m_env.services().now = [base, offsetMs] { return base.addMSecs(offsetMs->load()); };
    auto &engine = makeEngine();
    engine.addMagnet(-1, QStringLiteral("magnet:?xt=urn:btih:1111111111111111111111111111111111111111&dn=late"),
                     outputFolder());
    ASSERT_TRUE(m_aria2Events.waitForMagnetAdded(-1));
    const QString gid = waitForBinding(-1);

    // Exactly two minutes are not over yet.
    offsetMs->store(120000);
    // The magnet was added at offset 0, so the engine now sees at most 120000 ms of waiting, which
    // must not count as over. Two polls make sure it has looked at that value.
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_FALSE(m_recorded.hasEnded(-1));
    EXPECT_EQ(boundGID(-1), gid);

    // One millisecond past the limit is enough. The 20 seconds below are real time, allowed for
    // the next poll to notice.
    offsetMs->store(120001);
    const auto failure = m_recorded.waitForFailure(-1, 20s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::rpc);
    // The text tells the user that resolving the magnet's metadata timed out and to check the
    // network or try again later.
    EXPECT_EQ(failure->message, RPCError::rpcError(-1, QStringLiteral("磁力元数据解析超时，请检查网络或稍后重试")).description());
    EXPECT_FALSE(boundGID(-1));
    EXPECT_FALSE(isRunning(-1));
    // The download went from aria2.
    const auto status = test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "removed"; });
    // aria2 can keep a removed download as a stopped result for a while, so both "unknown" and
    // "removed" mean that it is gone.
    EXPECT_TRUE(!status || status->status == QStringLiteral("removed"));
}

TEST_F(Aria2cTaskOperationsTest, WebSeedTorrentWithAFileSelectionFollowsToItsContent) {
    const QByteArray data = test::patternBytes(700 * 1024 + 3);
    const QString seedFile = m_env.path(QStringLiteral("seed/clip.bin"));
    ASSERT_TRUE(writeFile(seedFile, data));
    // The torrent carries this URL as its web seed, so the content comes over HTTP from the test
    // server and no peer is needed. The .torrent file is served from the same place.
    m_server.serveFile(QStringLiteral("/seed/clip.bin"), seedFile);
    const QString torrentPath = m_env.path(QStringLiteral("clip.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/clip.bin")), torrentPath), QString());
    m_server.serveFile(QStringLiteral("/clip.torrent"), torrentPath);

    auto &engine = makeEngine();
    MagnetDownloadPlan request;
    // The plan type also takes the URL of a .torrent. aria2 first downloads that file and then
    // starts a second download, with a GID of its own, for the content.
    request.url = m_server.url(QStringLiteral("/clip.torrent")).toString();
    request.outputPath = outputFolder();
    // aria2 numbers the files of a torrent from 1, so 1 selects the only file here; the first
    // index is not 0.
    request.selectedFileIndices = QList<int>{1};
    ASSERT_TRUE(engine.startDownload(51, request, 0));
    const QString parent = waitForBinding(51);

    const auto end = m_recorded.waitForEnd(51, 60s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    const auto completion = std::get<DownloadCompletion>(*end);
    EXPECT_EQ(completion.filePath, outputFolder() + QStringLiteral("/clip.bin"));
    EXPECT_EQ(completion.sha256, platform::sha256Hex(data));
    // The task moved from the .torrent's download to the content's.
    const auto stored = storedGID(51);
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, parent);
    // Fetching the .torrent is a finished download for aria2 too, but it must not end the task.
    // Only the content does.
    EXPECT_EQ(m_recorded.endCount(51), 1);
}

TEST_F(Aria2cTaskOperationsTest, MagnetIntakeBindsTemporaryIdsAndFailsADuplicateWithoutTouchingTheFirst) {
    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:89ABCDEF0123456789ABCDEF0123456789ABCDEF&dn=dup");
    auto &engine = makeEngine();
    // The folder is empty until a plan or the manager supplies one.
    EXPECT_TRUE(engine.userDownloadPath().isEmpty());
    engine.addMagnet(-1, magnet);
    ASSERT_TRUE(m_aria2Events.waitForMagnetAdded(-1));
    const QString first = waitForBinding(-1);
    EXPECT_FALSE(storedGID(-1));
    EXPECT_TRUE(isRunning(-1));
    const auto status = rpc().tellStatus(first);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dir, engine.stateDirectory());  // no folder given, none of the manager's

    // The same info hash again: aria2 takes it, then fails it with its duplicate code. An
    // unconfirmed magnet cannot be re-added, so it fails as a duplicate; the download of the
    // first magnet is that task's and stays with it.
    engine.addMagnet(-2, magnet, outputFolder());
    const auto failure = m_recorded.waitForFailure(-2, 20s);
    ASSERT_TRUE(failure);
    // The duplicate is reported with its own code and not as a general RPC failure, so the caller
    // can tell it apart.
    EXPECT_EQ(failure->code, EngineFailure::Code::torrent);
    EXPECT_EQ(failure->message, MagnetError::duplicateInfoHash(QString()).description());
    EXPECT_EQ(m_recorded.endCount(-2), 1);
    EXPECT_FALSE(boundGID(-2));

    ASSERT_TRUE(waitForPolls(2));
    // Two tasks with one info hash must not be mixed up: a clean-up by hash for the second id
    // would take the first one's download away.
    EXPECT_EQ(boundGID(-1), first);
    EXPECT_TRUE(isRunning(-1));
    EXPECT_FALSE(m_recorded.hasEnded(-1));
    const auto kept = rpc().tellStatus(first);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->status, QStringLiteral("removed"));
    // The first magnet still waits for its metadata and reports it.
    const int reports = m_recorded.progress(-1).size();
    // Strictly more reports than before show that the poll still serves the first magnet; a
    // binding alone would not prove it.
    ASSERT_TRUE(waitUntil([&] { return m_recorded.progress(-1).size() > reports; }, 10s));
}

TEST_F(Aria2cTaskOperationsTest, ADuplicateOfAStoredPausedMagnetIsAddedAgainUnlessAnotherTaskHoldsIt) {
    struct Case {
        const char *name;
        bool heldByATask;  // else a download left in aria2 that no task owns
    };
    const Case cases[] = {{"left over download", false}, {"download of another task", true}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a hash of its own: round 0 gives forty times "2", round 1 forty times
        // "3". The first case's task is still running during the second, so a shared hash would
        // make the cases collide.
        const QString magnet =
            QStringLiteral("magnet:?xt=urn:btih:%1&dn=stored").arg(QString(40, QLatin1Char(char('2' + round))));
        // Raised before its use as a temporary id: in the second case it goes from 1 to 2, so the
        // holder there is task -2. Without the raise, the first round would have 0, which is no
        // negative id.
        ++round;
        // A stored magnet task that is neither running nor done.
        DownloadTaskRecord values;
        values.url = magnet;
        values.fileName = QStringLiteral("stored");
        values.siteName = QStringLiteral("magnet");
        const auto id = m_env.services().taskStore->insertTask(values);
        ASSERT_TRUE(id);
        // Paused, so that an engine starting up leaves the record alone and only the
        // startDownload() below sets it going.
        ASSERT_TRUE(m_env.services().taskStore->updateStatus(*id, QStringLiteral("paused")));

        // Both cases share one engine. It is made in the first round, after the first record is
        // stored.
        auto &engine = m_engine ? *m_engine : makeEngine();
        QString holder;
        if (c.heldByATask) {
            engine.addMagnet(-round, magnet, outputFolder());
            ASSERT_TRUE(m_aria2Events.waitForMagnetAdded(-round));
            holder = waitForBinding(-round);
        } else {
            // This goes straight to aria2 past the engine, which leaves a download with the right
            // hash that no task is bound to.
            ASSERT_TRUE(engine.ensureDaemonRunning());
            const auto added = rpc().addMagnet(magnet, {{QStringLiteral("dir"), outputFolder()}});
            ASSERT_TRUE(added);
            holder = *added;
        }
        MagnetDownloadPlan request;
        request.url = magnet;
        request.outputPath = outputFolder();
        // The start is accepted in both cases, because the duplicate shows only once aria2 has
        // been asked.
        ASSERT_TRUE(engine.startDownload(*id, request, 0));

        if (!c.heldByATask) {
            // The left-over download is swept and the task runs on a download of its own.
            ASSERT_TRUE(waitUntil([&] {
                const auto bound = boundGID(*id);
                // A binding alone is not enough, since it can briefly name the attempt that aria2
                // fails as a duplicate. The wait ends only when the old download is gone and the
                // bound one is usable.
                if (!bound || rpc().tellStatus(holder))
                    return false;
                const auto status = rpc().tellStatus(*bound);
                return status && status->isUsable();
            }, 20s));
            EXPECT_TRUE(boundGID(*id));
            EXPECT_TRUE(storedGID(*id));
            EXPECT_TRUE(isRunning(*id));
            EXPECT_FALSE(m_recorded.hasEnded(*id));
            // The left-over download went in the sweep.
            EXPECT_FALSE(rpc().tellStatus(holder));
        } else {
            // Adding it again could only fail again: the stored task fails as a duplicate, and
            // the other task keeps its download and its run.
            const auto failure = m_recorded.waitForFailure(*id, 20s);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message, MagnetError::duplicateInfoHash(QString()).description());
            EXPECT_FALSE(boundGID(*id));
            // The GID is compared and not only its presence, so a holder that was moved to a new
            // download would be noticed.
            EXPECT_EQ(boundGID(-round), holder);
            EXPECT_TRUE(isRunning(-round));
            const auto kept = rpc().tellStatus(holder);
            ASSERT_TRUE(kept);
            EXPECT_NE(kept->status, QStringLiteral("removed"));
            EXPECT_FALSE(m_recorded.hasEnded(-round));
        }
    }
}

TEST_F(Aria2cTaskOperationsTest, ADownloadRemovedBehindTheEnginesBackFailsItsTask) {
    serve(QStringLiteral("/slow.bin"), 400 * 1024, 32 * 1024);
    auto &engine = makeEngine();
    ASSERT_TRUE(engine.startDownload(6, plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin")), 0));
    const QString gid = waitForBinding(6);
    ASSERT_TRUE(m_recorded.waitForProgress(6, 1, 10s));

    // Someone else removes it (another aria2 client, aria2 itself): the task must not stay
    // "downloading" for good.
    ASSERT_TRUE(rpc().forceRemove(gid));
    const auto failure = m_recorded.waitForFailure(6, 20s);
    ASSERT_TRUE(failure);
    // A removal the engine did not ask for is told apart from a cancel: a cancel stays silent,
    // this one is reported as a failure.
    EXPECT_EQ(failure->code, EngineFailure::Code::rpc);
    EXPECT_FALSE(boundGID(6));
    EXPECT_FALSE(isRunning(6));
    EXPECT_EQ(m_recorded.endCount(6), 1);
    EXPECT_EQ(m_recorded.reportsAfterEnd(6), 0);
}

TEST_F(Aria2cTaskOperationsTest, PausedPlainDownloadStartedAgainGoesOnInItsOwnDownload) {
    const QByteArray data = serve(QStringLiteral("/slow.bin"), 400 * 1024, 64 * 1024);
    auto &engine = makeEngine();
    const ProgressiveDownloadPlan request = plan(QStringLiteral("/slow.bin"), QStringLiteral("slow.bin"));
    ASSERT_TRUE(engine.startDownload(13, request, 0));
    const QString gid = waitForBinding(13);
    // Waiting for progress makes sure the transfer is under way, so the pause stops a download
    // that already has something to continue from.
    ASSERT_TRUE(m_recorded.waitForProgress(13, 1, 10s));
    EXPECT_TRUE(engine.pauseDownload(13));
    ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc(), gid, [](const Status &s) { return s.status == "paused"; }),
                                QStringLiteral("paused")));

    // The manager starts it again with the same plan.
    ASSERT_TRUE(engine.startDownload(13, request, 0));
    const auto completion = m_recorded.waitForCompletion(13, 30s);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));
    // The key still names the first GID, so the second start reused the paused download.
    EXPECT_EQ(storedGID(13), gid);
    // aria2 holds no second download of the file, paused or otherwise.
    int downloadsOfTheFile = 0;
    // aria2 keeps its downloads in three lists. Paused ones are in the waiting list and finished
    // ones in the stopped list, so a leftover would be missed if one of the lists were not read.
    for (const auto &list : {rpc().tellActive(), rpc().tellWaiting(0, 100), rpc().tellStopped(0, 100)}) {
        ASSERT_TRUE(list);
        for (const Status &status : *list) {
            // The file list may be absent or empty, so both are checked before first() is read.
            if (status.files && !status.files->isEmpty() && status.files->first().path == request.outputPath)
                ++downloadsOfTheFile;
        }
    }
    // The one expected is the finished download itself.
    EXPECT_EQ(downloadsOfTheFile, 1);
    EXPECT_EQ(m_recorded.endCount(13), 1);
}

TEST_F(Aria2cTaskOperationsTest, PlainDownloadSendsTheHeadersOfItsRequestProfile) {
    const QByteArray data = serve(QStringLiteral("/profiled.bin"), 64 * 1024);
    auto &engine = makeEngine();
    ASSERT_TRUE(engine.startDownload(14, profiledPlan(QStringLiteral("/profiled.bin"), QStringLiteral("profiled.bin")), 0));
    const auto completion = m_recorded.waitForCompletion(14, 30s);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));

    const auto requests = m_server.requestsTo(QStringLiteral("/profiled.bin"));
    ASSERT_FALSE(requests.empty());
    for (const auto &recorded : requests) {
        // The agent and the referrer come from the profile, the cookie from the store, and the
        // last header from the plan. One source must not push out another, and each request has to
        // carry them all.
        EXPECT_EQ(recorded.header("User-Agent"), QByteArray("TarvioTestAgent/1.0"));
        EXPECT_EQ(recorded.header("Referer"), QByteArray("http://127.0.0.1/watch"));
        EXPECT_EQ(recorded.header("Cookie"), QByteArray("sid=abc"));
        EXPECT_EQ(recorded.header("X-Tarvio-Test"), QByteArray("yes"));
    }
}

// aria2 would send its headers on to wherever a redirect leads: the redirects are followed
// first, and the other origin at their end never sees the site's headers or its cookies.
TEST_F(Aria2cTaskOperationsTest, ARedirectToAnotherOriginGetsNoneOfTheSitesHeaders) {
    // A second server on a port of its own is a different origin, and it keeps its own record of
    // requests.
    TestHttpServer other;
    ASSERT_TRUE(other.start());
    const QByteArray data = test::patternBytes(64 * 1024);
    other.serveBytes(QStringLiteral("/cdn.bin"), data);
    // Another host, which the site's cookies do not cover either.
    m_server.redirect(QStringLiteral("/signed.bin"), QStringLiteral("http://localhost:%1/cdn.bin").arg(other.port()).toUtf8());
    auto &engine = makeEngine();
    ASSERT_TRUE(engine.startDownload(15, profiledPlan(QStringLiteral("/signed.bin"), QStringLiteral("signed.bin")), 0));
    const auto completion = m_recorded.waitForCompletion(15, 30s);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(data));

    const auto asked = m_server.requestsTo(QStringLiteral("/signed.bin"));
    ASSERT_FALSE(asked.empty());
    // This shows that the headers did go to the site they belong to. Without it, their absence at
    // the other server would prove nothing.
    EXPECT_EQ(asked[0].header("Authorization"), QByteArray("Bearer secret"));
    EXPECT_EQ(asked[0].header("Cookie"), QByteArray("sid=abc"));
    const auto atOther = other.requestsTo(QStringLiteral("/cdn.bin"));
    ASSERT_GE(atOther.size(), 2u) << "the look and aria2's download";
    // The line runs between headers that belong to the site and those that describe the client.
    // Authorization, cookies and the plan's own headers stay behind, while the agent and the
    // referrer go along to the other origin.
    for (const auto &recorded : atOther) {
        EXPECT_FALSE(recorded.header("Authorization"));
        EXPECT_FALSE(recorded.header("X-Tarvio-Test"));
        EXPECT_FALSE(recorded.header("Cookie"));
        EXPECT_EQ(recorded.header("User-Agent"), QByteArray("TarvioTestAgent/1.0"));
        EXPECT_EQ(recorded.header("Referer"), QByteArray("http://127.0.0.1/watch"));
    }
}

TEST_F(Aria2cTaskOperationsTest, TorrentFileIntakeOffersItsFileListAndRejectsGarbage) {
    const QString seedFile = m_env.path(QStringLiteral("seed/song.bin"));
    ASSERT_TRUE(writeFile(seedFile, test::patternBytes(64 * 1024)));
    m_server.serveFile(QStringLiteral("/seed/song.bin"), seedFile);
    const QString torrentPath = m_env.path(QStringLiteral("song.torrent"));
    ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/song.bin")), torrentPath), QString());
    QFile torrent(torrentPath);
    ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));
    const QByteArray torrentData = torrent.readAll();

    auto &engine = makeEngine();
    // The valid torrent and the garbage are handed in one right after the other, so the failure of
    // the second must leave the first alone.
    engine.addTorrentFromData(-5, torrentData, outputFolder());
    engine.addTorrentFromData(61, QByteArray("not a torrent"), outputFolder());
    ASSERT_TRUE(m_aria2Events.waitForMagnetAdded(-5));
    EXPECT_FALSE(waitForBinding(-5).isEmpty());
    EXPECT_FALSE(storedGID(-5));
    // A torrent knows its files at once: they are offered without waiting for metadata.
    const auto files = m_aria2Events.waitForFiles(-5);
    ASSERT_TRUE(files);
    // Fatal on purpose, because first() below needs an entry.
    ASSERT_EQ(files->size(), 1);
    EXPECT_EQ(files->first().path, outputFolder() + QStringLiteral("/song.bin"));
    EXPECT_EQ(files->first().fileLength(), 64 * 1024);

    const auto failure = m_recorded.waitForFailure(61, 20s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::rpc);
    EXPECT_FALSE(boundGID(61));
    // The comparison is exact: one added event for -5 and none for the data that was refused.
    EXPECT_EQ(m_aria2Events.added(), std::vector<qint64>{-5});
}

TEST_F(Aria2cTaskOperationsTest, RestoreAfterARestartResumesWhatWasRunningAndLeavesPausedDownloadsPaused) {
    const QByteArray pausedData = serve(QStringLiteral("/paused.bin"), 300 * 1024, 32 * 1024);
    // This file takes almost 5 seconds, so it should be unfinished when the first engine is reset;
    // otherwise there would be nothing to resume.
    const QByteArray runningData = serve(QStringLiteral("/running.bin"), 300 * 1024, 64 * 1024);
    // Creates a real record, because the restore decides by the stored status which tasks run
    // again. The expectation is not fatal, as gtest's fatal assertions cannot be used in a
    // function that returns a value.
    const auto storedTask = [&](const QString &status) {
        const qint64 id = m_env.testServices().newTask();
        EXPECT_TRUE(m_env.services().taskStore->updateStatus(id, status));
        return id;
    };
    const qint64 paused = storedTask(QStringLiteral("paused"));
    const qint64 running = storedTask(QStringLiteral("downloading"));
    // A key whose download aria2 no longer has, and keys that name no task.
    m_env.services().settings->setValue(Aria2cTaskBook::gidSettingsKey(77), QStringLiteral("00000000000000aa"));
    m_env.services().settings->setValue(QStringLiteral("aria2c_gid_x"), QStringLiteral("00000000000000bb"));
    // The ending is a number this time, but a negative one. Temporary ids are not stored by the
    // engine, so it does not treat this key as one of its own.
    m_env.services().settings->setValue(QStringLiteral("aria2c_gid_-4"), QStringLiteral("00000000000000cc"));
    QString pausedGid;
    QString runningGid;
    {
        auto &first = makeEngine();
        ASSERT_TRUE(first.startDownload(paused, plan(QStringLiteral("/paused.bin"), QStringLiteral("paused.bin")), 0));
        ASSERT_TRUE(first.startDownload(running, plan(QStringLiteral("/running.bin"), QStringLiteral("running.bin")), 0));
        pausedGid = waitForBinding(paused);
        runningGid = waitForBinding(running);
        ASSERT_TRUE(m_recorded.waitForProgress(paused, 1, 10s));
        first.pauseDownload(paused);
        ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc(), pausedGid, [](const Status &s) { return s.status == "paused"; }),
                                    QStringLiteral("paused")));
        m_engine.reset();
    }

    auto &second = makeEngine();
    // The restore is finished when this returns, which is why the bindings and runs are checked
    // without a wait.
    ASSERT_TRUE(second.ensureDaemonRunning());
    // Both found again by their keys; only the one stored as downloading runs.
    EXPECT_EQ(boundGID(paused), pausedGid);
    EXPECT_EQ(boundGID(running), runningGid);
    EXPECT_FALSE(isRunning(paused));
    EXPECT_TRUE(isRunning(running));
    const auto completion = m_recorded.waitForCompletion(running, 30s);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(runningData));
    // Gives a wrongly resumed download time to show itself before aria2 is asked for its status.
    ASSERT_TRUE(waitForPolls(2));
    const auto stillPaused = rpc().tellStatus(pausedGid);
    ASSERT_TRUE(stillPaused);
    EXPECT_EQ(stillPaused->status, QStringLiteral("paused"));
    EXPECT_FALSE(m_recorded.hasEnded(paused));
    // The stale key went; what names no task stays untouched.
    EXPECT_FALSE(storedGID(77));
    EXPECT_TRUE(m_env.services().settings->value(QStringLiteral("aria2c_gid_x")));
    EXPECT_TRUE(m_env.services().settings->value(QStringLiteral("aria2c_gid_-4")));

    // The paused one goes on when the manager starts it.
    ASSERT_TRUE(second.startDownload(paused, plan(QStringLiteral("/paused.bin"), QStringLiteral("paused.bin")), 0));
    const auto resumed = m_recorded.waitForCompletion(paused, 30s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->sha256, platform::sha256Hex(pausedData));
    // The GID outlived both the restart and the resume, so the download was continued and not
    // started afresh.
    EXPECT_EQ(storedGID(paused), pausedGid);
}

TEST_F(Aria2cTaskOperationsTest, RestoreAddsAgainAStoredMagnetAria2LostButNotAPausedOne) {
    // Makes a magnet record without any GID key, the state in which aria2 no longer has the
    // download. The digit is repeated forty times, so "3" and "5" give two distinct info hashes.
    const auto storedMagnet = [&](const QString &hashDigit, const QString &status) {
        DownloadTaskRecord values;
        values.url = QStringLiteral("magnet:?xt=urn:btih:%1&dn=lost").arg(QString(40, hashDigit.at(0)));
        values.fileName = QStringLiteral("lost");
        values.siteName = QStringLiteral("magnet");
        const auto id = m_env.services().taskStore->insertTask(values);
        EXPECT_TRUE(id);
        EXPECT_TRUE(m_env.services().taskStore->updateStatus(id.value_or(0), status));
        return id.value_or(0);
    };
    const qint64 waiting = storedMagnet(QStringLiteral("3"), QStringLiteral("waiting"));
    const qint64 paused = storedMagnet(QStringLiteral("5"), QStringLiteral("paused"));
    auto &engine = makeEngine();
    // Must come before the daemon starts: the restore adds the magnet again during that start, and
    // the record created here names no folder.
    engine.setUserDownloadPath(outputFolder());
    ASSERT_TRUE(engine.ensureDaemonRunning());
    // Added again, waiting for its metadata like a new one, into the manager's folder.
    const QString gid = waitForBinding(waiting);
    EXPECT_TRUE(isRunning(waiting));
    const auto status = rpc().tellStatus(gid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dir, outputFolder());
    ASSERT_TRUE(waitUntil([&] { return engine.book().metadataWait(waiting).pending; }, 10s));
    EXPECT_TRUE(m_aria2Events.added().empty());  // a stored task is no new magnet
    // A paused magnet without a download stays as it is, with no binding, until someone starts it.
    EXPECT_FALSE(boundGID(paused));
    EXPECT_FALSE(isRunning(paused));
}

TEST_F(Aria2cTaskOperationsTest, MetadataTimeoutIsASettingOfTheEngine) {
    Aria2cWaitLimits limits;
    // This runs on the real clock, so the limit is short. The 20 seconds allowed below are far
    // less than the usual two minutes, so a failure in time proves that this value was used.
    limits.metadataTimeout = 1500ms;
    // Built directly because makeEngine() passes no limits and so leaves the engine with its
    // defaults.
    m_engine = std::make_unique<Aria2cRPCDownloader>(m_env.services(), m_recorded, m_config, &m_aria2Events, limits);
    m_engine->addMagnet(-1, QStringLiteral("magnet:?xt=urn:btih:4444444444444444444444444444444444444444&dn=late"),
                        outputFolder());
    ASSERT_TRUE(m_aria2Events.waitForMagnetAdded(-1));
    const auto failure = m_recorded.waitForFailure(-1, 20s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, RPCError::rpcError(-1, QStringLiteral("磁力元数据解析超时，请检查网络或稍后重试")).description());
    EXPECT_FALSE(boundGID(-1));
}

// Needs no fixture: extractInfoHash() is static and works on the text alone, without a daemon.
TEST(Aria2cInfoHashTest, ReadsTheHashAsWritten) {
    // The parameter name matches in any case and any position, while the hash keeps its own case
    // and is not checked for length: "AbC123" comes back unchanged. An xt without a hash gives the
    // same result as no xt at all.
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
