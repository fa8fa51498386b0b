#include "sites/site_route.h"

#include <QRegularExpression>
#include <QUrl>

namespace tarvio {

bool SiteRouteDescriptor::matchesURL(const QString &url) const {
    // The pattern is an extra way in, never a restriction.
    if (validURLPattern) {
        const QRegularExpression pattern(*validURLPattern, QRegularExpression::CaseInsensitiveOption |
                                                               QRegularExpression::UseUnicodePropertiesOption);
        if (pattern.isValid() && pattern.match(url).hasMatch())
            return true;
    }

    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    const QString host = parsed.host().toLower();
    if (host.isEmpty())
        return false;

    bool hostMatches = false;
    for (const QString &domain : supportedDomains) {
        if (host == domain || host.endsWith(QLatin1Char('.') + domain)) {
            hostMatches = true;
            break;
        }
    }
    if (!hostMatches)
        return false;

    if (pathPrefixes.isEmpty())
        return true;
    const QString path = parsed.path().toLower();
    for (const QString &prefix : pathPrefixes) {
        if (path.startsWith(prefix.toLower()))
            return true;
    }
    return false;
}

std::optional<SiteRouteMatch> firstRouteMatch(const QString &siteKey, const QList<SiteRouteDescriptor> &routes,
                                              const QString &url) {
    for (const SiteRouteDescriptor &route : routes) {
        if (route.matchesURL(url))
            return SiteRouteMatch{siteKey, route.routeKey, url, std::nullopt};
    }
    return std::nullopt;
}

} // namespace tarvio
