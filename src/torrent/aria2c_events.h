#pragma once

#include "torrent/aria2c_rpc_client.h"

#include <QList>

#include <functional>
#include <optional>

namespace tarvio {

// What the aria2 engine tells about magnets and torrents and about its daemon, besides the
// progress and ends of tasks that go to DownloadEvents. The same thread rule holds: calls arrive
// on the engine's own threads (its work items, its poll, its restarts, its metadata work), never
// from inside a call to one of the engine's operations and never on the main thread; a receiver
// that keeps state on another thread moves there itself. Every method does nothing by default.
class Aria2cEvents {
public:
    // The user's answer to a file list: the 1-based aria2 file indexes to download; an empty list
    // abandons the download; nothing keeps aria2's own selection. Callable once, from any thread.
    using FileSelection = std::function<void(std::optional<QList<int>> selection)>;

    virtual ~Aria2cEvents() = default;

    // aria2 accepted a magnet or a ".torrent" file and it waits for its file list (temporary,
    // negative task ids).
    virtual void magnetAdded(qint64 taskId) { (void)taskId; }
    // The file list of a new magnet or torrent is known (in aria2's order); its download waits,
    // paused, until `completion` is called. Called on the engine's metadata queue, which does not
    // wait for the answer; the receiver may answer from any thread. An answer that comes after
    // the engine's file-selection limit is ignored: the download has been removed by then.
    virtual void magnetMetadataResolved(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                                        FileSelection completion) {
        (void)taskId;
        (void)files;
        if (completion)
            completion(std::nullopt);
    }
    // "aria2cDaemonRestarted": once after each successful automatic restart of the daemon.
    virtual void daemonRestarted() {}
};

} // namespace tarvio
