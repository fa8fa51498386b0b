#pragma once

#include "torrent/aria2c_rpc_client.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace tarvio {

struct CoreServices;

namespace platform {
class CancellationToken;
class WaitGroup;
} // namespace platform

// How the aria2c daemon is run. The defaults are the application's; tests move the ports to free
// ones and keep the daemon on loopback.
struct Aria2cDaemonConfig {
    // The RPC interface always listens on 127.0.0.1 only.
    quint16 rpcPort = 16800;
    quint16 dhtPort = 16801;
    // BitTorrent listen ports, the first free one in the range.
    quint16 listenPortFirst = 16802;
    quint16 listenPortLast = 16812;
    // The daemon's state folder (session, DHT table, error output, default download folder).
    // Empty: the application's data folder + "/aria2c".
    QString stateDirectory;
    // DHT, local peer discovery, peer exchange and every tracker off, and every socket of the
    // daemon bound to 127.0.0.1: nothing leaves the machine. Tests always set it.
    bool loopbackOnly = false;
    // The debug log. Empty: "tarvio_aria2c_debug.log" in the application's data folder, which only
    // this user can reach (the log holds signed URLs).
    QString debugLogPath;
    // Trackers announced to for every torrent while the daemon is kept on loopback (a tracker
    // that a test runs on 127.0.0.1); a torrent's own trackers are dropped all the same.
    QStringList loopbackTrackers;
    // Restart attempt n (from 0) waits (n + 1) times this long.
    std::chrono::milliseconds restartDelayStep{2000};
};

// The life of the one aria2c daemon of the aria2 engine: finding aria2c through the tool
// locator, stopping a daemon an earlier run of ours left behind (found through the daemon
// record), the command line (the secret goes through a private option file instead), making
// sure the RPC port is our own child's before the secret is sent there, the readiness test,
// noticing that the daemon died and restarting it (at most three attempts, 2, 4 and 6 s apart),
// saving its session and shutting it down, the 1 s poll timer that runs while the daemon does,
// and the engine's debug log. It owns the RPC client through which everything reaches the
// daemon.
//
// Owned by the engine, which hands it its hooks and a cancellation token: once the token is
// cancelled no start and no restart begins, and every wait that can be cut short (readiness,
// clearing the port, restart delays) ends. The destructor stops the daemon, joins the poll timer
// and waits for its process watchers and restarts.
//
// Threads: ensureRunning() blocks for seconds and never runs on the main thread; stop() and
// shutdownBeforeExit() may (at quit). The hooks run on the daemon's threads as stated below.
//
// Lock order: the daemon lock is taken first and never while the caller holds a lock of the
// engine; while it is held the daemon takes only leaves (the poll timer's lock, the process's
// exit lock, the RPC client's and the secret store's) and runs the sessionStarted hook. The
// poll, the process watcher and the restarts take it holding nothing else; the process watcher
// notes the exit before it asks for it, so a stop may wait for the exit while holding it.
class Aria2cDaemon {
public:
    struct Hooks {
        // One poll of every task, on the poll timer's thread; 1 s after the start and then every
        // 1 s while the daemon runs; ticks never overlap.
        std::function<void()> pollTick;
        // Once per daemon session, right after the daemon first answered and the poll timer
        // started, on the starting thread, holding the daemon lock (so it must not call back
        // into ensureRunning or stop).
        std::function<void()> sessionStarted;
        // Around an automatic restart attempt, on the restart's thread, holding no lock:
        // before the attempt, after a successful one, and after the third failed one.
        std::function<void()> restartBegins;
        std::function<void()> restarted;
        std::function<void()> restartsExhausted;
    };

    // Why ensureRunning() could not give a running daemon.
    enum class StartFailure {
        toolMissing,   // no aria2c was found
        launchFailed,  // aria2c could not be started
        notReady,      // it did not answer within 6 s, or stopped answering right after
        portTaken,     // another program listens on the RPC port
        shuttingDown,  // the engine is going away
    };

    Aria2cDaemon(const CoreServices &services, Aria2cDaemonConfig config, const platform::CancellationToken &shutdown,
                 Hooks hooks);
    ~Aria2cDaemon();
    Aria2cDaemon(const Aria2cDaemon &) = delete;
    Aria2cDaemon &operator=(const Aria2cDaemon &) = delete;

    // Makes sure a daemon started here answers on the RPC port. Success: it answered (now, or at
    // an earlier call and was not lost since), the poll timer runs, and once per daemon session
    // sessionStarted has run. Failure: a process this call started has been told to terminate.
    // Calls are serialised; one that finds the daemon running returns at once without an RPC
    // call. Blocks for up to about 20 s (a daemon left behind that must be
    // signalled, then the readiness test).
    [[nodiscard]] std::expected<void, StartFailure> ensureRunning();

    // Stops the poll timer and, when the daemon runs, saves its session and shuts it down; then
    // ends the process (terminated, killed after 3 s) without an automatic restart. The next
    // ensureRunning() runs sessionStarted again.
    void stop();
    // What the application does on SIGTERM and at quit: stops the poll timer, saves the
    // session of whatever daemon answers with our secret, shuts it down, and ends the process
    // started here. Returns then (after about 1 s); the caller has cancelled the token before,
    // so nothing restarts it.
    void shutdownBeforeExit();
    // The poll found the daemon gone: when it ran, it counts as lost, polling stops and the
    // automatic restart begins. Nothing when it was lost already.
    void connectionLost();

    // The first executable aria2c of the tool locator, looked up afresh on every call.
    [[nodiscard]] std::optional<QString> findBinary() const;
    [[nodiscard]] Aria2cRPCClient &rpc() { return *m_rpc; }
    [[nodiscard]] const Aria2cDaemonConfig &config() const { return m_config; }
    [[nodiscard]] QString stateDirectory() const { return m_stateDirectory; }
    [[nodiscard]] QString sessionPath() const;
    [[nodiscard]] QString debugLogPath() const;
    // The command line a start would use now (the session file decides whether "--input-file"
    // comes last). It holds no secret: aria2c reads that from the option file, and it ends on
    // its own should this process be gone without stopping it ("--stop-with-process").
    [[nodiscard]] QStringList arguments() const;
    // The option file aria2c is pointed at ("--conf-path"): the RPC secret as "rpc-secret=...",
    // mode 0600 in the state folder (0700), there only while a start runs. aria2c reads no
    // other configuration file.
    [[nodiscard]] QString optionFilePath() const;
    // The record of the running daemon (its pid, port and secret) that a run after a crash
    // reads to stop it: a 0600 file in the state folder, there while the daemon runs.
    [[nodiscard]] QString recordPath() const;

    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] bool isPolling() const;
    // The daemon process started here and still held; -1 when none.
    [[nodiscard]] pid_t processId() const;
    // Waits until no process watcher and no restart runs: an exit seen by then has been dealt
    // with, and with no daemon running no restart can begin any more. False when `timeout`
    // passed first (a watcher waits as long as its daemon runs).
    [[nodiscard]] bool waitForBackgroundWork(std::chrono::milliseconds timeout) const;

    // Writes "[Aria2cRPC] " + message to the log and appends it, time-stamped in UTC, to the
    // debug log file (created 0600, never through a symbolic link). Never fails.
    void debugLog(const QString &message) const;

private:
    struct DaemonProcess;
    class PollTimer;

    void stopLeftDaemonLocked();
    bool waitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout);
    void forgetRecordOf(pid_t pid) const;
    void watch(const std::shared_ptr<DaemonProcess> &daemon);
    void handleExit(pid_t pid);
    void attemptAutoRestart(int retryCount);
    void runRestartAttempt(int retryCount);
    void endProcessLocked();
    // Runs `work` on the global pool, counted for the destructor.
    void spawn(std::function<void()> work);

    const CoreServices &m_services;
    const Aria2cDaemonConfig m_config;
    const QString m_stateDirectory;
    const platform::CancellationToken &m_shutdown;
    const Hooks m_hooks;
    const std::unique_ptr<Aria2cRPCClient> m_rpc;
    const std::unique_ptr<PollTimer> m_pollTimer;  // its own lock is a leaf
    const std::unique_ptr<platform::WaitGroup> m_work;

    mutable std::mutex m_lock;  // the daemon lock: guards the next three, serialises start and stop
    std::shared_ptr<DaemonProcess> m_process;
    bool m_isRunning = false;
    bool m_hasStartedSession = false;
};

} // namespace tarvio
