#pragma once

// The manager on local pages: a site of its own on 127.0.0.1 whose pages the real extractor
// parses, and a manager whose aria2c daemon keeps to private loopback ports.

#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/download_manager.h"
#include "manager/intake/parse_flow.h"
#include "platform/settings_store.h"
#include "support/manager_fixture.h"
#include "torrent/aria2c_test_environment.h"

namespace tarvio::test {

// A site of 127.0.0.1 that claims only the paths below `prefix` (everything else there is a
// link no site claims), parses them with the real extractor and lets collections be imported.
// Until the site has stored cookies it may want a login: through the login prompt, or by opening
// the web login window at once.
class LocalSiteHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    enum class Login { none, prompt, webWindow };

    // With `refreshesStreams` its stream addresses expire: the manager parses the page again
    // before it retries a failed download.
    // With `hasSubtitles` the site's subtitle tracks are fetched and embedded by post-processing.
    LocalSiteHandler(YTDLPBridgeEnvironment bridge, const QString &siteKey, const QString &prefix,
                     Login login = Login::none, bool refreshesStreams = false, bool hasSubtitles = false)
        : YTDLPBridgeBackedSiteHandler(facts(siteKey, refreshesStreams, hasSubtitles), std::move(bridge)),
          m_prefix(prefix), m_login(login) {}

    std::optional<SiteRouteMatch> routeMatch(const QString &url) const override {
        const QUrl parsed(url);
        if (parsed.scheme() != QLatin1String("http") || parsed.host() != QLatin1String("127.0.0.1") ||
            !parsed.path().startsWith(m_prefix))
            return std::nullopt;
        return SiteRouteMatch{siteName(), QStringLiteral("page"), url, std::nullopt};
    }
    bool shouldPromptForLogin(const CookieMap &cookies) const override {
        return m_login == Login::prompt && cookies.isEmpty();
    }
    bool shouldAutoOpenLoginWebView(const CookieMap &cookies) const override {
        return m_login == Login::webWindow && cookies.isEmpty();
    }
    bool shouldAttemptBrowserCookiesBeforeWebLogin(const CookieMap &) const override { return false; }

private:
    static SiteDescriptor facts(const QString &siteKey, bool refreshesStreams, bool hasSubtitles) {
        SiteRouteDescriptor route;
        route.routeKey = QStringLiteral("page");
        route.displayName = QStringLiteral("page");
        route.priority = 10;
        // Collections listed with their entries' own links (not flat), importable.
        YTDLPBridgeSiteParseOptions bridgeOptions;
        bridgeOptions.allowCollectionImport = true;
        bridgeOptions.preferFlatCollectionPreview = false;
        route.executionOptions = SiteRouteExecutionOptions{bridgeOptions, std::nullopt};
        SiteDescriptor result;
        result.siteKey = siteKey;
        result.displayName = siteKey;
        result.loginURL = QStringLiteral("http://127.0.0.1/login");
        result.routes = {route};
        result.capabilities.supportsPlaylist = true;
        result.capabilities.supportsStreamRefresh = refreshesStreams;
        result.capabilities.supportsSubtitles = hasSubtitles;
        // Like the generic site: separate video and audio streams are downloaded and merged.
        result.capabilities.supportsSeparateAudioVideo = true;
        return result;
    }

    const QString m_prefix;
    const Login m_login;
};

// Manager options for tests: nothing of the store loaded, no notifications, the aria2c daemon
// on free loopback ports (and announcing only to `trackers`).
inline DownloadManager::Options localManagerOptions(const QString &debugLog, QStringList trackers = {}) {
    DownloadManager::Options options;
    options.loadPersistedState = false;
    options.prepareNotifications = false;
    keepOnLoopbackPorts(options.aria2Config, freeLoopbackPorts(3));
    options.aria2Config.debugLogPath = debugLog;
    options.aria2Config.loopbackTrackers = std::move(trackers);
    return options;
}

// Adds the direct file at `url` as a task, as the file preview does, saved as `name`.
inline void addDirectFileTask(DownloadManager &manager, const QUrl &url, const QString &name, qint64 size,
                              bool acceptsRanges = true) {
    DirectHTTPFileMetadata file;
    file.originalURL = url.toString();
    file.finalURL = file.originalURL;
    file.suggestedFileName = name;
    file.fileExtension = QStringLiteral("bin");
    file.contentLength = size;
    file.acceptsRanges = acceptsRanges;
    file.statusCode = 200;
    file.sourceHost = QStringLiteral("127.0.0.1");
    manager.parseFlow().setParsedHTTPFileInfo(file);
    manager.parseFlow().startHTTPFileDownloadFromPreview(name);
}

} // namespace tarvio::test
