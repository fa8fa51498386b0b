// The session restore, once per daemon session: aria2's broken downloads go,
// and the task map is rebuilt from the stored keys, the stored magnet tasks and
// aria2's own lists.
#include "torrent/aria2c_rpc_downloader.h"

#include "engines/download_request_headers.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"
#include "torrent/magnet_metadata_readiness.h"

#include <QSet>
#include <QStringList>

#include <algorithm>

namespace tarvio {

using platform::logLine;
using Status = Aria2cRPCClient::DownloadStatus;
using StatusList = QList<Aria2cRPCClient::DownloadStatus>;

namespace {

constexpr int kStoppedListSize = 200;
constexpr int kWaitingListSize = 100;

QString lastComponentOf(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

bool hasRealFile(const Status &status) {
    if (!status.files)
        return false;
    return std::any_of(status.files->cbegin(), status.files->cend(), [](const Aria2cRPCClient::FileInfo &file) {
        return !MagnetMetadataReadiness::isPlaceholderPath(file.path) && file.fileLength() != 0;
    });
}

bool onlyPlaceholders(const Status &status) {
    if (!status.files || status.files->isEmpty())
        return true;
    return std::all_of(status.files->cbegin(), status.files->cend(), [](const Aria2cRPCClient::FileInfo &file) {
        return MagnetMetadataReadiness::isPlaceholderPath(file.path) ||
               lastComponentOf(file.path).startsWith(QStringLiteral("[METADATA]"));
    });
}

std::optional<QString> lowerInfoHash(const Status &status) {
    if (!status.infoHash || status.infoHash->isEmpty())
        return std::nullopt;
    return status.infoHash->toLower();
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
    return task && (task->status == QStringLiteral("downloading") || task->status == QStringLiteral("waiting"));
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
        const auto status = rpc.tellStatus(gid);
        if (!status || status->status == QStringLiteral("error") || status->status == QStringLiteral("removed"))
            return false;
        m_book.bind(taskId, gid);
        if (status->status == QStringLiteral("active") || status->status == QStringLiteral("waiting"))
            (void)rpc.pause(gid);
        logLine(QStringLiteral("[Aria2cRPC] 保持暂停 taskId=%1 gid=%2 status=%3").arg(taskId).arg(gid, status->status));
        return true;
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
        if (status.status == QStringLiteral("error")) {
            drop(status.gid);
            logLine(QStringLiteral("[Aria2cRPC] 清除 error 下载 gid=%1").arg(status.gid));
        } else if (status.status == QStringLiteral("complete") && status.followedBy && !status.followedBy->isEmpty()) {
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
    Aria2cRPCClient &rpc = m_daemon.rpc();

    // 1. What aria2 holds now.
    const StatusList resumable = fetchResumableAriaDownloads();
    const StatusList firstStopped = rpc.tellStopped(0, kStoppedListSize).value_or(StatusList());
    QSet<QString> live;
    for (const Status &status : resumable)
        live.insert(status.gid);
    std::map<QString, QString> stoppedStatus;
    std::map<QString, QString> parentToChild;
    for (const Status &status : firstStopped) {
        stoppedStatus[status.gid] = status.status;
        if (status.followedBy && !status.followedBy->isEmpty())
            parentToChild[status.gid] = status.followedBy->first();
    }

    // 2. The keys stored for tasks.
    int restored = 0;
    for (const auto &[taskId, storedGid] : m_book.storedGids()) {
        if (m_lifetime.isCancelled())
            return;
        QString candidate = storedGid;
        if (const auto it = parentToChild.find(storedGid); it != parentToChild.end() && it->second != storedGid) {
            candidate = it->second;
            logLine(QStringLiteral("[Aria2cRPC] pass1 父GID %1 → 子GID %2").arg(storedGid, candidate));
        }
        const auto stopped = stoppedStatus.find(candidate);
        const bool finished = stopped != stoppedStatus.end() && stopped->second == QStringLiteral("complete");
        if ((live.contains(candidate) || finished) && bindRestoredTask(taskId, candidate)) {
            ++restored;
            continue;
        }
        m_book.clear(taskId, storedGid);
        logLine(QStringLiteral("[Aria2cRPC] 清理失效 GID 映射 taskId=%1 gid=%2").arg(taskId).arg(storedGid));
    }

    // 3. Indexes of the stored magnet tasks. The store lists the newest first;
    // the oldest wins.
    QSet<QString> bound;
    for (const auto &[taskId, gid] : m_book.bindings())
        bound.insert(gid);
    const auto stored = m_services.taskStore->fetchAllTasks();
    if (!stored)
        logLine(QStringLiteral("[Aria2cRPC] 任务读取失败: %1").arg(stored.error().description()));
    const QList<DownloadTaskRecord> tasks = stored.value_or(QList<DownloadTaskRecord>{});
    std::map<QString, qint64> byHash;
    std::map<QString, QList<qint64>> byName;
    std::map<QString, qint64> byNameAndSize;
    for (const DownloadTaskRecord &task : tasks) {
        if (task.siteName != QStringLiteral("magnet"))
            continue;
        if (const auto hash = extractInfoHash(task.url))
            byHash[hash->toLower()] = task.id;
        if (!task.fileName.isEmpty()) {
            byName[task.fileName].append(task.id);
            if (task.fileSize > 0)
                byNameAndSize[task.fileName + QLatin1Char('|') + QString::number(task.fileSize)] = task.id;
        }
    }

    // 4. aria2's resumable downloads that no key named.
    for (const Status &status : resumable) {
        if (bound.contains(status.gid) || m_lifetime.isCancelled())
            continue;
        std::optional<qint64> taskId;
        if (const auto hash = lowerInfoHash(status); hash && byHash.contains(*hash)) {
            taskId = byHash[*hash];
        } else if (status.files) {
            if (status.files->isEmpty())
                continue;
            auto file =
                std::find_if(status.files->cbegin(), status.files->cend(), [](const Aria2cRPCClient::FileInfo &f) {
                    return !f.path.contains(QStringLiteral("[METADATA]"));
                });
            if (file == status.files->cend())
                file = status.files->cbegin();
            const QString name = lastComponentOf(file->path);
            if (name.isEmpty() || name.startsWith(QStringLiteral("[METADATA]"))) {
                logLine(QStringLiteral("[Aria2cRPC] pass2 跳过 [METADATA] gid=%1 fileName=%2").arg(status.gid, name));
                continue;
            }
            const QString key = name + QLatin1Char('|') + QString::number(status.totalBytes());
            if (const auto it = byNameAndSize.find(key); it != byNameAndSize.end())
                taskId = it->second;
            else if (const auto named = byName.find(name); named != byName.end() && named->second.size() == 1)
                taskId = named->second.first();
        }
        // A task that already has its download keeps it.
        if (!taskId || m_book.isBound(*taskId) || !bindRestoredTask(*taskId, status.gid))
            continue;
        ++restored;
        const QString fileName =
            status.files && !status.files->isEmpty() ? lastComponentOf(status.files->first().path) : QString();
        logLine(QStringLiteral("[Aria2cRPC] pass2 匹配: taskId=%1 gid=%2 fileName=%3 status=%4")
                    .arg(*taskId)
                    .arg(status.gid, fileName, status.status));
        if (onlyPlaceholders(status))
            m_book.enterMetadataWait(*taskId, m_services.now(), true);
    }
    if (restored > 0)
        logLine(QStringLiteral("[Aria2cRPC] 已恢复 %1 个 GID 映射").arg(restored));

    // 5. Downloads that finished while the application was closed.
    for (const Status &status : rpc.tellStopped(0, kStoppedListSize).value_or(StatusList())) {
        if (status.gid.isEmpty() || live.contains(status.gid) || bound.contains(status.gid) ||
            status.status != QStringLiteral("complete") || (status.followedBy && !status.followedBy->isEmpty()))
            continue;
        const auto hash = lowerInfoHash(status);
        if (!hash || !byHash.contains(*hash))
            continue;
        const qint64 taskId = byHash[*hash];
        const auto task = m_services.taskStore->fetchTask(taskId).value_or(std::nullopt);
        // Reported once: a task stored as completed, or one that has a download of
        // its own now, is left alone.
        if (!task || task->status == QStringLiteral("completed") || m_book.isBound(taskId))
            continue;
        logLine(
            QStringLiteral("[Aria2cRPC] pass2.1 stopped 匹配 completed: taskId=%1 gid=%2").arg(taskId).arg(status.gid));
        (void)m_services.taskStore->updateStatus(taskId, QStringLiteral("completed"));
        (void)m_services.taskStore->updateProgress(taskId, status.completedBytes(), std::nullopt);
        m_book.bind(taskId, status.gid);
        const QString path = completedFilePath(status);
        tidyFinishedDownload(taskId, status);
        // Reported from a work item of its own (the restore runs inside a start)
        // and then left unbound, so that the poll does not report it a second time.
        const auto run = adoptRun(taskId);
        m_book.unbind(taskId, status.gid);
        m_table.spawn([this, run, path] {
            const QString digest = path.isEmpty() ? QString() : platform::sha256File(path).value_or(QString());
            if (!m_lifetime.isCancelled())
                completeTask(run->taskId, path, digest);
        });
    }

    // 6. Finished metadata downloads whose content download lives on.
    const StatusList secondStopped = rpc.tellStopped(0, kStoppedListSize).value_or(StatusList());
    QSet<QString> listed;
    std::map<QString, QString> parentByHash;
    for (const StatusList *list : {&resumable, &secondStopped}) {
        for (const Status &status : *list) {
            listed.insert(status.gid);
            if (status.status == QStringLiteral("complete") && status.followedBy && !status.followedBy->isEmpty())
                if (const auto hash = lowerInfoHash(status))
                    parentByHash[*hash] = status.followedBy->first();
        }
    }
    bound.clear();
    for (const auto &[taskId, gid] : m_book.bindings())
        bound.insert(gid);
    for (const Status &status : secondStopped) {
        const auto hash = lowerInfoHash(status);
        if (bound.contains(status.gid) || !hash)
            continue;
        const auto child = parentByHash.find(*hash);
        if (child == parentByHash.end() || child->second.isEmpty() || !listed.contains(child->second) ||
            bound.contains(child->second))
            continue;
        const auto owner = std::find_if(tasks.cbegin(), tasks.cend(), [&](const DownloadTaskRecord &task) {
            return task.siteName == QStringLiteral("magnet") && task.url.toLower().contains(*hash);
        });
        if (owner == tasks.cend() || m_book.isBound(owner->id) || !bindRestoredTask(owner->id, child->second))
            continue;
        bound.insert(child->second);
        logLine(QStringLiteral("[Aria2cRPC] pass2.5 元数据父→子GID 绑定: taskId=%1 "
                               "parentGid=%2 childGid=%3")
                    .arg(owner->id)
                    .arg(status.gid, child->second));
    }

    // 7. Magnets aria2 no longer has: added again, waiting for their metadata
    // like new ones.
    QSet<QString> sessionHashes;
    for (const StatusList *list : {&resumable, &secondStopped}) {
        for (const Status &status : *list)
            if (const auto hash = lowerInfoHash(status))
                sessionHashes.insert(*hash);
    }
    QString folder = userDownloadPath();
    if (folder.isEmpty())
        folder = stateDirectory();
    for (const DownloadTaskRecord &task : tasks) {
        if ((task.status != QStringLiteral("downloading") && task.status != QStringLiteral("waiting")) ||
            task.siteName != QStringLiteral("magnet") || task.url.isEmpty() || m_book.isBound(task.id) ||
            m_lifetime.isCancelled())
            continue;
        const auto hash = extractInfoHash(task.url);
        if (hash && sessionHashes.contains(hash->toLower())) {
            logLine(QStringLiteral("[Aria2cRPC] pass3 跳过已在 session 中的磁力 "
                                   "taskId=%1 infoHash=%2")
                        .arg(task.id)
                        .arg(*hash));
            continue;
        }
        m_book.clear(task.id, m_book.storedGid(task.id));
        MagnetDownloadPlan plan;
        plan.url = task.url;
        plan.outputPath = folder;
        RunPtr run = makeRun(task.id);
        // A start of the task that is under way adds it itself.
        if (!m_table.add(run))
            continue;
        m_table.spawn([this, run, plan, cancelMark = m_cancelOrder->lastAsked()] {
            runTask(run, [&] { startMagnetDownload(run, plan, true, cancelMark); });
        }, run);
        logLine(QStringLiteral("[Aria2cRPC] 重新添加磁力下载 taskId=%1 url=%2").arg(task.id).arg(task.url.left(80)));
    }

    // 8. Whatever is bound and meant to run, runs.
    for (const auto &[taskId, gid] : m_book.bindings()) {
        if (m_lifetime.isCancelled())
            return;
        if (!storedAsRunning(taskId))
            continue;
        const auto status = rpc.tellStatus(gid);
        if (!status || (status->status != QStringLiteral("waiting") && status->status != QStringLiteral("paused")))
            continue;
        (void)rpc.unpause(gid);
        logLine(QStringLiteral("[Aria2cRPC] pass4 强制 unpause taskId=%1 gid=%2 status=%3")
                    .arg(taskId)
                    .arg(gid, status->status));
    }
}

} // namespace tarvio
