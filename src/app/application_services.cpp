#include "app/application_services.h"

#include "platform/desktop_notifier.h"
#include "platform/desktop_workspace.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/app_directories.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"

namespace tarvio {

CoreServices makeApplicationServices() {
    AppDirectories::ensureDirectoriesExist();
    // The legacy folder's database and cookie files move in before either store opens its
    // folder: the cookie store makes the files in its folder private when it opens it, and a
    // file moved in after that would keep the legacy mode (0644) until the next launch.
    AppDirectories::migrateFromLegacyIfNeeded();

    CoreServices services;
    services.paths = AppPaths::fromEnvironment();
    services.settings = platform::makeJsonFileSettingsStore(platform::defaultSettingsFilePath());
    services.secrets = platform::makeKeychainSecretStore(QStringLiteral("Tarvio"));
    services.notifier = platform::makeFreedesktopNotifier();
    services.workspace = platform::makeFreedesktopWorkspace();
    // Without a path the store takes the default location (its own migration finds nothing
    // left to move).
    services.taskStore = std::make_shared<DatabaseManager>();
    services.cookieStore = std::make_shared<CookieManager>(services.paths.applicationSupport + QStringLiteral("/cookies"),
                                                           services.paths.caches + QStringLiteral("/ytdlp_cookies"));
    // No extractor run of this process exists yet, so every export in the folder is stale.
    services.cookieStore->removeStaleExportedCookieFiles();
    services.tools = std::make_shared<platform::ToolLocator>(services.paths.binFolder());

    platform::SettingsStore::setShared(services.settings);
    platform::SecretStore::setShared(services.secrets);
    platform::DesktopNotifier::setShared(services.notifier);
    DatabaseManager::setShared(services.taskStore);
    return services;
}

void logStartup(const CoreServices &services) {
    using platform::logLine;
    const auto &store = services.taskStore;
    logLine(QStringLiteral("[Tarvio] 数据库: %1 (%2)")
                .arg(store->databasePath(), store->isOpen() ? QStringLiteral("已打开") : QStringLiteral("无法打开")));
    if (const auto &problem = store->startupProblem())
        logLine(QStringLiteral("[Tarvio] ") + problem->description());
    logLine(QStringLiteral("[Tarvio] 资源文件夹: %1").arg(services.paths.resources));
    for (const QString &name : {QStringLiteral("tarvio_helper"), QStringLiteral("ffmpeg"), QStringLiteral("ffprobe"),
                                QStringLiteral("aria2c"), QStringLiteral("lsof")}) {
        if (const auto path = services.tools->find(name))
            logLine(QStringLiteral("[Tarvio] 找到 %1: %2").arg(name, *path));
        else
            logLine(QStringLiteral("[Tarvio] 未找到 %1").arg(name));
    }
}

} // namespace tarvio
