#pragma once

#include "sites/video_error.h"
#include "sites/parse_cancellation_token.h"

#include <QString>

#include <variant>

namespace tarvio {

// How a parse ends when it yields no result: cancelled, or failed with a VideoError.
using SiteParseError = std::variant<ParseCancellationError, VideoError>;

[[nodiscard]] QString description(const SiteParseError &error);
[[nodiscard]] inline bool isCancellation(const SiteParseError &error) {
    return std::holds_alternative<ParseCancellationError>(error);
}
// The VideoError carried, or null for a cancellation.
[[nodiscard]] inline const VideoError *videoError(const SiteParseError &error) {
    return std::get_if<VideoError>(&error);
}

} // namespace tarvio
