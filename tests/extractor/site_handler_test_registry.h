#pragma once

#include "extractor/site_specific_handlers.h"
#include "extractor/ytdlp_bridge_backed_site_handler.h"
#include "sites/video_site_factory.h"

#include <QUrl>

namespace tarvio::test {

// A stand-in for the catch-all site: one route "generic" at the lowest priority that takes every
// http(s) URL with a host.
class CatchAllTestHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    explicit CatchAllTestHandler(YTDLPBridgeEnvironment bridge)
        : YTDLPBridgeBackedSiteHandler(facts(), std::move(bridge)) {}

    std::optional<SiteRouteMatch> routeMatch(const QString &url) const override {
        const QUrl parsed(url);
        const QString scheme = parsed.scheme().toLower();
        if (!parsed.isValid() || parsed.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return std::nullopt;
        return SiteRouteMatch{QStringLiteral("generic"), QStringLiteral("generic"), url, std::nullopt};
    }

private:
    static SiteDescriptor facts() {
        SiteRouteDescriptor route;
        route.routeKey = QStringLiteral("generic");
        route.displayName = QStringLiteral("generic");
        route.priority = -1000;
        SiteDescriptor result;
        result.siteKey = QStringLiteral("generic");
        result.displayName = QStringLiteral("Web page");
        result.routes = {route};
        // As the application's catch-all site: video and audio may come apart and be merged.
        result.capabilities.supportsSeparateAudioVideo = true;
        return result;
    }
};

// Fills the process-wide registry with the site-specific handlers on `bridge`, the catch-all in
// its place after "vimeo", and no manifests; empties it again at the end of the test.
class ScopedSiteRegistry {
public:
    explicit ScopedSiteRegistry(const YTDLPBridgeEnvironment &bridge) {
        VideoSiteFactory::resetForTesting();
        VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{});
        QList<VideoSiteHandlerPtr> handlers = siteSpecificHandlers(bridge);
        handlers.insert(4, std::make_shared<CatchAllTestHandler>(bridge));
        QList<VideoSiteFactory::HandlerFactory> eager;
        for (const VideoSiteHandlerPtr &handler : handlers)
            eager.append([handler] { return handler; });
        VideoSiteFactory::setBuiltInHandlers(std::move(eager), {});
        VideoSiteFactory::registerAll();
    }
    ~ScopedSiteRegistry() { VideoSiteFactory::resetForTesting(); }
    ScopedSiteRegistry(const ScopedSiteRegistry &) = delete;
    ScopedSiteRegistry &operator=(const ScopedSiteRegistry &) = delete;
};

} // namespace tarvio::test
