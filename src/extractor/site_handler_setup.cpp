/*
 * Wires the site registry and the extractor bridge together. installSiteHandlers makes one bridge
 * environment, gives the registry its built-in handlers, manifest factory and folders, and then
 * points the cookie store at the registry's session policies. The environment in turn finds site
 * keys through the registry, so each side relies on the other.
 */
#include "extractor/site_handler_setup.h"

#include "extractor/built_in_handlers.h"
#include "extractor/plugin_bridge_handler.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"

#include <memory>

namespace tarvio {
namespace {

// Runs the matcher of the extractor found for the URL, since the site key is read from the match;
// a missing extractor, matcher or match gives nullopt.
std::optional<QString> registrySiteKey(const QString &url) {
    const std::optional<AnySiteExtractor> extractor = VideoSiteFactory::extractor(url);
    if (!extractor || !extractor->matcher)
        return std::nullopt;
    const std::optional<SiteRouteMatch> match = extractor->matcher(url);
    return match ? std::optional(match->siteKey) : std::nullopt;
}

} // namespace

YTDLPBridgeEnvironment installSiteHandlers(const CoreServices &services) {
    YTDLPBridgeEnvironment bridge = makeBridgeEnvironment(services, registrySiteKey);
    BuiltInHandlers builtIns = builtInHandlers(bridge);
    VideoSiteFactory::setBuiltInHandlers(std::move(builtIns.eager), std::move(builtIns.lazy));
    // The lambda holds its own copy of the environment because it can be called after this
    // function has returned.
    VideoSiteFactory::setManifestHandlerFactory([bridge](const PluginManifest &manifest) -> VideoSiteHandlerPtr {
        return std::make_shared<PluginBridgeHandler>(manifest, bridge);
    });
    const QString resources = services.paths.resources;
    VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{
        resources + QStringLiteral("/SiteManifests"), resources + QStringLiteral("/Plugins"),
        services.paths.applicationSupport + QStringLiteral("/Plugins")});
    installCookieSessionPolicies(*services.cookieStore);
    return bridge;
}

void installCookieSessionPolicies(CookieManager &cookies) {
    // Cookies go only to the hosts that the site's registered session policy names.
    cookies.setSessionPolicyProvider([](const QString &siteKey) { return VideoSiteFactory::sessionPolicy(siteKey); });
}

} // namespace tarvio
