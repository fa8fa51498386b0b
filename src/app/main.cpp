#include "app/application_services.h"
#include "app/quit_on_signals.h"
#include "extractor/site_handler_setup.h"
#include "platform/log.h"
#include "platform/tool_locator.h"
#include "storage/database_manager.h"

#ifdef TARVIO_WITH_UI
#include "ui/application_shell.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#else
#include <QCoreApplication>
#endif
#include <QStringList>

#include <cstdio>

namespace {

using tarvio::platform::logLine;

void logTools(const tarvio::platform::ToolLocator &tools) {
    for (const QString &name : {QStringLiteral("tarvio_helper"), QStringLiteral("ffmpeg"), QStringLiteral("ffprobe"),
                                QStringLiteral("aria2c"), QStringLiteral("lsof")}) {
        if (const auto path = tools.find(name))
            logLine(QStringLiteral("[Tarvio] 找到 %1: %2").arg(name, *path));
        else
            logLine(QStringLiteral("[Tarvio] 未找到 %1").arg(name));
    }
}

void logStore(const tarvio::CoreServices &services) {
    const auto &store = services.taskStore;
    logLine(QStringLiteral("[Tarvio] 数据库: %1 (%2)")
                .arg(store->databasePath(), store->isOpen() ? QStringLiteral("已打开") : QStringLiteral("无法打开")));
    if (const auto &problem = store->startupProblem())
        logLine(QStringLiteral("[Tarvio] ") + problem->description());
    logLine(QStringLiteral("[Tarvio] 资源文件夹: %1").arg(services.paths.resources));
}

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
#else
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    logLine(QStringLiteral("[Tarvio] 启动"));

    const tarvio::CoreServices services = tarvio::makeApplicationServices();
    auto environment = tarvio::installSiteHandlers(services);
    logStore(services);
    logTools(*services.tools);

#ifdef TARVIO_WITH_UI
    tarvio::ui::ApplicationShell shell(services, std::move(environment));
    shell.launch();
    tarvio::QuitOnSignals quitOnSignals([&shell] { shell.prepareForQuit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.prepareForQuit(); });
    return app.exec();
#else
    (void)environment;
    if (const auto tasks = services.taskStore->fetchAllTasks())
        logLine(QStringLiteral("[Tarvio] 已载入 %1 个任务").arg(tasks->size()));
    return 0;
#endif
}
