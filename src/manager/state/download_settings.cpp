/*
 * Keeps the user's settings in memory and writes each change through to its store at once. load()
 * fills the values; after that a setter compares, assigns, stores and then announces, mostly by
 * way of update(). The announcement comes after the value is in place, so a slot that reads the
 * setting back gets the new one. Setters with steps of their own cover the download path, the
 * interface language, the speed limit and the proxy password.
 */
#include "manager/state/download_settings.h"

#include "platform/secret_store.h"
#include "platform/settings_store.h"

#include <QJsonArray>

namespace tarvio {
namespace {

constexpr int kRecentPathsKept = 5;
const char *const kProxyPasswordAccount = "proxyPassword";

// update() picks one of these overloads by the type of the setting's member; a setting of a
// further type needs an overload of its own here.
QJsonValue settingValue(bool value) { return value; }
QJsonValue settingValue(int value) { return value; }
QJsonValue settingValue(const QString &value) { return value; }
// The array keeps the list's order, which for the recent folders means latest first.
QJsonValue settingValue(const QStringList &value) { return QJsonArray::fromStringList(value); }

} // namespace

DownloadSettings::DownloadSettings(const CoreServices &services, QObject *parent)
    : QObject(parent), m_services(services) {}

void DownloadSettings::load(bool aria2cAvailable) {
    m_values = ManagerSettings::load(m_services);
    m_aria2cAvailable = aria2cAvailable;
    // Has to follow the assignment of m_values, since it decides by the interface language just
    // loaded.
    dropLanguageOverrideWhileFollowingSystem();
}

void DownloadSettings::write(const QString &key, const QJsonValue &value) {
    // Undefined is the signal to remove the key; a JSON null is a different value and would be
    // stored.
    if (value.isUndefined())
        m_services.settings->remove(key);
    else
        m_services.settings->setValue(key, value);
}

void DownloadSettings::announce(Signal signal) {
    // The setting's own signal goes first, so with direct connections its slots have finished
    // before those of anyChanged() run.
    emit(this->*signal)();
    emit anyChanged();
}

// Most setters only assign, write their key and announce the change.
template <typename T>
void DownloadSettings::update(T &member, const T &value, const char *key, Signal signal) {
    // An equal value ends here with no write and no signal, which also keeps a two-way binding
    // from going round in circles.
    if (member == value)
        return;
    member = value;
    write(QLatin1String(key), settingValue(value));
    announce(signal);
}

// Takes the list as given; the limit of five and the removal of repeats are applied in
// addToRecentPaths().
void DownloadSettings::setRecentDownloadPaths(const QStringList &value) {
    update(m_values.recentDownloadPaths, value, "recentDownloadPaths", &DownloadSettings::recentDownloadPathsChanged);
}
void DownloadSettings::setMaxConnections(int value) {
    update(m_values.maxConnections, value, "maxConnections", &DownloadSettings::maxConnectionsChanged);
}
void DownloadSettings::setAutoStart(bool on) {
    update(m_values.autoStart, on, "autoStart", &DownloadSettings::autoStartChanged);
}
void DownloadSettings::setDeleteFilesOnRemove(bool on) {
    update(m_values.deleteFilesOnRemove, on, "deleteFilesOnRemove", &DownloadSettings::deleteFilesOnRemoveChanged);
}
void DownloadSettings::setAppTheme(const QString &value) {
    update(m_values.appTheme, value, "appTheme", &DownloadSettings::appThemeChanged);
}
void DownloadSettings::setAutoRetry(bool on) {
    update(m_values.autoRetry, on, "autoRetry", &DownloadSettings::autoRetryChanged);
}
void DownloadSettings::setMaxRetryAttempts(int value) {
    update(m_values.maxRetryAttempts, value, "maxRetryAttempts", &DownloadSettings::maxRetryAttemptsChanged);
}
void DownloadSettings::setEnableDragDrop(bool on) {
    update(m_values.enableDragDrop, on, "enableDragDrop", &DownloadSettings::enableDragDropChanged);
}
void DownloadSettings::setEnableClipboardDetect(bool on) {
    update(m_values.enableClipboardDetect, on, "enableClipboardDetect", &DownloadSettings::enableClipboardDetectChanged);
}
void DownloadSettings::setUseAria2c(bool on) {
    update(m_values.useAria2c, on, "useAria2c", &DownloadSettings::useAria2cChanged);
}
void DownloadSettings::setEnableAutoBrowserCookie(bool on) {
    update(m_values.enableAutoBrowserCookie, on, "enableAutoBrowserCookie", &DownloadSettings::enableAutoBrowserCookieChanged);
}
void DownloadSettings::setUseProxy(bool on) {
    update(m_values.useProxy, on, "useProxy", &DownloadSettings::useProxyChanged);
}
void DownloadSettings::setProxyType(const QString &value) {
    update(m_values.proxyType, value, "proxyType", &DownloadSettings::proxyTypeChanged);
}
void DownloadSettings::setProxyServer(const QString &value) {
    update(m_values.proxyServer, value, "proxyServer", &DownloadSettings::proxyServerChanged);
}
// The port is held and stored as text, with no conversion to a number here.
void DownloadSettings::setProxyPort(const QString &value) {
    update(m_values.proxyPort, value, "proxyPort", &DownloadSettings::proxyPortChanged);
}
void DownloadSettings::setProxyUsername(const QString &value) {
    update(m_values.proxyUsername, value, "proxyUsername", &DownloadSettings::proxyUsernameChanged);
}
void DownloadSettings::setDefaultVideoFormat(const QString &value) {
    update(m_values.defaultVideoFormat, value, "defaultVideoFormat", &DownloadSettings::defaultVideoFormatChanged);
}
void DownloadSettings::setDefaultQuality(const QString &value) {
    update(m_values.defaultQuality, value, "defaultQuality", &DownloadSettings::defaultQualityChanged);
}
void DownloadSettings::setDefaultSubtitle(const QString &value) {
    update(m_values.defaultSubtitle, value, "defaultSubtitle", &DownloadSettings::defaultSubtitleChanged);
}
void DownloadSettings::setDefaultAudioTrack(const QString &value) {
    update(m_values.defaultAudioTrack, value, "defaultAudioTrack", &DownloadSettings::defaultAudioTrackChanged);
}
void DownloadSettings::setDefaultCoverFormat(const QString &value) {
    update(m_values.defaultCoverFormat, value, "defaultCoverFormat", &DownloadSettings::defaultCoverFormatChanged);
}
void DownloadSettings::setPreferredClientHint(const QString &value) {
    update(m_values.preferredClientHint, value, "preferredClientHint", &DownloadSettings::preferredClientHintChanged);
}

// Spelled out instead of calling update(), which does not tell whether the value changed: the
// recent folders are to follow a real change only. Such a change can emit anyChanged() twice, once
// for the path and once for the list. An empty path is stored but does not enter the list.
void DownloadSettings::setDownloadPath(const QString &value) {
    if (m_values.downloadPath == value)
        return;
    m_values.downloadPath = value;
    write(QStringLiteral("downloadPath"), value);
    announce(&DownloadSettings::downloadPathChanged);
    addToRecentPaths(value);
}

void DownloadSettings::setShowNotifications(bool on) {
    update(m_values.showNotifications, on, "showNotifications", &DownloadSettings::showNotificationsChanged);
}

void DownloadSettings::setInterfaceLanguage(const QString &value) {
    if (m_values.interfaceLanguage == value)
        return;
    m_values.interfaceLanguage = value;
    write(QStringLiteral("interfaceLanguage"), value);
    // Done before the announcement, so a slot that looks into the store no longer finds the
    // override. Going from "en" to "system" removes it; going from "system" to "en" writes the
    // interfaceLanguage key alone.
    dropLanguageOverrideWhileFollowingSystem();
    announce(&DownloadSettings::interfaceLanguageChanged);
}

void DownloadSettings::setSpeedLimit(const QString &value) {
    const QString trimmed = value.trimmed();
    // The second test lets padded input through even when the limit is the same. With "500"
    // stored, "500" returns here, while " 500 " goes on and is announced, so that a bound text
    // field reads back the trimmed "500".
    if (m_values.speedLimit == trimmed && trimmed == value)
        return;
    m_values.speedLimit = trimmed;
    // No limit is stored as no key at all: input of blanks trims to "" and write() removes the
    // entry.
    write(QStringLiteral("speedLimit"), trimmed.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(trimmed));
    announce(&DownloadSettings::speedLimitChanged);
}

void DownloadSettings::setProxyPassword(const QString &value) {
    if (m_values.proxyPassword == value)
        return;
    // The value in memory changes whatever the secret store answers, so the password works for
    // this run even if it cannot be kept.
    m_values.proxyPassword = value;
    const QString account = QString::fromLatin1(kProxyPasswordAccount);
    if (value.isEmpty())
        m_services.secrets->remove(account);
    // The && skips the write for an empty password, whose entry was just removed, and leaves the
    // flag false. The flag is set before the announcement so that a slot can read
    // proxyPasswordKeptForThisRunOnly() for the new password.
    m_proxyPasswordForThisRunOnly = !value.isEmpty() && !m_services.secrets->write(account, value);
    announce(&DownloadSettings::proxyPasswordChanged);
}

void DownloadSettings::addToRecentPaths(const QString &path) {
    if (path.isEmpty())
        return;
    // Works on a copy: if the member itself were edited, update() would find both lists equal and
    // neither store nor announce the change. From A B C D E, adding C gives C A B D E, and adding
    // F gives F A B C D. A path already in front leaves an equal list, so nothing happens.
    QStringList paths = m_values.recentDownloadPaths;
    paths.removeAll(path);
    paths.prepend(path);
    while (paths.size() > kRecentPathsKept)
        paths.removeLast();
    setRecentDownloadPaths(paths);
}

// Called at both places where the interface language gets a value, load() and its setter; a new
// place that assigns it must call this too.
void DownloadSettings::dropLanguageOverrideWhileFollowingSystem() {
    // The override is kept under the key that earlier versions wrote it to.
    if (m_values.interfaceLanguage == QStringLiteral("system"))
        m_services.settings->remove(QStringLiteral("AppleLanguages"));
}

} // namespace tarvio
