// Launch restore: the stored tasks back in the list, their parts back in their runs.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "manager/download_persisted_task_load.h"
#include "platform/log.h"
#include "storage/database_manager.h"
#include "storage/localization.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace tarvio {

using platform::logLine;

namespace {

struct LoadedTask {
    DownloadPersistedTaskLoadPlan plan;
    DownloadPersistedTaskLoadHydrationOutcome outcome;
};

// The plan and the decoded records of every row. Both are pure, and decoding the stored JSON is
// most of a launch with many tasks, so the rows are shared out over a few threads; the results
// are applied afterwards on the main thread, in the rows' order.
QList<LoadedTask> planAndHydrate(const QList<DownloadTaskRecord> &records, bool autoStart) {
    QList<LoadedTask> loaded(records.size());
    const auto work = [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const DownloadTaskRecord &record = records[i];
            loaded[i].plan = DownloadPersistedTaskLoadPlanner::plan(record, autoStart);
            loaded[i].outcome = DownloadPersistedTaskLoadHydration::hydrate(
                record, loaded[i].plan, QUuid::createUuid(), DownloadManager::formatFileSize(record.fileSize));
        }
    };
    constexpr qsizetype kRowsPerThread = 1000;
    const qsizetype threadCount = std::clamp<qsizetype>(
        std::min<qsizetype>(std::thread::hardware_concurrency(), 4), 1, records.size() / kRowsPerThread + 1);
    const qsizetype chunk = (records.size() + threadCount - 1) / threadCount;
    std::vector<std::jthread> helpers;
    for (qsizetype t = 1; t < threadCount; ++t)
        helpers.emplace_back(work, std::min(t * chunk, records.size()), std::min((t + 1) * chunk, records.size()));
    work(0, std::min(chunk, records.size()));
    helpers.clear();  // joins them
    return loaded;
}

} // namespace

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
    QList<LoadedTask> loaded = planAndHydrate(records, m_settings.autoStart);
    QList<DownloadItem> items;
    items.reserve(records.size());
    // The corrections below go to the store in one transaction.
    const bool batched = m_services.taskStore->beginBatch().has_value();
    for (qsizetype i = 0; i < records.size(); ++i) {
        const DownloadTaskRecord &record = records[i];
        const DownloadPersistedTaskLoadPlan &plan = loaded[i].plan;
        DownloadPersistedTaskLoadHydrationOutcome &outcome = loaded[i].outcome;
        m_taskIdToUUID.insert(record.id, outcome.item.id);
        // A row that already holds its correction (a task that fails its load on every launch)
        // is not written again.
        if (plan.statusToPersist && record.status != *plan.statusToPersist)
            (void)m_services.taskStore->updateStatus(record.id, *plan.statusToPersist);
        if (plan.stageToPersist && record.taskStage != rawValue(*plan.stageToPersist))
            (void)m_services.taskStore->updateTaskStage(record.id, *plan.stageToPersist);
        if (plan.shouldTrackPostprocessTask)
            m_runs.of(record.id).postprocessActive = true;
        if (outcome.mergeInfo)
            restoreMergeInfo(record.id, *outcome.mergeInfo);
        if (outcome.subtitleTrack) {
            logLine(QStringLiteral("[DB] 恢复字幕信息: taskId=%1 lang=%2")
                        .arg(QString::number(record.id), outcome.subtitleTrack->languageCode));
            m_runs.of(record.id).subtitle = std::move(*outcome.subtitleTrack);
        }
        if (outcome.videoFragmentInfo || outcome.audioFragmentInfo) {
            logLine(QStringLiteral("[DB] 恢复 fragment 信息: taskId=%1 video=%2 audio=%3")
                        .arg(QString::number(record.id), QString::number(outcome.videoFragmentInfo ? 1 : 0),
                             QString::number(outcome.audioFragmentInfo ? 1 : 0)));
            if (outcome.videoFragmentInfo)
                m_runs.of(record.id).videoFragments = std::move(*outcome.videoFragmentInfo);
            if (outcome.audioFragmentInfo)
                m_runs.of(record.id).audioFragments = std::move(*outcome.audioFragmentInfo);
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
    for (const DownloadTaskRecord &record : DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(records, m_settings.autoStart))
        resumeSubtitlePostprocessIfNeeded(record.id, record);
}

} // namespace tarvio
