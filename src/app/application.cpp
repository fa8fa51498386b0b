#include "app/application.h"

#include "app/application_services.h"
#include "app/quit_on_signals.h"
#include "extractor/site_handler_setup.h"
#include "ui/application_shell.h"

#include <QApplication>

namespace tarvio {

Application::Application(DownloadManager::Options managerOptions) : m_services(makeApplicationServices()) {
    YTDLPBridgeEnvironment environment = installSiteHandlers(m_services);
    logStartup(m_services);
    m_shell = std::make_unique<ui::ApplicationShell>(
        m_services, std::move(environment), std::make_shared<const DownloadManager::Options>(std::move(managerOptions)));
    m_shell->launch();
}

Application::~Application() = default;

DownloadManager &Application::manager() const { return *m_shell->manager(); }

ui::MainWindow &Application::mainWindow() const { return *m_shell->mainWindow(); }

void Application::prepareForQuit() { m_shell->prepareForQuit(); }

int runApplication(QApplication &app, DownloadManager::Options managerOptions,
                   const std::function<void(Application &)> &started) {
    Application application(std::move(managerOptions));
    const QuitOnSignals quitOnSignals([&application] { application.prepareForQuit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &application.shell(),
                     [&application] { application.prepareForQuit(); });
    if (started)
        started(application);
    return app.exec();
}

} // namespace tarvio
