/*
 * Checks the poller at two levels. The first test feeds hand-made statuses and wait states to the
 * static judge and compares the whole verdict, so it needs no daemon, network or clock. The second
 * runs pollOnce against a live aria2c and checks both what reaches the target and which bindings
 * remain in the task book. There the downloads must have settled into their states before the
 * single poll, since nothing polls again.
 */
#include "torrent/aria2c_poller.h"

#include "platform/cancellation_token.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "torrent/aria2c_test_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace tarvio {
namespace {

using Action = Aria2cPollVerdict::Action;
using Status = Aria2cRPCClient::DownloadStatus;
using Wait = Aria2cTaskBook::MetadataWait;
using namespace std::chrono_literals;

// The gid is fixed at "g1", which is also the gid handed to judge and the one expected in the
// detail texts. An argument left out, or passed as {}, stays nullopt and so differs from an empty
// string or an empty list: both kinds of missing value have their own rows in the table.
Status statusOf(const char *state, std::optional<QString> errorCode = std::nullopt,
                std::optional<QString> errorMessage = std::nullopt, std::optional<QStringList> followedBy = std::nullopt) {
    Status status;
    status.gid = QStringLiteral("g1");
    status.status = QString::fromLatin1(state);
    status.errorCode = std::move(errorCode);
    status.errorMessage = std::move(errorMessage);
    status.followedBy = std::move(followedBy);
    return status;
}

// What one poll does with each status aria2 reports for a bound download, for a task that
// waits for its file list and for one that runs; the wait limit counts "more than".
TEST(Aria2cPoller, JudgesEveryStatusOfABoundDownload) {
    // A fixed instant makes the limit cases exact; with a real clock the row at precisely 120 s
    // could not be hit reliably.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    const auto limit = 120s;
    // A default wait means the task is not waiting for metadata, so the ordinary rules for a
    // running download apply.
    const Wait running;
    const Wait waiting{true, now.addSecs(-10), false};
    const Wait resolving{true, now.addSecs(-10), true};
    const Wait atTheLimit{true, now.addSecs(-120), false};
    // One millisecond over 120 s is enough to time out, while atTheLimit, at 120,000 ms, still
    // looks for metadata.
    const Wait pastTheLimit{true, now.addMSecs(-120'001), false};
    // Without a start time no elapsed time can be worked out, so such a wait is expected to go on
    // instead of timing out.
    const Wait sinceUnknown{true, std::nullopt, false};
    // Fields a row leaves out default to empty and are still compared, so a verdict carrying a
    // stray message or gid fails. The same status can need different actions: "complete" followed
    // by c1 and c2 switches a running task to c1, the first entry, but a waiting task keeps
    // looking for its metadata. Likewise error 12 is a plain failure when running and
    // duplicateInfoHash when waiting. A resolution under way does not stop the clock: at 121 s it
    // times out too.
    const struct {
        const char *name;
        Status status;
        Wait wait;
        Action action;
        QString message = {};
        QString detail = {};
        QString contentGid = {};
    } cases[] = {
        {"active", statusOf("active"), running, Action::progress},
        {"paused", statusOf("paused"), running, Action::progress},
        {"a word aria2 does not use", statusOf("odd"), running, Action::progress},
        {"complete", statusOf("complete"), running, Action::finish},
        {"complete metadata of a content download", statusOf("complete", {}, {}, QStringList{"c1", "c2"}), running,
         Action::switchToContent, {}, {}, QStringLiteral("c1")},
        {"complete and followed by nothing", statusOf("complete", {}, {}, QStringList{}), running, Action::finish},
        {"removed", statusOf("removed"), running, Action::removed, QStringLiteral("aria2c download removed"),
         QStringLiteral("gid=g1")},
        {"error with a message", statusOf("error", QStringLiteral("3"), QStringLiteral("not found")), running,
         Action::failed, QStringLiteral("not found"), QStringLiteral("gid=g1 errorCode=3")},
        {"error without a message", statusOf("error", QStringLiteral("1"), QString()), running, Action::failed,
         QStringLiteral("aria2c error"), QStringLiteral("gid=g1 errorCode=1")},
        {"error 12 of a running download", statusOf("error", QStringLiteral("12"), QStringLiteral("dup")), running,
         Action::failed, QStringLiteral("dup"), QStringLiteral("gid=g1 errorCode=12")},

        {"waiting for its files", statusOf("active"), waiting, Action::lookForMetadata},
        {"waiting and complete", statusOf("complete", {}, {}, QStringList{"c1"}), waiting, Action::lookForMetadata},
        {"waiting, resolution under way", statusOf("active"), resolving, Action::resolving},
        {"waiting exactly the limit", statusOf("active"), atTheLimit, Action::lookForMetadata},
        {"waiting since an unknown time", statusOf("active"), sinceUnknown, Action::lookForMetadata},
        {"waiting past the limit", statusOf("active"), pastTheLimit, Action::metadataTimedOut,
         QStringLiteral("磁力元数据解析超时，请检查网络或稍后重试")},
        {"past the limit while resolving", statusOf("active"), {true, now.addSecs(-121), true}, Action::metadataTimedOut,
         QStringLiteral("磁力元数据解析超时，请检查网络或稍后重试")},
        {"waiting, duplicate info hash", statusOf("error", QStringLiteral("12")), waiting, Action::duplicateInfoHash},
        {"waiting, error with a message", statusOf("error", QStringLiteral("3"), QStringLiteral("no peers")), waiting,
         Action::metadataFailed, QStringLiteral("no peers")},
        {"waiting, error named by its code", statusOf("error", QStringLiteral("7")), waiting, Action::metadataFailed,
         QStringLiteral("aria2c metadata error (errorCode=7)")},
        {"waiting, error without a code", statusOf("error"), waiting, Action::metadataFailed,
         QStringLiteral("aria2c metadata error (errorCode=?)")},
    };
    for (const auto &c : cases) {
        // Adds the row's name to a failure; the checks are EXPECTs, so the remaining rows still
        // run.
        SCOPED_TRACE(c.name);
        const Aria2cPollVerdict verdict = Aria2cPoller::judge(QStringLiteral("g1"), c.status, c.wait, now, limit);
        EXPECT_EQ(verdict.action, c.action);
        EXPECT_EQ(verdict.message, c.message);
        EXPECT_EQ(verdict.detail, c.detail);
        EXPECT_EQ(verdict.contentGid, c.contentGid);
    }
}

// What a poll told its engine, by task.
class RecordingTarget final : public Aria2cPoller::Target {
public:
    void downloadFinished(qint64 taskId, const QString &gid, const Status &finished) override {
        // Assignment by task id means a later report replaces an earlier one, so the map shows the
        // last thing each task was told.
        told[taskId] = QStringLiteral("finished ") + gid;
        // -1 marks a status that came without a file list, which a plain 0 would confuse with an
        // empty list.
        finishedFiles[taskId] = finished.files ? finished.files->size() : -1;
    }
    void downloadFailed(qint64 taskId, const EngineFailure &) override { told[taskId] = QStringLiteral("failed"); }
    void downloadProgressed(qint64 taskId, const Status &status) override {
        // Keeps the status word, so the test can tell a paused download from an active one.
        told[taskId] = QStringLiteral("progress ") + status.status;
    }
    void metadataReady(qint64 taskId, const QString &, Status) override { told[taskId] = QStringLiteral("metadata"); }
    void metadataFailed(qint64 taskId, const QString &, const Aria2cFailure &) override {
        told[taskId] = QStringLiteral("metadata failed");
    }
    void duplicateInfoHash(qint64 taskId, const QString &, const Status &) override {
        told[taskId] = QStringLiteral("duplicate");
    }
    std::map<qint64, QString> told;
    std::map<qint64, qsizetype> finishedFiles;
};

// One poll over downloads of every kind, against the real aria2c with a book of the test's own:
// each task is told once, what aria2 no longer knows or removed behind the engine's back leaves
// the book, and a finished download is reported with its file list.
TEST(Aria2cPollerWithAria2c, TellsEachBoundTaskWhatItsDownloadDid) {
    test::Aria2cTestEnvironment env;
    test::TestHttpServer server;
    ASSERT_TRUE(server.start());
    server.serveBytes(QStringLiteral("/done.bin"), test::patternBytes(64 * 1024));
    test::RecordingEvents recorded;
    // Declared after the environment and the recorder it is given, so it is destroyed before them.
    Aria2cRPCDownloader engine(env.services(), recorded, env.config());
    ASSERT_TRUE(engine.ensureDaemonRunning());
    Aria2cRPCClient &rpc = engine.daemon().rpc();
    const QString folder = env.path(QStringLiteral("out"));
    // Every download fetches the same URL and differs only in its output name. The check inside is
    // an EXPECT because ASSERT returns without a value, which a lambda returning QString can't do;
    // on failure the gid is empty.
    const auto add = [&](const QString &name, bool paused) {
        Aria2cRPCClient::Options options{{QStringLiteral("dir"), folder}, {QStringLiteral("out"), name}};
        if (paused)
            options.insert(QStringLiteral("pause"), QStringLiteral("true"));
        const auto gid = rpc.addUri(server.url(QStringLiteral("/done.bin")).toString(), options);
        EXPECT_TRUE(gid);
        return gid.value_or(QString());
    };
    const QString done = add(QStringLiteral("done.bin"), false);
    // The download must be complete before the poll, or task 2 would be reported as progress.
    ASSERT_TRUE(test::hasStatus(test::pollStatus(rpc, done, [](const Status &s) { return s.status == "complete"; }),
                                QStringLiteral("complete")));
    // Added paused, so it can't finish before the poll and is still there to be reported as
    // progress.
    const QString held = add(QStringLiteral("held.bin"), true);
    const QString removed = add(QStringLiteral("removed.bin"), true);
    // Removed behind the engine's back: aria2 answers "removed", or no longer knows it.
    ASSERT_TRUE(rpc.forceRemove(removed));
    // Either answer will do, because the poll is expected to end both the same way: task told of a
    // failure, binding dropped.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto status = rpc.tellStatus(removed);
            return !status || status->status == QStringLiteral("removed");
        },
        20s));

    Aria2cTaskBook book(env.services().settings);
    // Has the form of an aria2 gid, 16 hex digits, but was not returned by any add above, so it
    // plays the download aria2 doesn't know.
    book.bind(1, QStringLiteral("00000000000000aa"));
    book.bind(2, done);
    book.bind(3, held);
    book.bind(4, removed);
    RecordingTarget target;
    platform::CancellationToken lifetime;
    // Uses the same daemon that the downloads were added to; otherwise the gids in the book would
    // mean nothing to it.
    Aria2cPoller poller(engine.daemon(), book, target, lifetime, [] { return QDateTime::currentDateTimeUtc(); }, 120s);
    poller.pollOnce();

    EXPECT_EQ(poller.completedPolls(), 1u);
    // Comparing whole maps also catches a report for a task that wasn't bound. Target has no call
    // of its own for a removed download, so task 4 arrives as a failure like the unknown task 1.
    EXPECT_EQ(target.told, (std::map<qint64, QString>{{1, QStringLiteral("failed")},
                                                      {2, QStringLiteral("finished ") + done},
                                                      {3, QStringLiteral("progress paused")},
                                                      {4, QStringLiteral("failed")}}));
    // One URI gives one file. Had no finish been recorded, operator[] would yield 0, and a missing
    // list would yield -1.
    EXPECT_EQ(target.finishedFiles[2], 1);
    EXPECT_FALSE(book.gidOf(1));
    EXPECT_FALSE(book.gidOf(4));
    // A finished download stays bound until its engine has taken it; a held one stays.
    EXPECT_EQ(book.gidOf(2), done);
    EXPECT_EQ(book.gidOf(3), held);
}

} // namespace
} // namespace tarvio
