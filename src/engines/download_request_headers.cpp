#include "engines/download_request_headers.h"

#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/cookie_manager.h"

namespace tarvio {
namespace DownloadRequestHeaders {

QString defaultUserAgent() {
    return QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/141.0.0.0 Safari/537.36");
}

QMap<QString, QString> standardHeaders(const QString &userAgent) {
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
        if (it.key().compare(QLatin1String("Cookie"), Qt::CaseInsensitive) != 0)
            result.insert(it.key(), it.value());
    }
    return result;
}

QMap<QString, QString> build(const QUrl &requestURL, const std::optional<DownloadRequestProfile> &profile,
                             const QMap<QString, QString> &fallbackHeaders, CookieManager *cookies) {
    QMap<QString, QString> headers =
        standardHeaders(profile && profile->userAgent ? *profile->userAgent : defaultUserAgent());
    const auto merge = [&](const QMap<QString, QString> &layer) {
        for (auto it = layer.cbegin(); it != layer.cend(); ++it)
            headers.insert(it.key(), it.value());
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
                                 const QMap<QString, QString> &fallbackHeaders, CookieManager *cookies) {
    if (to.url.isEmpty())
        return to;
    platform::HttpRequest request = to;
    platform::removeHeader(request.headers, "Cookie");
    const auto headers = build(to.url, profile, fallbackHeaders, cookies);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        platform::setHeader(request.headers, it.key().toUtf8(), it.value().toUtf8());
    if (from) {
        if (const auto range = platform::headerValue(from->headers, "Range"))
            platform::setHeader(request.headers, "Range", *range);
        const auto methodOf = [](const QByteArray &method) {
            return method.isEmpty() ? QByteArray("GET") : method.toUpper();
        };
        if (methodOf(from->method) == methodOf(request.method)) {
            for (const char *name : {"Content-Type", "Content-Length"}) {
                if (const auto value = platform::headerValue(from->headers, name))
                    platform::setHeader(request.headers, name, *value);
            }
        } else {
            platform::removeHeader(request.headers, "Content-Type");
            platform::removeHeader(request.headers, "Content-Length");
        }
    }
    const auto hostOr = [](const QUrl &url) { return url.host().isEmpty() ? QStringLiteral("?") : url.host(); };
    const bool hasCookie = platform::headerValue(request.headers, "Cookie").has_value();
    platform::logLine(QStringLiteral("[Tarvio] 重定向: %1 → %2 (cookie=%3)")
                  .arg(hostOr(response.url), hostOr(request.url),
                       hasCookie ? QStringLiteral("<已附带>") : QStringLiteral("nil")));
    return request;
}

} // namespace DownloadRequestHeaders

} // namespace tarvio
