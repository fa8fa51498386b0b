#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

namespace platform {
class SecretStore;
class SettingsStore;
} // namespace platform

class CookieManager;
class YTDLPHelperDiscovery;
struct CoreServices;

// The site key of the site registry's route match for a URL, or nothing when no route of any
// handler matches. Called on parse threads.
using SiteKeyResolver = std::function<std::optional<QString>(const QString &url)>;

// What the extractor bridge and the site handlers built on it work with, handed to each handler
// when it is made (one record for all the handlers of an application). Every pointer is set;
// the objects are thread-safe and must outlive the handlers.
struct YTDLPBridgeEnvironment {
    // The sites' stored cookies: exported for the extractor, asked whether a session is valid,
    // given the session cookies the extractor reports, and consulted by the login questions.
    std::shared_ptr<CookieManager> cookieStore;
    // Read for "enableAutoBrowserCookie", "extractorMemoryLimitMiB" and the proxy settings at
    // each parse.
    std::shared_ptr<platform::SettingsStore> settings;
    // Where the proxy's password is kept (ProxyConfig): the extractor's requests go through the
    // user's proxy as the application's own do.
    std::shared_ptr<platform::SecretStore> secrets;
    // Where the extractor and Deno are.
    std::shared_ptr<const YTDLPHelperDiscovery> discovery;
    // The user's home folder, under which the browsers' cookie stores are looked for.
    QString homeFolder;
    // Where each extractor run's output file is made.
    QString temporaryFolder;
    // Gives the site key of redirect targets and collection entries; may be empty (no URL then
    // resolves to a site).
    SiteKeyResolver siteKeyResolver;

    // Asks siteKeyResolver; nothing without one.
    [[nodiscard]] std::optional<QString> resolveSiteKey(const QString &url) const {
        return siteKeyResolver ? siteKeyResolver(url) : std::nullopt;
    }
};

// The environment of an application on its core services: the cookie, settings and secret
// stores, a new discovery on services.tools, the user's home folder (platform::homeDir()) and the system's
// temporary folder (QDir::tempPath()).
[[nodiscard]] YTDLPBridgeEnvironment makeBridgeEnvironment(const CoreServices &services,
                                                           SiteKeyResolver siteKeyResolver = {});

} // namespace tarvio
