#pragma once

#include "storage/cookie_manager.h"
#include "storage/proxy_config.h"

#include <QList>
#include <QNetworkCookie>
#include <QNetworkProxy>
#include <QPointer>
#include <QUrl>
#include <QWebEngineView>

class QWebEngineLoadingInfo;

namespace tarvio::ui {

class WebLoginLoadingState;
class WebLoginProfile;

// The browser of the login window. It loads the site's login page on the login profile, sends
// its traffic through the user's proxy when one is set (explicitly direct otherwise), feeds the
// window's loading state, falls back once to the local CONNECT proxy when a page fails the way
// QUIC fails on a path too small for its packets, and after every finished page looks at the
// profile's cookies: once the cookies of the site show a logged-in session, it saves them into
// the cookie store, once, and reports the outcome (cookiesObtained, or saveFailed when the store
// could not keep them). The saved cookies are what the extractor and the engines later send.
//
// Addresses are logged as scheme, host and path only: the query of a login address can carry
// one-time codes. Main thread only.
class WebLoginView final : public QWebEngineView {
    Q_OBJECT

public:
    // Starts loading `url` at once. `profile`, `cookieStore` and `state` must outlive the view.
    WebLoginView(WebLoginProfile &profile, CookieManager &cookieStore, const ProxyConfig &proxy, const QUrl &url,
                 const QString &siteName, WebLoginLoadingState *state, QWidget *parent = nullptr);

    [[nodiscard]] const QString &siteName() const { return m_siteName; }

    // The proxy the login browser uses for these settings: the user's proxy (SOCKS5 when the
    // type is "socks", else HTTP), or no proxy at all.
    [[nodiscard]] static QNetworkProxy loginBrowserProxy(const ProxyConfig &proxy);
    // Installs loginBrowserProxy for the browser engine (whose traffic follows the application
    // proxy), replacing whatever an earlier window set, and logs the choice.
    static void configureProxy(const ProxyConfig &proxy);
    // Points the browser engine at the local CONNECT proxy; without it (port 0) nothing changes.
    static void applyLocalProxy();

    // The cookies that belong to `siteName`, in the given order: with a site handler, those whose
    // domain its session policy covers (login domains, else request domains, else web-data
    // domains, on label boundaries); without one, those whose domain contains the key.
    [[nodiscard]] static QList<HTTPCookie> cookiesOfSite(const QList<QNetworkCookie> &cookies, const QString &siteName);
    // Whether the kept cookies show a logged-in session: the handler's session policy decides;
    // without a handler, more than 3 cookies do.
    [[nodiscard]] static bool hasValidLogin(const QList<HTTPCookie> &cookies, const QString &siteName);
    // "scheme://host:port/path" of `url` (the port only when it has one), for the log: never its
    // user, password, query or fragment; "nil" for an empty or invalid address.
    [[nodiscard]] static QString loggableURL(const QUrl &url);
    [[nodiscard]] static HTTPCookie httpCookie(const QNetworkCookie &cookie);

signals:
    // The login's cookies were saved for the site (emitted once, in a later turn of the loop).
    void cookiesObtained(const QList<tarvio::HTTPCookie> &cookies);
    // The login's cookies could not be saved; `reason` says why (emitted at most once).
    void saveFailed(const QString &reason);

private:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void extractCookies();

    WebLoginProfile &m_profile;
    CookieManager &m_cookieStore;
    const QString m_siteName;
    QPointer<WebLoginLoadingState> m_state;
    bool m_hasExtractedCookies = false;
    bool m_didFallbackToProxy = false;
    bool m_pageFinished = false;
    int m_progress = 0;
};

} // namespace tarvio::ui
