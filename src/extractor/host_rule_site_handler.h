#pragma once

#include "extractor/ytdlp_bridge_backed_site_handler.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// One path test of a host rule: a path that starts with one of `prefixes` goes to `routeKey`.
struct SitePathRule {
    QStringList prefixes;
    QString routeKey;
    friend bool operator==(const SitePathRule &, const SitePathRule &) = default;
};

// One host rule of a site: applies to a URL whose host is one of `domains` or lies below one of
// them; its path tests then run in order, and `fallbackRoute` (possibly none) answers when none
// of them holds.
struct SiteHostRule {
    QStringList domains;
    QList<SitePathRule> paths;
    std::optional<QString> fallbackRoute;
    friend bool operator==(const SiteHostRule &, const SiteHostRule &) = default;
};

// True when the lower-cased `host` equals `domain` or ends with "." + `domain`. An empty host
// never matches, so "notbilibili.com" does not match "bilibili.com".
[[nodiscard]] bool hostIsUnderDomain(const QString &host, const QString &domain);

// A bridge-backed site whose URLs are routed by its own host rules rather than by its route
// descriptors (those describe the routes to the registry, the settings and the login window).
// Immutable after construction; may be used from any thread.
class HostRuleSiteHandler : public YTDLPBridgeBackedSiteHandler {
public:
    HostRuleSiteHandler(SiteDescriptor facts, QList<SiteHostRule> hostRules, YTDLPBridgeEnvironment bridge)
        : YTDLPBridgeBackedSiteHandler(std::move(facts), std::move(bridge)), m_hostRules(std::move(hostRules)) {}

    // The first rule whose domains hold the URL's host decides, later rules are not tried: the
    // first path test (in order) whose prefix starts the lower-cased path, else the rule's
    // fallback. Nothing for text that is no URL, a URL without host, a host of no rule, or a
    // rule without fallback whose tests all fail. The match keeps the URL exactly as given and
    // has no canonical URL.
    [[nodiscard]] std::optional<SiteRouteMatch> routeMatch(const QString &url) const override;

    [[nodiscard]] const QList<SiteHostRule> &hostRules() const { return m_hostRules; }

private:
    QList<SiteHostRule> m_hostRules;
};

} // namespace tarvio
