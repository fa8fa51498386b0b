// Failures the engines report, on the main thread. Retries and magnet choices build on these
// entry points.
#include "manager/download_manager.h"

#include "platform/log.h"
#include "storage/database_manager.h"

namespace tarvio {

void DownloadManager::handleEngineFailure(EngineKind kind, qint64 taskId, const EngineFailure &failure) {
    // Magnets not stored yet and duplicate info hashes are the magnet flow's to show.
    if (kind == EngineKind::aria2 && handleMagnetFailure(taskId, failure))
        return;
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    markItemFailed(taskId, itemId == m_taskIdToUUID.cend() ? QUuid() : *itemId, failure.message);
}

void DownloadManager::markItemFailed(qint64 dbId, const QUuid &itemId, const QString &reason) {
    platform::logLine(QStringLiteral("[Tarvio] 下载失败: taskId=%1 reason=%2").arg(QString::number(dbId), reason));
    m_pendingResumeStates.erase(dbId);
    m_pendingDownloadedSizes.erase(dbId);
    (void)m_services.taskStore->updateStatus(dbId, QStringLiteral("failed"));
    m_items.update(itemId, [](DownloadItem &item) {
        item.state = DownloadState::failed;
        item.speed.reset();
        item.remainingTime.reset();
    });
    scheduleChanged();
    // The freed slot goes to the next waiting task once the caller (possibly a start made by
    // the scheduler) has returned.
    QMetaObject::invokeMethod(this, &DownloadManager::scheduleDownloads, Qt::QueuedConnection);
}

void DownloadManager::resumeSubtitlePostprocessIfNeeded(qint64 taskId, const DownloadTaskRecord &record) {
    (void)taskId;
    (void)record;
}

} // namespace tarvio
