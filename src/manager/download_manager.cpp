// The manager's state, its settings and its start-up.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"

#include "engines/direct_http_file_metadata_resolver.h"
#include "manager/parse_policy_builder.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/proxy_config.h"

#include <QJsonArray>
#include <QTimer>

#include <cmath>
#include <limits>

namespace tarvio {
namespace {

using platform::logLine;

constexpr int kRecentPathsKept = 5;
const char *const kProxyPasswordAccount = "proxyPassword";

// The stored value when it has the setting's type; nothing (the default applies) otherwise.
std::optional<bool> storedBool(const platform::SettingsStore &settings, const QString &key) {
    const auto value = settings.value(key);
    return value && value->isBool() ? std::optional(value->toBool()) : std::nullopt;
}

std::optional<QString> storedString(const platform::SettingsStore &settings, const QString &key) {
    const auto value = settings.value(key);
    return value && value->isString() ? std::optional(value->toString()) : std::nullopt;
}

// A whole number (a JSON number without a fraction that fits an int).
std::optional<int> storedInt(const platform::SettingsStore &settings, const QString &key) {
    const auto value = settings.value(key);
    if (!value || !value->isDouble())
        return std::nullopt;
    const double number = value->toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

std::optional<QStringList> storedStringList(const platform::SettingsStore &settings, const QString &key) {
    const auto value = settings.value(key);
    if (!value || !value->isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue &entry : value->toArray()) {
        if (!entry.isString())
            return std::nullopt;
        list.append(entry.toString());
    }
    return list;
}

QJsonValue settingValue(bool value) { return value; }
QJsonValue settingValue(int value) { return value; }
QJsonValue settingValue(const QString &value) { return value; }
QJsonValue settingValue(const QStringList &value) { return QJsonArray::fromStringList(value); }

// The speed limit as stored: a text (trimmed), or the number of an older version of the setting.
QString loadSpeedLimitString(const platform::SettingsStore &settings) {
    const auto value = settings.value(QStringLiteral("speedLimit"));
    if (!value)
        return {};
    if (value->isString())
        return value->toString().trimmed();
    if (value->isDouble()) {
        const double number = value->toDouble();
        if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) <= 1e15)
            return QString::number(number, 'f', 0);
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    return {};
}

} // namespace

bool SearchFilters::isActive() const {
    return !url.isEmpty() || !title.isEmpty() || !fileName.isEmpty() || !author.isEmpty() || !site.isEmpty();
}

DownloadManager::DownloadManager(const CoreServices &services, QObject *parent)
    : DownloadManager(services, Options{}, parent) {}

DownloadManager::DownloadManager(const CoreServices &services, const Options &options, QObject *parent)
    : QObject(parent), m_services(services), m_options(std::make_unique<const Options>(options)),
      m_alive(std::make_shared<DownloadManager *>(this)), m_notifications(services.notifier),
      m_parseCoordinator(services.cookieStore),
      m_directFileResolver(std::make_unique<DirectHTTPFileMetadataResolver>(ProxyConfig(services.settings, services.secrets))),
      m_postProcessor(std::make_unique<PostProcessOrchestrator>(services)),
      m_httpEvents(std::make_unique<EngineEventRelay>(EngineKind::http, m_alive)),
      m_fragmentEvents(std::make_unique<EngineEventRelay>(EngineKind::fragment, m_alive)),
      m_externalEvents(std::make_unique<EngineEventRelay>(EngineKind::external, m_alive)),
      m_aria2Events(std::make_unique<EngineEventRelay>(EngineKind::aria2, m_alive)) {
    m_ytDLPHelperStatus.displayName = QStringLiteral("tarvio_helper");
    m_ytDLPJSRuntimeStatus.displayName = QStringLiteral("deno");

    // The engines, with what they report going through the relays to this manager.
    m_downloadEngine = std::make_unique<DownloadEngine>(services, *m_httpEvents);
    if (m_options->httpTiming)
        m_downloadEngine->setTiming(*m_options->httpTiming);
    m_aria2cRPCDownloader =
        std::make_unique<Aria2cRPCDownloader>(services, *m_aria2Events, m_options->aria2Config, m_aria2Events.get());
    m_fragmentEngine = std::make_unique<FragmentDownloadEngine>(services, *m_fragmentEvents, 10);
    if (m_options->fragmentTiming)
        m_fragmentEngine->setTiming(*m_options->fragmentTiming);
    m_externalEngine = std::make_unique<ExternalDownloadEngine>(services, *m_externalEvents);
    if (m_options->externalTiming)
        m_externalEngine->setTiming(*m_options->externalTiming);

    startUp();
}

DownloadManager::~DownloadManager() {
    // Reports and background results that arrive from now on find no manager.
    m_alive.reset();
    // The engines stop their tasks (without events) before the relays and maps go.
    m_externalEngine.reset();
    m_fragmentEngine.reset();
    m_aria2cRPCDownloader.reset();
    m_downloadEngine.reset();
}

void DownloadManager::startUp() {
    if (const auto &problem = m_services.taskStore->startupProblem())
        m_storeProblem = problem->description();
    loadSettings();
    syncAppleLanguagesPreference();
    VideoSiteFactory::registerAll();

    QList<DownloadTaskRecord> records;
    if (m_options->loadPersistedState)
        records = loadTasksFromDatabase();
    if (m_options->restoreCollectionImportProgress.value_or(m_options->loadPersistedState))
        restoreCollectionImportProgressIfNeeded();
    if (m_options->prepareNotifications)
        m_notifications.refreshAuthorizationIfNeeded(m_showNotifications, false);

    if (!m_options->loadPersistedState)
        return;
    if (m_autoStart) {
        recoverPostprocessTasksAfterLaunch(records);
        scheduleDownloads();
    }
    const bool hasMagnet = std::any_of(items().cbegin(), items().cend(), [](const DownloadItem &item) {
        return item.siteName == QStringLiteral("magnet");
    });
    if (hasMagnet) {
        // Stored magnets need the daemon whether or not they start now; its start blocks.
        platform::dispatchGlobal([alive = std::weak_ptr(m_alive), engine = m_aria2cRPCDownloader.get()] {
            if (alive.expired())
                return;
            if (engine->ensureDaemonRunning())
                logLine(QStringLiteral("[Tarvio] 启动 aria2c 守护进程以恢复磁力下载"));
        });
    }
}

// MARK: - Settings

void DownloadManager::loadSettings() {
    const platform::SettingsStore &settings = *m_services.settings;
    const QString downloads = platform::downloadsDir();

    m_downloadPath = storedString(settings, QStringLiteral("downloadPath")).value_or(downloads);
    m_aria2cRPCDownloader->setUserDownloadPath(m_downloadPath);
    m_recentDownloadPaths = storedStringList(settings, QStringLiteral("recentDownloadPaths")).value_or(QStringList{downloads});
    const int connections = storedInt(settings, QStringLiteral("maxConnections")).value_or(3);
    m_maxConnections = connections >= 1 && connections <= 5 ? connections : 3;
    m_autoStart = storedBool(settings, QStringLiteral("autoStart")).value_or(true);
    m_showNotifications = storedBool(settings, QStringLiteral("showNotifications")).value_or(true);
    m_deleteFilesOnRemove = storedBool(settings, QStringLiteral("deleteFilesOnRemove")).value_or(false);
    m_interfaceLanguage = storedString(settings, QStringLiteral("interfaceLanguage")).value_or(QStringLiteral("system"));
    m_appTheme = storedString(settings, QStringLiteral("appTheme")).value_or(QStringLiteral("system"));
    m_speedLimit = loadSpeedLimitString(settings);
    m_autoRetry = storedBool(settings, QStringLiteral("autoRetry")).value_or(true);
    m_maxRetryAttempts = storedInt(settings, QStringLiteral("maxRetryAttempts")).value_or(3);
    m_enableDragDrop = storedBool(settings, QStringLiteral("enableDragDrop")).value_or(true);
    m_enableClipboardDetect = storedBool(settings, QStringLiteral("enableClipboardDetect")).value_or(true);
    m_useAria2c = storedBool(settings, QStringLiteral("useAria2c")).value_or(false);
    m_aria2cAvailable = m_aria2cRPCDownloader->findBinary().has_value();
    m_enableAutoBrowserCookie = storedBool(settings, QStringLiteral("enableAutoBrowserCookie")).value_or(true);
    m_useProxy = storedBool(settings, QStringLiteral("useProxy")).value_or(false);
    m_proxyType = storedString(settings, QStringLiteral("proxyType")).value_or(QStringLiteral("https"));
    m_proxyServer = storedString(settings, QStringLiteral("proxyServer")).value_or(QString());
    m_proxyPort = storedString(settings, QStringLiteral("proxyPort")).value_or(QString());
    m_proxyUsername = storedString(settings, QStringLiteral("proxyUsername")).value_or(QString());

    // The password lives in the secret store; one left in the settings by an older version
    // moves there and leaves the settings file.
    const QString passwordKey = QString::fromLatin1(kProxyPasswordAccount);
    if (const auto legacy = storedString(settings, passwordKey)) {
        if (!legacy->isEmpty())
            m_services.secrets->write(passwordKey, *legacy);
        m_services.settings->remove(passwordKey);
    } else if (settings.contains(passwordKey)) {
        m_services.settings->remove(passwordKey);
    }
    m_proxyPassword = m_services.secrets->read(passwordKey).value_or(QString());

    m_defaultVideoFormat = storedString(settings, QStringLiteral("defaultVideoFormat")).value_or(QStringLiteral("auto"));
    m_defaultQuality = storedString(settings, QStringLiteral("defaultQuality")).value_or(QStringLiteral("auto"));
    m_defaultSubtitle = storedString(settings, QStringLiteral("defaultSubtitle")).value_or(QStringLiteral("system"));
    m_defaultAudioTrack = storedString(settings, QStringLiteral("defaultAudioTrack")).value_or(QStringLiteral("system"));
    m_defaultCoverFormat = storedString(settings, QStringLiteral("defaultCoverFormat")).value_or(QStringLiteral("original"));

    // The player client was once kept under another key: it moves, unless the new key exists.
    const QString legacyClientKey = QStringLiteral("preferredYouTubeClient");
    const auto hint = storedString(settings, QStringLiteral("preferredClientHint"));
    const auto legacyHint = storedString(settings, legacyClientKey);
    m_preferredClientHint = hint.value_or(legacyHint.value_or(QStringLiteral("automatic")));
    if (!settings.contains(QStringLiteral("preferredClientHint")) && legacyHint) {
        m_services.settings->setValue(QStringLiteral("preferredClientHint"), *legacyHint);
        m_services.settings->remove(legacyClientKey);
    }
}

void DownloadManager::writeSetting(const QString &key, const QJsonValue &value) {
    if (value.isUndefined())
        m_services.settings->remove(key);
    else
        m_services.settings->setValue(key, value);
}

void DownloadManager::announce(Signal signal) {
    emit(this->*signal)();
    scheduleChanged();
}

void DownloadManager::scheduleChanged() {
    if (m_changedScheduled)
        return;
    m_changedScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_changedScheduled = false;
        emit changed();
    });
}

// Most setters only assign, write their key and announce the change.
template <typename T>
void DownloadManager::updateSetting(T &member, const T &value, const char *key, Signal signal) {
    if (member == value)
        return;
    member = value;
    writeSetting(QLatin1String(key), settingValue(value));
    announce(signal);
}

void DownloadManager::setRecentDownloadPaths(const QStringList & paths) { updateSetting(m_recentDownloadPaths, paths, "recentDownloadPaths", &DownloadManager::recentDownloadPathsChanged); }
void DownloadManager::setMaxConnections(int count) { updateSetting(m_maxConnections, count, "maxConnections", &DownloadManager::maxConnectionsChanged); }
void DownloadManager::setAutoStart(bool on) { updateSetting(m_autoStart, on, "autoStart", &DownloadManager::autoStartChanged); }
void DownloadManager::setDeleteFilesOnRemove(bool on) { updateSetting(m_deleteFilesOnRemove, on, "deleteFilesOnRemove", &DownloadManager::deleteFilesOnRemoveChanged); }
void DownloadManager::setAppTheme(const QString & theme) { updateSetting(m_appTheme, theme, "appTheme", &DownloadManager::appThemeChanged); }
void DownloadManager::setAutoRetry(bool on) { updateSetting(m_autoRetry, on, "autoRetry", &DownloadManager::autoRetryChanged); }
void DownloadManager::setMaxRetryAttempts(int attempts) { updateSetting(m_maxRetryAttempts, attempts, "maxRetryAttempts", &DownloadManager::maxRetryAttemptsChanged); }
void DownloadManager::setEnableDragDrop(bool on) { updateSetting(m_enableDragDrop, on, "enableDragDrop", &DownloadManager::enableDragDropChanged); }
void DownloadManager::setEnableClipboardDetect(bool on) { updateSetting(m_enableClipboardDetect, on, "enableClipboardDetect", &DownloadManager::enableClipboardDetectChanged); }
void DownloadManager::setUseAria2c(bool on) { updateSetting(m_useAria2c, on, "useAria2c", &DownloadManager::useAria2cChanged); }
void DownloadManager::setEnableAutoBrowserCookie(bool on) { updateSetting(m_enableAutoBrowserCookie, on, "enableAutoBrowserCookie", &DownloadManager::enableAutoBrowserCookieChanged); }
void DownloadManager::setUseProxy(bool on) { updateSetting(m_useProxy, on, "useProxy", &DownloadManager::useProxyChanged); }
void DownloadManager::setProxyType(const QString & type) { updateSetting(m_proxyType, type, "proxyType", &DownloadManager::proxyTypeChanged); }
void DownloadManager::setProxyServer(const QString & server) { updateSetting(m_proxyServer, server, "proxyServer", &DownloadManager::proxyServerChanged); }
void DownloadManager::setProxyPort(const QString & port) { updateSetting(m_proxyPort, port, "proxyPort", &DownloadManager::proxyPortChanged); }
void DownloadManager::setProxyUsername(const QString & user) { updateSetting(m_proxyUsername, user, "proxyUsername", &DownloadManager::proxyUsernameChanged); }
void DownloadManager::setDefaultVideoFormat(const QString & format) { updateSetting(m_defaultVideoFormat, format, "defaultVideoFormat", &DownloadManager::defaultVideoFormatChanged); }
void DownloadManager::setDefaultQuality(const QString & quality) { updateSetting(m_defaultQuality, quality, "defaultQuality", &DownloadManager::defaultQualityChanged); }
void DownloadManager::setDefaultSubtitle(const QString & subtitle) { updateSetting(m_defaultSubtitle, subtitle, "defaultSubtitle", &DownloadManager::defaultSubtitleChanged); }
void DownloadManager::setDefaultAudioTrack(const QString & track) { updateSetting(m_defaultAudioTrack, track, "defaultAudioTrack", &DownloadManager::defaultAudioTrackChanged); }
void DownloadManager::setDefaultCoverFormat(const QString & format) { updateSetting(m_defaultCoverFormat, format, "defaultCoverFormat", &DownloadManager::defaultCoverFormatChanged); }
void DownloadManager::setPreferredClientHint(const QString & hint) { updateSetting(m_preferredClientHint, hint, "preferredClientHint", &DownloadManager::preferredClientHintChanged); }

void DownloadManager::setDownloadPath(const QString &path) {
    if (m_downloadPath == path)
        return;
    m_downloadPath = path;
    writeSetting(QStringLiteral("downloadPath"), path);
    m_aria2cRPCDownloader->setUserDownloadPath(path);
    announce(&DownloadManager::downloadPathChanged);
    addToRecentPaths(path);
}

void DownloadManager::setShowNotifications(bool on) {
    if (m_showNotifications == on)
        return;
    m_showNotifications = on;
    writeSetting(QStringLiteral("showNotifications"), on);
    announce(&DownloadManager::showNotificationsChanged);
    m_notifications.refreshAuthorizationIfNeeded(on, true);
}

void DownloadManager::setInterfaceLanguage(const QString &language) {
    if (m_interfaceLanguage == language)
        return;
    m_interfaceLanguage = language;
    writeSetting(QStringLiteral("interfaceLanguage"), language);
    syncAppleLanguagesPreference();
    announce(&DownloadManager::interfaceLanguageChanged);
}

void DownloadManager::setSpeedLimit(const QString &text) {
    const QString trimmed = text.trimmed();
    if (m_speedLimit == trimmed && trimmed == text)
        return;
    m_speedLimit = trimmed;
    writeSetting(QStringLiteral("speedLimit"), trimmed.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(trimmed));
    announce(&DownloadManager::speedLimitChanged);
}

void DownloadManager::setProxyPassword(const QString &password) {
    if (m_proxyPassword == password)
        return;
    m_proxyPassword = password;
    const QString account = QString::fromLatin1(kProxyPasswordAccount);
    if (password.isEmpty())
        m_services.secrets->remove(account);
    else
        m_services.secrets->write(account, password);
    announce(&DownloadManager::proxyPasswordChanged);
}

qint64 DownloadManager::speedLimitBytesPerSecForDownloads() const {
    QString text = m_speedLimit.trimmed();
    if (text.isEmpty())
        return 0;
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double kilobytes = text.toDouble(&ok);
    if (!ok || !std::isfinite(kilobytes) || kilobytes <= 0)
        return 0;
    const double bytes = std::trunc(kilobytes * 1024.0);
    // A value beyond what a byte count can hold means no limit.
    if (!std::isfinite(bytes) || bytes >= 9.2e18)
        return 0;
    return qint64(bytes);
}

void DownloadManager::addToRecentPaths(const QString &path) {
    if (path.isEmpty())
        return;
    QStringList paths = m_recentDownloadPaths;
    paths.removeAll(path);
    paths.prepend(path);
    while (paths.size() > kRecentPathsKept)
        paths.removeLast();
    setRecentDownloadPaths(paths);
}

void DownloadManager::syncAppleLanguagesPreference() {
    if (m_interfaceLanguage == QStringLiteral("system"))
        m_services.settings->remove(QStringLiteral("AppleLanguages"));
}

DownloadParsePolicy DownloadManager::buildParsePolicy(const QString &siteName, const std::optional<QString> &url) const {
    return tarvio::buildParsePolicy(siteName, url, m_preferredClientHint);
}

// MARK: - View state

void DownloadManager::setSelectedItems(QSet<QUuid> ids) {
    if (m_selectedItems == ids)
        return;
    m_selectedItems = std::move(ids);
    announce(&DownloadManager::selectedItemsChanged);
}

void DownloadManager::setSearchFilters(SearchFilters filters) {
    if (m_searchFilters == filters)
        return;
    m_searchFilters = std::move(filters);
    announce(&DownloadManager::searchFiltersChanged);
}

void DownloadManager::setShowSearchSheet(bool show) {
    if (m_showSearchSheet == show)
        return;
    m_showSearchSheet = show;
    announce(&DownloadManager::showSearchSheetChanged);
}

void DownloadManager::setShowPreviewSheet(bool show) {
    if (m_showPreviewSheet == show)
        return;
    m_showPreviewSheet = show;
    announce(&DownloadManager::showPreviewSheetChanged);
}

void DownloadManager::setHelperStatuses(YTDLPJSONBridge::HelperStatus helper, YTDLPJSONBridge::HelperStatus jsRuntime) {
    m_ytDLPHelperStatus = std::move(helper);
    m_ytDLPJSRuntimeStatus = std::move(jsRuntime);
    announce(&DownloadManager::helperStatusChanged);
}

// MARK: - Texts

QString DownloadManager::formatSpeed(qint64 bytesPerSecond) {
    if (bytesPerSecond < 1'048'576)
        return QStringLiteral("%1 KB/s").arg(double(bytesPerSecond) / 1024.0, 0, 'f', 0);
    return QStringLiteral("%1 MB/s").arg(double(bytesPerSecond) / 1'048'576.0, 0, 'f', 1);
}

QString DownloadManager::formatFileSize(qint64 bytes) {
    if (bytes <= 0)
        return QStringLiteral("-");
    return DownloadItem::formatBytes(bytes);
}

// MARK: - Quit

void DownloadManager::prepareForQuit() {
    // The progress gathered since the last once-a-second write is the resume point of the next
    // launch: it goes to the store now, not a second late.
    flushPendingProgress();
    QList<qint64> running;
    for (const DownloadItem &item : m_items.items()) {
        if (item.state == DownloadState::downloading && item.dbId)
            running.append(*item.dbId);
    }
    m_downloadEngine->pauseAll();
    m_fragmentEngine->pauseAll();
    m_externalEngine->pauseAll();
    m_aria2cRPCDownloader->pauseAll();
    m_aria2cRPCDownloader->shutdownBeforeExit();
    // An engine records a paused task as "paused", which a launch keeps for the user to start.
    // A quit is no pause of the user's: what was downloading stays so on record, and the next
    // launch starts it again when resume at launch is on.
    DatabaseManager &store = *m_services.taskStore;
    const bool batched = store.beginBatch().has_value();
    for (const qint64 taskId : running)
        (void)store.updateStatus(taskId, rawValue(DownloadState::downloading));
    if (batched)
        (void)store.commitBatch();
}

} // namespace tarvio
