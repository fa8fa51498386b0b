#pragma once

#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"
#include "sites/video_stream_format.h"
#include "storage/download_selection.h"

#include <optional>

namespace tarvio {

// The streams and subtitle of a stored task, found again in a fresh parse of its page. Not
// stored.
struct DownloadResolvedMatch {
    // Absent for an audio-only task.
    std::optional<VideoStreamFormat> videoFormat;
    // The separate audio stream; absent when none is needed or none was found for a video task.
    std::optional<VideoStreamFormat> audioFormat;
    std::optional<SubtitleTrack> subtitleTrack;
    // Expected bytes of all media streams together.
    qint64 totalSize = 0;
    bool isAudioOnly = false;
    friend bool operator==(const DownloadResolvedMatch &, const DownloadResolvedMatch &) = default;
};

// Finds, in a fresh parse, the streams a stored task chose when it was created: the exact
// streams picked last time (by format id) where they are still offered, otherwise the user's
// request (container, quality id, audio track) applied again to the fresh quality lists.
// Pure functions of their arguments, callable from any thread.
namespace DownloadSelectionResolver {

// The container is the request's, else the stored selection's final container, else "mp4".
// A request for quality "audio", or a stored selection without a video stream, resolves to the
// audio alone. Absent exactly when the requested quality id is in neither quality list, when its
// video stream is gone as well as the stored one, or when an audio-only task finds no audio-only
// stream. A subtitle or audio stream that cannot be found leaves only that member absent.
[[nodiscard]] std::optional<DownloadResolvedMatch> resolve(const ParsedVideoInfo &info,
                                                           const DownloadSelectionRequest &request,
                                                           const std::optional<DownloadResolvedSelection> &resolved);

} // namespace DownloadSelectionResolver
} // namespace tarvio
