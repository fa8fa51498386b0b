#pragma once

#include "torrent/aria2c_failure.h"
#include "torrent/aria2c_rpc_client.h"
#include "torrent/aria2c_task_book.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

namespace tarvio {

namespace platform {
class CancellationToken;
}
class Aria2cDaemon;

// What one poll makes of the status of one bound download, from the status and the task's
// metadata wait alone.
struct Aria2cPollVerdict {
    enum class Action {
        progress,           // running, held or waiting: report its progress
        switchToContent,    // a finished metadata download: the task moves to `contentGid`
        finish,             // the download is complete
        removed,            // removed behind the engine's back
        failed,             // aria2 failed it: `message`, `detail`
        metadataTimedOut,   // no file list within the wait limit
        duplicateInfoHash,  // aria2 refused the magnet: another download holds its info hash
        metadataFailed,     // the metadata download failed: `message`
        resolving,          // the file list is being taken already: nothing this time
        lookForMetadata,    // waiting for its file list: look whether it is there now
    };
    Action action = Action::progress;
    QString contentGid;
    QString message;
    QString detail;
    friend bool operator==(const Aria2cPollVerdict &, const Aria2cPollVerdict &) = default;
};

// The engine's 1 s status poll of every bound download: it asks aria2 for each download's status
// and hands what it found to its Target. Owned by the engine; pollOnce() runs on the daemon's
// poll thread, one poll at a time. The book is read at the start of each poll; a task that
// leaves it meanwhile is still polled once.
class Aria2cPoller {
public:
    // What the poll found; the engine that owns the poller. Called on the poll thread, never
    // with a lock of the poller held.
    class Target {
    public:
        // A complete download, its file list included, while the task was bound to `gid`.
        virtual void downloadFinished(qint64 taskId, const QString &gid,
                                      const Aria2cRPCClient::DownloadStatus &finished) = 0;
        virtual void downloadFailed(qint64 taskId, const EngineFailure &failure) = 0;
        virtual void downloadProgressed(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status) = 0;
        // The file list of a waiting magnet or torrent is there (`seen` holds it); the task is
        // marked as resolving.
        virtual void metadataReady(qint64 taskId, const QString &gid, Aria2cRPCClient::DownloadStatus seen) = 0;
        virtual void metadataFailed(qint64 taskId, const QString &gid, const Aria2cFailure &error) = 0;
        virtual void duplicateInfoHash(qint64 taskId, const QString &gid,
                                       const Aria2cRPCClient::DownloadStatus &status) = 0;

    protected:
        ~Target() = default;
    };

    // `daemon`, `book`, `target` and `lifetime` must outlive the poller; `daemon` need not be
    // constructed yet, only before the first poll. `now` gives the time the metadata waits are
    // measured in.
    Aria2cPoller(Aria2cDaemon &daemon, Aria2cTaskBook &book, Target &target, const platform::CancellationToken &lifetime,
                 std::function<QDateTime()> now, std::chrono::milliseconds metadataTimeout);

    // One poll of every bound download. A refused connection ends it and tells the daemon (which
    // restarts); a download aria2 no longer knows fails its task; a reply that merely failed to
    // decode is asked again next time. Stops early once `lifetime` is cancelled.
    void pollOnce();
    // How many polls have ended (with or without downloads to look at).
    [[nodiscard]] quint64 completedPolls() const { return m_completedPolls.load(); }

    // The decision for one status. A wait for metadata that began more than `metadataTimeout`
    // before `now` is over (one of exactly that length is not); aria2's error 12 on a waiting
    // magnet is a duplicate info hash; an error without a message is named by its code. A
    // complete download followed by another is the metadata of the one that follows.
    [[nodiscard]] static Aria2cPollVerdict judge(const QString &gid, const Aria2cRPCClient::DownloadStatus &status,
                                                 const Aria2cTaskBook::MetadataWait &wait, const QDateTime &now,
                                                 std::chrono::milliseconds metadataTimeout);

private:
    void pollPendingTask(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status);

    Aria2cDaemon &m_daemon;
    Aria2cTaskBook &m_book;
    Target &m_target;
    const platform::CancellationToken &m_lifetime;
    const std::function<QDateTime()> m_now;
    const std::chrono::milliseconds m_metadataTimeout;
    std::atomic<quint64> m_completedPolls{0};
};

} // namespace tarvio
