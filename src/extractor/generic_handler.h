#pragma once

#include "extractor/ytdlp_bridge_backed_site_handler.h"

#include <QString>

#include <optional>

namespace tarvio {

// The catch-all site "generic": one route, "generic", that accepts every http(s) URL with a
// host at priority -1000, so that any other site's route wins over it. The registry's lookup of
// a site-specific handler treats it as no site (such a URL is probed as a direct file); URLs
// that reach the parse coordinator by other roads (redirect targets, collection entries, stored
// tasks refreshed) are parsed by it through the extractor bridge, with the collection defaults
// of a site without playlists. No login page, no domains, no session cookies of its own.
class GenericHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    explicit GenericHandler(YTDLPBridgeEnvironment bridge);

    // True for text that parses as a URL whose scheme is "http" or "https" (any letter case)
    // and that has a non-empty host. Unparsable text, other schemes (ftp, file, magnet) and
    // text without a scheme give false.
    [[nodiscard]] static bool canHandle(const QString &url);

    // {"generic", "generic", the URL as given} when canHandle() holds; nothing otherwise.
    [[nodiscard]] std::optional<SiteRouteMatch> routeMatch(const QString &url) const override;
};

} // namespace tarvio
