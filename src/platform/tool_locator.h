#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio::platform {

// Finds the external programs the application runs (tarvio_helper, deno, ffmpeg, ffprobe,
// aria2c, lsof): first in the application's own Bin folder, then in the folders of the search
// path, in order. A candidate counts only when it is a regular file (or a link to one) that the
// user may execute; a folder or a plain file of that name is passed over. Only absolute search
// folders are looked in: an empty or relative entry of PATH (the current folder) never is, so
// a program dropped into whatever folder the application was started from is never run.
//
// Immutable and thread-safe; looks at the file system on every call, so a program installed
// while the application runs is found by the next lookup.
class ToolLocator {
public:
    // `binFolder`: the resources' Bin folder (may be empty: none). `searchPath`: the folders
    // looked in after it; absent means the PATH of the environment, read at each lookup.
    explicit ToolLocator(QString binFolder, std::optional<QStringList> searchPath = std::nullopt);

    // The absolute path of the first executable `name`; nothing when none of the folders has
    // one. A name that is empty or contains "/" is never looked up.
    [[nodiscard]] std::optional<QString> find(const QString &name) const;
    // find(name) in the Bin folder only.
    [[nodiscard]] std::optional<QString> findBundled(const QString &name) const;
    // find(name) in the search path only.
    [[nodiscard]] std::optional<QString> findOnSearchPath(const QString &name) const;

    [[nodiscard]] const QString &binFolder() const { return m_binFolder; }
    // The search folders in use now: the explicit list, or PATH split at ':' without its
    // empty and relative entries.
    [[nodiscard]] QStringList searchFolders() const;

    // An executable regular file at `path` (links followed).
    [[nodiscard]] static bool isExecutableFile(const QString &path);

private:
    QString m_binFolder;
    std::optional<QStringList> m_searchPath;
};

} // namespace tarvio::platform
