// The application's start-up on a user's folders: what it finds there (a legacy data folder, a
// task store that is no database) and what it makes of it in the same launch.
#include "app/application_services.h"

#include "platform/desktop_notifier.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/scoped_env.h"
#include "support/files.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarvio {
namespace {

mode_t modeOf(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// makeApplicationServices reads the user's folders from the environment; this points them into
// a temporary folder (without a desktop session) and undoes the shared instances afterwards.
class ApplicationServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_env.set("HOME", path("home"));
        m_env.set("XDG_DATA_HOME", path("data"));
        m_env.set("XDG_CACHE_HOME", path("cache"));
        m_env.set("XDG_CONFIG_HOME", path("config"));
        m_env.unset("DBUS_SESSION_BUS_ADDRESS");
        m_env.set("XDG_RUNTIME_DIR", path("runtime"));
    }
    void TearDown() override {
        DatabaseManager::setShared(nullptr);
        platform::SettingsStore::setShared(nullptr);
        platform::SecretStore::setShared(nullptr);
        platform::DesktopNotifier::setShared(nullptr);
    }

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    QTemporaryDir m_dir;
    ScopedEnv m_env;
};

TEST_F(ApplicationServicesTest, LegacyCookieFilesArePrivateInTheLaunchThatMovesThemIn) {
    const QString legacyCookies = path(QStringLiteral("home/.tarvio/cookies"));
    const QStringList names{QStringLiteral("bilibili.json"), QStringLiteral("bilibili.expiry"),
                            QStringLiteral("bilibili.cookie-details.json"), QStringLiteral(".hidden-note")};
    for (const QString &name : names) {
        ASSERT_TRUE(test::writeFile(legacyCookies + QLatin1Char('/') + name, "SESSDATA=secret"));
        ASSERT_EQ(::chmod(QFile::encodeName(legacyCookies + QLatin1Char('/') + name).constData(), 0644), 0);
    }

    const CoreServices services = makeApplicationServices();

    const QString cookies = path(QStringLiteral("data/Tarvio/cookies"));
    EXPECT_EQ(services.cookieStore->cookieDir(), cookies);
    EXPECT_EQ(modeOf(cookies), 0700u);
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(QFileInfo::exists(legacyCookies + QLatin1Char('/') + name));
        EXPECT_EQ(test::readFile(cookies + QLatin1Char('/') + name), "SESSDATA=secret");
        EXPECT_EQ(modeOf(cookies + QLatin1Char('/') + name), 0600u);
    }
}

// A task store that is no database is kept aside and the manager is told, while the
// application starts with an empty list.
TEST_F(ApplicationServicesTest, AStoreFileThatIsNoDatabaseIsKeptAsideAndReported) {
    const QByteArray garbage = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(2000, 'x');
    const QString database = path(QStringLiteral("data/Tarvio/downloads.db"));
    ASSERT_TRUE(test::writeFile(database, garbage));

    const CoreServices services = makeApplicationServices();

    const auto &problem = services.taskStore->startupProblem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, DatabaseStartupProblem::Kind::unreadableFileMovedAside);
    EXPECT_EQ(test::readFile(problem->movedAsidePath), garbage);
    EXPECT_EQ(QFileInfo(problem->movedAsidePath).absolutePath(), QFileInfo(database).absolutePath());
    EXPECT_TRUE(services.taskStore->fetchAllTasks().value().isEmpty());
    EXPECT_TRUE(services.taskStore->insertTask(DownloadTaskRecord{}).has_value());
}

// Every folder and file the application makes in a fresh home is the user's alone: the store
// holds URLs with their passwords, the cookies are logins, the settings name proxies.
TEST_F(ApplicationServicesTest, EveryFileTheApplicationCreatesIsPrivate) {
    {
        const CoreServices services = makeApplicationServices();
        services.settings->setValue(QStringLiteral("downloadPath"), QStringLiteral("/tmp"));
        ASSERT_TRUE(services.taskStore->insertTask(DownloadTaskRecord{}).has_value());
        services.cookieStore->saveCookies({{QStringLiteral("SESSDATA"), QStringLiteral("secret")}}, QStringLiteral("bilibili"));
        ASSERT_TRUE(services.cookieStore
                        ->writeNetscapeCookiesFile({{QStringLiteral("SESSDATA"), QStringLiteral("secret")}},
                                                   QStringLiteral("bilibili"))
                        .has_value());
        // The store's journal files exist while it is open.
        ASSERT_TRUE(QFileInfo::exists(path(QStringLiteral("data/Tarvio/downloads.db-wal"))));
        ASSERT_TRUE(QFileInfo::exists(path(QStringLiteral("data/Tarvio/downloads.db-shm"))));

        QStringList seen;
        for (const QString &root : {QStringLiteral("data/Tarvio"), QStringLiteral("cache/Tarvio"),
                                    QStringLiteral("config/Tarvio")}) {
            ASSERT_TRUE(QFileInfo(path(root)).isDir()) << root.toStdString();
            EXPECT_EQ(modeOf(path(root)), 0700u) << root.toStdString();
            QDirIterator it(path(root), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString entry = it.next();
                const QString name = QDir(m_dir.path()).relativeFilePath(entry);
                seen.append(name);
                EXPECT_EQ(modeOf(entry), it.fileInfo().isDir() ? 0700u : 0600u) << name.toStdString();
            }
        }
        for (const char *expected : {"data/Tarvio/downloads.db", "data/Tarvio/cookies", "cache/Tarvio/js",
                                     "config/Tarvio/settings.json"})
            EXPECT_TRUE(seen.contains(QString::fromLatin1(expected))) << expected << " among " << seen.join(u' ').toStdString();
        EXPECT_GE(seen.filter(QStringLiteral("cookies/")).size(), 2) << "the site's cookies and their export";
    }

    // A store an older version left readable by others is tightened at the next launch.
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("data/Tarvio/downloads.db"))).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("data/Tarvio"))).constData(), 0755), 0);
    DatabaseManager::setShared(nullptr);
    const CoreServices again = makeApplicationServices();
    EXPECT_EQ(modeOf(path(QStringLiteral("data/Tarvio"))), 0700u);
    EXPECT_EQ(modeOf(path(QStringLiteral("data/Tarvio/downloads.db"))), 0600u);
}

} // namespace
} // namespace tarvio
