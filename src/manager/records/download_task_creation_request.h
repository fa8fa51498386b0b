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
    friend bool operator==(const DownloadTaskCreationRequest &, const DownloadTaskCreationRequest &) = default;
};

} // namespace tarvio
