#pragma once

#include "storage/cookie_manager.h"

#include <QJsonObject>
#include <QString>

// The session cookies that the extractor reports with its formats, kept in the site's stored
// cookies so that later requests for the site carry them.
namespace tarvio::YTDLPJSONBridge {

// The cookie pairs of one cookie string: pieces split on "; ", trimmed of blanks and tabs;
// pieces without "=" and the attributes Domain, Path, Secure, HttpOnly, Expires, Max-Age,
// SameSite, Priority and Partitioned (any letter case) are skipped; double quotes around a
// value are removed; a later name replaces an earlier one.
CookieMap parseSetCookieString(const QString &text);

// Collects the cookies of every format of the document, in order (a later format wins a name),
// from the format's "cookies" member (a text, or a number as its decimal text) or, where that
// member is absent, from the "Cookie" value of its "http_headers" (where extractors of the
// 2023 releases put them). Merges them into the site's stored values with
// CookieManager::mergeCookies, which serialises concurrent saves of the site, and logs the
// count when the store changed. A document without cookies changes nothing. Never fails.
void persistSessionCookies(CookieManager &store, const QString &siteName, const QJsonObject &info);

} // namespace tarvio::YTDLPJSONBridge
