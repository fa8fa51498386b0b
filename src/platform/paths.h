#pragma once

#include <QString>
#include <QStringList>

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

// Creates `path` (its missing parents as usual) readable by the user alone (0700), or makes an
// existing folder so; a symbolic link at `path` is left as it is. False when no folder stands
// at `path` afterwards.
bool makePrivateFolder(const QString &path);
// Makes an existing regular file readable by the user alone (0600); anything else is left.
void makePrivateFile(const QString &path);

// `path` when nothing stands there (not even a dangling link) and it is not one of `reserved`,
// else the first "stem (n).ext" beside it for which both hold.
[[nodiscard]] QString freePathFor(const QString &path, const QStringList &reserved = {});

} // namespace tarvio::platform
