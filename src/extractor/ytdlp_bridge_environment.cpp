/*
 * Gathers the shared stores, a newly made helper discovery and two folder paths into one record
 * that the caller owns. Both folders are looked up during the call, so a later change does not
 * reach a record already made.
 */
#include "extractor/ytdlp_bridge_environment.h"

#include "extractor/ytdlp_helper_discovery.h"
#include "platform/paths.h"
#include "storage/core_services.h"

#include <QDir>

namespace tarvio {

YTDLPBridgeEnvironment makeBridgeEnvironment(const CoreServices &services, SiteKeyResolver siteKeyResolver) {
    YTDLPBridgeEnvironment environment;
    environment.cookieStore = services.cookieStore;
    environment.settings = services.settings;
    environment.secrets = services.secrets;
    environment.discovery = std::make_shared<const YTDLPHelperDiscovery>(services.tools);
    environment.homeFolder = platform::homeDir();
    environment.temporaryFolder = QDir::tempPath();
    environment.siteKeyResolver = std::move(siteKeyResolver);
    return environment;
}

} // namespace tarvio
