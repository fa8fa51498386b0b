#pragma once

#include "manager/download_task_creation_request.h"
#include "sites/parsed_video_info.h"

#include <QString>

namespace tarvio {

namespace platform {
class SettingsStore;
}

// The user's default choices applied to a parsed page, for tasks created without a preview
// sheet (collection import).
//
// A reduced stand-in: the download manager's own preview defaults (the preview sheet's
// preselection, codec and bitrate parts in the file name, script-aware language matching)
// replace this file when they are built. Until then it keeps to the same settings keys and the
// same request shape.
namespace DownloadPreviewDefaults {

// The request for `info` from the settings "defaultVideoFormat" ("auto", "mp4", "webm"; absent:
// "auto"), "defaultQuality" ("auto", "8k" ... "360p"; absent: "auto"), "defaultSubtitle"
// ("none", "system"; absent: "system") and "defaultAudioTrack" ("default", "system"; absent:
// "system"):
// - format: the preferred container when a video format of the page has it, otherwise the
//   container of the page's highest video format (height, then bitrate), otherwise "mp4";
// - qualityId: from the container's quality list (the page's `qualities` when the container has
//   none): "auto" takes the first; a height preference takes that height or the nearest, the
//   earlier one on a tie; empty when the list is empty;
// - subtitleId: with "system" the first subtitle (then non-translated automatic caption) whose
//   language matches one of the system's preferred languages; absent otherwise;
// - audioTrackId: with "system" the first track whose track id starts with a preferred
//   language, else the track marked default, else the first track; absent without tracks;
// - fileName: the title, the quality's label, the audio track's name and the subtitle's
//   language name (those that exist), joined by "-", with / \ : * ? " < > | replaced by "_";
// - currentRawInput: `rawInput` as given.
// Never fails.
[[nodiscard]] DownloadTaskCreationRequest makeTaskCreationRequest(const ParsedVideoInfo &info, const QString &rawInput,
                                                                  const platform::SettingsStore &settings);

} // namespace DownloadPreviewDefaults
} // namespace tarvio
