#pragma once

#include "platform/http_client.h"
#include "storage/download_request_profile.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

namespace tarvio {

class CookieManager;

// The request headers of every media request (HTTP ranges, fragments, keys, subtitles) and how
// they are rebuilt when a request is redirected. Pure functions; the site cookies come from the
// cookie store handed in (none: no Cookie header is ever added).
namespace DownloadRequestHeaders {

[[nodiscard]] QString defaultUserAgent();
[[nodiscard]] QMap<QString, QString> standardHeaders(const QString &userAgent);
// Every entry whose name is not "Cookie" in any letter case.
[[nodiscard]] QMap<QString, QString> sanitizedHeaders(const QMap<QString, QString> &headers);

// Standard headers, then the fallback headers, then the profile's headers (later layers win,
// names compared exactly), none of them with a Cookie; then, for a profile with the cookie
// policy siteScoped and a cookie store, the store's Cookie for the profile's site and this URL,
// if any.
// The fallback and profile headers were given for the origin of `givenFor` (empty: the request
// URL's own): they may hold a site's credentials (Authorization, a token of its own). A request
// to another origin — where a redirect led — gets of them only the ones that never carry any
// (isCrossOriginSafe); its Cookie still comes from the store under the store's host rules.
[[nodiscard]] QMap<QString, QString> build(const QUrl &requestURL, const std::optional<DownloadRequestProfile> &profile,
                                           const QMap<QString, QString> &fallbackHeaders, CookieManager *cookies,
                                           const QUrl &givenFor = {});

// Whether a fallback or profile header may go to an origin it was not given for: User-Agent,
// Referer, Origin, Accept and Accept-Language (any letter case), which a browser sends to every
// host; nothing else.
[[nodiscard]] bool isCrossOriginSafe(const QString &name);

// Whether built headers hold anything that may go only to the origin they were built for: a
// Cookie, or a header that is neither one of the standard headers nor isCrossOriginSafe().
[[nodiscard]] bool holdsOriginBoundHeaders(const QMap<QString, QString> &headers);

// The request to follow after a redirect: `to` with its Cookie removed and the headers built
// afresh for its URL (so cookies are scoped to the new host), the Range of `from` kept, and
// Content-Type/Content-Length kept only when the method stays the same. `givenFor` is the URL
// the fallback and profile headers were given for (the first request of the chain): when `to`
// lies on another origin, `to` also loses Authorization, Proxy-Authorization and every fallback
// and profile header that build() keeps from other origins, whatever hops came between.
[[nodiscard]] platform::HttpRequest redirected(const std::optional<platform::HttpRequest> &from,
                                               const platform::HttpRequest &to,
                                               const platform::HttpResponseHead &response,
                                               const std::optional<DownloadRequestProfile> &profile,
                                               const QMap<QString, QString> &fallbackHeaders, CookieManager *cookies,
                                               const QUrl &givenFor);

} // namespace DownloadRequestHeaders

} // namespace tarvio
