#pragma once

#include <QString>

namespace tarvio::platform {

// XDG base folders (the environment variable when set to an absolute path, else the default
// below $HOME). Computed on every call; nothing is created.
QString homeDir();
QString dataHome();    // $XDG_DATA_HOME or ~/.local/share
QString configHome();  // $XDG_CONFIG_HOME or ~/.config
QString cacheHome();   // $XDG_CACHE_HOME or ~/.cache
// The user's download folder: QStandardPaths::DownloadLocation, else $HOME/Downloads.
QString downloadsDir();
// The folder that holds the running executable.
QString executableDir();

} // namespace tarvio::platform
