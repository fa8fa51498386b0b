#pragma once

#include "storage/download_request_profile.h"
#include "storage/download_selection.h"

#include <optional>

namespace tarvio {

struct SubtitleTrack;
struct VideoStreamFormat;

// The stored form of a chosen subtitle track: its id, language key and code and extractor
// source; "automatic_captions" or "subtitles" as category (always present); the extension of
// its preferred variant (first preferred, else first), absent without variants.
DownloadSubtitleSelectionSnapshot makeSubtitleSelectionSnapshot(const SubtitleTrack &track);

// The stored form of a chosen stream: its id, container, codec, bitrate, size and video/audio
// flags, its streaming protocol's raw text, the site context of its runtime metadata (absent
// when it has none) and the given request profile.
DownloadResolvedFormatSnapshot makeResolvedFormatSnapshot(const VideoStreamFormat &format,
                                                          const std::optional<DownloadRequestProfile> &requestProfile);

} // namespace tarvio
