/*
 * Carries the state needed to follow a chain of redirects. Each hop's request is built from the
 * one before and then replaces it, while the first URL stays fixed as the reference for headers
 * bound to the original origin.
 */
#include "engines/download_request_redirect_delegate.h"

#include "engines/download_request_headers.h"

namespace tarvio {

// The URL is copied before the request is moved from. That order comes from the member
// declarations in the class, so m_givenFor must stay declared ahead of m_currentRequest.
DownloadRequestRedirectDelegate::DownloadRequestRedirectDelegate(platform::HttpRequest originalRequest,
                                                                 std::optional<DownloadRequestProfile> profile,
                                                                 QMap<QString, QString> fallbackHeaders,
                                                                 CookieManager *cookies)
    : m_givenFor(originalRequest.url), m_currentRequest(std::move(originalRequest)), m_profile(std::move(profile)),
      m_fallbackHeaders(std::move(fallbackHeaders)), m_cookies(cookies) {}

bool DownloadRequestRedirectDelegate::willPerformHTTPRedirection(const platform::HttpResponseHead &response,
                                                                 platform::HttpRequest &next) {
    // `next` is both input and output here. For A to B to C, the second call starts from B's
    // request, yet m_givenFor is still A.
    next = DownloadRequestHeaders::redirected(m_currentRequest, next, response, m_profile, m_fallbackHeaders, m_cookies,
                                              m_givenFor);
    m_currentRequest = next;
    return true;
}

void DownloadRequestRedirectDelegate::install(platform::HttpHooks &hooks) {
    hooks.onRedirect = [this](const platform::HttpResponseHead &response, platform::HttpRequest &next) {
        return willPerformHTTPRedirection(response, next);
    };
}

} // namespace tarvio
