#pragma once

#include "engines/downloader.h"
#include "engines/engine_task_table.h"
#include "platform/cancellation_token.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "torrent/aria2c_cancel_order.h"
#include "torrent/aria2c_daemon.h"
#include "torrent/aria2c_failure.h"
#include "torrent/aria2c_poller.h"
#include "torrent/aria2c_rpc_client.h"
#include "torrent/aria2c_task_book.h"
#include "torrent/aria2c_torrent_switch.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvio {

struct CoreServices;
class Aria2cEvents;
namespace aria2c_session_restore {
struct ForgetStoredGid;
struct Bind;
struct ReportFinished;
struct AddMagnetAgain;
} // namespace aria2c_session_restore

// How long the engine waits for what it does not control. The defaults are the application's;
// tests shorten them.
struct Aria2cWaitLimits {
    // A magnet or torrent whose file list is not known after this long fails ("more than": a
    // wait of exactly this long is not over yet).
    std::chrono::milliseconds metadataTimeout{std::chrono::minutes(2)};
    // A new magnet or torrent waits, paused, this long for the user's choice of files; then its
    // download is removed.
    std::chrono::milliseconds fileSelectionTimeout{std::chrono::minutes(30)};
};

// The engine that downloads magnets, ".torrent" files and (when the user enables it) plain HTTP
// files through one long-lived aria2c daemon, driven over JSON-RPC. It composes the daemon's life
// (Aria2cDaemon), the book of which aria2 download serves which task (Aria2cTaskBook) and the
// shared task table and the 1 s status poll (Aria2cPoller), and adds what a Downloader does:
// start, pause and cancel, the magnet and torrent intake, and what the poll finds turned into
// events.
//
// A task's run is registered in the task table from an accepted start (or intake) for as long as
// aria2 holds its download: its work item starts the download, then waits until the poll ends
// the run (complete, error) or the run is paused or cancelled, and then pauses or removes the
// download in aria2. So a new start of a task waits until aria2 has taken the stop of its earlier
// run. A binding can outlive its run: a paused task stays bound to its paused download.
//
// Events: progress, completion and failure go to `events`, magnet events and the restart notice
// to `aria2Events` (may be null), always on the engine's threads (its work items, the poll, the
// restarts), never from inside one of its operations and never on the main thread. Each accepted
// start ends in exactly one downloadCompleted or downloadFailed unless it is paused or cancelled
// (a download that aria2 removes or forgets by itself ends its task in a failure).
//
// Magnets and torrents: a task added without a file list waits until the poll sees its file list
// (or fails it after Aria2cWaitLimits::metadataTimeout); then, on the engine's serial metadata
// queue, the task is bound to the download that carries the content. Its content download is
// held (paused) from the moment aria2 makes it, so that aria2 writes nothing of it before the
// choice of files is set. A stored task goes on at once with the files chosen when it was
// stored; a new one (temporary id) offers its file list to Aria2cEvents::magnetMetadataResolved,
// whose answer (awaited on a work item of its own, at most Aria2cWaitLimits::fileSelectionTimeout)
// selects the files. A magnet then moves to the ".torrent" file aria2 saved for it, and the
// download runs. Once it is complete, the files aria2 wrote only because a piece they share with
// a chosen file was downloaded go, and so does aria2's control file: the download folder holds
// the chosen files (and whatever was there before).
//
// Once per daemon session the engine drops aria2's broken downloads and rebuilds its task map
// from the stored keys, the stored magnet tasks and aria2's own lists; only tasks stored as
// downloading or waiting are resumed (and run here), a paused one stays paused.
//
// Thread-safe: every operation may be called from any thread; ensureDaemonRunning() blocks for
// seconds and never runs on the main thread.
//
// Lock order: the daemon's lock first, never taken while another lock of the engine is held (it
// is held for a whole daemon start, including the once-per-session restore, and for a stop).
// Then the task table's locks: a run's report lock is held while that run's event is delivered.
// Last the book's lock, the folder lock, the cancel order's lock and a run's cancel lock, leaves.
// Only the daemon lock is ever held across an RPC call or a sleep.
class Aria2cRPCDownloader final : public Downloader, private Aria2cPoller::Target {
public:
    // The most files of one torrent that is handed to aria2c. aria2c keeps about 4 kB for each
    // file of a download and takes about 40 us per file to add one (a torrent of 200,000 files:
    // about 0.9 GB and 9 s; of 925,000: 3.9 GB and close to the client's 60 s limit on a reply),
    // and its file list, read once when the files are offered, grows by about 140 bytes a file.
    static constexpr qint64 kMaxTorrentFiles = 200'000;

    // `services` and `events` (and `aria2Events`, when given) must outlive the engine. Starts
    // nothing: the daemon starts with the first operation that needs it.
    Aria2cRPCDownloader(const CoreServices &services, DownloadEvents &events, Aria2cDaemonConfig config = {},
                        Aria2cEvents *aria2Events = nullptr, Aria2cWaitLimits limits = {});
    // Stops every run without an event or a change in aria2, saves aria2's session and stops the
    // daemon, and waits for the engine's work.
    ~Aria2cRPCDownloader() override;
    Aria2cRPCDownloader(const Aria2cRPCDownloader &) = delete;
    Aria2cRPCDownloader &operator=(const Aria2cRPCDownloader &) = delete;

    // --- Downloader ---

    // Serves progressive plans (a plain HTTP download through aria2) and magnet plans; any other
    // plan is refused with "Unsupported executionPlan", and a task that runs here already is
    // refused too. The work runs on a work item: the daemon is started when needed (a failure
    // ends the task as toolMissing, "未找到外部工具: aria2c", only when aria2c is missing; as
    // daemonPortTaken when another program holds the RPC port; as daemon otherwise), then the
    // download is added. A bound task is resumed in place when
    // aria2 still holds its download (for a plain download: of the same output file) instead of
    // adding a second one. A plain download sends the headers of the plan's request profile, as
    // the HTTP engine does (user agent, referer, the cookie store's Cookie for the URL).
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    // Both return at once and never start the daemon; true when the task had a run here. Pausing
    // keeps the binding and pauses aria2's download (a bound task without a run is paused in
    // aria2 all the same). Cancelling forgets the binding, its stored key and the metadata wait,
    // and removes every aria2 download of the task's info hash that no other task owns (or its
    // download alone); it also acts when only a stored key is left. The downloaded files stay;
    // the ".torrent" files of the download go (the one aria2 saved for a magnet in the download
    // folder, and the copies the engine keeps), unless another task's download of the same info
    // hash remains. A cancel counts from the moment it is asked: a magnet or torrent added after
    // it is added only once aria2 has carried it out, so it never takes a later download along.
    bool pauseDownload(qint64 taskId) override;
    bool cancelDownload(qint64 taskId) override;
    // The tasks that have a run here: bound to an aria2 download (or being added) and not paused.
    [[nodiscard]] std::vector<qint64> runningTaskIds() const override;

    // --- The daemon ---

    // True when the daemon answers (started now when needed); see Aria2cDaemon::ensureRunning.
    bool ensureDaemonRunning();
    // Saves aria2's session and stops the daemon; the bindings and metadata waits stay, their
    // start times go. The next start runs the once-per-session restore again.
    void stopDaemon();
    // What the application calls on SIGTERM and when it quits: no restart and no new start
    // follows, every run stops without an event, aria2's session is saved and the daemon shut
    // down and ended. Returns then (after about 1 s); the application exits normally.
    void shutdownBeforeExit();
    // Whether aria2c can be run (the tool locator finds it).
    [[nodiscard]] std::optional<QString> findBinary() const { return m_daemon.findBinary(); }
    [[nodiscard]] Aria2cDaemon &daemon() { return m_daemon; }
    [[nodiscard]] const Aria2cDaemon &daemon() const { return m_daemon; }
    // The daemon's state folder: aria2's last choice of download folder.
    [[nodiscard]] QString stateDirectory() const { return m_daemon.stateDirectory(); }

    // --- The task map ---

    [[nodiscard]] const Aria2cTaskBook &book() const { return m_book; }
    [[nodiscard]] std::map<qint64, QString> taskBindings() const { return m_book.bindings(); }
    // Moves a task's binding, stored key, metadata wait and run from a temporary id to the id of
    // the stored task. No RPC call.
    void remapTaskId(qint64 oldId, qint64 newId);
    // Binds a task to a GID that aria2 still holds (not in "error" or "removed") and runs it, so
    // that the poll reports it; with `unpause`, a paused or waiting download is resumed. False
    // when aria2 does not know the GID, or it failed or was removed. Blocks for the RPC calls.
    bool bindTaskToGID(qint64 taskId, const QString &gid, bool unpause);
    [[nodiscard]] const Aria2cWaitLimits &waitLimits() const { return m_limits; }
    // How many polls of the bound tasks have finished (with or without tasks to look at): what
    // a poll would do about an earlier change has been done once two more have finished.
    [[nodiscard]] quint64 completedPolls() const { return m_poller.completedPolls(); }

    // --- Magnet and torrent intake ---

    // Hands a magnet link to aria2 so that its file list can be offered before the task is stored
    // (the id is then a negative temporary one). Into `dir`; without one into userDownloadPath(),
    // or the state folder when that is empty. A refusal because aria2 already holds the same info
    // hash removes the downloads of that hash that no other task owns and tries once more. Ends
    // in magnetAdded, or in downloadFailed with the first refusal; a duplicate that aria2 fails
    // later fails the task as MagnetError::duplicateInfoHash (a stored task whose hash no other
    // task holds is added again instead). Nothing happens for an id that runs here already.
    void addMagnet(qint64 taskId, const QString &url, const std::optional<QString> &dir = std::nullopt);
    // The same for the bytes of a ".torrent" file, added into `downloadDir` (held, like a
    // magnet's content, until its files are chosen); only a negative task id gets magnetAdded.
    void addTorrentFromData(qint64 taskId, const QByteArray &torrentData, const QString &downloadDir);

    // Deletes what aria2 wrote for a download the user removed with its files (see
    // torrent_files::removeDownloadFiles), once aria2 no longer holds a download that writes one
    // of `files` (the cancel that came before removes it; after 10 s they go all the same). On
    // a work item of the engine; returns at once.
    void removeDownloadFiles(const QStringList &files, const QString &ownFolder);

    // The manager's download folder: the second choice of folder for magnets, after an explicit
    // one and before the state folder. A start updates it from its plan.
    [[nodiscard]] QString userDownloadPath() const;
    void setUserDownloadPath(QString path);
    // The info hash of a magnet link: the text after the first "xt=urn:btih:" (found in any letter
    // case) up to the next "&", letters as written; nothing when absent or empty.
    [[nodiscard]] static std::optional<QString> extractInfoHash(const QString &magnet);
    // The file a finished download delivered: the first file the download selects (aria2's
    // first file when it marks none), empty when it lists none.
    [[nodiscard]] static QString completedFilePath(const Aria2cRPCClient::DownloadStatus &status);

private:
    struct Run;
    using RunPtr = std::shared_ptr<EngineRun>;

    // Every run of the engine's table is made here.
    [[nodiscard]] static RunPtr makeRun(qint64 taskId);

    // The work item of a run: `begin` (when given and the run is still wanted), then the wait for
    // the run's end or stop, then the stop applied in aria2.
    void runTask(const RunPtr &run, const std::function<void()> &begin);
    // Registers a run for a task that aria2 already holds (a bind, a remap) and gives it; the
    // task's run as it is when it runs already.
    RunPtr adoptRun(qint64 taskId);
    // The end of a run (first of them wins, see EngineTaskTable); also lets its work item go.
    bool completeTask(qint64 taskId, const QString &filePath, const QString &sha256);
    bool failRun(const RunPtr &run, const EngineFailure &failure);
    bool failTask(qint64 taskId, const EngineFailure &failure);
    // The task's run ends without an event (a new magnet whose file choice was abandoned or not
    // made in time).
    void releaseTask(qint64 taskId);
    void reportProgress(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status);
    // A finished download of the task: the files of the torrent that were not chosen and were
    // not there before go (aria2 writes into one where it shares a piece with a chosen file), and
    // so does aria2's control file; the chosen files get the usual modes (the daemon writes with a
    // private mask).
    void tidyFinishedDownload(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status);

    void beginDownload(const RunPtr &run, const DownloadExecutionPlan &execution, qint64 speedLimit,
                       Aria2cCancelOrder::Ticket cancelMark);
    void startProgressiveDownload(const RunPtr &run, const ProgressiveDownloadPlan &plan, qint64 speedLimit);
    // Where the redirects of `url` end, followed as the HTTP engine follows them (the site's
    // headers only on the origin of `url`) by a ranged GET whose body is refused; `url` itself
    // when there are none or no answer comes. Blocks for up to 30 s; `cancel` ends it early.
    [[nodiscard]] QUrl redirectTarget(const QUrl &url, const QMap<QString, QString> &headers,
                                      const ProgressiveDownloadPlan &plan,
                                      const std::optional<platform::HttpProxy> &proxy,
                                      const platform::CancellationToken &cancel) const;
    // The user's proxy as the settings hold it now (nothing: direct).
    [[nodiscard]] std::optional<platform::HttpProxy> userProxy() const;
    // Before a plain download that aria2 holds runs again (a restore, a bind): it is switched to
    // the proxy in force now. False, and the download left as it is, when that proxy is one
    // aria2 cannot use; a torrent's download is left as it is and gives true.
    bool followUserProxy(const QString &gid, const Aria2cRPCClient::DownloadStatus &status);
    // The adds of magnets and torrents, each once every cancel asked up to `cancelMark` (when the
    // add was asked for) has been carried out.
    void startMagnetDownload(const RunPtr &run, const MagnetDownloadPlan &plan, bool isResume,
                             Aria2cCancelOrder::Ticket cancelMark);
    void intakeMagnet(const RunPtr &run, const QString &url, const std::optional<QString> &dir,
                      Aria2cCancelOrder::Ticket cancelMark);
    void intakeTorrent(const RunPtr &run, const QByteArray &torrentData, const QString &downloadDir,
                       Aria2cCancelOrder::Ticket cancelMark);
    // Waits for those cancels; false when the run was stopped (or the engine goes away) first.
    bool waitForEarlierCancels(const RunPtr &run, Aria2cCancelOrder::Ticket cancelMark);
    void pauseInAria2(qint64 taskId);
    void cancelInAria2(qint64 taskId);
    // Deletes the ".torrent" files of a cancelled download of `infoHash`: the one aria2 saved in
    // `folder` for a magnet and those the engine keeps (`keptTorrent` too, when given), once aria2
    // holds no download of the hash any more.
    void removeTorrentFilesOf(const QString &infoHash, const QString &folder, const std::optional<QString> &keptTorrent);
    // Removes every aria2 download of the info hash that no task other than `forTask` owns
    // (`forTask`'s binding and key go with its own); another task's download is left to it. True
    // when such a download of another task remains.
    bool removeAllDownloadsForInfoHash(const QString &infoHash, qint64 forTask);
    // The options of a magnet or torrent add into `dir`, which is created when missing.
    [[nodiscard]] static Aria2cRPCClient::Options magnetOptions(const QString &dir);
    // Adds to the options of an add into their "dir" the files to take (`selection`, when it
    // names any) and, for a stored task, the paths its files were given when it was stored.
    void addStoredFileChoice(qint64 taskId, const std::optional<QList<int>> &selection,
                             Aria2cRPCClient::Options &options) const;

    // What the poll found (Aria2cPoller::Target).
    void downloadFinished(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &finished) override;
    void downloadFailed(qint64 taskId, const EngineFailure &failure) override;
    void downloadProgressed(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status) override;
    void metadataReady(qint64 taskId, const QString &gid, Aria2cRPCClient::DownloadStatus seen) override;
    void metadataFailed(qint64 taskId, const QString &gid, const Aria2cFailure &error) override;
    void duplicateInfoHash(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status) override;

    void retryDuplicateMagnet(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status);
    // Ends a magnet's wait for its file list: forgets its metadata wait and binding, removes the
    // download from aria2 and fails the task with `error`.
    void failMetadataResolution(qint64 taskId, const QString &gid, const Aria2cFailure &error);
    // Queues work on the serial metadata queue; nothing once the engine is going away.
    void queueMetadataWork(std::function<void()> work);

    // Metadata resolution, on the metadata queue: the file list of the content download, the
    // binding to it, and then the resume (stored task) or the question to the user (new one).
    void handleMagnetMetadataResolved(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status);
    struct FileSelectionAnswer;
    void awaitFileSelection(qint64 taskId, const QString &contentGid, const std::shared_ptr<FileSelectionAnswer> &answer);
    // Lets the content download run, its choice of files set: a magnet's moves first to the
    // ".torrent" file aria2 saved for it (Aria2cTorrentSwitch), keeping the data and the
    // selection, and the new download runs (held when the task does not run here). Where there
    // is no saved ".torrent" (yet) the content download runs as it is, and the move is tried
    // again every 2 s; a move that leaves the task without a download fails it.
    // `waiting`: an earlier try found no saved torrent yet and said so in the log already.
    void migrateToTorrentDownload(qint64 taskId, const QString &contentGid, const std::optional<QList<int>> &selection,
                                  bool waiting = false);

    // The session restore, once per daemon session (holding the daemon lock).
    void purgeBrokenAriaDownloads();
    // Rebuilds the task book from what aria2 and the task store hold (aria2c_session_restore
    // decides, these apply), then lets every bound download meant to run, run.
    void restoreGIDMapping();
    void applyRestoreStep(const aria2c_session_restore::ForgetStoredGid &step);
    void applyRestoreStep(const aria2c_session_restore::Bind &step);
    void applyRestoreStep(const aria2c_session_restore::ReportFinished &step);
    void applyRestoreStep(const aria2c_session_restore::AddMagnetAgain &step);
    void unpauseBoundRunningDownloads();
    [[nodiscard]] QList<Aria2cRPCClient::DownloadStatus> fetchResumableAriaDownloads();
    // Binds a task found at restore: resumed and run when its stored state asks for it, else
    // bound as it is (a paused download stays paused and the task does not run).
    bool bindRestoredTask(qint64 taskId, const QString &gid);
    // Whether the task store holds the task as downloading or waiting.
    [[nodiscard]] bool storedAsRunning(qint64 taskId) const;
    // The files the user chose for a stored task (nothing for every file, a temporary id, or a
    // row that cannot be read): every re-add of its magnet or torrent keeps to them.
    [[nodiscard]] std::optional<QList<int>> storedFileSelection(qint64 taskId) const;

    // The daemon's hooks.
    void restoreSession();
    void restartBegins();
    void restarted();
    void restartsExhausted();

    const CoreServices &m_services;
    Aria2cEvents *const m_aria2Events;
    const Aria2cWaitLimits m_limits;
    // Cancelled when the engine goes away or the application quits: every wait of the engine and
    // of its daemon watches it.
    platform::CancellationToken m_lifetime;
    EngineTaskTable m_table;
    Aria2cTaskBook m_book;

    // Both hold the daemon below by reference; they use it only once it runs.
    Aria2cPoller m_poller;
    Aria2cTorrentSwitch m_torrentSwitch;

    mutable std::mutex m_folderLock;  // guards m_userDownloadPath
    QString m_userDownloadPath;

    // Shared with the file-selection answers handed out, which may come after the engine is gone.
    const std::shared_ptr<Aria2cCancelOrder> m_cancelOrder = std::make_shared<Aria2cCancelOrder>();

    // "com.tarvio.aria2.metadata": one resolution at a time. Taken out (and drained) by the
    // destructor before the daemon goes; the lock is a leaf.
    std::mutex m_metadataQueueLock;
    std::unique_ptr<platform::SerialQueue> m_metadataQueue =
        std::make_unique<platform::SerialQueue>(QStringLiteral("com.tarvio.aria2.metadata"));

    // Last, so that it goes first: its poll, restarts and watchers use the members above.
    Aria2cDaemon m_daemon;
};

} // namespace tarvio
