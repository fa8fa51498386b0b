#pragma once

#include "storage/download_parse_policy.h"

#include <QString>

#include <optional>

namespace tarvio {

// The parse policy for a page of site `siteName` ("" when the site is unknown): the registered
// handler's policy for `url` when a URL is given, else its site-wide policy, both with the
// user's preferred player client (the setting "preferredClientHint"); a site that is not
// registered gets {siteName, standard, no options}. Never fails.
[[nodiscard]] DownloadParsePolicy buildParsePolicy(const QString &siteName, const std::optional<QString> &url,
                                                   const std::optional<QString> &preferredClientHint);

} // namespace tarvio
