#pragma once

#include "engines/downloader.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/tool_locator.h"
#include "support/loopback_ports.h"
#include "support/recording_events.h"
#include "support/test_services.h"
#include "support/wait.h"
#include "torrent/aria2c_daemon.h"
#include "torrent/aria2c_events.h"
#include "torrent/aria2c_rpc_client.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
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

// Debian's aria2c (installed by the setup), as the tool locator of TestServices finds it.
inline QString systemAria2c() {
    return platform::ToolLocator(QString(), QStringList{QStringLiteral("/usr/bin"), QStringLiteral("/bin")})
        .find(QStringLiteral("aria2c"))
        .value_or(QString());
}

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

// Records the aria2 engine's magnet events and restart notices.
class RecordingAria2cEvents final : public Aria2cEvents {
public:
    void magnetAdded(qint64 taskId) override {
        {
            std::lock_guard guard(m_lock);
            m_added.push_back(taskId);
            if (platform::isMainThread())
                ++m_onMain;
        }
        m_changed.notify_all();
    }
    // Keeps the file list and answers at once with aria2's own selection.
    void magnetMetadataResolved(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                                FileSelection completion) override {
        {
            std::lock_guard guard(m_lock);
            m_files[taskId] = files;
            if (platform::isMainThread())
                ++m_onMain;
        }
        m_changed.notify_all();
        completion(std::nullopt);
    }
    void daemonRestarted() override {
        {
            std::lock_guard guard(m_lock);
            ++m_restarts;
            if (platform::isMainThread())
                ++m_onMain;
        }
        m_changed.notify_all();
    }

    bool waitForMagnetAdded(qint64 taskId, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout,
                                  [&] { return std::find(m_added.begin(), m_added.end(), taskId) != m_added.end(); });
    }
    std::optional<QList<Aria2cRPCClient::FileInfo>> waitForFiles(qint64 taskId,
                                                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_files.contains(taskId); }))
            return std::nullopt;
        return m_files[taskId];
    }
    bool waitForRestarts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_restarts >= count; });
    }
    [[nodiscard]] std::vector<qint64> added() const {
        std::lock_guard guard(m_lock);
        return m_added;
    }
    [[nodiscard]] int restarts() const {
        std::lock_guard guard(m_lock);
        return m_restarts;
    }
    [[nodiscard]] int onMainThread() const {
        std::lock_guard guard(m_lock);
        return m_onMain;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<qint64> m_added;
    std::map<qint64, QList<Aria2cRPCClient::FileInfo>> m_files;
    int m_restarts = 0;
    int m_onMain = 0;
};

// The services of one test (a temporary folder, in-memory settings and secrets, tools from the
// Bin folder and then /usr/bin:/bin, or only from the Bin folder with an empty search path), free
// loopback ports for the daemon, and the captured log. aria2c runs with nothing leaving
// 127.0.0.1.
class Aria2cTestEnvironment {
public:
    explicit Aria2cTestEnvironment(std::optional<QStringList> searchPath = QStringList{QStringLiteral("/usr/bin"),
                                                                                      QStringLiteral("/bin")})
        : m_services(std::move(searchPath)) {
        EXPECT_FALSE(systemAria2c().isEmpty()) << "aria2c is not installed";
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_logLock);
            m_log.append(line);
        });
    }
    ~Aria2cTestEnvironment() { platform::setLogSinkForTesting({}); }
    Aria2cTestEnvironment(const Aria2cTestEnvironment &) = delete;
    Aria2cTestEnvironment &operator=(const Aria2cTestEnvironment &) = delete;

    [[nodiscard]] CoreServices &services() { return m_services.services(); }
    [[nodiscard]] TestServices &testServices() { return m_services; }
    [[nodiscard]] QString path(const QString &relative) const { return m_services.path(relative); }
    // The state folder the engine uses with these services.
    [[nodiscard]] QString stateDirectory() { return services().paths.applicationSupport + QStringLiteral("/aria2c"); }

    // Free ports, loopback only, the debug log in the temporary folder, quick restarts.
    [[nodiscard]] Aria2cDaemonConfig config() {
        Aria2cDaemonConfig config;
        keepOnLoopbackPorts(config, freeLoopbackPorts(3));
        config.debugLogPath = path(QStringLiteral("aria2c_debug.log"));
        config.restartDelayStep = std::chrono::milliseconds(100);
        return config;
    }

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
    TestServices m_services;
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
