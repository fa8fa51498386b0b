/*
 * Asks the site's registered handler for a parse policy; without one, the policy comes from the
 * site name alone, and neither the URL nor the client hint has an effect.
 */
#include "manager/planners/parse_policy_builder.h"

#include "sites/video_site_factory.h"

namespace tarvio {

DownloadParsePolicy buildParsePolicy(const QString &siteName, const std::optional<QString> &url,
                                     const std::optional<QString> &preferredClientHint) {
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteName);
    if (!handler)
        return makeDownloadParsePolicy(siteName);
    if (url)
        return handler->buildParsePolicy(*url, preferredClientHint);
    return handler->buildParsePolicy(preferredClientHint);
}

} // namespace tarvio
