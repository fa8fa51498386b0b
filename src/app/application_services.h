#pragma once

#include "storage/core_services.h"

namespace tarvio {

// Builds the application's one set of core services on the user's folders: the settings file
// under $XDG_CONFIG_HOME/Tarvio, the desktop's secret service, its notification service, the
// task store and the cookie store under $XDG_DATA_HOME/Tarvio (exports under the caches folder;
// exports that an earlier run left behind are removed), and the tool locator over the
// resources' Bin folder and PATH. The folders are created first, and the legacy data folder is
// migrated. The shared accessors of the stores (`DatabaseManager::shared()`,
// `SettingsStore::shared()` ...) are pointed at the same objects,
// so the windows reach the very instances the core was handed.
//
// Call once, on the main thread, before anything else of the core runs.
CoreServices makeApplicationServices();

// Logs where the task store and the resources are, whether the store opened (and what went
// wrong at its start), and which of the tools the application runs were found.
void logStartup(const CoreServices &services);

} // namespace tarvio
