#pragma once

#include <QString>

#include <optional>

namespace tarvio {

// The user's choices for a new task, made by the preview sheet or, without a sheet, from the
// user's defaults when a collection is imported; the download manager turns them into a task.
struct DownloadTaskCreationRequest {
    // The output base name, without extension.
    QString fileName;
    // The output container ("mp4", "webm" ...).
    QString format;
    // The chosen quality's id (height + "p", or "audio"); empty when the page offers none.
    QString qualityId;
    // Absent: no subtitle.
    std::optional<QString> subtitleId;
    // Absent: the page's own audio choice.
    std::optional<QString> audioTrackId;
    // The input the task was created from, as the user gave it.
    QString currentRawInput;
    // The user confirmed that the new file replaces the one now at its name: the finished
    // download takes that name (the old file stays until then) as long as that file is still
    // there as it was. Otherwise a name taken by then gives the new file a free one beside it.
    bool replaceExisting = false;
    friend bool operator==(const DownloadTaskCreationRequest &, const DownloadTaskCreationRequest &) = default;
};

} // namespace tarvio
