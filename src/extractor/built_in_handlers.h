#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "sites/video_site_factory.h"

#include <QList>

namespace tarvio {

// The site handlers compiled into the application, in the registry's order.
struct BuiltInHandlers {
    // Created and registered before any site manifest or plug-in, so that no manifest can
    // stand in for them.
    QList<VideoSiteFactory::HandlerFactory> eager;
    // Created on the registry's first lookup, after the manifests: a site key that a manifest
    // registered already is left to the manifest.
    QList<VideoSiteFactory::HandlerFactory> lazy;
};

// The lists handed to VideoSiteFactory::setBuiltInHandlers(); each call makes fresh factories,
// whose handlers parse with `bridge`.
[[nodiscard]] BuiltInHandlers builtInHandlers(const YTDLPBridgeEnvironment &bridge);

} // namespace tarvio
