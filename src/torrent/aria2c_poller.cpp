#include "torrent/aria2c_poller.h"

#include "platform/cancellation_token.h"
#include "platform/log.h"
#include "torrent/aria2c_daemon.h"
#include "torrent/magnet_metadata_readiness.h"

#include <map>

namespace tarvio {

using platform::logLine;
using Status = Aria2cRPCClient::DownloadStatus;
using State = Aria2cRPCClient::State;
using Action = Aria2cPollVerdict::Action;

namespace {

Aria2cPollVerdict verdictOf(Action action, QString message = {}, QString detail = {}) {
    Aria2cPollVerdict verdict;
    verdict.action = action;
    verdict.message = std::move(message);
    verdict.detail = std::move(detail);
    return verdict;
}

} // namespace

Aria2cPoller::Aria2cPoller(Aria2cDaemon &daemon, Aria2cTaskBook &book, Target &target,
                           const platform::CancellationToken &lifetime, std::function<QDateTime()> now,
                           std::chrono::milliseconds metadataTimeout)
    : m_daemon(daemon),
      m_book(book),
      m_target(target),
      m_lifetime(lifetime),
      m_now(std::move(now)),
      m_metadataTimeout(metadataTimeout) {}

Aria2cPollVerdict Aria2cPoller::judge(const QString &gid, const Status &status,
                                      const Aria2cTaskBook::MetadataWait &wait, const QDateTime &now,
                                      std::chrono::milliseconds metadataTimeout) {
    if (wait.pending) {
        if (wait.since && wait.since->msecsTo(now) > metadataTimeout.count())
            return verdictOf(Action::metadataTimedOut, QStringLiteral("磁力元数据解析超时，请检查网络或稍后重试"));
        if (status.is(State::error) && status.errorCode == QStringLiteral("12"))
            return verdictOf(Action::duplicateInfoHash);
        if (status.is(State::error)) {
            // aria2 leaves the message empty for some errors; its code still tells what went wrong.
            return verdictOf(Action::metadataFailed,
                             status.errorMessage && !status.errorMessage->isEmpty()
                                 ? *status.errorMessage
                                 : QStringLiteral("aria2c metadata error (errorCode=%1)")
                                       .arg(status.errorCode.value_or(QStringLiteral("?"))));
        }
        return verdictOf(wait.resolving ? Action::resolving : Action::lookForMetadata);
    }
    if (status.is(State::complete) && status.isFollowed()) {
        Aria2cPollVerdict verdict = verdictOf(Action::switchToContent);
        verdict.contentGid = status.followedBy->first();
        return verdict;
    }
    if (status.is(State::complete))
        return verdictOf(Action::finish);
    if (status.is(State::removed))
        return verdictOf(Action::removed, QStringLiteral("aria2c download removed"), QStringLiteral("gid=%1").arg(gid));
    if (status.is(State::error))
        return verdictOf(Action::failed,
                         status.errorMessage && !status.errorMessage->isEmpty() ? *status.errorMessage
                                                                                : QStringLiteral("aria2c error"),
                         QStringLiteral("gid=%1 errorCode=%2").arg(gid, status.errorCode.value_or(QString())));
    return verdictOf(Action::progress);
}

void Aria2cPoller::pollOnce() {
    struct Counted {
        std::atomic<quint64> &polls;
        ~Counted() { ++polls; }
    } counted{m_completedPolls};
    const std::map<qint64, QString> tracked = m_book.bindings();
    if (tracked.empty())
        return;
    logLine(QStringLiteral("[Aria2cRPC] pollAllTasks: %1 tasks").arg(tracked.size()));

    Aria2cRPCClient &rpc = m_daemon.rpc();
    for (const auto &[taskId, gid] : tracked) {
        if (m_lifetime.isCancelled())
            return;
        // Every second, for every task: the file list, which grows with the torrent, is asked for
        // only where it is read (a waiting task, and a finished download below).
        const auto status = rpc.tellStatus(gid, Aria2cRPCClient::statusKeys());
        if (!status) {
            logLine(QStringLiteral("[Aria2cRPC] poll 错误 taskId=%1 error=%2").arg(taskId).arg(describe(status.error())));
            if (isConnectionRefused(status.error())) {
                m_daemon.connectionLost();
                return;
            }
            // aria2 no longer knows the download or answers nonsense for it: the task cannot go
            // on and is told so. A reply that merely failed to decode is asked again next time.
            if (std::holds_alternative<Aria2cRPCClient::RPCError>(status.error()) && m_book.gidOf(taskId) == gid) {
                m_book.clear(taskId, gid);
                m_target.downloadFailed(taskId,
                                        toEngineFailure(toAria2cFailure(status.error()), QStringLiteral("gid=%1").arg(gid)));
            }
            continue;
        }

        const Aria2cPollVerdict verdict = judge(gid, *status, m_book.metadataWait(taskId), m_now(), m_metadataTimeout);
        switch (verdict.action) {
        case Action::metadataTimedOut:
        case Action::metadataFailed:
            m_target.metadataFailed(taskId, gid, Aria2cRPCClient::RPCError::rpcError(-1, verdict.message));
            break;
        case Action::duplicateInfoHash:
            m_target.duplicateInfoHash(taskId, gid, *status);
            break;
        case Action::resolving:
            break;
        case Action::lookForMetadata:
            pollPendingTask(taskId, gid, *status);
            break;
        case Action::switchToContent:
            m_book.moveToGid(taskId, gid, verdict.contentGid);
            (void)rpc.unpause(verdict.contentGid);
            logLine(QStringLiteral("[Aria2cRPC] 元数据父GID完成，切换到内容GID taskId=%1 parent=%2 content=%3")
                        .arg(taskId)
                        .arg(gid, verdict.contentGid));
            break;
        case Action::finish: {
            // Only while the task is still bound to it: a download being moved to its saved
            // torrent reports through the new one.
            if (m_book.gidOf(taskId) != gid)
                break;
            const auto listed = rpc.tellStatus(gid, Aria2cRPCClient::statusKeysWithFiles());
            m_target.downloadFinished(taskId, gid, listed ? *listed : *status);
            break;
        }
        case Action::removed:
            // Removed behind the engine's back (the engine's own removals unbind first).
            if (m_book.unbindIfBoundTo(taskId, gid))
                m_target.downloadFailed(
                    taskId, toEngineFailure(Aria2cRPCClient::RPCError::rpcError(-1, verdict.message), verdict.detail));
            break;
        case Action::failed:
            m_book.unbindIfBoundTo(taskId, gid);
            m_target.downloadFailed(taskId,
                                    toEngineFailure(Aria2cRPCClient::RPCError::rpcError(-1, verdict.message), verdict.detail));
            break;
        case Action::progress:
            m_target.downloadProgressed(taskId, *status);
            break;
        }
    }
}

void Aria2cPoller::pollPendingTask(qint64 taskId, const QString &gid, const Status &status) {
    // Whether the file list is real shows only in the list. A magnet's metadata download lists
    // one placeholder; a torrent lists its files at once, and is then resolved, so a long list
    // is read here once.
    Status seen = status;
    if (!seen.isFollowed()) {
        if (auto listed = m_daemon.rpc().tellStatus(gid, Aria2cRPCClient::statusKeysWithFiles()))
            seen = std::move(*listed);
    }
    if (MagnetMetadataReadiness::isReady(seen)) {
        if (!m_book.markResolving(taskId))
            return;
        logLine(QStringLiteral("[Aria2cRPC] 检测到元数据就绪 taskId=%1 totalBytes=%2 followedBy=%3")
                    .arg(taskId)
                    .arg(seen.totalBytes())
                    .arg(seen.followedBy ? seen.followedBy->size() : 0));
        m_target.metadataReady(taskId, gid, std::move(seen));
        return;
    }
    logLine(QStringLiteral("[Aria2cRPC] 等待元数据 taskId=%1 totalBytes=%2 files=%3 status=%4 followedBy=%5")
                .arg(taskId)
                .arg(seen.totalBytes())
                .arg(seen.files ? seen.files->size() : 0)
                .arg(seen.status)
                .arg(seen.followedBy ? seen.followedBy->size() : 0));
    m_target.downloadProgressed(taskId, seen);
}

} // namespace tarvio
