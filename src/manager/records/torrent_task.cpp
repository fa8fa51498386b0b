#include "manager/records/torrent_task.h"

#include "torrent/torrent_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace tarvio {

bool isTorrentTask(const std::optional<DownloadTaskRecord> &record, const QString &url) {
    if (url.trimmed().startsWith(QStringLiteral("magnet:"), Qt::CaseInsensitive))
        return true;
    if (!record)
        return false;
    return record->siteName == QStringLiteral("magnet") || record->selectedFormat == QStringLiteral("torrent");
}

std::optional<TorrentTaskFiles> torrentTaskFiles(const DownloadTaskRecord &record) {
    if (!record.extraJson)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(record.extraJson->toUtf8()).object();
    const QJsonValue paths = object.value(QLatin1String(kTorrentFilesKey));
    if (!paths.isArray())
        return std::nullopt;
    TorrentTaskFiles result;
    for (const QJsonValue &path : paths.toArray()) {
        if (path.isString() && path.toString().startsWith(QLatin1Char('/')))
            result.files.append(path.toString());
    }
    result.folder = object.value(QLatin1String(kTorrentFolderKey)).toString();
    return result;
}

std::optional<QString> torrentTaskFolder(const DownloadTaskRecord &record) {
    const auto files = torrentTaskFiles(record);
    if (!files)
        return std::nullopt;
    const QString folder = torrent_files::ownFolderOf(files->files, files->folder);
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

} // namespace tarvio
