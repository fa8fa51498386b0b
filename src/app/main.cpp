#include "extractor/site_handler_setup.h"
#include "platform/desktop_notifier.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/app_directories.h"
#include "storage/app_resource_bundle.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <optional>

namespace {

using tarvio::platform::logLine;

// The settings file under $XDG_CONFIG_HOME/Tarvio, the desktop's secret service (the proxy
// password) and its notification service back the process-wide stores.
void installStores() {
    using namespace tarvio::platform;
    SettingsStore::setShared(makeJsonFileSettingsStore(defaultSettingsFilePath()));
    SecretStore::setShared(makeKeychainSecretStore(QStringLiteral("Tarvio")));
    DesktopNotifier::setShared(makeFreedesktopNotifier());
}

std::optional<QString> executableIn(const QStringList &folders, const QString &name) {
    for (const QString &folder : folders) {
        const QFileInfo info(folder + QLatin1Char('/') + name);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return std::nullopt;
}

std::optional<QString> executableOnPath(const QString &name) {
    const QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

void logTool(const QString &name, const std::optional<QString> &path) {
    if (path)
        logLine(QStringLiteral("[Tarvio] 找到 %1: %2").arg(name, *path));
    else
        logLine(QStringLiteral("[Tarvio] 未找到 %1").arg(name));
}

void logHelpers() {
    const QString bin = tarvio::AppResourceBundle::binFolder();
    auto helper = executableIn({bin}, QStringLiteral("tarvio_helper"));
    if (!helper)
        helper = executableOnPath(QStringLiteral("tarvio_helper"));
    logTool(QStringLiteral("tarvio_helper"), helper);

    const QStringList mediaToolFolders{bin, QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
    for (const QString &tool : {QStringLiteral("ffmpeg"), QStringLiteral("aria2c")})
        logTool(tool, executableIn(mediaToolFolders, tool));
    logTool(QStringLiteral("lsof"), executableOnPath(QStringLiteral("lsof")));
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    logLine(QStringLiteral("[Tarvio] 启动"));

    installStores();
    tarvio::AppDirectories::ensureDirectoriesExist();
    tarvio::CoreServices services;
    services.paths = tarvio::AppPaths::fromEnvironment();
    services.settings = tarvio::platform::SettingsStore::shared();
    services.secrets = tarvio::platform::SecretStore::shared();
    services.notifier = tarvio::platform::DesktopNotifier::shared();
    services.taskStore = tarvio::DatabaseManager::shared();
    services.cookieStore =
        std::make_shared<tarvio::CookieManager>(services.paths.applicationSupport + QStringLiteral("/cookies"),
                                                services.paths.caches + QStringLiteral("/ytdlp_cookies"));
    // No extractor run of this process exists yet: cookie files left by earlier runs go.
    services.cookieStore->removeStaleExportedCookieFiles();
    services.tools = std::make_shared<tarvio::platform::ToolLocator>(services.paths.binFolder());
    tarvio::installSiteHandlers(services);

    const auto store = tarvio::DatabaseManager::shared();
    logLine(QStringLiteral("[Tarvio] 数据库: %1 (%2)")
                .arg(store->databasePath(), store->isOpen() ? QStringLiteral("已打开") : QStringLiteral("无法打开")));
    logLine(QStringLiteral("[Tarvio] 已载入 %1 个任务").arg(store->fetchAllTasks().size()));

    logLine(QStringLiteral("[Tarvio] 资源文件夹: %1").arg(tarvio::AppResourceBundle::resourcesFolder()));
    logHelpers();
    return 0;
}
