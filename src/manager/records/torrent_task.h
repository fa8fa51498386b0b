#pragma once

#include "storage/download_task_record.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// The keys under which a torrent task's extra JSON keeps the files aria2 lays out for it and
// the folder they were added into.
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
// Nothing for a task stored without them; paths that are not absolute are left out.
[[nodiscard]] std::optional<TorrentTaskFiles> torrentTaskFiles(const DownloadTaskRecord &record);

// The folder a multi-file torrent task's files are saved in (its own folder below the download
// folder), from the files kept with the task; nothing for a single-file torrent, whose one file
// is the task's file, and for a task stored without its files.
[[nodiscard]] std::optional<QString> torrentTaskFolder(const DownloadTaskRecord &record);

} // namespace tarvio
