/*
 * Builds the download manager and the main window, opens the secondary windows, and turns the
 * manager's problems into alerts. launch() must come first, since the manager exists only from
 * then on; it wires the signals, shows the window and starts a thread that probes the helper
 * programs. The thread posts its answer back to the application's thread, where it is stored in
 * the manager and may raise an alert. Windows are held in QPointers, which turn null when a window
 * is destroyed.
 */
#include "ui/application_shell.h"

#include "extractor/ytdlp_helper_discovery.h"
#include "manager/download_manager.h"
#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "platform/log.h"
#include "storage/localization.h"
#include "ui/main_window.h"
#include "ui/settings/about_window_content.h"
#include "ui/settings/settings_content_view.h"
#include "ui/toolkit_translations.h"
#include "ui/weblogin/site_data_manager.h"
#include "ui/weblogin/web_login_profile.h"
#include "ui/weblogin/web_login_window.h"
#include "ui/widgets/esc_closable_window.h"
#include "ui/widgets/ui_style.h"

#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include <thread>

namespace tarvio::ui {

using platform::logLine;

ApplicationShell::ApplicationShell(const CoreServices &services, YTDLPBridgeEnvironment environment,
                                   std::shared_ptr<const DownloadManager::Options> managerOptions, QObject *parent)
    : QObject(parent), m_services(services), m_environment(std::move(environment)),
      m_managerOptions(std::move(managerOptions)) {}

// The order matters: the thread ends first, then the secondary windows go, then the main window.
// The manager they were given is a member, so it is still alive while this body runs. Joining
// waits for probes that are still running.
ApplicationShell::~ApplicationShell() {
    // The probes read the settings and the string tables: they end before what they read goes.
    if (m_probes.joinable())
        m_probes.join();
    // A window that is already gone reads as null here, and deleting null does nothing.
    for (QPointer<EscClosableWindow> window : {m_settingsWindow, m_aboutWindow, m_siteDataWindow})
        delete window.data();
    delete m_mainWindow.data();
}

void ApplicationShell::launch() {
    logLine(QStringLiteral("[Tarvio] applicationDidFinishLaunching begin"));
    m_manager = m_managerOptions ? std::make_unique<DownloadManager>(m_services, *m_managerOptions)
                                 : std::make_unique<DownloadManager>(m_services);
    logLine(QStringLiteral("[Tarvio] DownloadManager created"));
    // Only logged at this point: the alert needs the main window as its parent and follows once
    // that is shown.
    if (const auto &problem = m_manager->storeProblem())
        logLine(QStringLiteral("[Tarvio] ") + storeProblemText(*problem));

    // The toolkit's own texts follow the interface language, before any window asks for them.
    ToolkitTranslations::apply(UiStyle::interfaceLocale());
    // Connected before the main window is built and before retitleWindows. Qt calls slots in the
    // order of connection, so the toolkit's texts are switched first.
    connect(&m_manager->settings(), &DownloadSettings::interfaceLanguageChanged, this,
            [] { ToolkitTranslations::apply(UiStyle::interfaceLocale()); });
    m_mainWindow = new MainWindow(*m_manager);
    connect(m_mainWindow, &MainWindow::openSettingsRequested, this, &ApplicationShell::openSettings);
    connect(m_mainWindow, &MainWindow::openAboutRequested, this, &ApplicationShell::openAbout);
    connect(m_mainWindow, &MainWindow::loginWindowRequested, this, &ApplicationShell::showWebLoginWindow);
    connect(&m_manager->settings(), &DownloadSettings::interfaceLanguageChanged, this, &ApplicationShell::retitleWindows);
    // The parse flow's own way to ask for a login: `done` is handed on to the login window and
    // takes its yes or no. The main window's login request goes through showWebLoginWindow instead
    // and has no such callback.
    m_manager->parseFlow().setWebLoginPresenter([this](const QString &site, const QString &loginUrl, std::function<void(bool)> done) {
        const WebLoginContext context{WebLoginProfile::forApplication(m_services.paths.applicationSupport),
                                      *m_services.cookieStore, ProxyConfig(m_services.settings, m_services.secrets)};
        // The qualifier is needed: inside this class the plain name finds the member function with
        // two parameters, which hides the free one.
        ui::showWebLoginWindow(context, site, loginUrl, std::move(done));
    });
    // What the manager could not do for the user is said in an alert.
    connect(&m_manager->operations(), &TaskOperations::openFailed, this, [this](const QString &path, bool openerMissing) {
        presentAlert(L(QStringLiteral("alert.openFailedTitle")),
                     L(QString::fromLatin1(openerMissing ? "alert.openFailedBody" : "alert.noProgramBody")).arg(path));
    });
    connect(&m_manager->newTaskRefusals(), &NewTaskRefusals::refused, this, [this](const QString &detail) {
        presentAlert(L(QStringLiteral("alert.taskNotAddedTitle")), L(QStringLiteral("error.taskNotSaved")).arg(detail));
    });
    // Shown before the alerts below, which are modal to this window.
    m_mainWindow->show();
    m_mainWindow->activateWindow();
    logLine(QStringLiteral("[Tarvio] main window shown"));

    // A store that could not be used as it was: the list shown is not the user's tasks, which
    // the user learns here rather than from an empty list.
    const QString storeTitle = L(QStringLiteral("alert.taskStoreProblemTitle"));
    // At most one alert at start: the store's own startup problem comes first, and the manager's
    // is shown only without one.
    if (const auto &problem = m_services.taskStore->startupProblem())
        presentAlert(storeTitle, storeProblemText(*problem));
    else if (const auto &problem = m_manager->storeProblem())
        presentAlert(storeTitle, storeProblemText(*problem));
    connect(m_manager.get(), &DownloadManager::storeProblemChanged, this, [this] {
        // The signal also comes without a problem to tell of, for instance if it has been cleared;
        // then no alert appears.
        if (const auto &problem = m_manager->storeProblem())
            presentAlert(L(QStringLiteral("alert.taskStoreProblemTitle")), storeProblemText(*problem));
    });

    // The probes run the programs once; that belongs off the main thread. The answer hops back
    // and is dropped when the shell is gone by then.
    QPointer<ApplicationShell> self(this);
    // The thread gets its own share of the discovery, so it reads no member of the shell while it
    // runs.
    std::shared_ptr<const YTDLPHelperDiscovery> discovery = m_environment.discovery;
    // Assigning to a std::thread that is still joinable ends the program, so an earlier probe is
    // waited for if launch() runs again.
    if (m_probes.joinable())
        m_probes.join();
    m_probes = std::thread([self, discovery] {
        const auto helper = discovery->helperStatus();
        const auto runtime = discovery->jsRuntimeStatus();
        const bool takesRuntime = discovery->helperCanUseJSRuntime();
        // Posted to the application object, which doesn't depend on the shell being alive. The
        // thread merely carries the QPointer along; it is tested in the queued call, on the
        // application's thread.
        QMetaObject::invokeMethod(
            qApp,
            [self, helper, runtime, takesRuntime] {
                if (!self || !self->m_manager)
                    return;
                // Stored first, because the alert reads both statuses back from the manager; only
                // `takesRuntime` is passed on directly.
                self->m_manager->setHelperStatuses(helper, runtime);
                self->presentDependencyAlertIfNeeded(takesRuntime);
            },
            Qt::QueuedConnection);
    });
}

void ApplicationShell::prepareForQuit() {
    // Only the first call after launch() reaches the manager. A call before launch() leaves the
    // flag unset, so a later one still does the work.
    if (m_quitPrepared || !m_manager)
        return;
    m_quitPrepared = true;
    m_manager->prepareForQuit();
}

// Gives one line for each missing program, with its own error text or a general one. The
// JavaScript runtime counts only if the helper can use it: with the helper there, the runtime
// missing and `helperTakesJSRuntime` false, the list is empty and no alert follows.
QStringList ApplicationShell::missingProgramLines(const YTDLPJSONBridge::HelperStatus &helper,
                                                  const YTDLPJSONBridge::HelperStatus &jsRuntime,
                                                  bool helperTakesJSRuntime) {
    QStringList lines;
    const QString unavailable = L(QStringLiteral("advanced.ytdlpUnavailable"));
    if (!helper.isAvailable)
        lines.append(QStringLiteral("tarvio_helper: ") + helper.errorDescription.value_or(unavailable));
    if (helperTakesJSRuntime && !jsRuntime.isAvailable)
        lines.append(QStringLiteral("Deno: ") + jsRuntime.errorDescription.value_or(unavailable));
    return lines;
}

QString ApplicationShell::storeProblemText(const StoreProblem &problem) {
    if (const auto *failure = std::get_if<TaskReadFailure>(&problem))
        return L(QStringLiteral("error.taskStoreUnreadable")).arg(failure->detail);
    // Takes for granted that the variant holds one of two types. std::get throws
    // std::bad_variant_access for any other, so a new kind of problem needs its own branch above.
    return storeProblemText(std::get<DatabaseStartupProblem>(problem));
}

QString ApplicationShell::storeProblemText(const DatabaseStartupProblem &problem) {
    using Kind = DatabaseStartupProblem::Kind;
    switch (problem.kind) {
    case Kind::unreadableFileMovedAside:
        // Both paths go into one arg() call, which replaces in a single pass: a "%2" inside the
        // first path stays as it is. Chained calls would fill it with the second path.
        return L(QStringLiteral("alert.taskStoreMovedAsideBody")).arg(problem.databasePath, problem.movedAsidePath);
    case Kind::unreadableFileKept:
        return L(QStringLiteral("alert.taskStoreKeptBody")).arg(problem.databasePath);
    // Leaves the switch for the general text, which also serves any kind without a case.
    case Kind::openFailed:
        break;
    }
    return L(QStringLiteral("alert.taskStoreOpenFailedBody")).arg(problem.databasePath, problem.message);
}

// Doesn't wait for an answer: show() returns at once, the box blocks only the main window, and it
// deletes itself when closed. Several alerts can therefore be open together.
void ApplicationShell::presentAlert(const QString &title, const QString &text) {
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvio"), title, QMessageBox::NoButton, m_mainWindow);
    alert->setObjectName(QStringLiteral("noticeAlert"));
    UiStyle::followWindowPalette(*alert);
    alert->setInformativeText(text);
    alert->addButton(L(QStringLiteral("common.ok")), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->show();
}

void ApplicationShell::presentDependencyAlertIfNeeded(bool helperTakesJSRuntime) {
    const QStringList lines =
        missingProgramLines(m_manager->ytDLPHelperStatus(), m_manager->ytDLPJSRuntimeStatus(), helperTakesJSRuntime);
    // Nothing is missing, so the user sees nothing. This is the normal end of the probes.
    if (lines.isEmpty())
        return;
    auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tarvio"), L(QStringLiteral("alert.ytdlpRequiredTitle")),
                                  QMessageBox::NoButton, m_mainWindow);
    UiStyle::followWindowPalette(*alert);
    alert->setInformativeText(L(QStringLiteral("alert.ytdlpRequiredBody")).arg(lines.join(QLatin1Char('\n'))));
    alert->addButton(L(QStringLiteral("common.ok")), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Unlike the notices of presentAlert, this one blocks all windows of the application, such as
    // settings opened while the probes ran.
    alert->setWindowModality(Qt::ApplicationModal);
    alert->show();
}

void ApplicationShell::openSettings() {
    // A visible window is brought to the front. Otherwise a new one is built, so its content
    // starts from the current settings and language.
    if (m_settingsWindow && m_settingsWindow->isVisible()) {
        m_settingsWindow->raise();
        m_settingsWindow->activateWindow();
        return;
    }
    m_settingsWindow = new EscClosableWindow;
    m_settingsWindow->setWindowTitle(L(QStringLiteral("toolbar.settings")));
    auto *column = new QVBoxLayout(m_settingsWindow);
    column->setContentsMargins(0, 0, 0, 0);
    auto *content = new SettingsContentView(*m_manager, m_settingsWindow);
    column->addWidget(content);
    connect(content, &SettingsContentView::openSiteDataRequested, this, &ApplicationShell::openSiteData);
    m_settingsWindow->setMinimumSize(715, 715);
    // Equal minimum and maximum widths fix the width at 715, while the height may grow from 715
    // upwards.
    m_settingsWindow->setMaximumSize(715, 10000);
    m_settingsWindow->resize(715, 715);
    // The site data window opens on top of this one, so it must not stay behind when the settings
    // close.
    connect(m_settingsWindow, &EscClosableWindow::closing, this, [this] {
        if (m_siteDataWindow)
            m_siteDataWindow->close();
    });
    centerOnMainWindow(m_settingsWindow);
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
}

void ApplicationShell::openAbout() {
    if (m_aboutWindow && m_aboutWindow->isVisible()) {
        m_aboutWindow->raise();
        m_aboutWindow->activateWindow();
        return;
    }
    m_aboutWindow = new EscClosableWindow;
    m_aboutWindow->setWindowTitle(L(QStringLiteral("about.menuAbout")));
    auto *column = new QVBoxLayout(m_aboutWindow);
    column->setContentsMargins(0, 0, 0, 0);
    // Ties the window's size to what its content asks for, so the user can't resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(new AboutWindowContent(m_aboutWindow));
    // The size must be settled before centring, which works from the window's width and height.
    m_aboutWindow->adjustSize();
    centerOnMainWindow(m_aboutWindow);
    m_aboutWindow->show();
    m_aboutWindow->activateWindow();
}

void ApplicationShell::openSiteData() {
    if (m_siteDataWindow && m_siteDataWindow->isVisible())
        return;
    // Decides the form of the window: a sheet on the settings if they are open, else a window that
    // blocks the whole application.
    const bool asSheet = m_settingsWindow && m_settingsWindow->isVisible();
    auto *window = new EscClosableWindow(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window->setWindowTitle(L(QStringLiteral("siteData.title")));
    auto *column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    // The content's close callback holds this guarded pointer, so a call after the window has gone
    // does nothing.
    QPointer<EscClosableWindow> self(window);
    column->addWidget(new SiteDataManager(
        *m_services.cookieStore, &WebLoginProfile::forApplication(m_services.paths.applicationSupport),
        [self] {
            if (self)
                self->close();
        },
        window));
    window->resize(650, 400);
    m_siteDataWindow = window;
    if (asSheet) {
        // Done before show(), as changing the parent hides a widget and resets its window flags.
        // As a child, the window is also destroyed together with the settings window.
        window->setParent(m_settingsWindow, Qt::Dialog | Qt::FramelessWindowHint);
        window->setWindowModality(Qt::WindowModal);
        // On the settings window's content, whose sheet it is; when it goes, the keyboard goes
        // back to the settings window.
        QRect placed(QPoint(), window->size());
        // Settings at (100, 100) with 715 by 715 have their centre at (457, 457), so the 650 by
        // 400 sheet goes to (133, 258).
        placed.moveCenter(m_settingsWindow->geometry().center());
        window->move(placed.topLeft());
        // Guarded as well: the sheet may be destroyed because the settings window is going, and
        // then there is nothing to activate.
        QPointer<EscClosableWindow> settings(m_settingsWindow);
        connect(window, &QObject::destroyed, this, [settings] {
            if (settings && settings->isVisible())
                settings->activateWindow();
        });
    } else {
        window->setWindowModality(Qt::ApplicationModal);
        centerOnMainWindow(window);
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void ApplicationShell::showWebLoginWindow(const QString &site, const QString &loginUrl) {
    QPointer<DownloadManager> manager(m_manager.get());
    const QUrl url(loginUrl);
    // A text without a scheme can still be a valid QUrl, so the scheme is tested on its own.
    if (!url.isValid() || url.scheme().isEmpty()) {
        // Nothing to open: parse as if the login was skipped.
        QMetaObject::invokeMethod(qApp, [manager] { if (manager) manager->parseFlow().proceedAfterLogin(); }, Qt::QueuedConnection);
        return;
    }
    // The prompt's login: the parse starts once a session was saved; a window closed without
    // one (or whose session could not be kept) starts nothing.
    const WebLoginContext context{WebLoginProfile::forApplication(m_services.paths.applicationSupport),
                                  *m_services.cookieStore, ProxyConfig(m_services.settings, m_services.secrets)};
    // The callback holds the guarded manager pointer and not the shell, so it may run after both
    // are gone. The manager is tested again in the queued call, as it can go between posting and
    // running.
    ui::showWebLoginWindow(context, site, loginUrl, [manager](bool gotSession) {
        if (gotSession && manager)
            QMetaObject::invokeMethod(manager, [manager] { if (manager) manager->parseFlow().proceedAfterLogin(); }, Qt::QueuedConnection);
    });
}

// Centres on the main window or, without one, on the first other visible window, and failing that
// on the primary screen. The size of `window` must be set before the call.
void ApplicationShell::centerOnMainWindow(QWidget *window) const {
    const QWidget *reference = m_mainWindow;
    if (!reference) {
        for (QWidget *candidate : QApplication::topLevelWidgets()) {
            // The window being placed and the shell's own settings and about windows are passed
            // over, so they don't serve as the reference.
            if (candidate != window && candidate != m_settingsWindow && candidate != m_aboutWindow && candidate->isVisible()) {
                reference = candidate;
                break;
            }
        }
    }
    if (!reference) {
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            window->move(screen->geometry().center() - QPoint(window->width() / 2, window->height() / 2));
        // With no screen either, the window stays where it is.
        return;
    }
    const QRect frame = reference->frameGeometry();
    // Half of the spare space goes on each side: for a frame at x 100 and 1200 wide, a 715 wide
    // window gets x = 100 + 485 / 2 = 342. A window larger than the frame sticks out on both
    // sides.
    window->move(frame.x() + (frame.width() - window->width()) / 2, frame.y() + (frame.height() - window->height()) / 2);
}

// Titles are set once when a window is built, so a language change has to set them again. Windows
// that were not opened or are gone are skipped.
void ApplicationShell::retitleWindows() {
    if (m_settingsWindow)
        m_settingsWindow->setWindowTitle(L(QStringLiteral("toolbar.settings")));
    if (m_aboutWindow)
        m_aboutWindow->setWindowTitle(L(QStringLiteral("about.menuAbout")));
}

} // namespace tarvio::ui
