#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QWebEngineView;

namespace tarvio::ui {

// What the login window shows of its browser: the load progress, whether a page is loading, the
// address shown and whether there is a page to go back or forward to. The browser feeds it, the
// window's content shows it. Every change reaches the fields in a later turn of the main event
// loop than the call that asked for it. Main thread only.
class WebLoginLoadingState final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] double estimatedProgress() const { return m_estimatedProgress; }
    [[nodiscard]] bool isLoading() const { return m_isLoading; }
    [[nodiscard]] const QString &currentURL() const { return m_currentURL; }
    [[nodiscard]] bool canGoBack() const { return m_canGoBack; }
    [[nodiscard]] bool canGoForward() const { return m_canGoForward; }
    [[nodiscard]] QWebEngineView *webView() const { return m_webView; }

    // The browser of the window; not kept alive by the state.
    void setWebView(QWebEngineView *view) { m_webView = view; }
    // Set directly (the browser's first address, before its first navigation).
    void setCurrentURL(const QString &url);

    // `progress` clamped to 0...1; `isLoading` changes only when given.
    void update(double progress, std::optional<bool> isLoading);
    // Takes the address and the back and forward flags from the browser, when it still exists.
    void updateNavState();
    // Loads a typed address: trimmed, "https://" put in front when it has no "://"; an address
    // that forms no URL is ignored.
    void navigate(const QString &typed);
    // The URL a typed address stands for (invalid when none).
    [[nodiscard]] static QUrl addressURL(const QString &typed);

signals:
    void changed();

private:
    double m_estimatedProgress = 0.0;
    bool m_isLoading = true;
    QString m_currentURL;
    bool m_canGoBack = false;
    bool m_canGoForward = false;
    QPointer<QWebEngineView> m_webView;
};

} // namespace tarvio::ui
