// The user's settings: reading them, and the speed limit they describe.
#include "manager/state/manager_settings.h"

#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"

#include <QJsonArray>
#include <QLocale>

#include <cmath>
#include <limits>

namespace tarvio {
namespace {

// One text serves twice in load(): as the account in the secret store and as the settings key an
// older version used. Changing it would leave passwords already stored under it unread.
const char *const kProxyPasswordAccount = "proxyPassword";

// The stored value when it has the setting's type; nothing (the default applies) otherwise.
std::optional<bool> storedBool(const platform::SettingsStore &settings, const QString &key) {
    const auto value = settings.value(key);
    // Nothing is converted: a stored number 1 or the text "true" counts as missing, so the
    // caller's default applies.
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
    // The range is checked while the value is still a double, because casting one outside int's
    // range is undefined. NaN and infinity are turned away first. So 3.0 gives 3, while 3.5 and
    // 3000000000 give nothing.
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
        // One entry of another type discards the whole list, so a caller never gets part of it. An
        // empty array is still a valid list and comes back empty, not as the default.
        if (!entry.isString())
            return std::nullopt;
        list.append(entry.toString());
    }
    return list;
}

// The speed limit as stored: a text (trimmed), or the number of an older version of the setting.
QString loadSpeedLimitString(const platform::SettingsStore &settings) {
    const auto value = settings.value(QStringLiteral("speedLimit"));
    if (!value)
        return {};
    if (value->isString())
        return value->toString().trimmed();
    if (value->isDouble()) {
        const double number = value->toDouble();
        // Whole numbers are written out in full, so 500 becomes "500" without fraction or
        // exponent. The bound stays below 2^53 (about 9.007e15), up to which a double holds every
        // integer exactly.
        if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) <= 1e15)
            return QString::number(number, 'f', 0);
        // Fractions and larger numbers get the shortest text that reads back as the same double,
        // such as "1.5". An exponent in it does no harm, since speedLimitBytesPerSec() parses that
        // form too.
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    return {};
}

} // namespace

ManagerSettings ManagerSettings::load(const CoreServices &services) {
    ManagerSettings loaded;
    // Reads use this const reference, while the moves further down write through
    // services.settings, which is the same store. Both the settings and the secrets pointer are
    // used without a check, so the caller must have set them.
    const platform::SettingsStore &settings = *services.settings;
    const QString downloads = platform::downloadsDir();

    loaded.downloadPath = storedString(settings, QStringLiteral("downloadPath")).value_or(downloads);
    loaded.recentDownloadPaths = storedStringList(settings, QStringLiteral("recentDownloadPaths")).value_or(QStringList{downloads});
    const int connections = storedInt(settings, QStringLiteral("maxConnections")).value_or(3);
    // A number outside 1 to 5 falls back to the default and is not clamped: a stored 8 gives 3,
    // not 5.
    loaded.maxConnections = connections >= 1 && connections <= 5 ? connections : 3;
    loaded.autoStart = storedBool(settings, QStringLiteral("autoStart")).value_or(true);
    loaded.showNotifications = storedBool(settings, QStringLiteral("showNotifications")).value_or(true);
    loaded.deleteFilesOnRemove = storedBool(settings, QStringLiteral("deleteFilesOnRemove")).value_or(false);
    loaded.interfaceLanguage = storedString(settings, QStringLiteral("interfaceLanguage")).value_or(QStringLiteral("system"));
    loaded.appTheme = storedString(settings, QStringLiteral("appTheme")).value_or(QStringLiteral("system"));
    loaded.speedLimit = loadSpeedLimitString(settings);
    loaded.autoRetry = storedBool(settings, QStringLiteral("autoRetry")).value_or(true);
    loaded.maxRetryAttempts = storedInt(settings, QStringLiteral("maxRetryAttempts")).value_or(3);
    loaded.enableDragDrop = storedBool(settings, QStringLiteral("enableDragDrop")).value_or(true);
    loaded.enableClipboardDetect = storedBool(settings, QStringLiteral("enableClipboardDetect")).value_or(true);
    loaded.useAria2c = storedBool(settings, QStringLiteral("useAria2c")).value_or(false);
    loaded.enableAutoBrowserCookie = storedBool(settings, QStringLiteral("enableAutoBrowserCookie")).value_or(true);
    loaded.useProxy = storedBool(settings, QStringLiteral("useProxy")).value_or(false);
    loaded.proxyType = storedString(settings, QStringLiteral("proxyType")).value_or(QStringLiteral("https"));
    loaded.proxyServer = storedString(settings, QStringLiteral("proxyServer")).value_or(QString());
    loaded.proxyPort = storedString(settings, QStringLiteral("proxyPort")).value_or(QString());
    loaded.proxyUsername = storedString(settings, QStringLiteral("proxyUsername")).value_or(QString());

    // The password lives in the secret store; one left in the settings by an older version
    // moves there and leaves the settings file.
    const QString passwordKey = QString::fromLatin1(kProxyPasswordAccount);
    if (const auto legacy = storedString(settings, passwordKey)) {
        // An empty old password is not written, so it cannot replace one the secret store already
        // holds. The settings key is removed either way.
        if (!legacy->isEmpty())
            services.secrets->write(passwordKey, *legacy);
        services.settings->remove(passwordKey);
    } else if (settings.contains(passwordKey)) {
        // Reached when the key holds something other than a string: it cannot serve as a password,
        // but it must not stay in the settings either.
        services.settings->remove(passwordKey);
    }
    // Read after the move above, so a password that was just moved is picked up in the same load.
    loaded.proxyPassword = services.secrets->read(passwordKey).value_or(QString());

    loaded.defaultVideoFormat = storedString(settings, QStringLiteral("defaultVideoFormat")).value_or(QStringLiteral("auto"));
    loaded.defaultQuality = storedString(settings, QStringLiteral("defaultQuality")).value_or(QStringLiteral("auto"));
    loaded.defaultSubtitle = storedString(settings, QStringLiteral("defaultSubtitle")).value_or(QStringLiteral("system"));
    loaded.defaultAudioTrack = storedString(settings, QStringLiteral("defaultAudioTrack")).value_or(QStringLiteral("system"));
    loaded.defaultCoverFormat = storedString(settings, QStringLiteral("defaultCoverFormat")).value_or(QStringLiteral("original"));

    // The player client was once kept under another key: it moves, unless the new key exists.
    const QString legacyClientKey = QStringLiteral("preferredYouTubeClient");
    const auto hint = storedString(settings, QStringLiteral("preferredClientHint"));
    const auto legacyHint = storedString(settings, legacyClientKey);
    // The current key wins, then the former one, then "automatic". The former value therefore
    // takes effect in this load already, before the store is changed.
    loaded.preferredClientHint = hint.value_or(legacyHint.value_or(QStringLiteral("automatic")));
    // Presence is tested with contains(), not with hint: a current key holding a value of another
    // type blocks the move, though the former key's value is still the one loaded.
    if (!settings.contains(QStringLiteral("preferredClientHint")) && legacyHint) {
        // Written before the former key is removed, so the value is under at least one key
        // throughout.
        services.settings->setValue(QStringLiteral("preferredClientHint"), *legacyHint);
        services.settings->remove(legacyClientKey);
    }
    return loaded;
}

qint64 ManagerSettings::speedLimitBytesPerSec() const {
    QString text = speedLimit.trimmed();
    if (text.isEmpty())
        return 0;
    // Every comma is replaced, so grouping is not understood: "1,5" is 1.5 and gives 1536 bytes,
    // "1,000" is 1 and gives 1024, and "1,000.5" becomes "1.000.5", which does not parse and gives
    // 0.
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double kilobytes = text.toDouble(&ok);
    if (!ok || !std::isfinite(kilobytes) || kilobytes <= 0)
        return 0;
    // Less than one byte truncates to 0, which reads as no limit: 0.0005 gives 0.512, then 0.
    const double bytes = std::trunc(kilobytes * 1024.0);
    // A value beyond what a byte count can hold means no limit.
    if (!std::isfinite(bytes) || bytes >= 9.2e18)
        return 0;
    return qint64(bytes);
}

} // namespace tarvio
