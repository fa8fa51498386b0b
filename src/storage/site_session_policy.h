#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// The cookie and session rules of one site: which cookie names show a logged-in session, which
// cookies' expiries decide whether it has expired, and which hosts and domains belong to it.
// A plain value; every list is ordered and may be empty. Names are compared exactly.
struct SiteSessionPolicy {
    // Presence of one of these shows a logged-in session (last step of the authentication test).
    QStringList loginCookieNames;
    // Cookies whose own stored expiry decides whether the stored session has expired.
    QStringList criticalCookieNames;
    // All of these must be present for the session to count as authenticated.
    QStringList authAllCookieNames;
    // At least one of these must be present, when the list is not empty.
    QStringList authAnyCookieNames;
    // Domains whose request hosts receive the site's stored cookies.
    QStringList requestDomains;
    // Cookie domains that the web login window keeps for the site.
    QStringList loginDomains;
    // Website-data record names that the site-data window shows and clears for the site.
    QStringList webDataDomains;
    // Domain written for the site's cookies in an exported Netscape cookie file.
    std::optional<QString> cookieExportDomain;

    // Whether a set of stored cookie names counts as a logged-in session: every name of
    // `authAllCookieNames` must be present (an empty set never passes a non-empty list); then
    // one of `authAnyCookieNames` when that list is not empty; else any name at all when
    // `loginCookieNames` is empty; else one of `loginCookieNames`.
    [[nodiscard]] bool hasAuthenticatedCookieNames(const QSet<QString> &names) const;

    // `webDataDomains`, then `loginDomains` (or `requestDomains` when that is empty, or
    // `webDataDomains` again when both are), then `requestDomains`; empty entries dropped, only
    // the first occurrence of each exact text kept.
    [[nodiscard]] QStringList effectiveWebDataDomains() const;

    // True when the lower-cased value contains one of `effectiveWebDataDomains()` lower-cased.
    [[nodiscard]] bool matchesWebDataValue(const QString &value) const;

    // True when `host` (a request host or a cookie domain), lower-cased and with "." trimmed
    // from both ends, equals one of `domains` (treated the same way) or ends with "." followed
    // by one of them. An empty host or an empty domain never matches, so "evilexample.com" and
    // "example.com.evil.net" do not match "example.com".
    [[nodiscard]] static bool matchesHost(const QString &host, const QStringList &domains);

    friend bool operator==(const SiteSessionPolicy &, const SiteSessionPolicy &) = default;
};

} // namespace tarvio
