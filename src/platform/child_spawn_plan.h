#pragma once

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <array>
#include <expected>
#include <map>
#include <optional>

namespace tarvio::platform {

// What the caller asked for one of a child's standard descriptors (0, 1 or 2).
struct ChildStream {
    enum class Kind {
        null,          // /dev/null
        file,          // `path`; an output is created (0600) and truncated, or appended to
        pipe,          // a pipe whose other end this process keeps
        sameAsStdout,  // descriptor 2 only: a copy of descriptor 1
    };
    Kind kind = Kind::null;
    QString path;
    bool append = false;   // file output
    bool capture = false;  // pipe output: its bytes are kept besides going to the line callback
    friend bool operator==(const ChildStream &, const ChildStream &) = default;
};

// How one descriptor is made: opened (`path` with `openFlags`, close-on-exec added), a pipe, or
// left to become a copy of descriptor 1.
struct ChildDescriptorPlan {
    enum class Source { open, pipe, copyOfStdout };
    Source source = Source::open;
    QString path;
    int openFlags = 0;
    // An open that fails says which file it was ("cannot open <path> for reading|writing"); one of
    // /dev/null only that the streams could not be set up.
    bool namedOnFailure = false;
    friend bool operator==(const ChildDescriptorPlan &, const ChildDescriptorPlan &) = default;
};

// Everything a start decides before it opens or forks anything.
struct ChildSpawnPlan {
    // Where a program that names no folder is looked up; none for one that names a folder.
    std::optional<QString> searchPath;
    QList<QByteArray> argv;  // the program as given, then the arguments in UTF-8
    QList<QByteArray> envp;  // "NAME=value" in UTF-8
    std::array<ChildDescriptorPlan, 3> descriptors;
    friend bool operator==(const ChildSpawnPlan &, const ChildSpawnPlan &) = default;
};

// Decides a start from the caller's set-up: `environment` with `changes` applied (a value sets the
// name, nullopt removes it); the search path is PATH from that environment, else
// "/usr/local/bin:/usr/bin:/bin". Fails with "no program given" for an empty program. Pure.
[[nodiscard]] std::expected<ChildSpawnPlan, QString> planChildSpawn(
    const QString &program, const QStringList &arguments, QProcessEnvironment environment,
    const std::map<QString, std::optional<QString>> &changes, const std::array<ChildStream, 3> &streams);

} // namespace tarvio::platform
