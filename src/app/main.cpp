#include "app/application_services.h"
#include "extractor/site_handler_setup.h"
#include "platform/log.h"
#include "platform/tool_locator.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QStringList>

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

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    logLine(QStringLiteral("[Tarvio] 启动"));

    const tarvio::CoreServices services = tarvio::makeApplicationServices();
    tarvio::installSiteHandlers(services);

    const auto &store = services.taskStore;
    logLine(QStringLiteral("[Tarvio] 数据库: %1 (%2)")
                .arg(store->databasePath(), store->isOpen() ? QStringLiteral("已打开") : QStringLiteral("无法打开")));
    if (const auto &problem = store->startupProblem())
        logLine(QStringLiteral("[Tarvio] ") + problem->description());
    if (const auto tasks = store->fetchAllTasks())
        logLine(QStringLiteral("[Tarvio] 已载入 %1 个任务").arg(tasks->size()));
    else
        logLine(QStringLiteral("[Tarvio] 无法读取任务: %1").arg(tasks.error().description()));
    logLine(QStringLiteral("[Tarvio] 资源文件夹: %1").arg(services.paths.resources));
    logTools(*services.tools);
    return 0;
}
