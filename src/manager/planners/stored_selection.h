#pragma once

#include "sites/download_selection_resolver.h"
#include "sites/parsed_video_info.h"
#include "storage/download_task_record.h"

#include <QString>

#include <optional>

namespace tarvio {

// The stored choice of a task in a fresh parse of its page: through the stored request, or, for
// an older task stored with a quality id only, through that quality's formats.
[[nodiscard]] std::optional<DownloadResolvedMatch> resolveStoredSelection(const ParsedVideoInfo &info,
                                                                          const DownloadTaskRecord &record);
// The quality with the id, else the first quality; none without qualities.
[[nodiscard]] std::optional<VideoQuality> pickQuality(const ParsedVideoInfo &info,
                                                      const std::optional<QString> &selectedQualityId);

} // namespace tarvio
