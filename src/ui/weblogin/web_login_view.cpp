#include "ui/weblogin/web_login_view.h"

#include "platform/local_tcp_proxy.h"
#include "platform/log.h"
#include "sites/video_site_factory.h"
#include "ui/weblogin/web_login_loading_state.h"
#include "ui/weblogin/web_login_profile.h"

#include <QSet>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include <algorithm>

namespace tarvio::ui {

using platform::logLine;

namespace {

// The browser engine's network errors for a datagram too large for the path ("message too
// long"), as a QUIC connection meets it, and the QUIC failure the connection ends in. The
// engine reports network errors as negative codes and files each under a domain by its
// hundreds, so these two come under different domains (connection and HTTP errors); only HTTP
// status codes, which are positive, come under a domain of their own.
constexpr int kMessageTooBig = -142;
constexpr int kQuicProtocolError = -356;

} // namespace

WebLoginView::WebLoginView(WebLoginProfile &profile, CookieManager &cookieStore, const ProxyConfig &proxy,
                           const QUrl &url, const QString &siteName, WebLoginLoadingState *state, QWidget *parent)
    : QWebEngineView(parent), m_profile(profile), m_cookieStore(cookieStore), m_siteName(siteName), m_state(state) {
    configureProxy(proxy);
    auto *page = new QWebEnginePage(profile.profile(), this);
    setPage(page);

    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        m_pageFinished = false;
        if (m_state) {
            m_state->update(std::max(0.05, m_progress / 100.0), true);
            m_state->updateNavState();
        }
    });
    // The engine also reports address changes after a page finished (a redirect's end, a
    // change inside the page); they move the address, not the loading flag.
    connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl &address) {
        logLine(QStringLiteral("[Tarvio] 登录页已收到响应: %1").arg(loggableURL(address)));
        if (m_state) {
            if (!m_pageFinished)
                m_state->update(std::max(0.1, m_progress / 100.0), std::nullopt);
            m_state->updateNavState();
        }
    });
    connect(page, &QWebEnginePage::loadProgress, this, [this](int progress) {
        m_progress = progress;
        if (m_state && !m_pageFinished)
            m_state->update(progress / 100.0, std::nullopt);
    });
    connect(page, &QWebEnginePage::loadingChanged, this, &WebLoginView::onLoadingChanged);
    // The engine reports a response's cookies and the end of its page independently; a cookie
    // that arrives after its page finished is looked at then.
    connect(&m_profile, &BrowserCookieJar::cookiesChanged, this, [this] {
        if (m_pageFinished)
            extractCookies();
    });

    if (m_state) {
        m_state->setWebView(this);
        m_state->setCurrentURL(url.toString(QUrl::FullyEncoded));
        m_state->update(0.05, true);
    }
    load(url);
    // Typing goes to the page once the window is up.
    QTimer::singleShot(0, this, [this] {
        if (window() && window()->isVisible())
            setFocus(Qt::OtherFocusReason);
    });
}

QNetworkProxy WebLoginView::loginBrowserProxy(const ProxyConfig &proxy) {
    const auto chosen = proxy.proxyDictionary();
    if (!chosen)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    if (chosen->kind == platform::HttpProxy::Kind::Socks5)
        return QNetworkProxy(QNetworkProxy::Socks5Proxy, chosen->host, static_cast<quint16>(chosen->port), chosen->user,
                             chosen->password);
    return QNetworkProxy(QNetworkProxy::HttpProxy, chosen->host, static_cast<quint16>(chosen->port));
}

void WebLoginView::configureProxy(const ProxyConfig &proxy) {
    const QNetworkProxy chosen = loginBrowserProxy(proxy);
    // Direct is set as such: a proxy an earlier window installed (the local proxy included)
    // must not carry this window's traffic.
    QNetworkProxy::setApplicationProxy(chosen);
    if (chosen.type() == QNetworkProxy::NoProxy) {
        logLine(QStringLiteral("[Tarvio] 登录窗口使用直连模式"));
        return;
    }
    logLine(QStringLiteral("[Tarvio] 登录窗口使用用户代理 %1://%2:%3")
                .arg(chosen.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks") : QStringLiteral("https"),
                     chosen.hostName())
                .arg(chosen.port()));
}

void WebLoginView::applyLocalProxy() {
    const quint16 port = platform::LocalTCPProxy::shared().ensureRunning();
    if (port == 0) {
        logLine(QStringLiteral("[Tarvio] 本地TCP代理未就绪，回退到直连"));
        return;
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    logLine(QStringLiteral("[Tarvio] 登录窗口使用本地TCP代理，端口 %1（绕过QUIC）").arg(port));
}

QString WebLoginView::loggableURL(const QUrl &url) {
    if (url.isEmpty() || !url.isValid())
        return QStringLiteral("nil");
    QString text = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    if (url.port() != -1)
        text += QLatin1Char(':') + QString::number(url.port());
    return text + url.path(QUrl::FullyEncoded);
}

HTTPCookie WebLoginView::httpCookie(const QNetworkCookie &cookie) {
    HTTPCookie result;
    result.name = QString::fromUtf8(cookie.name());
    result.value = QString::fromUtf8(cookie.value());
    result.domain = cookie.domain();
    result.path = cookie.path().isEmpty() ? QStringLiteral("/") : cookie.path();
    result.isSecure = cookie.isSecure();
    result.isHTTPOnly = cookie.isHttpOnly();
    if (!cookie.isSessionCookie())
        result.expiresDate = cookie.expirationDate().toUTC();
    return result;
}

QList<HTTPCookie> WebLoginView::cookiesOfSite(const QList<QNetworkCookie> &cookies, const QString &siteName) {
    QList<HTTPCookie> kept;
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteName);
    QStringList domains;
    if (handler) {
        const SiteSessionPolicy &policy = handler->sessionPolicy();
        domains = !policy.loginDomains.isEmpty()     ? policy.loginDomains
                  : !policy.requestDomains.isEmpty() ? policy.requestDomains
                                                     : policy.webDataDomains;
    }
    for (const QNetworkCookie &cookie : cookies) {
        const bool belongs = handler ? SiteSessionPolicy::matchesHost(cookie.domain(), domains)
                                     : cookie.domain().toLower().contains(siteName);
        if (belongs)
            kept.append(httpCookie(cookie));
    }
    return kept;
}

bool WebLoginView::hasValidLogin(const QList<HTTPCookie> &cookies, const QString &siteName) {
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteName);
    if (!handler)
        return cookies.size() > 3;
    QSet<QString> names;
    for (const HTTPCookie &cookie : cookies)
        names.insert(cookie.name);
    return handler->sessionPolicy().hasAuthenticatedCookieNames(names);
}

void WebLoginView::onLoadingChanged(const QWebEngineLoadingInfo &info) {
    switch (info.status()) {
    // The address of the load in question: the view's own address is still the previous
    // page's when a load starts.
    case QWebEngineLoadingInfo::LoadStartedStatus:
        logLine(QStringLiteral("[Tarvio] 登录页开始加载: %1").arg(loggableURL(info.url())));
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        m_pageFinished = true;
        logLine(QStringLiteral("[Tarvio] 登录页加载完成: %1").arg(loggableURL(info.url())));
        if (m_state) {
            m_state->update(1.0, false);
            m_state->updateNavState();
        }
        extractCookies();
        return;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        if (m_state) {
            m_state->update(m_progress / 100.0, false);
            m_state->updateNavState();
        }
        return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        break;
    }
    logLine(QStringLiteral("[Tarvio] 登录页初始加载失败: domain=%1 code=%2 desc=%3 url=%4")
                .arg(static_cast<int>(info.errorDomain()))
                .arg(info.errorCode())
                .arg(info.errorString(), loggableURL(info.url())));
    const bool pathTooSmall = info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain &&
                              (info.errorCode() == kMessageTooBig || info.errorCode() == kQuicProtocolError);
    if (pathTooSmall && !m_didFallbackToProxy) {
        m_didFallbackToProxy = true;
        logLine(QStringLiteral("[Tarvio] 检测到 QUIC/MTU 错误，自动切换本地TCP代理"));
        applyLocalProxy();
        QUrl target = info.url();
        if (target.isEmpty() && m_state)
            target = QUrl(m_state->currentURL());
        if (target.isValid() && !target.isEmpty())
            load(target);
        return;
    }
    if (m_state) {
        m_state->update(0.0, false);
        m_state->updateNavState();
    }
}

void WebLoginView::extractCookies() {
    if (m_hasExtractedCookies)
        return;
    const QList<HTTPCookie> kept = cookiesOfSite(m_profile.cookies(), m_siteName);
    if (kept.isEmpty() || !hasValidLogin(kept, m_siteName))
        return;
    m_hasExtractedCookies = true;
    const auto saved = m_cookieStore.saveFromHTTPCookies(kept, m_siteName);
    if (!saved)
        logLine(QStringLiteral("[Tarvio] %1 登录 Cookie 保存失败: %2").arg(m_siteName, saved.error()));
    QPointer<WebLoginView> self(this);
    QTimer::singleShot(0, this, [self, kept, saved] {
        if (!self)
            return;
        if (saved)
            emit self->cookiesObtained(kept);
        else
            emit self->saveFailed(saved.error());
    });
}

} // namespace tarvio::ui
