/*
 * Routes URLs by tables of domains and path prefixes. routeMatch splits the URL, finds the first
 * rule that holds the host, and lets that rule's prefixes and fallback decide.
 */
#include "extractor/host_rule_site_handler.h"

#include "sites/site_route.h"

#include <algorithm>

namespace tarvio {

bool hostIsUnderDomain(const QString &host, const QString &domain) {
    if (host.isEmpty() || domain.isEmpty())
        return false;
    // Compared in place: routing a long list asks this for every site's every domain.
    const qsizetype extra = host.size() - domain.size();
    if (extra < 0 || (extra > 0 && host.at(extra - 1) != QLatin1Char('.')))
        return false;
    return QStringView(host).sliced(extra).compare(domain, Qt::CaseInsensitive) == 0;
}

std::optional<SiteRouteMatch> HostRuleSiteHandler::routeMatch(const QString &url) const {
    const auto [host, path] = urlHostAndPath(url);
    if (host.isEmpty())
        return std::nullopt;

    const auto matched = [&](const QString &routeKey) {
        return std::optional(SiteRouteMatch{siteName(), routeKey, url, std::nullopt});
    };
    for (const SiteHostRule &rule : m_hostRules) {
        const bool hostMatches = std::any_of(rule.domains.cbegin(), rule.domains.cend(),
                                             [&](const QString &domain) { return hostIsUnderDomain(host, domain); });
        if (!hostMatches)
            continue;
        for (const SitePathRule &test : rule.paths) {
            for (const QString &prefix : test.prefixes) {
                if (path.startsWith(prefix))
                    return matched(test.routeKey);
            }
        }
        if (rule.fallbackRoute)
            return matched(*rule.fallbackRoute);
        // A matching host ends the search even without a route, so a rule for a narrower domain
        // must stand before one that covers it.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tarvio
