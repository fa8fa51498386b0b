/*
 * Collects the data, cache and resource folders of the running application into one AppPaths
 * value.
 */
#include "storage/core_services.h"

#include "storage/app_directories.h"
#include "storage/app_resource_bundle.h"

namespace tarvio {

AppPaths AppPaths::fromEnvironment() {
    return {AppDirectories::applicationSupport(), AppDirectories::caches(), AppResourceBundle::resourcesFolder()};
}

} // namespace tarvio
