// Launch restore: the stored tasks back in the list, their bookkeeping back in the maps.
#include "manager/download_manager.h"

#include "manager/download_persisted_task_load.h"
#include "platform/log.h"
#include "storage/database_manager.h"
#include "storage/localization.h"

namespace tarvio {

using platform::logLine;

QList<DownloadTaskRecord> DownloadManager::loadTasksFromDatabase() {
    const auto stored = m_services.taskStore->fetchAllTasks();
    if (!stored) {
        // Nothing is shown rather than a part of the list that the user might take for all of it.
        logLine(QStringLiteral("[DB] 任务读取失败: %1").arg(stored.error().description()));
        m_storeProblem = L(QStringLiteral("error.taskStoreUnreadable")).arg(stored.error().message);
        announce(&DownloadManager::storeProblemChanged);
        return {};
    }
    const QList<DownloadTaskRecord> &records = *stored;
    QList<DownloadItem> items;
    items.reserve(records.size());
    // The corrections below go to the store in one transaction.
    const bool batched = m_services.taskStore->beginBatch().has_value();
    for (const DownloadTaskRecord &record : records) {
        const QUuid itemId = QUuid::createUuid();
        m_taskIdToUUID.insert(record.id, itemId);
        const DownloadPersistedTaskLoadPlan plan = DownloadPersistedTaskLoadPlanner::plan(record, m_autoStart);
        DownloadPersistedTaskLoadHydrationOutcome outcome =
            DownloadPersistedTaskLoadHydration::hydrate(record, plan, itemId, formatFileSize(record.fileSize));
        if (plan.statusToPersist)
            (void)m_services.taskStore->updateStatus(record.id, *plan.statusToPersist);
        if (plan.stageToPersist)
            (void)m_services.taskStore->updateTaskStage(record.id, *plan.stageToPersist);
        if (plan.shouldTrackPostprocessTask)
            m_postprocessActiveTasks.insert(record.id);
        if (outcome.mergeInfo)
            restoreMergeInfo(record.id, *outcome.mergeInfo);
        if (outcome.subtitleTrack) {
            logLine(QStringLiteral("[DB] 恢复字幕信息: taskId=%1 lang=%2")
                        .arg(QString::number(record.id), outcome.subtitleTrack->languageCode));
            m_subtitleInfoMap[record.id] = std::move(*outcome.subtitleTrack);
        }
        if (outcome.videoFragmentInfo || outcome.audioFragmentInfo) {
            logLine(QStringLiteral("[DB] 恢复 fragment 信息: taskId=%1 video=%2 audio=%3")
                        .arg(QString::number(record.id), QString::number(outcome.videoFragmentInfo ? 1 : 0),
                             QString::number(outcome.audioFragmentInfo ? 1 : 0)));
            if (outcome.videoFragmentInfo)
                m_fragmentInfoCache[record.id] = std::move(*outcome.videoFragmentInfo);
            if (outcome.audioFragmentInfo)
                m_audioFragmentInfoCache[record.id] = std::move(*outcome.audioFragmentInfo);
        }
        items.append(std::move(outcome.item));
    }
    if (batched)
        (void)m_services.taskStore->commitBatch();
    m_items.reset(std::move(items));
    scheduleChanged();
    return records;
}

void DownloadManager::recoverPostprocessTasksAfterLaunch(const QList<DownloadTaskRecord> &records) {
    for (const DownloadTaskRecord &record : DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(records, m_autoStart))
        resumeSubtitlePostprocessIfNeeded(record.id, record);
}

} // namespace tarvio
