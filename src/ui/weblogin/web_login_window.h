#pragma once

#include "storage/proxy_config.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;

namespace tarvio {
class CookieManager;
}

namespace tarvio::ui {

class EscClosableWindow;
class WebLoginLoadingState;
class WebLoginProfile;
class WebLoginView;

// What a login window works with: the login browser's profile, the cookie store that receives
// the session and the user's proxy settings. All three must outlive the windows.
struct WebLoginContext {
    WebLoginProfile &profile;
    CookieManager &cookieStore;
    ProxyConfig proxy;
};

// Opens the login window of `site` at `loginUrl`, in a later turn of the event loop. The
// completion is called exactly once, on the main thread: true after the browser saved a
// logged-in session's cookies for the site (the window then closes itself); false at once when
// `loginUrl` is no URL (no window opens), when the cookies could not be saved (the window stays
// open and says so), or when the user closes the window without a session.
void showWebLoginWindow(const WebLoginContext &context, const QString &site, const QString &loginUrl,
                        std::function<void(bool)> completion);

// The content of a login window: the title row with the load percentage, back, forward, reload
// and the address field, the browser, a progress bar while a page loads, and the footer with
// the security notice (and the reason, when a session could not be saved). Main thread only.
class WebLoginWindowContent final : public QWidget {
    Q_OBJECT

public:
    WebLoginWindowContent(const WebLoginContext &context, const QUrl &url, const QString &site,
                          QWidget *parent = nullptr);

    [[nodiscard]] WebLoginView *webView() const { return m_view; }
    [[nodiscard]] WebLoginLoadingState *loadingState() const { return m_state; }
    [[nodiscard]] QLineEdit *addressField() const { return m_address; }
    // The text of the title row's percentage ("" while nothing loads).
    [[nodiscard]] QString progressText() const;
    // The message shown after a failed save ("" when none).
    [[nodiscard]] QString failureText() const;

    // "Login - " followed by the site key (not translated).
    [[nodiscard]] static QString windowTitle(const QString &site);

signals:
    // The session of the site was saved.
    void captured();
    // The session could not be saved.
    void captureFailed(const QString &reason);

private:
    void refresh();

    WebLoginLoadingState *m_state = nullptr;
    WebLoginView *m_view = nullptr;
    QLabel *m_percent = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_forward = nullptr;
    QLineEdit *m_address = nullptr;
    QWidget *m_progressRow = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_failure = nullptr;
    QString m_lastURL;
};

} // namespace tarvio::ui
