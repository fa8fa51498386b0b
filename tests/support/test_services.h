#pragma once

#include "storage/core_services.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace tarvio::test {

// A whole set of core services on one temporary folder, for a test that builds engines, the
// parse coordinator, post-processing or the manager the way the application does, without
// touching a process-wide instance or the environment:
//   - a task store file "downloads.db", a cookie store under "data/cookies" (exports under
//     "cache/ytdlp_cookies"), in-memory settings and secrets, no desktop notifications, a
//     workspace without a file manager whose opener notes each path it is given (openedPaths);
//   - paths: "data", "cache", and "resources" with an empty "resources/Bin";
//   - tools: "resources/Bin" first, then only the system folders /usr/bin and /bin (no tool
//     of the developer's own PATH is ever found); a test that wants a tool to be missing passes
//     its own search path.
// Everything is removed with the object.
class TestServices {
public:
    explicit TestServices(std::optional<QStringList> searchPath = QStringList{QStringLiteral("/usr/bin"),
                                                                              QStringLiteral("/bin")});
    TestServices(const TestServices &) = delete;
    TestServices &operator=(const TestServices &) = delete;

    [[nodiscard]] CoreServices &services() { return m_services; }
    operator CoreServices &() { return m_services; }

    // A path inside the temporary folder.
    [[nodiscard]] QString path(const QString &name) const { return m_dir.filePath(name); }
    [[nodiscard]] QString binFolder() const { return m_services.paths.binFolder(); }

    // A new task row; its id.
    qint64 newTask();

    // The paths the workspace was asked to open so far, oldest first (it opens asynchronously).
    [[nodiscard]] QStringList openedPaths() const;

    // Writes an executable /bin/sh script into the Bin folder; its path.
    QString writeBinScript(const QString &name, const QString &body);

private:
    QTemporaryDir m_dir;
    CoreServices m_services;
};

} // namespace tarvio::test
