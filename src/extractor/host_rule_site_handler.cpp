#include "extractor/host_rule_site_handler.h"

#include <QUrl>

#include <algorithm>

namespace tarvio {

bool hostIsUnderDomain(const QString &host, const QString &domain) {
    if (host.isEmpty() || domain.isEmpty())
        return false;
    const QString lowerHost = host.toLower();
    return lowerHost == domain || lowerHost.endsWith(QLatin1Char('.') + domain);
}

std::optional<SiteRouteMatch> HostRuleSiteHandler::routeMatch(const QString &url) const {
    const QUrl parsed(url);
    if (!parsed.isValid())
        return std::nullopt;
    const QString host = parsed.host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    const QString path = parsed.path().toLower();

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
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tarvio
