#include "torrent/aria2c_poller.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvio {
namespace {

using Action = Aria2cPollVerdict::Action;
using Status = Aria2cRPCClient::DownloadStatus;
using Wait = Aria2cTaskBook::MetadataWait;
using namespace std::chrono_literals;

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
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    const auto limit = 120s;
    const Wait running;
    const Wait waiting{true, now.addSecs(-10), false};
    const Wait resolving{true, now.addSecs(-10), true};
    const Wait atTheLimit{true, now.addSecs(-120), false};
    const Wait pastTheLimit{true, now.addMSecs(-120'001), false};
    const Wait sinceUnknown{true, std::nullopt, false};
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
        SCOPED_TRACE(c.name);
        const Aria2cPollVerdict verdict = Aria2cPoller::judge(QStringLiteral("g1"), c.status, c.wait, now, limit);
        EXPECT_EQ(verdict.action, c.action);
        EXPECT_EQ(verdict.message, c.message);
        EXPECT_EQ(verdict.detail, c.detail);
        EXPECT_EQ(verdict.contentGid, c.contentGid);
    }
}

} // namespace
} // namespace tarvio
