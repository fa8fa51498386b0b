#pragma once

#include <QString>

namespace tarvio {

// The application's own folders. `applicationSupport` is $XDG_DATA_HOME/Tarvio and `caches`
// $XDG_CACHE_HOME/Tarvio; both are computed on every access and the getters create nothing.
namespace AppDirectories {
QString applicationSupport();
QString caches();
// Creates applicationSupport, applicationSupport/cookies, caches, caches/js and
// caches/cipher-cache, each readable by the user alone (0700; an existing one is made so).
// Never fails (errors are swallowed).
void ensureDirectoriesExist();
// Moves the data of the legacy folder ~/.tarvio into the current folders; see the .cpp.
void migrateFromLegacyIfNeeded();
} // namespace AppDirectories

} // namespace tarvio
