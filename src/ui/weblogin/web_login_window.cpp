/*
 * Opens a login window around a browser view and answers the caller once with whether a session
 * was captured. showWebLoginWindow rejects an unusable address at once and otherwise builds the
 * window in a later turn of the event loop. Inside it, the content widget connects the view, which
 * loads the page and saves the cookies, to a shared loading state, and redraws its controls
 * whenever that state changes. The view's outcome travels up through the content's signals to the
 * window's handlers, which share one single-use answer with the handlers for closing and
 * destruction.
 */
#include "ui/weblogin/web_login_window.h"

#include "storage/localization.h"
#include "ui/widgets/esc_closable_window.h"
#include "ui/widgets/ui_style.h"
#include "ui/weblogin/web_login_loading_state.h"
#include "ui/weblogin/web_login_profile.h"
#include "ui/weblogin/web_login_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace tarvio::ui {

namespace {

// Both the size given to the window and the size place() centres by, so place() need not ask the
// window for its geometry.
constexpr int kWidth = 900;
constexpr int kHeight = 740;

QToolButton *navigationButton(const QString &symbol, QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(UiStyle::symbolIcon(symbol, UiStyle::label()));
    button->setIconSize(QSize(13, 13));
    return button;
}

// Over the main window, else over the first visible window that is not a login window, else in
// the middle of the screen.
void place(QWidget *window) {
    const QWidget *anchor = nullptr;
    for (QWidget *candidate : QApplication::topLevelWidgets()) {
        if (candidate != window && candidate->inherits("tarvio::ui::MainWindow") && candidate->isVisible()) {
            anchor = candidate;
            break;
        }
    }
    // Login windows are recognised by their title, so this test depends on the fixed "Login" that
    // windowTitle puts in front of the site.
    if (!anchor) {
        for (QWidget *candidate : QApplication::topLevelWidgets()) {
            if (candidate != window && candidate->isVisible() &&
                !candidate->windowTitle().contains(QLatin1String("Login"))) {
                anchor = candidate;
                break;
            }
        }
    }
    QPoint middle;
    if (anchor)
        middle = anchor->frameGeometry().center();
    else if (const QScreen *screen = QGuiApplication::primaryScreen())
        middle = screen->availableGeometry().center();
    // An anchor centred at (960, 540) puts the corner at (510, 170). With neither anchor nor
    // screen, middle is still (0, 0) and the corner lands at (-450, -370).
    window->move(middle - QPoint(kWidth / 2, kHeight / 2));
}

} // namespace

// Not localised, unlike the heading inside the window: place() searches titles for "Login", and a
// translated title would let one login window be placed over another.
QString WebLoginWindowContent::windowTitle(const QString &site) { return QStringLiteral("Login - ") + site; }

WebLoginWindowContent::WebLoginWindowContent(const WebLoginContext &context, const QUrl &url, const QString &site,
                                             QWidget *parent)
    : QWidget(parent) {
    // Created before the view, whose constructor registers itself here and reports the first
    // progress.
    m_state = new WebLoginLoadingState(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(16, 10, 16, 8);
    titleRow->setSpacing(8);
    titleRow->addWidget(UiStyle::label(L(QStringLiteral("login.title")) + QStringLiteral(" - ") + site,
                                       UiStyle::font(14, QFont::DemiBold), UiStyle::label(), this));
    titleRow->addStretch();
    titleRow->addWidget(UiStyle::label(L(QStringLiteral("login.hint")), UiStyle::font(12), UiStyle::secondaryLabel(), this));
    QFont percentFont = UiStyle::font(12, QFont::DemiBold);
    percentFont.setStyleHint(QFont::Monospace);
    m_percent = UiStyle::label(QString(), percentFont, UiStyle::blue(), this);
    titleRow->addWidget(m_percent);
    column->addLayout(titleRow);

    auto *navigation = new QHBoxLayout;
    navigation->setContentsMargins(16, 6, 16, 6);
    navigation->setSpacing(6);
    m_back = navigationButton(QStringLiteral("chevron.left"), this);
    m_forward = navigationButton(QStringLiteral("chevron.right"), this);
    QToolButton *reload = navigationButton(QStringLiteral("arrow.clockwise"), this);
    reload->setIconSize(QSize(12, 12));
    m_address = new QLineEdit(this);
    m_address->setPlaceholderText(QStringLiteral("URL"));
    m_address->setFont(UiStyle::monospaceFont(12));
    m_address->setText(url.toString(QUrl::FullyEncoded));
    navigation->addWidget(m_back);
    navigation->addWidget(m_forward);
    navigation->addWidget(reload);
    navigation->addWidget(m_address, 1);
    column->addLayout(navigation);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    // The constructor already starts loading. Its progress reports and its outcome arrive through
    // the event loop, after the connections below are made; the first address is set directly, and
    // the refresh() at the end picks it up.
    m_view = new WebLoginView(context.profile, context.cookieStore, context.proxy, url, site, m_state, this);
    column->addWidget(m_view, 1);

    // The bar and the divider above it share one widget, so hiding the row when loading ends
    // removes both and gives their height back to the page.
    m_progressRow = new QWidget(this);
    auto *progressColumn = new QVBoxLayout(m_progressRow);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    progressColumn->setSpacing(0);
    progressColumn->addWidget(UiStyle::divider(Qt::Horizontal, m_progressRow));
    m_progress = new QProgressBar(m_progressRow);
    // Ten steps per percent, so the bar moves more finely than the text: 0.256 is 256 here.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    auto *progressInset = new QHBoxLayout;
    progressInset->setContentsMargins(16, 0, 16, 0);
    progressInset->addWidget(m_progress);
    progressColumn->addLayout(progressInset);
    column->addWidget(m_progressRow);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(16, 8, 16, 8);
    footer->setSpacing(6);
    auto *shield = new QLabel(this);
    shield->setPixmap(UiStyle::symbolPixmap(QStringLiteral("lock.shield.fill"), 13, UiStyle::green(), devicePixelRatioF()));
    footer->addWidget(shield);
    QLabel *notice = UiStyle::label(L(QStringLiteral("login.security")), UiStyle::font(11, QFont::DemiBold), UiStyle::red(), this);
    notice->setWordWrap(true);
    footer->addWidget(notice, 1);
    column->addLayout(footer);
    m_failure = UiStyle::label(QString(), UiStyle::font(12, QFont::DemiBold), UiStyle::red(), this);
    m_failure->setWordWrap(true);
    m_failure->setContentsMargins(16, 0, 16, 8);
    m_failure->hide();
    column->addWidget(m_failure);

    // The buttons reach the view through the state, whose pointer becomes null when the view is
    // destroyed.
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (m_state->webView())
            m_state->webView()->back();
    });
    connect(m_forward, &QToolButton::clicked, this, [this] {
        if (m_state->webView())
            m_state->webView()->forward();
    });
    connect(reload, &QToolButton::clicked, this, [this] {
        if (m_state->webView())
            m_state->webView()->reload();
    });
    connect(m_address, &QLineEdit::returnPressed, this, [this] { m_state->navigate(m_address->text()); });
    connect(m_state, &WebLoginLoadingState::changed, this, &WebLoginWindowContent::refresh);
    connect(m_view, &WebLoginView::cookiesObtained, this, &WebLoginWindowContent::captured);
    // A failed save leaves the window open with the reason in it, whereas a capture closes it.
    connect(m_view, &WebLoginView::saveFailed, this, [this](const QString &reason) {
        m_failure->setText(L(QStringLiteral("login.saveFailed")).arg(reason));
        m_failure->show();
        emit captureFailed(reason);
    });
    refresh();
}

// isVisible() also needs the window itself to be shown, so the text is empty before that, even
// while a page loads.
QString WebLoginWindowContent::progressText() const { return m_percent->isVisible() ? m_percent->text() : QString(); }

// isHidden() looks only at the label's own flag, so a failure is reported whether or not the
// window is on screen.
QString WebLoginWindowContent::failureText() const { return m_failure->isHidden() ? QString() : m_failure->text(); }

void WebLoginWindowContent::refresh() {
    const bool loading = m_state->isLoading();
    // The fraction is cut, not rounded: 0.999 shows 99%.
    m_percent->setText(QString::number(static_cast<int>(m_state->estimatedProgress() * 100)) + QLatin1Char('%'));
    m_percent->setVisible(loading);
    m_progressRow->setVisible(loading);
    m_progress->setValue(static_cast<int>(m_state->estimatedProgress() * 1000));
    m_back->setEnabled(m_state->canGoBack());
    m_forward->setEnabled(m_state->canGoForward());
    // A new address replaces what the user typed.
    if (!m_state->currentURL().isEmpty() && m_state->currentURL() != m_lastURL) {
        // Remembered because refresh() runs on every progress report: while the page's address
        // stays the same, a half-typed address is left alone.
        m_lastURL = m_state->currentURL();
        m_address->setText(m_lastURL);
    }
}

void showWebLoginWindow(const WebLoginContext &context, const QString &site, const QString &loginUrl,
                        std::function<void(bool)> completion) {
    const QUrl url(loginUrl, QUrl::StrictMode);
    if (loginUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        if (completion)
            completion(false);
        return;
    }
    // The window is built in a later turn, and the profile may be destroyed before then.
    QPointer<WebLoginProfile> profile(&context.profile);
    QTimer::singleShot(0, qApp, [context, profile, site, url, completion = std::move(completion)]() mutable {
        // The completion runs once: the first of capture, failed save and close decides.
        auto answer = std::make_shared<std::function<void(bool)>>(std::move(completion));
        // Copies of finish share one function through the pointer. It is emptied before it is
        // called, so a second answer, even one made from inside the completion, finds nothing to
        // run: after finish(true), the finish(false) of the closing window does nothing.
        auto finish = [answer](bool gotSession) {
            if (auto done = std::exchange(*answer, {}))
                done(gotSession);
        };
        if (!profile) {
            finish(false);
            return;
        }
        auto *window = new EscClosableWindow;
        window->setWindowTitle(WebLoginWindowContent::windowTitle(site));
        // With CustomizeWindowHint the title bar gets just the parts listed, which leaves out the
        // minimise button.
        window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                               Qt::WindowMaximizeButtonHint | Qt::CustomizeWindowHint);
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *content = new WebLoginWindowContent(context, url, site, window);
        layout->addWidget(content);
        window->resize(kWidth, kHeight);
        // From here on the profile's destructor deletes the window if it still exists, and with it
        // the page that uses the profile.
        profile->adoptWindow(window);

        QPointer<EscClosableWindow> self(window);
        QObject::connect(content, &WebLoginWindowContent::captured, window, [finish, self] {
            // Answered before closing, since the closing handler would otherwise answer false
            // first. The completion is the caller's code and may delete the window, hence the
            // check that follows.
            finish(true);
            // This window, whatever other login windows are open.
            if (self)
                self->close();
        });
        // Answers without closing, so the user can still read the reason; closing the window later
        // changes nothing.
        QObject::connect(content, &WebLoginWindowContent::captureFailed, window, [finish] { finish(false); });
        QObject::connect(window, &EscClosableWindow::closing, window, [finish] { finish(false); });
        // Covers a window deleted without being closed, as the profile's destructor does. The
        // context is qApp, since the window is the object going away.
        QObject::connect(window, &QObject::destroyed, qApp, [finish] { finish(false); });

        // Moved before it is shown, so it does not appear elsewhere first and then jump.
        place(window);
        window->show();
        window->raise();
        window->activateWindow();
    });
}

} // namespace tarvio::ui
