#pragma once

#include "storage/database_manager.h"
#include "storage/download_task_record.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// The keys under which a torrent task's extra JSON keeps the folder its files were added into,
// and, in rows of earlier releases, the files aria2 lays out for it (they are kept beside the
// row now: DatabaseManager::storeTorrentTaskFiles).
inline constexpr char kTorrentFilesKey[] = "torrentFiles";
inline constexpr char kTorrentFolderKey[] = "torrentFolder";

// A magnet or ".torrent" task: aria2 serves it whatever its URL looks like.
[[nodiscard]] bool isTorrentTask(const std::optional<DownloadTaskRecord> &record, const QString &url);

// The files aria2 lays out for a torrent task and the folder it was added into, as kept with the
// task when it was stored.
struct TorrentTaskFiles {
    QStringList files;
    QString folder;
};
// Read from `store` (or from the row itself, as earlier releases kept them). Nothing for a task
// stored without them or when they cannot be read; paths that are not absolute are left out.
[[nodiscard]] std::optional<TorrentTaskFiles> torrentTaskFiles(const DownloadTaskRecord &record,
                                                               DatabaseManager &store);

// The folder a multi-file torrent task's files are saved in (its own folder below the download
// folder), from the files kept with the task; nothing for a single-file torrent, whose one file
// is the task's file, and for a task stored without its files.
[[nodiscard]] std::optional<QString> torrentTaskFolder(const DownloadTaskRecord &record, DatabaseManager &store);

} // namespace tarvio
