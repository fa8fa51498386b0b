/*
 * Holds what the login window displays about its browser and announces each change through
 * changed(). Load reports and the navigation state are stored from zero-delay timers, so the
 * fields change after the reporting call has returned, while setCurrentURL writes and signals at
 * once. In the other direction, navigate turns typed text into a URL and loads it in the view.
 */
#include "ui/weblogin/web_login_loading_state.h"

#include <QTimer>
#include <QUrl>
#include <QWebEngineHistory>
#include <QWebEngineView>

#include <algorithm>

namespace tarvio::ui {

void WebLoginLoadingState::setCurrentURL(const QString &url) {
    if (m_currentURL == url)
        return;
    m_currentURL = url;
    emit changed();
}

void WebLoginLoadingState::update(double progress, std::optional<bool> isLoading) {
    const double clamped = std::clamp(progress, 0.0, 1.0);
    QTimer::singleShot(0, this, [this, clamped, isLoading] {
        m_estimatedProgress = clamped;
        if (isLoading)
            m_isLoading = *isLoading;
        emit changed();
    });
}

void WebLoginLoadingState::updateNavState() {
    // The view is read when the timer fires, so the address and history flags are those of that
    // moment; the view may be gone by then.
    QTimer::singleShot(0, this, [this] {
        if (!m_webView)
            return;
        const QUrl url = m_webView->url();
        m_currentURL = url.isEmpty() ? QString() : url.toString(QUrl::FullyEncoded);
        m_canGoBack = m_webView->history()->canGoBack();
        m_canGoForward = m_webView->history()->canGoForward();
        emit changed();
    });
}

QUrl WebLoginLoadingState::addressURL(const QString &typed) {
    QString text = typed.trimmed();
    if (text.isEmpty())
        return {};
    if (!text.contains(QLatin1String("://")))
        text.prepend(QStringLiteral("https://"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return {};
    return url;
}

void WebLoginLoadingState::navigate(const QString &typed) {
    const QUrl url = addressURL(typed);
    if (url.isValid() && m_webView)
        m_webView->load(url);
}

} // namespace tarvio::ui
