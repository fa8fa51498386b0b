#pragma once

#include "storage/core_services.h"

#include <QString>
#include <QStringList>

namespace tarvio {

// The user's settings as the manager keeps them: each stored under its own name in the settings
// store, the proxy password in the secret store.
struct ManagerSettings {
    QString downloadPath;
    QStringList recentDownloadPaths;
    int maxConnections = 3;
    bool autoStart = true;
    bool showNotifications = true;
    bool deleteFilesOnRemove = false;
    QString interfaceLanguage = QStringLiteral("system");
    QString appTheme = QStringLiteral("system");
    QString speedLimit;
    bool autoRetry = true;
    int maxRetryAttempts = 3;
    bool enableDragDrop = true;
    bool enableClipboardDetect = true;
    bool useAria2c = false;
    bool enableAutoBrowserCookie = true;
    bool useProxy = false;
    QString proxyType = QStringLiteral("https");
    QString proxyServer;
    QString proxyPort;
    QString proxyUsername;
    QString proxyPassword;
    QString defaultVideoFormat = QStringLiteral("auto");
    QString defaultQuality = QStringLiteral("auto");
    QString defaultSubtitle = QStringLiteral("system");
    QString defaultAudioTrack = QStringLiteral("system");
    QString defaultCoverFormat = QStringLiteral("original");
    QString preferredClientHint = QStringLiteral("automatic");

    // Reads every setting, a default for one missing or of another type. Moves what an older
    // version kept elsewhere (the proxy password from the settings file into the secret store,
    // the player client from its former key) where it belongs now.
    [[nodiscard]] static ManagerSettings load(const CoreServices &services);

    // The speed limit in bytes per second, 0 for none: the text read as a decimal number of
    // kilobytes (a comma counts as the decimal point) times 1024, truncated; a text that is no
    // positive number, or whose value does not fit, gives 0.
    [[nodiscard]] qint64 speedLimitBytesPerSec() const;
};

} // namespace tarvio
