#pragma once

#include "extractor/ytdlp_bridge_backed_site_handler.h"
#include "sites/plugin_manifest.h"

namespace tarvio {

// The handler of a site that a JSON manifest adds (a built-in site manifest or a user's
// plug-in). Everything comes from the manifest: key, names, login page, the sorted domain
// union, routes with their extractor options and request-profile overrides, the ten
// capability flags and the session policy. Pages are parsed through the extractor bridge;
// a URL belongs to the first route, in manifest order, whose matchesURL() accepts it, so within
// one site the route listed first wins whatever the priorities (which only rank the site's
// chosen route against other sites). The login questions and the resume check answer false,
// stream expiry is the shared "expire" query rule.
//
// Immutable; made by the registry's manifest loaders (see installSiteHandlers()).
class PluginBridgeHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    // Takes the manifest as it is; nothing is validated or changed on the way.
    PluginBridgeHandler(const PluginManifest &manifest, YTDLPBridgeEnvironment bridge)
        : YTDLPBridgeBackedSiteHandler(siteDescriptor(manifest), std::move(bridge)) {}
};

} // namespace tarvio
