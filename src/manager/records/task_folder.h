#pragma once

#include "storage/download_task_record.h"

#include <QString>

#include <optional>

namespace tarvio {

// The download folder a stored task belongs to: its working files are there, its finished file
// goes there, and removing it deletes its files there, whatever the folder setting says now.
//
// The folder kept with the task when it was made; for a row stored before the folder was kept,
// the folder its record shows in the paths it already holds, first that holds: the folder a
// torrent was added into, the folder of a split task's finished file, of a stream's partial file,
// of the cover it wrote beside its media, of the file it was to replace, of its finished file.
// Nothing when the record shows none (a direct file stored before the folder was kept): the
// caller takes the folder setting, which the task's files were started in unless it changed since.
[[nodiscard]] std::optional<QString> recordedTaskFolder(const DownloadTaskRecord &record);

// recordedTaskFolder(), else `setting`.
[[nodiscard]] QString taskFolder(const DownloadTaskRecord &record, const QString &setting);

} // namespace tarvio
