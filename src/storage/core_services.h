#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

namespace tarvio {

namespace platform {
class DesktopNotifier;
class DesktopWorkspace;
class SecretStore;
class SettingsStore;
class ToolLocator;
} // namespace platform

class CookieManager;
class DatabaseManager;

// The folders the application works in. The application takes them from the environment
// (fromEnvironment); a test points every one of them into a temporary folder.
struct AppPaths {
    // $XDG_DATA_HOME/Tarvio: the task store, cookies, the aria2 state folder.
    QString applicationSupport;
    // $XDG_CACHE_HOME/Tarvio: thumbnails, extractor cookie exports.
    QString caches;
    // <executable dir>/../share/tarvio: Bin/, Plugins/, SiteManifests/, string tables.
    QString resources;

    [[nodiscard]] QString binFolder() const { return resources + QStringLiteral("/Bin"); }

    [[nodiscard]] static AppPaths fromEnvironment();
    friend bool operator==(const AppPaths &, const AppPaths &) = default;
};

// The one set of long-lived services of a running application: built once by the application's
// entry, handed by reference to everything that stores, reads settings, sends cookies, finds a
// tool or tells the time. Nothing inside the core reaches for a process-wide instance instead;
// tests build the same set on temporary folders (tests/support/test_services.h).
//
// Every member is set (never null) in a set that is handed out; the objects are thread-safe
// themselves. The set must outlive everything it was handed to.
struct CoreServices {
    std::shared_ptr<DatabaseManager> taskStore;
    std::shared_ptr<CookieManager> cookieStore;
    std::shared_ptr<platform::SettingsStore> settings;
    std::shared_ptr<platform::SecretStore> secrets;
    std::shared_ptr<platform::DesktopNotifier> notifier;
    std::shared_ptr<platform::DesktopWorkspace> workspace;
    std::shared_ptr<const platform::ToolLocator> tools;
    AppPaths paths;
    // The wall clock (UTC).
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
};

} // namespace tarvio
