#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tarvio::platform {
namespace {

QString xdgFolder(const char *variable, const char *fallbackBelowHome) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return homeDir() + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
}

} // namespace

QString homeDir() {
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::homePath() : QDir::cleanPath(home);
}

QString dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
QString configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
QString cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

QString downloadsDir() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!location.isEmpty() && location != homeDir())
        return location;
    return homeDir() + QStringLiteral("/Downloads");
}

QString executableDir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

} // namespace tarvio::platform
