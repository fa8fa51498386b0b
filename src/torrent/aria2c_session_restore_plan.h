#pragma once

#include "storage/download_task_record.h"
#include "torrent/aria2c_rpc_client.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <variant>

namespace tarvio {

// What the aria2 engine finds when a daemon session begins: aria2's lists, the GIDs the task
// book holds and has stored, and the stored tasks.
struct Aria2cSessionSnapshot {
    QList<Aria2cRPCClient::DownloadStatus> resumable;  // active, then waiting (paused included)
    QList<Aria2cRPCClient::DownloadStatus> stopped;    // complete, error, removed
    std::map<qint64, QString> storedGids;              // task id -> GID its key holds
    std::map<qint64, QString> bindings;                // task id -> GID bound in memory now
    QList<DownloadTaskRecord> tasks;                   // newest first, as the store lists them
};

// The steps that rebuild the task book from a snapshot, in the order they are taken.
namespace aria2c_session_restore {

// The key names a download aria2 no longer has: the task forgets it and its binding.
struct ForgetStoredGid {
    qint64 taskId = 0;
    QString gid;
    friend bool operator==(const ForgetStoredGid &, const ForgetStoredGid &) = default;
};

// The task is served by `gid` again. `storedGid`: the key it was found through, forgotten when
// the download turns out gone after all. `waitForMetadata`: aria2 lists only placeholder files,
// so the task waits for its file list like a new magnet.
struct Bind {
    qint64 taskId = 0;
    QString gid;
    std::optional<QString> storedGid;
    bool waitForMetadata = false;
    friend bool operator==(const Bind &, const Bind &) = default;
};

// The download of a stored, unfinished magnet task completed while the application was closed:
// the task completes with it.
struct ReportFinished {
    qint64 taskId = 0;
    Aria2cRPCClient::DownloadStatus status;
    friend bool operator==(const ReportFinished &, const ReportFinished &) = default;
};

// A magnet task meant to run that aria2 no longer knows: added again, waiting for its metadata.
struct AddMagnetAgain {
    qint64 taskId = 0;
    QString url;
    friend bool operator==(const AddMagnetAgain &, const AddMagnetAgain &) = default;
};

using Step = std::variant<ForgetStoredGid, Bind, ReportFinished, AddMagnetAgain>;

// Decides the steps, in this order:
// - each stored key (by task id): a key that names a metadata download aria2 followed by its
//   content names that content instead; a GID that is resumable or complete is bound, any other
//   key forgotten;
// - each resumable download no key named goes to the magnet task of its info hash, else to the
//   one of its file name and size, else to the only one of its file name; a download of nothing
//   but placeholders ("[METADATA]...") is not matched by name; a task already bound keeps its
//   download. Where several tasks share a hash, the oldest wins;
// - each complete download (not a metadata one) whose info hash belongs to a magnet task that is
//   neither stored as completed nor bound is reported finished;
// - each metadata download whose content download is listed and unbound gives that content to
//   the newest magnet task whose link holds the hash, when that task is unbound and the content
//   is not failed or removed;
// - each magnet task stored as downloading or waiting that is still unbound and whose hash none
//   of aria2's downloads has is added again.
// Binding is assumed to succeed for a download the snapshot lists as usable; the one who applies
// the steps finds out otherwise. Pure: no RPC, no store, no log.
[[nodiscard]] QList<Step> plan(const Aria2cSessionSnapshot &snapshot);

} // namespace aria2c_session_restore
} // namespace tarvio
