#pragma once

#include <QString>

#include <optional>

namespace tarvio {

struct ParsedVideoInfo;

// The compact JSON text kept in a task row's `parsed_info_json` column: the page's identity and
// display fields, its streams with what is needed to show and pick them, the quality and
// audio-track choices (audio tracks also grouped by container, "unknown" when the track's
// format is not in the page), subtitles and captions in the subtitle decoder's layout,
// chapters, the normalised extraction and the warnings. Other metadata of the page and of its
// streams is left out, as are the fragments themselves (only their count is kept).
//
// Members of every object are sorted by key, absent optional values are left out (never
// null), forward slashes in texts are written as "\/". A `normalizedExtractionJson` that does
// not parse as a JSON object or array is silently left out. Nothing when the text cannot be
// produced.
std::optional<QString> toFullJson(const ParsedVideoInfo &info);

} // namespace tarvio
