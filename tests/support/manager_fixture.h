#pragma once

// What the tests of the download manager and of the window share: the manager made the way tests
// make it, the parts and engines they reach through it, and what it keeps of each task's run.
#include "engines/download_engine.h"
#include "engines/external_download_engine.h"
#include "engines/fragment_download_engine.h"
#include "manager/download_manager.h"
#include "manager/finish/task_finisher.h"
#include "manager/intake/parse_flow.h"
#include "manager/intake/task_creator.h"
#include "manager/intake/torrent_intake.h"
#include "manager/operations/task_operations.h"
#include "manager/records/task_failure_reasons.h"
#include "manager/run/task_runner.h"
#include "manager/state/download_manager_options.h"
#include "torrent/aria2c_rpc_downloader.h"

#include <memory>
#include <optional>

namespace tarvio::test {

// How a test's manager starts; it never prepares notifications.
struct ManagerStart {
    // Load the stored tasks (and start what should start) as a launch does.
    bool loadPersistedState = true;
    // Downloads that may run at once; 0 leaves every task where its creation or the load put it.
    int maxRunningDownloads = DownloadManagerOptions{}.maxRunningDownloads;
};
[[nodiscard]] std::unique_ptr<DownloadManager> makeManager(const CoreServices &services, ManagerStart start = {});

// What the manager keeps of the task's run; nothing when it keeps none.
[[nodiscard]] std::optional<MergeInfo> mergeInfoOf(DownloadManager &manager, qint64 taskId);
[[nodiscard]] std::optional<MediaPhase> mediaPhaseOf(DownloadManager &manager, qint64 taskId);
[[nodiscard]] std::optional<FragmentDownloadInfo> videoFragmentsOf(DownloadManager &manager, qint64 taskId);
[[nodiscard]] std::optional<FragmentDownloadInfo> audioFragmentsOf(DownloadManager &manager, qint64 taskId);
[[nodiscard]] std::optional<SubtitleTrack> subtitleTrackOf(DownloadManager &manager, qint64 taskId);
[[nodiscard]] std::optional<QUuid> itemIdOf(DownloadManager &manager, qint64 taskId);
[[nodiscard]] bool isPostprocessActive(DownloadManager &manager, qint64 taskId);

} // namespace tarvio::test
