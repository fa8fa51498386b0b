#pragma once

#include "engines/direct_http_file_metadata_resolver.h"
#include "engines/download_engine.h"
#include "engines/external_process_engine.h"
#include "engines/fragment_download_engine.h"
#include "manager/state/engine_registry.h"
#include "manager/state/pending_torrent_selection.h"
#include "torrent/aria2c_daemon.h"

#include <chrono>
#include <optional>
#include <vector>

namespace tarvio {

// How the download manager starts. The application uses the defaults; tests move the aria2
// daemon to private ports and shorten the engines' waits.
struct DownloadManagerOptions {
    // Load the stored tasks, restore their bookkeeping, start what should start.
    bool loadPersistedState = true;
    bool prepareNotifications = true;
    // Restore an interrupted collection import; absent: as loadPersistedState.
    std::optional<bool> restoreCollectionImportProgress;
    Aria2cDaemonConfig aria2Config;
    std::optional<DownloadEngine::Timing> httpTiming;
    std::optional<FragmentDownloadEngine::Timing> fragmentTiming;
    std::optional<ExternalProcessEngine::Timing> externalTiming;
    // Downloads that may run at once (tasks in post-processing do not count).
    int maxRunningDownloads = 99;
    // How long each request of the probe of a link no site claims may take.
    std::chrono::milliseconds directFileProbeTimeout = DirectHTTPFileMetadataResolver::kTimeout;
    // Engines registered after the application's own (builtInEngines()), each with one line.
    std::vector<EngineFactory> extraEngines;
    // How long a magnet's file-selection prompt waits for the file list.
    std::chrono::milliseconds torrentSelectionTimeout = PendingTorrentSelection::kDefaultTimeout;
};

} // namespace tarvio
