#include "app/application_services.h"
#include "app/data_folder_claim.h"
#include "extractor/site_handler_setup.h"
#include "platform/log.h"
#include "storage/database_manager.h"

#ifdef TARVIO_WITH_UI
#include "app/application.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#else
#include <QCoreApplication>
#endif

#include <cstdio>

namespace {

#ifdef TARVIO_WITH_UI
// A window needs a display; without one Qt would abort with a long message of its own.
bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}
#endif

} // namespace

int main(int argc, char *argv[]) {
#ifdef TARVIO_WITH_UI
    if (!hasDisplay()) {
        std::fputs("tarvio: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset)\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvio"));
    // The icon as installed beside the binary (share/icons), else the desktop theme's.
    const QString icon = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/icons/hicolor/scalable/apps/tarvio.svg");
    QGuiApplication::setWindowIcon(QFileInfo::exists(icon) ? QIcon(icon) : QIcon::fromTheme(QStringLiteral("tarvio")));
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    tarvio::platform::logLine(QStringLiteral("[Tarvio] 启动"));
    // Qt has taken its own options (-platform, -display ...) out of the list.
    return tarvio::runApplication(app, QCoreApplication::arguments().mid(1));
#else
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    tarvio::platform::logLine(QStringLiteral("[Tarvio] 启动"));
    // Without a window there is nothing to take the arguments: a running copy gets them.
    const tarvio::DataFolderClaim claim = tarvio::claimDataFolder(QCoreApplication::arguments().mid(1));
    if (claim.exitStatus)
        return *claim.exitStatus;
    const tarvio::CoreServices services = tarvio::makeApplicationServices();
    const auto environment = tarvio::installSiteHandlers(services);
    (void)environment;
    tarvio::logStartup(services);
    if (const auto tasks = services.taskStore->fetchAllTasks())
        tarvio::platform::logLine(QStringLiteral("[Tarvio] 已载入 %1 个任务").arg(tasks->size()));
    return 0;
#endif
}
