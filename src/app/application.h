#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "manager/download_manager.h"
#include "manager/state/download_manager_options.h"
#include "storage/core_services.h"

#include <functional>
#include <memory>

class QApplication;

namespace tarvio {

namespace platform {
class SingleInstance;
} // namespace platform

namespace ui {
class ApplicationShell;
class MainWindow;
} // namespace ui

// The application as a user starts it, once the QApplication exists: the core services on the
// user's folders (makeApplicationServices), the site handlers, and the shell with its manager
// (made with `managerOptions`) and main window, shown. prepareForQuit() does what a quit does
// before the event loop ends: running downloads are paused, so that each stores the record a
// later start goes on from, and the aria2c daemon is stopped. Destroying it closes the windows.
//
// One at a time per process, on the main thread: the shared accessors of the stores point at
// its services while it lives.
class Application {
public:
    explicit Application(DownloadManager::Options managerOptions = {});
    ~Application();
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    [[nodiscard]] const CoreServices &services() const { return m_services; }
    [[nodiscard]] ui::ApplicationShell &shell() const { return *m_shell; }
    [[nodiscard]] DownloadManager &manager() const;
    [[nodiscard]] ui::MainWindow &mainWindow() const;

    void prepareForQuit();

    // Takes what a launch was given: the window comes to the front and each argument is taken as
    // if typed into the address field.
    void takeLaunchArguments(const QStringList &arguments);
    // From now on the arguments of every later launch that `instance` (this process's claim on
    // the data folder) receives are taken so, including those that came while the application
    // was starting. `instance` must outlive the Application or be served by another one.
    void serveLaterLaunches(platform::SingleInstance &instance);

private:
    CoreServices m_services;
    std::unique_ptr<ui::ApplicationShell> m_shell;
    platform::SingleInstance *m_instance = nullptr;
};

// Runs the application on `app` until it quits: claims the user's data folder first (when
// another copy holds it, `arguments` go to that copy and this returns 0 without opening any
// store, or 1 when that copy never answers), makes the Application, leaves orderly on SIGINT and
// SIGTERM and when the last window closes (prepareForQuit() first), and gives the event loop's
// exit status. `arguments` (the command line's, the program's name left out) are taken as typed
// once the window is shown, and so are those of every later launch. `started` (when set) runs
// once the window is shown, before the event loop starts.
int runApplication(QApplication &app, const QStringList &arguments, DownloadManager::Options managerOptions = {},
                   const std::function<void(Application &)> &started = {});

} // namespace tarvio
