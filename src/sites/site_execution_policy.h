#pragma once

#include "storage/download_parse_policy.h"

#include <QString>

#include <optional>

namespace tarvio {

// A site's execution rules. The parse coordinator reads inheritsGlobalClientHintOnRebind() when
// a redirect moves a parse to another site; the handlers build their parse policies through it.
// Implementations are immutable and may be used from any thread.
class SiteExecutionPolicy {
public:
    virtual ~SiteExecutionPolicy() = default;

    [[nodiscard]] virtual QString siteKey() const = 0;
    [[nodiscard]] virtual QString kind() const = 0;
    // Whether a parse redirected to this site keeps the user's preferred player client.
    [[nodiscard]] virtual bool inheritsGlobalClientHintOnRebind() const = 0;

    // The site-wide parse policy (no particular page).
    [[nodiscard]] virtual DownloadParsePolicy
    buildParsePolicy(const std::optional<QString> &preferredClientHint) const = 0;
};

} // namespace tarvio
