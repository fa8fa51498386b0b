#pragma once

namespace tarvio {

// Connects the site handlers to the process-wide registry and the registry to the extractor
// bridge; the application and the developer tools call it once at start, before the first
// registry lookup:
//   - the built-in handlers of builtInHandlers() become the registry's eager and lazy lists;
//   - every site manifest and plug-in the registry loads becomes a PluginBridgeHandler;
//   - the bridge resolves a redirect target's site key through the registry: the site key of
//     the match that the best extractor for the URL reports.
// Calling it again installs the same again. It does not fill the registry; a registry that
// was filled before keeps its handlers.
void installSiteHandlers();

} // namespace tarvio
