#pragma once

#include "platform/http_client.h"
#include "storage/download_request_profile.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

namespace tarvio {

class CookieManager;

// Follows every redirect of one media request with its headers rebuilt for the new URL
// (DownloadRequestHeaders::redirected: cookies scoped to the new host, the Range kept, the
// fallback and profile headers only on the origin of the original request), always
// starting from the request that was sent last, so a chain of redirects carries the headers of
// its latest hop. One object per request; it lives on the thread that performs the request.
class DownloadRequestRedirectDelegate {
public:
    DownloadRequestRedirectDelegate(platform::HttpRequest originalRequest,
                                    std::optional<DownloadRequestProfile> profile,
                                    QMap<QString, QString> fallbackHeaders, CookieManager *cookies);

    // The redirect hook: rebuilds `next`, remembers it as the current request and follows it.
    bool willPerformHTTPRedirection(const platform::HttpResponseHead &response, platform::HttpRequest &next);

    // Sets `hooks.onRedirect` to this object's hook; the object must outlive the request.
    void install(platform::HttpHooks &hooks);

    [[nodiscard]] const platform::HttpRequest &currentRequest() const { return m_currentRequest; }

private:
    QUrl m_givenFor;
    platform::HttpRequest m_currentRequest;
    std::optional<DownloadRequestProfile> m_profile;
    QMap<QString, QString> m_fallbackHeaders;
    CookieManager *m_cookies = nullptr;
};

} // namespace tarvio
