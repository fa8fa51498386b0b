/*
 * Builds a set of core services inside one temporary folder. The constructor fixes the paths
 * first, because the folders, the cookie store, the tool locator and the opener script are all
 * placed by them. The opener script appends each argument it gets to a log in the same folder, and
 * openedPaths() reads that log back.
 */
#include "support/test_services.h"

#include "platform/desktop_notifier.h"
#include "platform/desktop_workspace.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tarvio::test {

TestServices::TestServices(std::optional<QStringList> searchPath) {
    EXPECT_TRUE(m_dir.isValid());
    m_services.paths = {m_dir.filePath(QStringLiteral("data")), m_dir.filePath(QStringLiteral("cache")),
                        m_dir.filePath(QStringLiteral("resources"))};
    // The Bin folder has to exist before writeBinScript() is called below, since QFile creates a
    // file but not its parent folders.
    for (const QString &folder :
         {m_services.paths.applicationSupport, m_services.paths.caches, m_services.paths.binFolder()})
        EXPECT_TRUE(QDir().mkpath(folder));
    m_services.taskStore = std::make_shared<DatabaseManager>(m_dir.filePath(QStringLiteral("downloads.db")));
    m_services.cookieStore = std::make_shared<CookieManager>(m_services.paths.applicationSupport + QStringLiteral("/cookies"),
                                                             m_services.paths.caches + QStringLiteral("/ytdlp_cookies"));
    m_services.settings = platform::makeMemorySettingsStore();
    m_services.secrets = platform::makeMemorySecretStore();
    m_services.notifier = platform::makeNoDesktopNotifier();
    m_services.tools = std::make_shared<platform::ToolLocator>(m_services.paths.binFolder(), std::move(searchPath));
    // No file manager on an unreachable bus; what would be opened is written to "opened.log".
    const QString opener = writeBinScript(QStringLiteral("open-recorder"),
                                          QStringLiteral("printf '%s\\n' \"$1\" >> '%1'\n").arg(path(QStringLiteral("opened.log"))));
    m_services.workspace =
        platform::makeFreedesktopWorkspace(QStringLiteral("unix:path=") + path(QStringLiteral("no-bus")), opener);
}

// A missing log means that nothing has been opened yet and gives an empty list. Each line is one
// path, so a path containing a newline would come back as two.
QStringList TestServices::openedPaths() const {
    QFile file(path(QStringLiteral("opened.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A failed insert is recorded as a test failure and gives 0, as EXPECT does not end the test.
qint64 TestServices::newTask() {
    DownloadTaskRecord values;
    values.url = QStringLiteral("http://127.0.0.1/");
    values.fileName = QStringLiteral("file.bin");
    auto id = m_services.taskStore->insertTask(values);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
}

QString TestServices::writeBinScript(const QString &name, const QString &body) {
    const QString filePath = binFolder() + QLatin1Char('/') + name;
    QFile file(filePath);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray("#!/bin/sh\n") + body.toUtf8());
    file.close();
    // The script is closed before it can be run, as Linux refuses to execute a file that is still
    // open for writing.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return filePath;
}

} // namespace tarvio::test
