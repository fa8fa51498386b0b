// What the manager holds of each task beyond its row: reading it, and keeping the merge record
// in memory and in the store together.
#include "manager/download_manager.h"

#include "platform/log.h"
#include "storage/database_manager.h"

namespace tarvio {

using platform::logLine;

// Gives access to the parts of a task kept in its run, looked up by task id. The getters return
// copies, so changing a result leaves the run as it was. The phase is held twice, in the run and
// in its merge record, and both functions here that write it set the two together.
std::optional<AudioInfo> DownloadManager::audioInfo(qint64 taskId) const { return m_runs.get(taskId, &TaskRun::merge); }
std::optional<MediaPhase> DownloadManager::mediaPhase(qint64 taskId) const { return m_runs.get(taskId, &TaskRun::phase); }
std::optional<FragmentDownloadInfo> DownloadManager::fragmentInfo(qint64 taskId) const {
    return m_runs.get(taskId, &TaskRun::videoFragments);
}
std::optional<FragmentDownloadInfo> DownloadManager::audioFragmentInfo(qint64 taskId) const {
    return m_runs.get(taskId, &TaskRun::audioFragments);
}
std::optional<SubtitleTrack> DownloadManager::subtitleTrack(qint64 taskId) const {
    return m_runs.get(taskId, &TaskRun::subtitle);
}
std::optional<QUuid> DownloadManager::itemIdOfTask(qint64 taskId) const {
    const auto it = m_taskIdToUUID.constFind(taskId);
    return it == m_taskIdToUUID.cend() ? std::nullopt : std::optional(*it);
}

void DownloadManager::persistMergeInfo(qint64 taskId, const AudioInfo &info) {
    (void)m_services.taskStore->updateMergeInfo(taskId, toJsonText(info));
}

// Works without a merge record too: the run's phase and the stored stage derived from it are
// written either way. Store results are dropped, so memory keeps the new phase even if a write
// fails.
void DownloadManager::updateMergePhase(qint64 taskId, MediaPhase phase) {
    TaskRun &run = m_runs.of(taskId);
    run.phase = phase;
    if (run.merge) {
        run.merge->phase = phase;
        persistMergeInfo(taskId, *run.merge);
    }
    (void)m_services.taskStore->updateTaskStage(taskId, downloadTaskStage(phase));
}

// Changes memory only: at launch the record has just been read from the store, so nothing is
// written back.
void DownloadManager::restoreMergeInfo(qint64 taskId, const AudioInfo &info) {
    m_runs.of(taskId).merge = info;
    m_runs.of(taskId).phase = info.phase;
    logLine(QStringLiteral("[Tarvio] 恢复合并信息: taskId=%1 phase=%2 vSize=%3 aSize=%4")
                .arg(QString::number(taskId), rawValue(info.phase), QString::number(info.videoSize),
                     QString::number(info.audioSize)));
}

} // namespace tarvio
