/*
 * Decides which route of a site accepts a URL. The table prepares patterns and prefixes once, and
 * firstMatch() then walks its entries in order, trying the pattern before host and path. The
 * one-off matchers build a temporary table, so they follow the same rule. Host and path come from
 * urlHostAndPath(), whose one-entry cache belongs to the calling thread.
 */
#include "sites/site_route.h"

#include <QUrl>

#include <algorithm>

namespace tarvio {

UrlHostAndPath urlHostAndPath(const QString &url) {
    // Per-thread storage needs no lock. Unparsable URLs are remembered too, as empty parts.
    thread_local QString lastUrl;
    thread_local UrlHostAndPath lastParts;
    if (url == lastUrl && !url.isNull())
        return lastParts;
    const QUrl parsed(url);
    lastParts = parsed.isValid() ? UrlHostAndPath{parsed.host().toLower(), parsed.path().toLower()} : UrlHostAndPath{};
    lastUrl = url;
    return lastParts;
}

SiteRouteTable::SiteRouteTable(const QList<SiteRouteDescriptor> &routes) {
    m_entries.reserve(size_t(routes.size()));
    for (const SiteRouteDescriptor &route : routes) {
        Entry entry;
        if (route.validURLPattern) {
            QRegularExpression pattern(*route.validURLPattern, QRegularExpression::CaseInsensitiveOption |
                                                                   QRegularExpression::UseUnicodePropertiesOption);
            // A pattern that does not compile is passed over.
            if (pattern.isValid()) {
                pattern.optimize();
                entry.pattern = std::move(pattern);
            }
        }
        entry.domains = route.supportedDomains;
        entry.lowerPrefixes.reserve(route.pathPrefixes.size());
        for (const QString &prefix : route.pathPrefixes)
            entry.lowerPrefixes.append(prefix.toLower());
        // Added even when the pattern was dropped: entry i must stay route i, because
        // firstRouteMatch() uses the index on the original list.
        m_entries.push_back(std::move(entry));
    }
}

std::optional<qsizetype> SiteRouteTable::firstMatch(const QString &url) const {
    // Filled when an entry first needs the host, so a URL accepted by an earlier pattern is not
    // parsed here.
    std::optional<UrlHostAndPath> parts;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const Entry &entry = m_entries[i];
        // The pattern is an extra way in, never a restriction.
        if (entry.pattern && entry.pattern->match(url).hasMatch())
            return qsizetype(i);
        if (!parts)
            parts = urlHostAndPath(url);
        // Goes on instead of returning, since a later route's pattern may still accept a URL
        // without a host.
        if (parts->host.isEmpty())
            continue;
        const QString &host = parts->host;
        const bool hostMatches = std::any_of(entry.domains.cbegin(), entry.domains.cend(), [&](const QString &domain) {
            // The host itself, or a subdomain: the domain after a dot.
            return host == domain || (host.size() > domain.size() && host.endsWith(domain) &&
                                      host.at(host.size() - domain.size() - 1) == QLatin1Char('.'));
        });
        if (!hostMatches)
            continue;
        if (entry.lowerPrefixes.isEmpty())
            return qsizetype(i);
        // A plain text prefix, not a whole path segment: "/video" also accepts "/videos/1".
        const bool pathMatches = std::any_of(entry.lowerPrefixes.cbegin(), entry.lowerPrefixes.cend(),
                                             [&](const QString &prefix) { return parts->path.startsWith(prefix); });
        if (pathMatches)
            return qsizetype(i);
    }
    return std::nullopt;
}

bool SiteRouteDescriptor::matchesURL(const QString &url) const {
    // Compiles the pattern on each call; keep a SiteRouteTable to test many URLs.
    return SiteRouteTable({*this}).firstMatch(url).has_value();
}

std::optional<SiteRouteMatch> firstRouteMatch(const QString &siteKey, const QList<SiteRouteDescriptor> &routes,
                                              const QString &url) {
    const auto index = SiteRouteTable(routes).firstMatch(url);
    if (!index)
        return std::nullopt;
    return SiteRouteMatch{siteKey, routes.at(*index).routeKey, url, std::nullopt};
}

} // namespace tarvio
