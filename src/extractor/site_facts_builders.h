#pragma once

#include "extractor/host_rule_site_handler.h"
#include "sites/site_descriptor.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// Small builders for the literal data of the built-in site handlers, so that each site's data
// reads as a table. Used only by the handlers' own source files.
namespace tarvio::SiteFactsBuilders {

using Headers = QMap<QString, QString>;

inline QString host(const char *name) { return QString::fromLatin1(name); }

inline Headers originAndReferer(const QString &origin, const QString &referer) {
    return {{QStringLiteral("Origin"), origin}, {QStringLiteral("Referer"), referer}};
}
inline Headers refererOnly(const QString &referer) { return {{QStringLiteral("Referer"), referer}}; }

// A route with request-profile overrides that set only headers, and no extractor options of its
// own unless `bridgeOptions` is given.
inline SiteRouteDescriptor route(const char *routeKey, const char *displayName, QStringList domains,
                                 QStringList prefixes, qint64 priority, Headers headers,
                                 std::optional<YTDLPBridgeSiteParseOptions> bridgeOptions = std::nullopt) {
    SiteRouteDescriptor result;
    result.routeKey = QString::fromUtf8(routeKey);
    result.displayName = QString::fromUtf8(displayName);
    result.supportedDomains = std::move(domains);
    result.pathPrefixes = std::move(prefixes);
    result.priority = priority;
    SiteRequestProfileOverrides overrides;
    overrides.httpHeaders = std::move(headers);
    result.executionOptions = SiteRouteExecutionOptions{std::move(bridgeOptions), std::move(overrides)};
    return result;
}

// A session policy without cookie-name rules.
inline SiteSessionPolicy domainsPolicy(QStringList requestDomains, QStringList loginDomains, QStringList webDataDomains,
                                       std::optional<QString> cookieExportDomain) {
    SiteSessionPolicy policy;
    policy.requestDomains = std::move(requestDomains);
    policy.loginDomains = std::move(loginDomains);
    policy.webDataDomains = std::move(webDataDomains);
    policy.cookieExportDomain = std::move(cookieExportDomain);
    return policy;
}

// "." + domain, the export domain of a site's cookies.
inline QString exportDomain(const char *domain) { return QLatin1Char('.') + host(domain); }

inline SiteDescriptor facts(const char *siteKey, const char *displayName, QString loginUrl, QStringList domains,
                            SiteCapabilities capabilities, SiteSessionPolicy policy,
                            QList<SiteRouteDescriptor> routes) {
    SiteDescriptor result;
    result.siteKey = QString::fromUtf8(siteKey);
    result.displayName = QString::fromUtf8(displayName);
    result.loginURL = std::move(loginUrl);
    result.supportedDomains = std::move(domains);
    result.capabilities = capabilities;
    result.sessionPolicy = std::move(policy);
    result.routes = std::move(routes);
    return result;
}

inline SitePathRule paths(QStringList prefixes, const char *routeKey) {
    return {std::move(prefixes), QString::fromUtf8(routeKey)};
}
inline SiteHostRule hostRule(QStringList domains, QList<SitePathRule> pathRules, const char *fallbackRoute = nullptr) {
    SiteHostRule rule;
    rule.domains = std::move(domains);
    rule.paths = std::move(pathRules);
    if (fallbackRoute)
        rule.fallbackRoute = QString::fromUtf8(fallbackRoute);
    return rule;
}

} // namespace tarvio::SiteFactsBuilders
