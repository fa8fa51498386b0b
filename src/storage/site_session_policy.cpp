/*
 * Answers whether a set of cookie names amounts to a login, and whether a host or a website-data
 * value belongs to the site. The functions only read the policy's lists and change nothing.
 * matchesWebDataValue() searches for the merged list of effectiveWebDataDomains() anywhere in the
 * text, while matchesHost() uses just the list it is given and matches on whole dot-separated
 * labels.
 */
#include "storage/site_session_policy.h"

namespace tarvio {
namespace {

// Both sides of a host comparison pass through here, so a cookie domain ".Example.com" compares as
// "example.com". A text of dots alone becomes empty.
QString trimmedDomain(const QString &text) {
    QString lowered = text.toLower();
    qsizetype begin = 0;
    qsizetype end = lowered.size();
    while (begin < end && lowered.at(begin) == QLatin1Char('.'))
        ++begin;
    while (end > begin && lowered.at(end - 1) == QLatin1Char('.'))
        --end;
    return lowered.mid(begin, end - begin);
}

} // namespace

bool SiteSessionPolicy::hasAuthenticatedCookieNames(const QSet<QString> &names) const {
    for (const QString &name : authAllCookieNames) {
        if (names.isEmpty() || !names.contains(name))
            return false;
    }
    // A non-empty list settles the answer here, and loginCookieNames is then not consulted.
    if (!authAnyCookieNames.isEmpty()) {
        for (const QString &name : authAnyCookieNames) {
            if (names.contains(name))
                return true;
        }
        return false;
    }
    if (loginCookieNames.isEmpty())
        return !names.isEmpty();
    for (const QString &name : loginCookieNames) {
        if (names.contains(name))
            return true;
    }
    return false;
}

QStringList SiteSessionPolicy::effectiveWebDataDomains() const {
    const QStringList &middle = !loginDomains.isEmpty()     ? loginDomains
                                : !requestDomains.isEmpty() ? requestDomains
                                                            : webDataDomains;
    QStringList result;
    // The order of the lists is the order of the result. Web data {a.com}, login {b.com} and
    // request {a.com, c.com} give a.com, b.com, c.com. Duplicates are compared case-sensitively.
    for (const QStringList *list : {&webDataDomains, &middle, &requestDomains}) {
        for (const QString &domain : *list) {
            if (!domain.isEmpty() && !result.contains(domain))
                result.append(domain);
        }
    }
    return result;
}

bool SiteSessionPolicy::matchesWebDataValue(const QString &value) const {
    const QString lowered = value.toLower();
    for (const QString &domain : effectiveWebDataDomains()) {
        if (lowered.contains(domain.toLower()))
            return true;
    }
    return false;
}

bool SiteSessionPolicy::matchesHost(const QString &host, const QStringList &domains) {
    const QString normalizedHost = trimmedDomain(host);
    if (normalizedHost.isEmpty())
        return false;
    for (const QString &domain : domains) {
        const QString normalizedDomain = trimmedDomain(domain);
        if (normalizedDomain.isEmpty())
            continue;
        if (normalizedHost == normalizedDomain
            || normalizedHost.endsWith(QLatin1Char('.') + normalizedDomain))
            return true;
    }
    return false;
}

} // namespace tarvio
