/*
 * Picks the resources folder by probing the candidates in order, then keeps the answer behind one
 * mutex; the subfolder getters all go through that same cached lookup.
 */
#include "storage/app_resource_bundle.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>
#include <optional>

namespace tarvio::AppResourceBundle {
namespace {

std::mutex g_mutex;
std::optional<QString> g_resolved;

QString resolve() {
    const QStringList candidates = candidateFolders();
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    // candidateFolders() appends the executable's folder unconditionally, so the list is never
    // empty and last() is valid.
    const QString last = candidates.last();
    platform::logLine(QStringLiteral("[Tarvio] 未找到资源文件夹 (已查找: %1), 使用 %2")
                          .arg(candidates.join(QStringLiteral(", ")), last));
    return last;
}

} // namespace

QStringList candidateFolders() {
    QStringList candidates;
    const QString fromEnvironment = qEnvironmentVariable("TARVIO_RESOURCE_DIR");
    // A variable set to an empty text counts as unset.
    if (!fromEnvironment.isEmpty())
        candidates.append(QDir::cleanPath(fromEnvironment));
    candidates.append(QDir::cleanPath(platform::executableDir() + QStringLiteral("/../share/tarvio")));
    return candidates;
}

QString resourcesFolder() {
    std::lock_guard lock(g_mutex);
    // The mutex stays held during resolve(), so simultaneous first callers share one lookup.
    // resolve() must not call resourcesFolder(), since the mutex is not recursive.
    if (!g_resolved)
        g_resolved = resolve();
    return *g_resolved;
}

QString binFolder() { return resourcesFolder() + QStringLiteral("/Bin"); }
QString pluginsFolder() { return resourcesFolder() + QStringLiteral("/Plugins"); }
QString siteManifestsFolder() { return resourcesFolder() + QStringLiteral("/SiteManifests"); }

void resetForTesting() {
    std::lock_guard lock(g_mutex);
    g_resolved.reset();
}

} // namespace tarvio::AppResourceBundle
