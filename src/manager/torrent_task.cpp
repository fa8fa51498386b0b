/*
 * Recognises torrent tasks by link or stored row, and reads their file list and folder back from
 * the row's extra JSON.
 */
#include "manager/torrent_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace tarvio {

bool isTorrentTask(const std::optional<DownloadTaskRecord> &record, const QString &url) {
    // The link alone decides first, so a magnet task is recognised before it has a row.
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
    // Unreadable JSON gives an empty object and ends here too. An array without usable paths still
    // gives a result, with no files.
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

} // namespace tarvio
