#pragma once

#include "engines/downloader.h"
#include "engines/external_download_error.h"
#include "torrent/aria2c_rpc_client.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <sys/types.h>

namespace tarvio {

namespace platform {
class SecretStore;
class SerialQueue;
class SignalSource;
} // namespace platform

// How the engine runs its aria2c daemon. The defaults are the application's; tests move the
// folder, the ports and the program to temporary ones and keep the daemon on loopback.
struct Aria2cDaemonConfig {
    // The RPC interface always listens on 127.0.0.1 only.
    quint16 rpcPort = 16800;
    quint16 dhtPort = 16801;
    // BitTorrent listen ports, the first free one in the range.
    quint16 listenPortFirst = 16802;
    quint16 listenPortLast = 16812;
    // The daemon's state folder (session, DHT table, error output, default download folder).
    // Empty: Aria2cRPCDownloader::ariaDownloadDirectory().
    QString stateDirectory;
    // Where aria2c is looked for, the first executable file wins, evaluated at every start.
    // Empty: Aria2cRPCDownloader::defaultBinaryCandidates().
    QStringList binaryCandidates;
    // DHT, local peer discovery, peer exchange and every tracker off, and every socket of the
    // daemon bound to 127.0.0.1: nothing leaves the machine. Tests always set it.
    bool loopbackOnly = false;
    // Lists the processes that hold the RPC port when an old daemon will not go away; a bare
    // name is looked up on the search path.
    QString lsofProgram = QStringLiteral("lsof");
    // The engine's debug log. Empty: "tarvio_aria2c_debug.log" in the temporary folder.
    QString debugLogPath;
    // Keeps the RPC secret of the daemon last started, so that a later run can still save and
    // shut down a daemon that an earlier one left behind. Null: SecretStore::shared().
    std::shared_ptr<platform::SecretStore> secretStore;
    // Restart attempt n (from 0) waits (n + 1) times this long.
    std::chrono::milliseconds restartDelayStep{2000};
};

// aria2 refused a magnet whose info hash it already holds and nothing could be recovered.
struct MagnetError {
    enum class Kind { duplicateInfoHash };
    Kind kind = Kind::duplicateInfoHash;
    QString text;

    [[nodiscard]] static MagnetError duplicateInfoHash(QString text) { return {Kind::duplicateInfoHash, std::move(text)}; }
    // "duplicateInfoHash: " followed by the text.
    [[nodiscard]] QString description() const { return QStringLiteral("duplicateInfoHash: ") + text; }
    friend bool operator==(const MagnetError &, const MagnetError &) = default;
};

// What the engine's onFailed receives.
using Aria2cFailure = std::variant<Aria2cRPCClient::RPCError, Aria2cRPCClient::DecodingError, ExternalDownloadError,
                                   DownloaderSelectorError, MagnetError>;
// The same failure as the engine reports it.
Aria2cFailure toAria2cFailure(const Aria2cRPCClient::Failure &failure);
QString describe(const Aria2cFailure &failure);

// The engine that downloads through one long-lived aria2c daemon, driven over JSON-RPC. So far
// it holds the daemon's life: finding aria2c, clearing a daemon left on the port, the command
// line, the readiness test, restarting a daemon that died (at most three attempts, 2, 4 and 6 s
// apart), stopping it at quit or on SIGTERM, the 1 s poll timer and the debug log.
//
// Made with create() and owned through shared pointers: the process watcher and the restarts
// hold it weakly and do nothing once it is gone. ensureDaemonRunning() blocks for seconds and
// must not run on the main thread; stopDaemon() may (at quit). The callbacks are set before the
// first start and are called on the engine's threads unless said otherwise.
//
// Lock order: m_daemonLock first, never taken while another lock of the engine is held;
// m_mapLock and m_metadataLock are never held together nor across an RPC call or a wait.
class Aria2cRPCDownloader final : public Downloader, public std::enable_shared_from_this<Aria2cRPCDownloader> {
    struct PrivateTag {};

public:
    // (task id, completed bytes, total bytes, bytes per second)
    std::function<void(qint64 taskId, qint64 completed, qint64 total, qint64 speed)> onProgress;
    std::function<void(qint64 taskId, const QString &filePath, const QString &sha256)> onComplete;
    // After the last restart attempt failed: every mapped task, connectionRefused, on the main
    // thread.
    std::function<void(qint64 taskId, const Aria2cFailure &error)> onFailed;
    // The file list of a new magnet or torrent is known; the download waits until `completion`
    // is called with the chosen 1-based indexes (nothing: abandon).
    std::function<void(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                       std::function<void(std::optional<QList<int>> selection)> completion)>
        onMagnetMetadataResolved;
    std::function<void(qint64 taskId)> onMagnetAdded;
    // "aria2cDaemonRestarted": once after each successful automatic restart, on the restart's
    // thread.
    std::function<void()> onDaemonRestarted;

    [[nodiscard]] static std::shared_ptr<Aria2cRPCDownloader> create(Aria2cDaemonConfig config = {});
    Aria2cRPCDownloader(PrivateTag, Aria2cDaemonConfig config);
    // Removes the SIGTERM handler, stops the poll timer and stops the daemon.
    ~Aria2cRPCDownloader() override;
    Aria2cRPCDownloader(const Aria2cRPCDownloader &) = delete;
    Aria2cRPCDownloader &operator=(const Aria2cRPCDownloader &) = delete;

    // Makes sure a daemon started by this engine answers on the RPC port. True: it answered
    // (now, or at an earlier call and has not been lost since), the poll timer runs, the SIGTERM
    // handler is installed, and once per daemon session the cleanup and restore of the
    // download map have run. False: aria2c was not found, did not start, or was not ready
    // within 6 s (or exited before); a process this call started has been told to terminate.
    // Calls are serialised; blocks for up to about 11 s.
    bool ensureDaemonRunning();

    // Stops the poll timer and, when the daemon runs, saves its session and shuts it down;
    // then ends the process (terminated, killed after 3 s) without an automatic restart. The
    // next ensureDaemonRunning() runs the restore again.
    void stopDaemon();

    // "<first application data folder>/aria2c": AppDirectories::applicationSupport() + "/aria2c".
    // Reading it creates nothing.
    [[nodiscard]] static QString ariaDownloadDirectory();
    // The application's Bin folder, then /usr/local/bin and /usr/bin, each + "/aria2c".
    [[nodiscard]] static QStringList defaultBinaryCandidates();
    // The first executable of defaultBinaryCandidates(), looked up afresh on every call.
    [[nodiscard]] static std::optional<QString> findBinary();
    // The secret store's account that holds the RPC secret of the daemon last started.
    [[nodiscard]] static QString rpcSecretAccount();

    [[nodiscard]] Aria2cRPCClient &rpcClient() { return *m_rpcClient; }
    [[nodiscard]] const Aria2cDaemonConfig &config() const { return m_config; }
    [[nodiscard]] QString stateDirectory() const;
    [[nodiscard]] QString sessionPath() const;
    [[nodiscard]] QString debugLogPath() const;
    // The command line a start would use now with `secret` (the session file decides whether
    // "--input-file" comes last).
    [[nodiscard]] QStringList daemonArguments(const QString &secret) const;

    [[nodiscard]] bool isDaemonRunning() const;
    [[nodiscard]] bool isPolling() const;
    // The daemon process this engine started and still holds; -1 when none.
    [[nodiscard]] pid_t daemonProcessId() const;

    // Writes "[Aria2cRPC] " + message to the log and appends it, time-stamped in UTC, to the
    // debug log file (created 0600, never through a symbolic link). Never fails.
    void debugLog(const QString &message) const;

    // Downloader. startDownload serves progressive plans (a plain HTTP download through aria2)
    // and magnet plans; other plans fail with DownloaderSelectorError, and every plan fails with
    // ExternalDownloadError::toolNotFound("aria2c") when the daemon cannot be made to run.
    // All three return at once and do their work on the global pool. pauseDownload and
    // cancelDownload never start the daemon; they return whether the task was bound when
    // called. Pausing keeps the binding and aria2's paused download; cancelling forgets the
    // binding, its stored key and the metadata wait, and removes every aria2 download of the
    // task's info hash (or its download alone), deleting no file.
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    bool pauseDownload(qint64 taskId) override;
    bool cancelDownload(qint64 taskId) override;
    [[nodiscard]] std::vector<qint64> runningTaskIds() const override;


    // Moves a task's binding, stored key and metadata wait from a temporary id to the id of the
    // stored task. Synchronous, no RPC call.
    void remapTaskId(qint64 oldId, qint64 newId);

    // Hands a magnet link to aria2 so that its file list can be offered before the task is
    // stored (the task id is then a negative temporary one). Into `dir`; without one into
    // userDownloadPath(), or the state folder when that is empty. A refusal because aria2
    // already holds the same info hash removes every download of that hash and tries once
    // more. Ends in onMagnetAdded or onFailed (with the first refusal), on the main thread.
    void addMagnet(qint64 taskId, const QString &url, const std::optional<QString> &dir = std::nullopt);
    // The same for the bytes of a ".torrent" file, added running into `downloadDir`; only a
    // negative task id gets onMagnetAdded. Failures reach onFailed on the main thread.
    void addTorrentFromData(qint64 taskId, const QByteArray &torrentData, const QString &downloadDir);

    // The manager's download folder: the second choice of folder for magnets after an explicit
    // one. Thread-safe.
    [[nodiscard]] static QString userDownloadPath();
    static void setUserDownloadPath(QString path);
    // The settings key that keeps a stored task's GID: "aria2c_gid_" and the id in decimal.
    [[nodiscard]] static QString gidSettingsKey(qint64 taskId);
    // The info hash of a magnet link: the text after the first "xt=urn:btih:" (found in any
    // letter case) up to the next "&", letters as written; nothing when absent or empty.
    [[nodiscard]] static std::optional<QString> extractInfoHash(const QString &magnet);

    // A copy of the task-to-download map.
    [[nodiscard]] std::map<qint64, QString> taskBindings() const;
    // Binds a task to a GID that aria2 still holds (not in "error" or "removed"); with `unpause`,
    // a paused or waiting download is resumed. False when aria2 does not know the GID or it
    // failed or was removed.
    bool bindTaskToGID(qint64 taskId, const QString &gid, bool unpause);

private:
    struct DaemonProcess;
    struct Lifetime;
    class PollTimer;

    void clearPort();
    void killProcessesOnRpcPort();
    std::optional<QString> findConfiguredBinary() const;
    void watchDaemon(const std::shared_ptr<DaemonProcess> &daemon);
    void handleDaemonExit(pid_t pid);
    void attemptAutoRestart(int retryCount);
    void runRestartAttempt(int retryCount);
    // For the status poll: the daemon stopped answering.
    void handleDaemonConnectionLost();
    void installSignalHandler();
    void startPolling();
    void stopPolling();
    void pollAllTasks();
    void pollPendingTask(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status,
                         const std::optional<QDateTime> &pendingSince);
    // Ends a magnet's wait for its file list: forgets its metadata state and binding, removes
    // the download from aria2 and reports rpcError(-1, message) on the main thread.
    void failMetadataResolution(qint64 taskId, const QString &gid, const QString &message);
    void failMetadataResolution(qint64 taskId, const QString &gid, Aria2cFailure error);
    void startProgressiveDownload(qint64 taskId, const ProgressiveDownloadPlan &plan, qint64 speedLimit);
    void startMagnetDownload(qint64 taskId, const MagnetDownloadPlan &plan, bool isResume);
    void cancelOnPool(qint64 taskId);
    [[nodiscard]] static Aria2cRPCClient::Options magnetOptions(const QString &dir);
    // Puts the task into the metadata wait; `keepStartTime` keeps an earlier start of the wait.
    void enterMetadataWait(qint64 taskId, bool keepStartTime);
    void retryDuplicateMagnet(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status);
    void removeAllDownloadsForInfoHash(const QString &infoHash);
    void clearGIDMapping(qint64 taskId, const std::optional<QString> &gid);
    void persistGIDMapping(qint64 taskId, const QString &gid);
    void bind(qint64 taskId, const QString &gid);
    void failOnMain(qint64 taskId, Aria2cFailure error);
    void purgeBrokenAriaDownloads();
    void restoreGIDMapping();

    const Aria2cDaemonConfig m_config;
    const std::shared_ptr<platform::SecretStore> m_secretStore;
    const std::shared_ptr<Lifetime> m_lifetime;

    const std::unique_ptr<Aria2cRPCClient> m_rpcClient;
    const std::unique_ptr<platform::SerialQueue> m_metadataQueue;

    mutable std::mutex m_daemonLock;  // guards the next three and serialises start and stop
    std::shared_ptr<DaemonProcess> m_aria2cProcess;
    bool m_isDaemonRunning = false;
    bool m_hasRestoredSession = false;

    mutable std::mutex m_mapLock;  // guards the two maps
    std::map<qint64, QString> m_taskToGID;
    std::map<QString, qint64> m_gidToTask;

    const std::unique_ptr<PollTimer> m_pollTimer;  // its own lock stands for the poll lock

    mutable std::mutex m_metadataLock;  // guards the next four
    std::set<qint64> m_pendingMetadataTasks;
    std::map<qint64, QDateTime> m_metadataPendingSince;
    std::set<qint64> m_metadataResolvingTasks;
    std::map<qint64, int> m_metadataPlaceholderRetries;

    std::mutex m_signalLock;  // guards m_signalSource
    std::unique_ptr<platform::SignalSource> m_signalSource;
};

} // namespace tarvio
