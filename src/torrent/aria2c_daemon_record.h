#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace tarvio {

// What a later run needs to stop the daemon this run started, should this run end without
// stopping it (a crash, SIGKILL, a power cut of the session): the daemon's process id, its RPC
// port and secret, the program and its session file. Kept as a small JSON file of mode 0600 in
// the daemon's state folder, so it is there also where no keyring answers.
struct Aria2cDaemonRecord {
    pid_t pid = -1;
    quint16 rpcPort = 0;
    QString secret;
    QString program;
    QString sessionPath;

    // Nothing when the file is missing or unreadable.
    [[nodiscard]] static std::optional<Aria2cDaemonRecord> read(const QString &path);
    // Replaces the file at once (written aside, then renamed); created 0600, never through a
    // symbolic link. False when it could not be written.
    bool write(const QString &path) const;
    static void remove(const QString &path);
};

// What the system tells about local processes and sockets (Linux's /proc), for deciding whom
// the daemon's RPC port belongs to before its secret is sent there.
namespace aria2c_processes {

// The inodes of the TCP sockets that take connections to 127.0.0.1:`port`: listeners on
// 127.0.0.1, on 0.0.0.0, on :: and on ::ffff:127.0.0.1.
[[nodiscard]] std::vector<quint64> loopbackListeners(quint16 port);
// Whether process `pid` holds the socket `inode` (only processes of this user can be looked at).
[[nodiscard]] bool holdsSocket(pid_t pid, quint64 inode);
// The processes of this user that hold one of `inodes`.
[[nodiscard]] std::vector<pid_t> holdersOf(const std::vector<quint64> &inodes);
// The process exists and is no zombie.
[[nodiscard]] bool isAlive(pid_t pid);
// The process's argument list; empty when it is gone or cannot be read.
[[nodiscard]] QStringList commandLine(pid_t pid);
// An aria2c whose command line saves its session to `sessionPath`: a daemon this application
// started on this state folder.
[[nodiscard]] bool isOwnDaemon(pid_t pid, const QString &sessionPath);

} // namespace aria2c_processes

} // namespace tarvio
