/*
 * Turns a bare program name into an absolute path by joining it to one folder after another and
 * taking the first result that is an executable file. The Bin folder and the search path go
 * through the same helper, so both follow the same rules.
 */
#include "platform/tool_locator.h"

#include <QDir>
#include <QFileInfo>

namespace tarvio::platform {
namespace {

std::optional<QString> findIn(const QStringList &folders, const QString &name) {
    // A slash could lead out of the folder: "/opt/bin" joined with "../x" cleans to "/opt/x".
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return std::nullopt;
    for (const QString &folder : folders) {
        // An explicit search path arrives here unfiltered, so this test cannot be left to
        // searchFolders().
        if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
            continue;
        const QString candidate = QDir::cleanPath(folder + QLatin1Char('/') + name);
        if (ToolLocator::isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

} // namespace

ToolLocator::ToolLocator(QString binFolder, std::optional<QStringList> searchPath)
    : m_binFolder(std::move(binFolder)), m_searchPath(std::move(searchPath)) {}

std::optional<QString> ToolLocator::find(const QString &name) const {
    if (auto bundled = findBundled(name))
        return bundled;
    return findOnSearchPath(name);
}

std::optional<QString> ToolLocator::findBundled(const QString &name) const {
    if (m_binFolder.isEmpty())
        return std::nullopt;
    return findIn({m_binFolder}, name);
}

std::optional<QString> ToolLocator::findOnSearchPath(const QString &name) const {
    return findIn(searchFolders(), name);
}

QStringList ToolLocator::searchFolders() const {
    // An explicit empty list counts as given: nothing is found then, and PATH is not read.
    if (m_searchPath)
        return *m_searchPath;
    QStringList folders;
    for (const QString &entry : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(entry))
            folders.append(entry);
    }
    return folders;
}

bool ToolLocator::isExecutableFile(const QString &path) {
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isExecutable();
}

} // namespace tarvio::platform
