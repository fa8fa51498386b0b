#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>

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

bool makePrivateFolder(const QString &path) {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700)
        ::chmod(native.constData(), 0700);
    return QFileInfo(path).isDir();
}

void makePrivateFile(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        ::chmod(native.constData(), 0600);
}

} // namespace tarvio::platform

namespace tarvio::platform {

QString freePathFor(const QString &path, const QStringList &reserved) {
    const auto taken = [&](const QString &candidate) {
        return reserved.contains(candidate) || QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink();
    };
    if (!taken(path))
        return path;
    const QFileInfo info(path);
    const QString folder = info.path();
    const QString stem = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 1;; ++n) {
        const QString candidate = folder + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(n) + suffix;
        if (!taken(candidate))
            return candidate;
    }
}

} // namespace tarvio::platform
