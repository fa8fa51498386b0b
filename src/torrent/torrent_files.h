#pragma once

#include "storage/torrent_file_info.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio::torrent_files {

// Where the engine keeps the ".torrent" files of its downloads: the "torrents" folder of the
// daemon's state folder (in the application's data folder), never the user's download folder.
[[nodiscard]] QString keptTorrentsFolder(const QString &stateDirectory);

// The name aria2 gives the copy of a torrent handed to it as data: the SHA-1 of the bytes in
// lower-case hexadecimal + ".torrent".
[[nodiscard]] QString uploadedTorrentName(const QByteArray &torrentData);

// Moves the ".torrent" file aria2 wrote at `savedPath` (in a download folder) into `keptFolder`
// (created 0700 when missing), replacing a kept file of that name. Nothing when there is no such
// file. False when it is there and could not be moved.
bool keepAside(const QString &savedPath, const QString &keptFolder);

// aria2's session names the ".torrent" file of each torrent download where aria2 first wrote it.
// Every such name whose file is gone but is kept in `keptFolder` is pointed there, so the next
// daemon reads those torrents back. The file is replaced at once and stays 0600.
void redirectSessionTorrents(const QString &sessionPath, const QString &keptFolder);

// Deletes what aria2 wrote for one download: each of `files` with its ".aria2" control file, the
// control file of `ownFolder` (a multi-file torrent's folder, empty for none), and then every
// folder from a file's folder up to `ownFolder` that is left empty. Nothing outside `ownFolder`
// apart from the files and their control files; a folder that still holds anything stays.
void removeDownloadFiles(const QStringList &files, const QString &ownFolder);

// aria2 runs with a private file mode mask (its session holds passwords): the finished files of a
// download, and the folders of `ownFolder` down to them, get the modes this user's mask gives
// every other new file.
void giveUsualModes(const QStringList &files, const QString &ownFolder);

// The folder of `files` that belongs to the download alone: the first folder below
// `downloadFolder` that holds them all, when every file lies below it (a multi-file torrent);
// empty when a file lies directly in `downloadFolder` or outside it.
[[nodiscard]] QString ownFolderOf(const QStringList &files, const QString &downloadFolder);

// Where the files of a new torrent download go so that none of them lands on a file that is
// already there (aria2 would write into it): for each file whose path is taken, the first free
// name beside it (platform::freePathFor) that no other file of the torrent uses, by aria2's file
// index. Empty when every path is free.
[[nodiscard]] QMap<int, QString> freeTargets(const QList<TorrentFileInfo> &files);

// aria2's "index-out" value that writes each file of `targets` (index to absolute path) to its
// path, one "INDEX=PATH" line each, the path relative to `dir`; a target outside `dir` is left
// out. Empty when none is left.
[[nodiscard]] QString indexOutOption(const QMap<int, QString> &targets, const QString &dir);

// The number of files a ".torrent" file lists: the entries of its info dictionary's "files", or
// 1 for a single-file torrent (an info dictionary without "files"). Nothing when the data is no
// bencoded dictionary with an info dictionary (malformed, truncated, nested deeper than 64
// levels). Reads the data once without copying it.
[[nodiscard]] std::optional<qint64> countTorrentFiles(const QByteArray &torrentData);

// Writes all of `bytes` to the open file `fd` (again after an interruption); false when the
// file took fewer.
[[nodiscard]] bool writeAll(int fd, const QByteArray &bytes);

// Writes `bytes` to `path` at once (aside, then renamed over it), mode 0600, never through a
// link; false when any step fails (nothing is left aside then).
[[nodiscard]] bool replaceFile(const QString &path, const QByteArray &bytes);

} // namespace tarvio::torrent_files
