#pragma once

#include "manager/state/manager_settings.h"
#include "storage/core_services.h"

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tarvio {

// The user's settings as the window binds to them. Each is stored under its property's name in
// the settings store (the proxy password in the secret store), loaded once at start and written
// back by every setter; a setter that changes its value announces it through the property's
// signal, then through anyChanged().
//
// Owned by the download manager, which hands the values to its parts; lives and is used on the
// main thread.
class DownloadSettings final : public QObject {
    Q_OBJECT

    Q_PROPERTY(QString downloadPath READ downloadPath WRITE setDownloadPath NOTIFY downloadPathChanged)
    Q_PROPERTY(QStringList recentDownloadPaths READ recentDownloadPaths WRITE setRecentDownloadPaths NOTIFY recentDownloadPathsChanged)
    Q_PROPERTY(int maxConnections READ maxConnections WRITE setMaxConnections NOTIFY maxConnectionsChanged)
    Q_PROPERTY(bool autoStart READ autoStart WRITE setAutoStart NOTIFY autoStartChanged)
    Q_PROPERTY(bool showNotifications READ showNotifications WRITE setShowNotifications NOTIFY showNotificationsChanged)
    Q_PROPERTY(bool deleteFilesOnRemove READ deleteFilesOnRemove WRITE setDeleteFilesOnRemove NOTIFY deleteFilesOnRemoveChanged)
    Q_PROPERTY(QString interfaceLanguage READ interfaceLanguage WRITE setInterfaceLanguage NOTIFY interfaceLanguageChanged)
    Q_PROPERTY(QString appTheme READ appTheme WRITE setAppTheme NOTIFY appThemeChanged)
    Q_PROPERTY(QString speedLimit READ speedLimit WRITE setSpeedLimit NOTIFY speedLimitChanged)
    Q_PROPERTY(bool autoRetry READ autoRetry WRITE setAutoRetry NOTIFY autoRetryChanged)
    Q_PROPERTY(int maxRetryAttempts READ maxRetryAttempts WRITE setMaxRetryAttempts NOTIFY maxRetryAttemptsChanged)
    Q_PROPERTY(bool enableDragDrop READ enableDragDrop WRITE setEnableDragDrop NOTIFY enableDragDropChanged)
    Q_PROPERTY(bool enableClipboardDetect READ enableClipboardDetect WRITE setEnableClipboardDetect NOTIFY enableClipboardDetectChanged)
    Q_PROPERTY(bool useAria2c READ useAria2c WRITE setUseAria2c NOTIFY useAria2cChanged)
    Q_PROPERTY(bool enableAutoBrowserCookie READ enableAutoBrowserCookie WRITE setEnableAutoBrowserCookie NOTIFY enableAutoBrowserCookieChanged)
    Q_PROPERTY(bool aria2cAvailable READ aria2cAvailable NOTIFY aria2cAvailableChanged)
    Q_PROPERTY(bool useProxy READ useProxy WRITE setUseProxy NOTIFY useProxyChanged)
    Q_PROPERTY(QString proxyType READ proxyType WRITE setProxyType NOTIFY proxyTypeChanged)
    Q_PROPERTY(QString proxyServer READ proxyServer WRITE setProxyServer NOTIFY proxyServerChanged)
    Q_PROPERTY(QString proxyPort READ proxyPort WRITE setProxyPort NOTIFY proxyPortChanged)
    Q_PROPERTY(QString proxyUsername READ proxyUsername WRITE setProxyUsername NOTIFY proxyUsernameChanged)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword NOTIFY proxyPasswordChanged)
    Q_PROPERTY(QString defaultVideoFormat READ defaultVideoFormat WRITE setDefaultVideoFormat NOTIFY defaultVideoFormatChanged)
    Q_PROPERTY(QString defaultQuality READ defaultQuality WRITE setDefaultQuality NOTIFY defaultQualityChanged)
    Q_PROPERTY(QString defaultSubtitle READ defaultSubtitle WRITE setDefaultSubtitle NOTIFY defaultSubtitleChanged)
    Q_PROPERTY(QString defaultAudioTrack READ defaultAudioTrack WRITE setDefaultAudioTrack NOTIFY defaultAudioTrackChanged)
    Q_PROPERTY(QString defaultCoverFormat READ defaultCoverFormat WRITE setDefaultCoverFormat NOTIFY defaultCoverFormatChanged)
    Q_PROPERTY(QString preferredClientHint READ preferredClientHint WRITE setPreferredClientHint NOTIFY preferredClientHintChanged)

public:
    // `services` must outlive the settings; nothing is read before load().
    explicit DownloadSettings(const CoreServices &services, QObject *parent = nullptr);

    // Reads every setting (ManagerSettings::load) and whether aria2c is installed, announcing
    // nothing; a language override left from an earlier run goes while the interface language
    // follows the system's.
    void load(bool aria2cAvailable);
    // The values, for the parts of the manager; they stay at one address as long as this object.
    [[nodiscard]] const ManagerSettings &values() const { return m_values; }

    [[nodiscard]] QString downloadPath() const { return m_values.downloadPath; }
    void setDownloadPath(const QString &value);
    [[nodiscard]] QStringList recentDownloadPaths() const { return m_values.recentDownloadPaths; }
    void setRecentDownloadPaths(const QStringList &value);
    [[nodiscard]] int maxConnections() const { return m_values.maxConnections; }
    void setMaxConnections(int value);
    [[nodiscard]] bool autoStart() const { return m_values.autoStart; }
    void setAutoStart(bool on);
    [[nodiscard]] bool showNotifications() const { return m_values.showNotifications; }
    void setShowNotifications(bool on);
    [[nodiscard]] bool deleteFilesOnRemove() const { return m_values.deleteFilesOnRemove; }
    void setDeleteFilesOnRemove(bool on);
    [[nodiscard]] QString interfaceLanguage() const { return m_values.interfaceLanguage; }
    void setInterfaceLanguage(const QString &value);
    [[nodiscard]] QString appTheme() const { return m_values.appTheme; }
    void setAppTheme(const QString &value);
    // Kilobytes per second as the user typed it; "" for no limit.
    [[nodiscard]] QString speedLimit() const { return m_values.speedLimit; }
    void setSpeedLimit(const QString &value);
    [[nodiscard]] bool autoRetry() const { return m_values.autoRetry; }
    void setAutoRetry(bool on);
    [[nodiscard]] int maxRetryAttempts() const { return m_values.maxRetryAttempts; }
    void setMaxRetryAttempts(int value);
    [[nodiscard]] bool enableDragDrop() const { return m_values.enableDragDrop; }
    void setEnableDragDrop(bool on);
    [[nodiscard]] bool enableClipboardDetect() const { return m_values.enableClipboardDetect; }
    void setEnableClipboardDetect(bool on);
    [[nodiscard]] bool useAria2c() const { return m_values.useAria2c; }
    void setUseAria2c(bool on);
    [[nodiscard]] bool enableAutoBrowserCookie() const { return m_values.enableAutoBrowserCookie; }
    void setEnableAutoBrowserCookie(bool on);
    // An aria2c executable was found at start; no setting.
    [[nodiscard]] bool aria2cAvailable() const { return m_aria2cAvailable; }
    [[nodiscard]] bool useProxy() const { return m_values.useProxy; }
    void setUseProxy(bool on);
    [[nodiscard]] QString proxyType() const { return m_values.proxyType; }
    void setProxyType(const QString &value);
    [[nodiscard]] QString proxyServer() const { return m_values.proxyServer; }
    void setProxyServer(const QString &value);
    [[nodiscard]] QString proxyPort() const { return m_values.proxyPort; }
    void setProxyPort(const QString &value);
    [[nodiscard]] QString proxyUsername() const { return m_values.proxyUsername; }
    void setProxyUsername(const QString &value);
    // Kept in the secret store under "proxyPassword", never in the settings file.
    [[nodiscard]] QString proxyPassword() const { return m_values.proxyPassword; }
    void setProxyPassword(const QString &value);
    // True while the proxy password is held for this run only: the secret store could not keep
    // it (no Secret Service), so it is gone once the application quits. Set by the write of a
    // password, cleared by one the store keeps and by an empty password.
    [[nodiscard]] bool proxyPasswordKeptForThisRunOnly() const { return m_proxyPasswordForThisRunOnly; }
    [[nodiscard]] QString defaultVideoFormat() const { return m_values.defaultVideoFormat; }
    void setDefaultVideoFormat(const QString &value);
    [[nodiscard]] QString defaultQuality() const { return m_values.defaultQuality; }
    void setDefaultQuality(const QString &value);
    [[nodiscard]] QString defaultSubtitle() const { return m_values.defaultSubtitle; }
    void setDefaultSubtitle(const QString &value);
    [[nodiscard]] QString defaultAudioTrack() const { return m_values.defaultAudioTrack; }
    void setDefaultAudioTrack(const QString &value);
    [[nodiscard]] QString defaultCoverFormat() const { return m_values.defaultCoverFormat; }
    void setDefaultCoverFormat(const QString &value);
    [[nodiscard]] QString preferredClientHint() const { return m_values.preferredClientHint; }
    void setPreferredClientHint(const QString &value);

    // The speed limit in bytes per second, 0 for none (ManagerSettings::speedLimitBytesPerSec).
    [[nodiscard]] qint64 speedLimitBytesPerSecForDownloads() const { return m_values.speedLimitBytesPerSec(); }

signals:
    void downloadPathChanged();
    void recentDownloadPathsChanged();
    void maxConnectionsChanged();
    void autoStartChanged();
    void showNotificationsChanged();
    void deleteFilesOnRemoveChanged();
    void interfaceLanguageChanged();
    void appThemeChanged();
    void speedLimitChanged();
    void autoRetryChanged();
    void maxRetryAttemptsChanged();
    void enableDragDropChanged();
    void enableClipboardDetectChanged();
    void useAria2cChanged();
    void enableAutoBrowserCookieChanged();
    void aria2cAvailableChanged();
    void useProxyChanged();
    void proxyTypeChanged();
    void proxyServerChanged();
    void proxyPortChanged();
    void proxyUsernameChanged();
    void proxyPasswordChanged();
    void defaultVideoFormatChanged();
    void defaultQualityChanged();
    void defaultSubtitleChanged();
    void defaultAudioTrackChanged();
    void defaultCoverFormatChanged();
    void preferredClientHintChanged();
    // After any of the above.
    void anyChanged();

private:
    using Signal = void (DownloadSettings::*)();
    template <typename T>
    void update(T &member, const T &value, const char *key, Signal signal);
    void announce(Signal signal);
    // Writes one setting (or removes it when `value` is undefined).
    void write(const QString &key, const QJsonValue &value);
    // Puts `path` at the front of the recent folders (at most 5, no repeats); "" changes nothing.
    void addToRecentPaths(const QString &path);
    // A language chosen in the window overrides the desktop's; while the interface language
    // follows the system's, no such override stays stored.
    void dropLanguageOverrideWhileFollowingSystem();

    const CoreServices &m_services;
    ManagerSettings m_values;
    bool m_proxyPasswordForThisRunOnly = false;
    bool m_aria2cAvailable = false;
};

} // namespace tarvio
