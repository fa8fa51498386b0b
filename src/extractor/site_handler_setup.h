#pragma once

namespace tarvio {

class CookieManager;

// Connects the site handlers to the process-wide registry and the registry to the extractor
// bridge; the application and the developer tools call it once at start, before the first
// registry lookup:
//   - the built-in handlers of builtInHandlers() become the registry's eager and lazy lists;
//   - every site manifest and plug-in the registry loads becomes a PluginBridgeHandler;
//   - the bridge resolves a redirect target's site key through the registry: the site key of
//     the match that the best extractor for the URL reports;
//   - the cookie store asks the registry for each site's session policy.
// Calling it again installs the same again. It does not fill the registry; a registry that
// was filled before keeps its handlers.
void installSiteHandlers();

// Makes `cookies` ask the registry for each site's session policy, so that a site's cookies
// reach only the hosts its policy names.
void installCookieSessionPolicies(CookieManager &cookies);

} // namespace tarvio
