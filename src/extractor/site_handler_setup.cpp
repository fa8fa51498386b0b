#include "extractor/site_handler_setup.h"

#include "extractor/built_in_handlers.h"
#include "extractor/plugin_bridge_handler.h"
#include "extractor/ytdlp_json_bridge.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"

#include <memory>

namespace tarvio {

void installSiteHandlers() {
    BuiltInHandlers builtIns = builtInHandlers();
    VideoSiteFactory::setBuiltInHandlers(std::move(builtIns.eager), std::move(builtIns.lazy));
    VideoSiteFactory::setManifestHandlerFactory([](const PluginManifest &manifest) -> VideoSiteHandlerPtr {
        return std::make_shared<PluginBridgeHandler>(manifest);
    });
    YTDLPJSONBridge::setSiteKeyResolver([](const QString &url) -> std::optional<QString> {
        const std::optional<AnySiteExtractor> extractor = VideoSiteFactory::extractor(url);
        if (!extractor || !extractor->matcher)
            return std::nullopt;
        const std::optional<SiteRouteMatch> match = extractor->matcher(url);
        return match ? std::optional(match->siteKey) : std::nullopt;
    });
    installCookieSessionPolicies(CookieManager::shared());
}

void installCookieSessionPolicies(CookieManager &cookies) {
    // Cookies go only to the hosts that the site's registered session policy names.
    cookies.setSessionPolicyProvider([](const QString &siteKey) { return VideoSiteFactory::sessionPolicy(siteKey); });
}

} // namespace tarvio
