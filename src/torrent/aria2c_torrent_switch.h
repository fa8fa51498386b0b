#pragma once

#include "engines/downloader.h"
#include "torrent/aria2c_rpc_client.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace tarvio {

namespace platform {
class CancellationToken;
}
class Aria2cDaemon;
class Aria2cTaskBook;
class EngineTaskTable;

// The move of a torrent's content download (a magnet's, once aria2 has its metadata) to the
// ".torrent" file aria2 saved for it, keeping the data written so far and the choice of files:
// aria2 keeps a download added from a torrent file in its saved session, and resumes it from its
// control file. Owned by the engine; each move runs on one of the engine's work items and blocks
// for RPC calls and short pauses (about 1 s, up to 5 s more while aria2 refuses the add).
class Aria2cTorrentSwitch {
public:
    // How long the engine waits before it looks again for a saved torrent that was not there.
    static constexpr std::chrono::seconds kRetryInterval{2};

    struct Result {
        enum class Kind {
            // aria2 no longer holds the download, it is no torrent, or the task is no longer
            // bound to it (finished, cancelled): nothing was done.
            notTheTasks,
            // No saved ".torrent" yet: the content download runs where it is (when the task runs
            // here); the move may be tried again.
            awaitingTorrent,
            // The task is bound to `gid`, the download of the saved torrent; `finished` holds its
            // status, file list included, when it was complete at once.
            switched,
            // The content download is gone and nothing replaced it: `failure`.
            failed,
            // The engine goes away: the move stopped where it was.
            stopped,
        };
        Kind kind = Kind::notTheTasks;
        QString gid;
        std::optional<Aria2cRPCClient::DownloadStatus> finished;
        EngineFailure failure;
    };

    // `daemon`, `book`, `runs` and `lifetime` must outlive the switch. `runs` tells whether a task
    // runs here (a held download of a stored task runs only then).
    Aria2cTorrentSwitch(Aria2cDaemon &daemon, Aria2cTaskBook &book, const EngineTaskTable &runs,
                        const platform::CancellationToken &lifetime);

    // Moves the task's content download `contentGid` to the torrent aria2 saved for it in the
    // download's folder (`fallbackFolder` when aria2 names none). The new download takes
    // `selection` (without one, the files the content download selects) and the paths the
    // content download gave its files, and is held unless the task runs here (a temporary id
    // always does). The saved torrent and aria2's copy of it go to the engine's own torrent
    // folder. `quiet`: say nothing in the log about a torrent that is still missing.
    [[nodiscard]] Result switchToSavedTorrent(qint64 taskId, const QString &contentGid,
                                              const std::optional<QList<int>> &selection,
                                              const QString &fallbackFolder, bool quiet);

private:
    Aria2cDaemon &m_daemon;
    Aria2cTaskBook &m_book;
    const EngineTaskTable &m_runs;
    const platform::CancellationToken &m_lifetime;
};

} // namespace tarvio
