#include "storage/app_directories.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>

#include <filesystem>
#include <system_error>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvio {
namespace {

// Where older versions kept everything. Read from $HOME on every call, so a test (or a caller)
// that changes HOME sees its own legacy folder.
QString legacyDir() { return platform::homeDir() + QStringLiteral("/.tarvio"); }

// Something stands at `path` (also a dangling symbolic link).
bool entryExists(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A move within the file system: never a copy, never over an existing entry. Failure is fine
// for every caller here; the entry then stays where it was.
void moveItem(const QString &from, const QString &to) {
    if (entryExists(to))
        return;
    std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
}

// The names in `folder` (hidden ones included), or nothing when it cannot be listed.
std::optional<QStringList> listEntries(const QString &folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(QFile::encodeName(folder).toStdString(), ec);
    if (ec)
        return std::nullopt;
    QStringList names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return std::nullopt;
        names.append(QFile::decodeName(QByteArray::fromStdString(it->path().filename().string())));
    }
    if (ec)
        return std::nullopt;
    return names;
}

// Moves each entry of `from` into `to` unless something of that name is already there.
void moveEntries(const QString &from, const QString &to) {
    if (!entryExists(from))
        return;
    const auto names = listEntries(from);
    if (!names)
        return;
    for (const QString &name : *names)
        moveItem(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name);
}

} // namespace

namespace AppDirectories {

QString applicationSupport() { return platform::dataHome() + QStringLiteral("/Tarvio"); }

QString caches() { return platform::cacheHome() + QStringLiteral("/Tarvio"); }

void ensureDirectoriesExist() {
    // Private: the store holds URLs with their passwords, the cookies are logins.
    for (const QString &folder : {applicationSupport(), applicationSupport() + QStringLiteral("/cookies"), caches(),
                                  caches() + QStringLiteral("/js"), caches() + QStringLiteral("/cipher-cache")})
        platform::makePrivateFolder(folder);
}

// Moves the legacy folder's database (with its -wal and -shm files), cookie files and script
// files into today's folders. Runs at every launch while the legacy folder exists; it decides
// only by what it finds on disk. A legacy file whose destination is taken stays behind, and so
// does the legacy folder itself while anything (an emptied subfolder included) is left in it.
void migrateFromLegacyIfNeeded() {
    const QString legacy = legacyDir();
    if (!entryExists(legacy))
        return;
    ensureDirectoriesExist();

    const QString oldDb = legacy + QStringLiteral("/downloads.db");
    const QString newDb = applicationSupport() + QStringLiteral("/downloads.db");
    if (entryExists(oldDb) && !entryExists(newDb)) {
        moveItem(oldDb, newDb);
        for (const char *suffix : {"-wal", "-shm"}) {
            const QString oldSidecar = oldDb + QLatin1String(suffix);
            if (entryExists(oldSidecar))
                moveItem(oldSidecar, newDb + QLatin1String(suffix));
        }
    }

    moveEntries(legacy + QStringLiteral("/cookies"), applicationSupport() + QStringLiteral("/cookies"));
    moveEntries(legacy + QStringLiteral("/js"), caches() + QStringLiteral("/js"));

    // rmdir removes only an empty folder, which is exactly when the legacy folder may go.
    ::rmdir(QFile::encodeName(legacy).constData());
}

} // namespace AppDirectories
} // namespace tarvio
