/*
 * Builds a download manager with a test's few options and reads what it keeps of a task's run. The
 * getters go through the manager's task context, so they look at the manager's own state and keep
 * nothing here.
 */
#include "support/manager_fixture.h"

namespace tarvio::test {

std::unique_ptr<DownloadManager> makeManager(const CoreServices &services, ManagerStart start) {
    // Options not set here keep the defaults of DownloadManager::Options.
    DownloadManager::Options options;
    options.loadPersistedState = start.loadPersistedState;
    options.prepareNotifications = false;
    options.maxRunningDownloads = start.maxRunningDownloads;
    return std::make_unique<DownloadManager>(services, options);
}

std::optional<MergeInfo> mergeInfoOf(DownloadManager &manager, qint64 taskId) {
    // The member pointer selects the one field of TaskRun to fetch, so the caller gets a single
    // value and not the whole run.
    return manager.taskContext().tasks.get(taskId, &TaskRun::mergeInfo);
}
std::optional<MediaPhase> mediaPhaseOf(DownloadManager &manager, qint64 taskId) {
    return manager.taskContext().tasks.get(taskId, &TaskRun::phase);
}
std::optional<FragmentDownloadInfo> videoFragmentsOf(DownloadManager &manager, qint64 taskId) {
    return manager.taskContext().tasks.get(taskId, &TaskRun::videoFragments);
}
std::optional<FragmentDownloadInfo> audioFragmentsOf(DownloadManager &manager, qint64 taskId) {
    return manager.taskContext().tasks.get(taskId, &TaskRun::audioFragments);
}
std::optional<SubtitleTrack> subtitleTrackOf(DownloadManager &manager, qint64 taskId) {
    return manager.taskContext().tasks.get(taskId, &TaskRun::subtitle);
}
std::optional<QUuid> itemIdOf(DownloadManager &manager, qint64 taskId) {
    return manager.taskContext().tasks.itemIdOf(taskId);
}
bool isPostprocessActive(DownloadManager &manager, qint64 taskId) {
    // A plain bool, unlike the optionals above: false does not say whether a run is kept.
    return manager.taskContext().tasks.isPostprocessActive(taskId);
}

} // namespace tarvio::test
