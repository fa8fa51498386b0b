// The session restore, once per daemon session: aria2's broken downloads go,
// and the task book is rebuilt from the stored keys, the stored magnet tasks and
// aria2's own lists.
#include "torrent/aria2c_rpc_downloader.h"

#include "engines/download_request_headers.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"
#include "storage/download_item.h"
#include "torrent/aria2c_session_restore_plan.h"
#include "torrent/magnet_metadata_readiness.h"

#include <algorithm>
#include <variant>

namespace tarvio {

using platform::logLine;
using Status = Aria2cRPCClient::DownloadStatus;
using StatusList = QList<Aria2cRPCClient::DownloadStatus>;

namespace {

constexpr int kStoppedListSize = 200;
constexpr int kWaitingListSize = 100;

bool hasRealFile(const Status &status) {
    if (!status.files)
        return false;
    return std::any_of(status.files->cbegin(), status.files->cend(), [](const Aria2cRPCClient::FileInfo &file) {
        return !MagnetMetadataReadiness::isPlaceholderPath(file.path) && file.fileLength() != 0;
    });
}

} // namespace

StatusList Aria2cRPCDownloader::fetchResumableAriaDownloads() {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    StatusList list;
    if (auto active = rpc.tellActive())
        list.append(*active);
    if (auto waiting = rpc.tellWaiting(0, kWaitingListSize))
        list.append(*waiting);
    return list;
}

bool Aria2cRPCDownloader::storedAsRunning(qint64 taskId) const {
    if (taskId < 1)
        return true;
    // A task that cannot be read is not run: its download waits, paused, for a later start.
    const auto task = m_services.taskStore->fetchTask(taskId).value_or(std::nullopt);
    const auto state = task ? downloadStateFromRaw(task->status) : std::nullopt;
    return state == DownloadState::downloading || state == DownloadState::waiting;
}

std::optional<QList<int>> Aria2cRPCDownloader::storedFileSelection(qint64 taskId) const {
    if (taskId < 1)
        return std::nullopt;
    const auto task = m_services.taskStore->fetchTask(taskId).value_or(std::nullopt);
    return task ? task->torrentFileSelection() : std::nullopt;
}

bool Aria2cRPCDownloader::bindRestoredTask(qint64 taskId, const QString &gid) {
    if (!storedAsRunning(taskId)) {
        // Bound but not run: a later start resumes the download in place. aria2
        // keeps what the user paused paused; a download its session brought back
        // running is paused again.
        Aria2cRPCClient &rpc = m_daemon.rpc();
        const auto status = rpc.tellStatus(gid, Aria2cRPCClient::statusKeys());
        if (!status || !status->isUsable())
            return false;
        m_book.bind(taskId, gid);
        if (status->is(Aria2cRPCClient::State::active) || status->is(Aria2cRPCClient::State::waiting))
            (void)rpc.pause(gid);
        logLine(QStringLiteral("[Aria2cRPC] 保持暂停 taskId=%1 gid=%2 status=%3").arg(taskId).arg(gid, status->status));
        return true;
    }
    // A plain download that would run again through a proxy aria2 cannot use (the user chose a
    // SOCKS proxy since) goes: the task's next start goes to an engine that can use it.
    if (const auto status = m_daemon.rpc().tellStatus(gid, Aria2cRPCClient::statusKeys());
        status && status->isUsable() && !followUserProxy(gid, *status)) {
        (void)m_daemon.rpc().forceRemove(gid);
        (void)m_daemon.rpc().removeDownloadResult(gid);
        logLine(QStringLiteral("[Aria2cRPC] SOCKS 代理下不再由 aria2c 续传 taskId=%1 gid=%2").arg(taskId).arg(gid));
        return false;
    }
    return bindTaskToGID(taskId, gid, true);
}

void Aria2cRPCDownloader::purgeBrokenAriaDownloads() {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    const auto stopped = rpc.tellStopped(0, kStoppedListSize);
    if (!stopped)
        return;
    // A stopped download leaves aria2's lists only with its result.
    const auto drop = [&rpc](const QString &gid) {
        (void)rpc.forceRemove(gid);
        (void)rpc.removeDownloadResult(gid);
    };
    for (const Status &status : *stopped) {
        if (status.is(Aria2cRPCClient::State::error)) {
            drop(status.gid);
            logLine(QStringLiteral("[Aria2cRPC] 清除 error 下载 gid=%1").arg(status.gid));
        } else if (status.is(Aria2cRPCClient::State::complete) && status.isFollowed()) {
            // Its result stays listed: the restore follows a stored key of it to its
            // child.
            (void)rpc.forceRemove(status.gid);
            logLine(QStringLiteral("[Aria2cRPC] 清除已完成的元数据父 GID gid=%1 followedBy=%2")
                        .arg(status.gid, status.followedBy->join(QLatin1Char(','))));
        } else if (!hasRealFile(status) && !m_book.ownerOf(status.gid)) {
            drop(status.gid);
            logLine(QStringLiteral("[Aria2cRPC] 清除孤立元数据下载 gid=%1 status=%2").arg(status.gid, status.status));
        }
    }
}

void Aria2cRPCDownloader::restoreGIDMapping() {
    Aria2cSessionSnapshot snapshot;
    snapshot.resumable = fetchResumableAriaDownloads();
    snapshot.stopped = m_daemon.rpc().tellStopped(0, kStoppedListSize).value_or(StatusList());
    snapshot.storedGids = m_book.storedGids();
    snapshot.bindings = m_book.bindings();
    const auto stored = m_services.taskStore->fetchAllTasks();
    if (!stored)
        logLine(QStringLiteral("[Aria2cRPC] 任务读取失败: %1").arg(stored.error().description()));
    snapshot.tasks = stored.value_or(QList<DownloadTaskRecord>{});

    for (const aria2c_session_restore::Step &step : aria2c_session_restore::plan(snapshot)) {
        if (m_lifetime.isCancelled())
            return;
        std::visit([this](const auto &s) { applyRestoreStep(s); }, step);
    }
    unpauseBoundRunningDownloads();
}

void Aria2cRPCDownloader::applyRestoreStep(const aria2c_session_restore::ForgetStoredGid &step) {
    m_book.clear(step.taskId, step.gid);
    logLine(QStringLiteral("[Aria2cRPC] 清理失效 GID 映射 taskId=%1 gid=%2").arg(step.taskId).arg(step.gid));
}

void Aria2cRPCDownloader::applyRestoreStep(const aria2c_session_restore::Bind &step) {
    if (!bindRestoredTask(step.taskId, step.gid)) {
        // Gone since aria2 listed it.
        if (step.storedGid)
            applyRestoreStep(aria2c_session_restore::ForgetStoredGid{step.taskId, *step.storedGid});
        return;
    }
    if (step.waitForMetadata)
        m_book.enterMetadataWait(step.taskId, m_services.now(), true);
    logLine(QStringLiteral("[Aria2cRPC] 恢复 GID 映射 taskId=%1 gid=%2 storedGid=%3")
                .arg(step.taskId)
                .arg(step.gid, step.storedGid.value_or(QStringLiteral("-"))));
}

void Aria2cRPCDownloader::applyRestoreStep(const aria2c_session_restore::ReportFinished &step) {
    const Status &status = step.status;
    logLine(QStringLiteral("[Aria2cRPC] 关闭期间已完成 taskId=%1 gid=%2").arg(step.taskId).arg(status.gid));
    (void)m_services.taskStore->updateStatus(step.taskId, DownloadState::completed);
    (void)m_services.taskStore->updateProgress(step.taskId, status.completedBytes(), std::nullopt);
    m_book.bind(step.taskId, status.gid);
    const QString path = completedFilePath(status);
    tidyFinishedDownload(step.taskId, status);
    // Reported from a work item of its own (the restore runs inside a start) and then left
    // unbound, so that the poll does not report it a second time.
    const auto run = adoptRun(step.taskId);
    m_book.unbind(step.taskId, status.gid);
    m_table.spawn([this, run, path] {
        const QString digest = path.isEmpty() ? QString() : platform::sha256File(path).value_or(QString());
        if (!m_lifetime.isCancelled())
            completeTask(run->taskId, path, digest);
    });
}

void Aria2cRPCDownloader::applyRestoreStep(const aria2c_session_restore::AddMagnetAgain &step) {
    m_book.clear(step.taskId, m_book.storedGid(step.taskId));
    MagnetDownloadPlan plan;
    plan.url = step.url;
    plan.outputPath = userDownloadPath();
    if (plan.outputPath.isEmpty())
        plan.outputPath = stateDirectory();
    RunPtr run = makeRun(step.taskId);
    // A start of the task that is under way adds it itself.
    if (!m_table.add(run))
        return;
    m_table.spawn([this, run, plan, cancelMark = m_cancelOrder->lastAsked()] {
        runTask(run, [&] { startMagnetDownload(run, plan, true, cancelMark); });
    }, run);
    logLine(QStringLiteral("[Aria2cRPC] 重新添加磁力下载 taskId=%1 url=%2").arg(step.taskId).arg(step.url.left(80)));
}

void Aria2cRPCDownloader::unpauseBoundRunningDownloads() {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    for (const auto &[taskId, gid] : m_book.bindings()) {
        if (m_lifetime.isCancelled())
            return;
        if (!storedAsRunning(taskId))
            continue;
        const auto status = rpc.tellStatus(gid, Aria2cRPCClient::statusKeys());
        if (!status || !status->isHeld() || !followUserProxy(gid, *status))
            continue;
        (void)rpc.unpause(gid);
        logLine(QStringLiteral("[Aria2cRPC] 强制 unpause taskId=%1 gid=%2 status=%3").arg(taskId).arg(gid, status->status));
    }
}

} // namespace tarvio
