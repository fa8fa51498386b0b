/*
 * Recognises torrent tasks and recovers where their files lie. torrentTaskFiles takes the folder
 * from the row's extra JSON and the file list from the same JSON or else from the store;
 * torrentTaskFolder derives the torrent's own folder from the two.
 */
#include "manager/records/torrent_task.h"

#include "torrent/torrent_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace tarvio {

bool isTorrentTask(const std::optional<DownloadTaskRecord> &record, const QString &url) {
    // Comes before the record check, so a magnet address is enough without a record; surrounding
    // blanks and letter case do not matter.
    if (url.trimmed().startsWith(QStringLiteral("magnet:"), Qt::CaseInsensitive))
        return true;
    if (!record)
        return false;
    return record->siteName == QStringLiteral("magnet") || record->selectedFormat == QStringLiteral("torrent");
}

std::optional<TorrentTaskFiles> torrentTaskFiles(const DownloadTaskRecord &record, DatabaseManager &store) {
    if (!record.extraJson)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(record.extraJson->toUtf8()).object();
    // Without the folder key the store is not asked at all, even if it holds files for this id.
    if (!object.contains(QLatin1String(kTorrentFolderKey)))
        return std::nullopt;
    TorrentTaskFiles result;
    result.folder = object.value(QLatin1String(kTorrentFolderKey)).toString();
    QStringList paths;
    // A list in the row wins, even an empty one; the store is read only when the member is missing
    // or no array.
    if (const QJsonValue kept = object.value(QLatin1String(kTorrentFilesKey)); kept.isArray()) {
        for (const QJsonValue &path : kept.toArray())
            paths.append(path.toString());
    } else if (auto read = store.fetchTorrentTaskFiles(record.id)) {
        paths = std::move(*read);
    } else {
        return std::nullopt;
    }
    for (QString &path : paths) {
        // Elements that are not strings were read as empty text and drop out here as well. A list
        // left empty is still a result, not nullopt.
        if (path.startsWith(QLatin1Char('/')))
            result.files.append(std::move(path));
    }
    return result;
}

std::optional<QString> torrentTaskFolder(const DownloadTaskRecord &record, DatabaseManager &store) {
    const auto files = torrentTaskFiles(record, store);
    if (!files)
        return std::nullopt;
    const QString folder = torrent_files::ownFolderOf(files->files, files->folder);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

} // namespace tarvio
