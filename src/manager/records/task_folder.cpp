/*
 * Finds a task's folder by trying the places its record may show it, in a fixed order, and taking
 * the first that gives one; taskFolder puts the setting behind them all. File paths pass through
 * folderOf, so an empty or relative one falls through to the next place instead of ending the
 * search.
 */
#include "manager/records/task_folder.h"

#include "manager/records/merge_info.h"
#include "manager/records/torrent_task.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarvio {
namespace {

// The folder of an absolute path; nothing for an empty or relative one.
std::optional<QString> folderOf(const std::optional<QString> &path) {
    // QFileInfo would resolve a relative path against the process's working directory and name an
    // unrelated folder. "/a/b/c.mp4" gives "/a/b".
    if (!path || !path->startsWith(QLatin1Char('/')))
        return std::nullopt;
    return QFileInfo(*path).absolutePath();
}

std::optional<QString> keptTorrentFolder(const DownloadTaskRecord &record) {
    if (!record.extraJson)
        return std::nullopt;
    // Text that does not parse becomes an empty object, whose missing key is no string, so broken
    // JSON ends as no folder.
    const QJsonValue folder =
        QJsonDocument::fromJson(record.extraJson->toUtf8()).object().value(QLatin1String(kTorrentFolderKey));
    if (!folder.isString() || !folder.toString().startsWith(QLatin1Char('/')))
        return std::nullopt;
    // Returned as it stands: this is already the folder, and folderOf would give its parent.
    return folder.toString();
}

} // namespace

std::optional<QString> recordedTaskFolder(const DownloadTaskRecord &record) {
    if (auto kept = record.downloadFolder())
        return kept;
    if (auto torrent = keptTorrentFolder(record))
        return torrent;
    if (const auto merge = mergeInfoFromJsonText(record.mergeInfoJson))
        if (auto folder = folderOf(merge->finalPath))
            return folder;
    if (const auto resume = record.resumeState()) {
        // Video goes before audio; a missing position or an unusable path leaves the turn to the
        // next.
        for (const auto &position : {resume->videoFragment, resume->audioFragment}) {
            if (auto folder = position ? folderOf(position->outputPath) : std::nullopt)
                return folder;
        }
    }
    if (auto folder = folderOf(record.thumbnailPath))
        return folder;
    if (const auto replaced = record.replacedFile())
        if (auto folder = folderOf(replaced->path))
            return folder;
    return folderOf(record.filePath);
}

QString taskFolder(const DownloadTaskRecord &record, const QString &setting) {
    return recordedTaskFolder(record).value_or(setting);
}

} // namespace tarvio
