#pragma once

#include "sites/subtitle_track.h"
#include "storage/download_task_record.h"

#include <QString>

#include <optional>

namespace tarvio {

// Decisions about a task that stopped inside its subtitle post-processing. Pure.
namespace DownloadSubtitlePostprocessPlanner {

// The task stopped while its subtitle was downloaded or embedded (its stored stage or its
// post-process state says so, the state may also still be "pending") and the path of its media
// file is known (from the post-process state, else the row's file path).
[[nodiscard]] bool shouldResume(const DownloadTaskRecord &record);

} // namespace DownloadSubtitlePostprocessPlanner

// A stored subtitle track (column `subtitle_json`); nothing when absent or unreadable.
[[nodiscard]] std::optional<SubtitleTrack> decodeSubtitleTrack(const std::optional<QString> &json);

} // namespace tarvio
