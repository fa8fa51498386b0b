#pragma once

#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "torrent/aria2c_rpc_client.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio::test {

// Makes a .torrent of `seedFile` whose web seed is `seedUrl` (mktorrent -w). Empty on success,
// else what went wrong.
inline QString makeWebSeedTorrent(const QString &seedFile, const QUrl &seedUrl, const QString &torrentPath) {
    platform::ChildProcess mktorrent(QStringLiteral("mktorrent"),
                                     {QStringLiteral("-w"), seedUrl.toString(), QStringLiteral("-o"), torrentPath, seedFile});
    if (const auto started = mktorrent.start(); !started)
        return started.error();
    if (!mktorrent.waitForExit(std::chrono::seconds(30)))
        return QStringLiteral("mktorrent did not finish");
    if (!mktorrent.exitStatus().succeeded())
        return QString::fromUtf8(mktorrent.stderrData());
    return {};
}

// `count` distinct TCP ports on 127.0.0.1 that were free a moment ago (all bound at once, then
// released).
inline std::vector<quint16> freeLoopbackPorts(int count) {
    std::vector<int> sockets;
    std::vector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "no free loopback port";
            if (fd >= 0)
                ::close(fd);
            break;
        }
        sockets.push_back(fd);
        ports.push_back(ntohs(address.sin_port));
    }
    for (const int fd : sockets)
        ::close(fd);
    return ports;
}

// Debian's aria2c (installed by the setup).
inline QString systemAria2c() { return QStandardPaths::findExecutable(QStringLiteral("aria2c")); }

// The listening TCP and bound UDP sockets of process `pid`, as "proto address:port" texts with
// the address in /proc's hexadecimal form.
inline QStringList boundSocketsOf(pid_t pid) {
    std::set<QString> inodes;
    const QDir fdDir(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &entry : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char buffer[256];
        const QByteArray path = QFile::encodeName(fdDir.filePath(entry));
        const ssize_t size = ::readlink(path.constData(), buffer, sizeof buffer - 1);
        if (size <= 0)
            continue;
        const QString text = QString::fromLatin1(buffer, size);
        if (text.startsWith(QStringLiteral("socket:[")))
            inodes.insert(text.mid(8, text.size() - 9));
    }
    QStringList bound;
    for (const char *proto : {"tcp", "tcp6", "udp", "udp6"}) {
        QFile table(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(proto)));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = table.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10 || !inodes.contains(QString::fromLatin1(fields[9])))
                continue;
            const bool isTcp = QByteArray(proto).startsWith("tcp");
            if (isTcp && fields[3] != "0A")  // listening
                continue;
            bound.append(QLatin1String(proto) + QLatin1Char(' ') + QString::fromLatin1(fields[1]));
        }
    }
    return bound;
}

// True for an address of /proc/net/{tcp,udp}[6] on the loopback interface.
inline bool isLoopbackSocket(const QString &entry) {
    const QString address = entry.section(QLatin1Char(' '), 1).section(QLatin1Char(':'), 0, 0);
    return address == QStringLiteral("0100007F") || address == QStringLiteral("00000000000000000000000001000000");
}

// A temporary folder, free loopback ports, a memory secret store and a captured log for one
// daemon of the engine; aria2c runs with nothing leaving 127.0.0.1.
class Aria2cTestEnvironment {
public:
    Aria2cTestEnvironment() {
        EXPECT_TRUE(m_root.isValid());
        EXPECT_FALSE(systemAria2c().isEmpty()) << "aria2c is not installed";
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_logLock);
            m_log.append(line);
        });
    }
    ~Aria2cTestEnvironment() { platform::setLogSinkForTesting({}); }
    Aria2cTestEnvironment(const Aria2cTestEnvironment &) = delete;
    Aria2cTestEnvironment &operator=(const Aria2cTestEnvironment &) = delete;

    [[nodiscard]] QString path(const QString &relative) const { return m_root.filePath(relative); }

    [[nodiscard]] Aria2cDaemonConfig config() {
        const std::vector<quint16> ports = freeLoopbackPorts(3);
        Aria2cDaemonConfig config;
        if (ports.size() == 3) {
            config.rpcPort = ports[0];
            config.dhtPort = ports[1];
            config.listenPortFirst = ports[2];
            config.listenPortLast = ports[2];
        }
        config.stateDirectory = path(QStringLiteral("state/aria2c"));
        config.binaryCandidates = {systemAria2c()};
        config.loopbackOnly = true;
        config.debugLogPath = path(QStringLiteral("aria2c_debug.log"));
        config.secretStore = m_secrets;
        config.restartDelayStep = std::chrono::milliseconds(100);
        return config;
    }

    [[nodiscard]] const std::shared_ptr<platform::SecretStore> &secrets() const { return m_secrets; }

    [[nodiscard]] QStringList log() const {
        // A list of its own: sharing the recorder's list with the reader would make its next
        // append detach inside Qt, where ThreadSanitizer cannot follow the reference count.
        std::lock_guard guard(m_logLock);
        QStringList copy;
        copy.reserve(m_log.size());
        for (const QString &line : m_log)
            copy.append(line);
        return copy;
    }
    [[nodiscard]] bool logContains(const QString &text) const {
        for (const QString &line : log()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    QTemporaryDir m_root;
    std::shared_ptr<platform::SecretStore> m_secrets = platform::makeMemorySecretStore();
    mutable std::mutex m_logLock;
    QStringList m_log;
};

// Asks aria2 for `gid`'s status until `done` holds for it or `timeout` passes; the last status
// seen (nothing when the call failed every time).
inline std::optional<Aria2cRPCClient::DownloadStatus>
pollStatus(Aria2cRPCClient &client, const QString &gid,
           const std::function<bool(const Aria2cRPCClient::DownloadStatus &)> &done,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::optional<Aria2cRPCClient::DownloadStatus> last;
    waitUntil(
        [&] {
            auto status = client.tellStatus(gid);
            if (!status)
                return false;
            last = *status;
            return done(*status);
        },
        timeout);
    return last;
}

inline bool hasStatus(const std::optional<Aria2cRPCClient::DownloadStatus> &status, const QString &text) {
    return status && status->status == text;
}

} // namespace tarvio::test
