/*
 * Builds the headers of a media request in layers and rebuilds them for each redirect. build()
 * starts from the standard set, merges the caller's headers over it and adds the cookie last;
 * redirected() first strips what must not travel on, then lays the result of build() over the
 * request. Both compare origins and pass a caller's header to another origin only if
 * isCrossOriginSafe() allows it. Stripping has to come first, because build() can add or replace
 * headers but not take any away.
 */
#include "engines/download_request_headers.h"

#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/cookie_manager.h"

#include <algorithm>
#include <iterator>

namespace tarvio {
namespace DownloadRequestHeaders {

QString defaultUserAgent() {
    return QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/141.0.0.0 Safari/537.36");
}

QMap<QString, QString> standardHeaders(const QString &userAgent) {
    // The identity encoding asks for uncompressed bytes, so that range offsets and lengths count
    // bytes of the file itself.
    return {
        {QStringLiteral("Accept-Encoding"), QStringLiteral("identity")},
        {QStringLiteral("User-Agent"), userAgent},
        {QStringLiteral("Accept"), QStringLiteral("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8")},
        {QStringLiteral("Accept-Language"), QStringLiteral("en-us,en;q=0.5")},
        {QStringLiteral("Sec-Fetch-Mode"), QStringLiteral("navigate")},
    };
}

QMap<QString, QString> sanitizedHeaders(const QMap<QString, QString> &headers) {
    QMap<QString, QString> result;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // QMap keys are case-sensitive, so "cookie" and "Cookie" can both be present; comparing
        // each name drops them all, which a single remove() would not.
        if (it.key().compare(QLatin1String("Cookie"), Qt::CaseInsensitive) != 0)
            result.insert(it.key(), it.value());
    }
    return result;
}

bool isCrossOriginSafe(const QString &name) {
    // A name missing from this list counts as bound to its origin, so a new header stays
    // restricted until it is added here.
    static const QLatin1String kSafe[] = {QLatin1String("User-Agent"), QLatin1String("Referer"),
                                          QLatin1String("Origin"), QLatin1String("Accept"),
                                          QLatin1String("Accept-Language")};
    return std::any_of(std::begin(kSafe), std::end(kSafe),
                       [&](QLatin1String safe) { return name.compare(safe, Qt::CaseInsensitive) == 0; });
}

bool holdsOriginBoundHeaders(const QMap<QString, QString> &headers) {
    // Only the names are looked up, so the user agent can be empty.
    const QMap<QString, QString> standard = standardHeaders({});
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // The standard names are matched exactly: "Sec-Fetch-Mode" passes, while "sec-fetch-mode"
        // counts as origin-bound, as does "X-Token". An empty map gives false.
        if (!isCrossOriginSafe(it.key()) && !standard.contains(it.key()))
            return true;
    }
    return false;
}

QMap<QString, QString> build(const QUrl &requestURL, const std::optional<DownloadRequestProfile> &profile,
                             const QMap<QString, QString> &fallbackHeaders, CookieManager *cookies,
                             const QUrl &givenFor) {
    // With an empty givenFor nothing is held back.
    const bool foreign = !givenFor.isEmpty() && !platform::sameOrigin(givenFor, requestURL);
    QMap<QString, QString> headers =
        standardHeaders(profile && profile->userAgent ? *profile->userAgent : defaultUserAgent());
    const auto merge = [&](const QMap<QString, QString> &layer) {
        for (auto it = layer.cbegin(); it != layer.cend(); ++it) {
            // For another origin a Referer goes through and an Authorization is skipped; a skipped
            // name that is also a standard one keeps its standard value.
            if (!foreign || isCrossOriginSafe(it.key()))
                headers.insert(it.key(), it.value());
        }
    };
    merge(sanitizedHeaders(fallbackHeaders));
    if (profile) {
        merge(sanitizedHeaders(profile->httpHeaders));
        if (cookies && profile->cookiePolicy == DownloadCookiePolicy::siteScoped) {
            const auto cookie = cookies->cookieHeader(profile->sourceSite, requestURL);
            if (cookie && !cookie->isEmpty())
                headers.insert(QStringLiteral("Cookie"), *cookie);
        }
    }
    return headers;
}

platform::HttpRequest redirected(const std::optional<platform::HttpRequest> &from, const platform::HttpRequest &to,
                                 const platform::HttpResponseHead &response,
                                 const std::optional<DownloadRequestProfile> &profile,
                                 const QMap<QString, QString> &fallbackHeaders, CookieManager *cookies,
                                 const QUrl &givenFor) {
    // Without a target there is nothing to build, so the request goes back unchanged and no line
    // is logged.
    if (to.url.isEmpty())
        return to;
    platform::HttpRequest request = to;
    // If the store has no cookie for the new URL, build() sets none, and the one from the previous
    // hop would otherwise remain.
    platform::removeHeader(request.headers, "Cookie");
    // Without givenFor, the URL that answered with the redirect stands in as the origin.
    const QUrl origin = givenFor.isEmpty() ? response.url : givenFor;
    if (!platform::sameOrigin(origin, to.url)) {
        // `to` carries the headers of the hop before, which may have been sent to the origin
        // the credentials belong to.
        platform::removeHeader(request.headers, "Authorization");
        platform::removeHeader(request.headers, "Proxy-Authorization");
        // Credentials may sit under names of the caller's own, such as "X-Token", so the names are
        // taken from both layers.
        for (const QMap<QString, QString> *layer : {&fallbackHeaders, profile ? &profile->httpHeaders : nullptr}) {
            if (!layer)
                continue;
            for (auto it = layer->cbegin(); it != layer->cend(); ++it) {
                if (!isCrossOriginSafe(it.key()))
                    platform::removeHeader(request.headers, it.key().toUtf8());
            }
        }
    }
    // Passes origin rather than givenFor: an empty givenFor would make build() let through the
    // very headers removed above.
    const auto headers = build(to.url, profile, fallbackHeaders, cookies, origin);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        platform::setHeader(request.headers, it.key().toUtf8(), it.value().toUtf8());
    if (from) {
        // Set after the built headers so that the range first asked for wins; without it the new
        // request could fetch the whole file.
        if (const auto range = platform::headerValue(from->headers, "Range"))
            platform::setHeader(request.headers, "Range", *range);
        const auto methodOf = [](const QByteArray &method) {
            // An empty method counts as GET and letter case is ignored, so "" and "get" are the
            // same method.
            return method.isEmpty() ? QByteArray("GET") : method.toUpper();
        };
        if (methodOf(from->method) == methodOf(request.method)) {
            for (const char *name : {"Content-Type", "Content-Length"}) {
                if (const auto value = platform::headerValue(from->headers, name))
                    platform::setHeader(request.headers, name, *value);
            }
        } else {
            // When a POST turns into a GET the body is gone, and headers describing it would be
            // wrong.
            platform::removeHeader(request.headers, "Content-Type");
            platform::removeHeader(request.headers, "Content-Length");
        }
    }
    // Only hosts and the presence of a cookie are logged; paths, queries and the cookie's value
    // can hold credentials and stay out.
    const auto hostOr = [](const QUrl &url) { return url.host().isEmpty() ? QStringLiteral("?") : url.host(); };
    const bool hasCookie = platform::headerValue(request.headers, "Cookie").has_value();
    platform::logLine(QStringLiteral("[Tarvio] 重定向: %1 → %2 (cookie=%3)")
                  .arg(hostOr(response.url), hostOr(request.url),
                       hasCookie ? QStringLiteral("<已附带>") : QStringLiteral("nil")));
    return request;
}

} // namespace DownloadRequestHeaders

} // namespace tarvio
