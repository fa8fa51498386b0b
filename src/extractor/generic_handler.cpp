/*
 * Describes a catch-all site with a single route and accepts http and https URLs that name a host.
 * The constructor hands the literal facts to the bridge-backed base class, and routeMatch answers
 * only after canHandle agrees.
 */
#include "extractor/generic_handler.h"

#include <QUrl>

namespace tarvio {
namespace {

// Serves as both site key and route key, and routeMatch reports it again, so a match names the
// route declared in genericFacts.
constexpr char kSiteKey[] = "generic";
constexpr qint64 kCatchAllPriority = -1000;

SiteDescriptor genericFacts() {
    SiteRouteDescriptor route;
    route.routeKey = QString::fromLatin1(kSiteKey);
    route.displayName = QStringLiteral("通用视频");
    route.priority = kCatchAllPriority;

    SiteDescriptor facts;
    facts.siteKey = QString::fromLatin1(kSiteKey);
    facts.displayName = QStringLiteral("通用网页");
    facts.capabilities.supportsSeparateAudioVideo = true;
    facts.routes = {route};
    return facts;
}

} // namespace

GenericHandler::GenericHandler(YTDLPBridgeEnvironment bridge)
    : YTDLPBridgeBackedSiteHandler(genericFacts(), std::move(bridge)) {}

bool GenericHandler::canHandle(const QString &url) {
    const QUrl parsed(url);
    // Text such as "example.com/a" can parse as a valid relative URL, hence the separate scheme
    // test.
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return !parsed.host().isEmpty();
}

std::optional<SiteRouteMatch> GenericHandler::routeMatch(const QString &url) const {
    if (!canHandle(url))
        return std::nullopt;
    return SiteRouteMatch{siteName(), QString::fromLatin1(kSiteKey), url, std::nullopt};
}

} // namespace tarvio
