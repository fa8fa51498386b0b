#pragma once

#include "sites/subtitle_track.h"
#include "storage/download_task_record.h"

#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace tarvio {

// Decisions about a task that stopped inside its subtitle post-processing. Pure.
// Where an interrupted subtitle step goes on from: the media file, the track when one is known,
// and whether the subtitle's address must be fetched again by a fresh parse of the page.
struct DownloadSubtitlePostprocessResumeDraft {
    QString filePath;
    std::optional<SubtitleTrack> track;
    bool needsFreshSubtitleURL = false;
};

// The subtitle of the media file at `filePath` fetched into `outputDir` as `baseName`...
struct DownloadSubtitleDownloadPlan {
    QString filePath;
    QString outputDir;
    QString baseName;
    SubtitleTrack track;
};

// ...and then muxed into it.
struct DownloadSubtitleEmbedPlan {
    QString filePath;
    QString subtitlePath;
    SubtitleTrack track;
};

using DownloadSubtitlePostprocessAction = std::variant<DownloadSubtitleDownloadPlan, DownloadSubtitleEmbedPlan>;

namespace DownloadSubtitlePostprocessPlanner {

// The task stopped while its subtitle was downloaded or embedded (its stored stage or its
// post-process state says so, the state may also still be "pending") and the path of its media
// file is known (from the post-process state, else the row's file path).
[[nodiscard]] bool shouldResume(const DownloadTaskRecord &record);

// The media path (the post-process state's, else the row's; no draft without one), the track
// (the one in memory, else the stored track, else one rebuilt from the first snapshot of the
// state, the resolved selection and the selection request) and whether its address is stale:
// not when the subtitle file is on disk or the state is unreadable; yes when the state is in
// its embedding step with its subtitle file gone, or when the track has no address.
[[nodiscard]] std::optional<DownloadSubtitlePostprocessResumeDraft>
makeResumeDraft(const DownloadTaskRecord &record, const std::optional<SubtitleTrack> &cachedTrack,
                const std::function<bool(const QString &)> &fileExists);

// A track with the snapshot's identity and one preferred variant of its extension ("vtt" when
// it names none) with an empty address: it always needs a fresh parse before it is fetched.
[[nodiscard]] std::optional<SubtitleTrack> rebuildTrack(const std::optional<DownloadSubtitleSelectionSnapshot> &snapshot);

} // namespace DownloadSubtitlePostprocessPlanner

// A stored subtitle track (column `subtitle_json`); nothing when absent or unreadable.
[[nodiscard]] std::optional<SubtitleTrack> decodeSubtitleTrack(const std::optional<QString> &json);

} // namespace tarvio
