/*
 * Brings the application up in dependency order and ties its end to the event loop. The
 * constructor makes the services, installs the site handlers on them, then builds and launches the
 * shell, through which the manager and window are reached. runApplication() puts the folder claim
 * before all of that and connects both ways of quitting to prepareForQuit().
 */
#include "app/application.h"

#include "app/application_services.h"
#include "app/data_folder_claim.h"
#include "app/quit_on_signals.h"
#include "extractor/site_handler_setup.h"
#include "platform/single_instance.h"
#include "ui/application_shell.h"
#include "ui/main_window.h"

#include <QApplication>

namespace tarvio {

Application::Application(DownloadManager::Options managerOptions) : m_services(makeApplicationServices()) {
    YTDLPBridgeEnvironment environment = installSiteHandlers(m_services);
    logStartup(m_services);
    m_shell = std::make_unique<ui::ApplicationShell>(
        m_services, std::move(environment), std::make_shared<const DownloadManager::Options>(std::move(managerOptions)));
    m_shell->launch();
}

// The receiver captures this object, so it is cleared before the members, the shell among them,
// are destroyed.
Application::~Application() {
    if (m_instance)
        m_instance->setReceiver({});
}

DownloadManager &Application::manager() const { return *m_shell->manager(); }

ui::MainWindow &Application::mainWindow() const { return *m_shell->mainWindow(); }

void Application::prepareForQuit() { m_shell->prepareForQuit(); }

void Application::takeLaunchArguments(const QStringList &arguments) { mainWindow().takeLaunchArguments(arguments); }

void Application::serveLaterLaunches(platform::SingleInstance &instance) {
    m_instance = &instance;
    instance.setReceiver([this](const QStringList &arguments) { takeLaunchArguments(arguments); });
}

int runApplication(QApplication &app, const QStringList &arguments, DownloadManager::Options managerOptions,
                   const std::function<void(Application &)> &started) {
    // Before any store opens: a second copy must never touch the first one's database.
    const DataFolderClaim claim = claimDataFolder(arguments);
    if (claim.exitStatus)
        return *claim.exitStatus;
    // Declared after the claim, so it is destroyed first and its destructor can still reach the
    // instance.
    Application application(std::move(managerOptions));
    application.serveLaterLaunches(*claim.instance);
    const QuitOnSignals quitOnSignals([&application] { application.prepareForQuit(); });
    // After a signal, exit() also leads to aboutToQuit, so prepareForQuit() must bear a second
    // call.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &application.shell(),
                     [&application] { application.prepareForQuit(); });
    if (started)
        started(application);
    if (!arguments.isEmpty())
        application.takeLaunchArguments(arguments);
    return app.exec();
}

} // namespace tarvio
