#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "manager/download_manager.h"
#include "manager/state/download_manager_options.h"
#include "storage/core_services.h"

#include <functional>
#include <memory>

class QApplication;

namespace tarvio {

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

private:
    CoreServices m_services;
    std::unique_ptr<ui::ApplicationShell> m_shell;
};

// Runs the application on `app` until it quits: makes the Application, leaves orderly on
// SIGINT and SIGTERM and when the last window closes (prepareForQuit() first), and gives the
// event loop's exit status. `started` (when set) runs once the window is shown, before the
// event loop starts.
int runApplication(QApplication &app, DownloadManager::Options managerOptions = {},
                   const std::function<void(Application &)> &started = {});

} // namespace tarvio
