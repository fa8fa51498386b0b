#pragma once

#include "platform/http_client.h"
#include "storage/user_facing_error_message.h"

#include <QString>

namespace tarvio::ExtractorFailureCodes {

// The code of a failed extractor run, read from the program's error output: the one place where
// its words are looked at. The first class with a keyword in the trimmed, lower-cased text
// (plain substring match, also inside words) wins, in the order: a request that never reached
// its server (a name that does not resolve, "urlopen error", an unreachable or refusing host) as
// network, then login required, rate limited, access denied, network, unsupported,
// post-processing, file; `none` otherwise.
[[nodiscard]] UserFacingErrorCode fromErrorOutput(const QString &errorOutput);

// The code of a page request of the extractor's own that failed before an answer (a name that
// does not resolve, a host that cannot be reached, a timeout, a broken secure connection or
// transfer are network failures) or that got the HTTP `status` (401 and 403 access denied, 429
// rate limited); `none` otherwise.
[[nodiscard]] UserFacingErrorCode fromHttpFailure(platform::HttpError error);
[[nodiscard]] UserFacingErrorCode fromHttpStatus(int status);

} // namespace tarvio::ExtractorFailureCodes
