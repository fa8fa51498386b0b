// What the engines report, on the main thread: progress into the list, ends into the store.
// The scheduler, completion routing, retries and magnet choices build on these entry points.
#include "manager/download_manager.h"

#include "platform/log.h"
#include "storage/database_manager.h"

namespace tarvio {

void DownloadManager::scheduleDownloads() {}

void DownloadManager::handleEngineProgress(EngineKind kind, const DownloadProgress &progress) {
    (void)kind;
    const auto itemId = m_taskIdToUUID.constFind(progress.taskId);
    if (itemId == m_taskIdToUUID.cend())
        return;
    m_items.update(*itemId, [&](DownloadItem &item) {
        item.downloadedBytes = progress.downloadedBytes;
        item.totalBytes = progress.totalBytes;
        if (progress.totalBytes > 0)
            item.progress = double(progress.downloadedBytes) / double(progress.totalBytes);
        item.speed = formatSpeed(progress.bytesPerSecond);
    });
}

void DownloadManager::handleMainDownloadCompletion(qint64 taskId, const QString &filePath, const QString &sha256,
                                                   bool isFragmentCompletion) {
    (void)isFragmentCompletion;
    (void)m_services.taskStore->updateCompletion(taskId, filePath, sha256);
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    if (itemId == m_taskIdToUUID.cend())
        return;
    m_items.update(*itemId, [](DownloadItem &item) {
        item.state = DownloadState::completed;
        item.progress = 1.0;
        item.speed.reset();
        item.remainingTime.reset();
    });
    scheduleChanged();
}

void DownloadManager::handleEngineFailure(EngineKind kind, qint64 taskId, const EngineFailure &failure) {
    // Magnets not stored yet and duplicate info hashes are the magnet flow's to show.
    if (kind == EngineKind::aria2 && handleMagnetFailure(taskId, failure))
        return;
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    markItemFailed(taskId, itemId == m_taskIdToUUID.cend() ? QUuid() : *itemId, failure.message);
}

void DownloadManager::markItemFailed(qint64 dbId, const QUuid &itemId, const QString &reason) {
    platform::logLine(QStringLiteral("[Tarvio] 下载失败: taskId=%1 reason=%2").arg(QString::number(dbId), reason));
    (void)m_services.taskStore->updateStatus(dbId, QStringLiteral("failed"));
    m_items.update(itemId, [](DownloadItem &item) {
        item.state = DownloadState::failed;
        item.speed.reset();
        item.remainingTime.reset();
    });
    scheduleChanged();
}

void DownloadManager::resumeSubtitlePostprocessIfNeeded(qint64 taskId, const DownloadTaskRecord &record) {
    (void)taskId;
    (void)record;
}

} // namespace tarvio
