#pragma once

#include "extractor/ytdlp_bridge_environment.h"

namespace tarvio {

class CookieManager;
struct CoreServices;

// Connects the site handlers to the process-wide registry and the registry to the extractor
// bridge; the application and the developer tools call it once at start, before the first
// registry lookup:
//   - one bridge environment is made on `services` (makeBridgeEnvironment: its cookie and
//     settings stores, a discovery on its tool locator, the user's home and temporary folders),
//     whose site-key resolver asks the registry: the site key of the match that the best
//     extractor for the URL reports;
//   - the built-in handlers of builtInHandlers() on that environment become the registry's
//     eager and lazy lists;
//   - every site manifest and plug-in the registry loads becomes a PluginBridgeHandler on it;
//   - the registry looks for manifests in the folders of services.paths (the resources'
//     "SiteManifests" and "Plugins", the data folder's "Plugins");
//   - services.cookieStore asks the registry for each site's session policy.
// Gives the environment, whose discovery the application asks for the extractor's and the
// runtime's status. Calling it again installs a new environment the same way. It does not fill
// the registry; a registry that was filled before keeps its handlers. `services` must outlive
// the registry's handlers.
YTDLPBridgeEnvironment installSiteHandlers(const CoreServices &services);

// Makes `cookies` ask the registry for each site's session policy, so that a site's cookies
// reach only the hosts its policy names.
void installCookieSessionPolicies(CookieManager &cookies);

} // namespace tarvio
