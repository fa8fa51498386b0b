#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "extractor/ytdlp_helper_discovery.h"
#include "manager/records/store_problem.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"
#include "ui/widgets/esc_closable_window.h"
#include "ui/main_window.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <thread>

namespace tarvio::ui {

// What the running application is made of: the one download manager, the main window and the
// secondary windows (settings, About, site data, opened on request, reused while on screen and
// centred over the main window). At launch it probes the extractor and the JavaScript runtime
// off the main thread and warns once when either is missing; at quit it pauses the running
// downloads and stops the aria2c daemon. Main thread only.
class ApplicationShell final : public QObject {
    Q_OBJECT

public:
    // `services` and `environment` must outlive the shell; the site handlers are installed. The
    // manager is made with `managerOptions` (its defaults without).
    ApplicationShell(const CoreServices &services, YTDLPBridgeEnvironment environment,
                     std::shared_ptr<const DownloadManager::Options> managerOptions = nullptr, QObject *parent = nullptr);
    ~ApplicationShell() override;

    // Creates the manager and the main window, shows it and starts the probes.
    void launch();
    // Pauses every download and stops the aria2c daemon (the application is quitting).
    void prepareForQuit();

    [[nodiscard]] DownloadManager *manager() const { return m_manager.get(); }
    [[nodiscard]] MainWindow *mainWindow() const { return m_mainWindow; }

    // The lines of the missing-programs warning (empty when both are available). The runtime
    // is named only when the extractor can use one (`helperTakesJSRuntime`): an extractor
    // without the option parses without it.
    [[nodiscard]] static QStringList missingProgramLines(const YTDLPJSONBridge::HelperStatus &helper,
                                                          const YTDLPJSONBridge::HelperStatus &jsRuntime,
                                                          bool helperTakesJSRuntime);

    // The text of the alert about a task store that could not be used as it was.
    [[nodiscard]] static QString storeProblemText(const DatabaseStartupProblem &problem);
    [[nodiscard]] static QString storeProblemText(const StoreProblem &problem);

    void openSettings();
    void openAbout();
    void openSiteData();
    // Opens the login window of a site; the manager parses once a session exists.
    void showWebLoginWindow(const QString &site, const QString &loginUrl);

private:
    void presentDependencyAlertIfNeeded(bool helperTakesJSRuntime);
    // A warning over the main window with one OK button.
    void presentAlert(const QString &title, const QString &text);
    void centerOnMainWindow(QWidget *window) const;
    void retitleWindows();

    const CoreServices &m_services;
    YTDLPBridgeEnvironment m_environment;
    std::shared_ptr<const DownloadManager::Options> m_managerOptions;
    std::unique_ptr<DownloadManager> m_manager;
    // The start-up probes of the helper programs (joined when the shell goes).
    std::thread m_probes;
    QPointer<MainWindow> m_mainWindow;
    QPointer<EscClosableWindow> m_settingsWindow;
    QPointer<EscClosableWindow> m_aboutWindow;
    QPointer<EscClosableWindow> m_siteDataWindow;
    bool m_quitPrepared = false;
};

} // namespace tarvio::ui
