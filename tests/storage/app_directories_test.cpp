/*
 * Checks where the application keeps its data and caches, how a legacy folder is moved there,
 * where bundled resources are looked up and how version texts are put together. The folder tests
 * share a fixture that points HOME and the two XDG variables into a temporary directory, because
 * the functions under test take no paths and must be steered through the environment. A migration
 * test lays out files, runs the migration and then compares both sides, since what stays behind
 * matters as much as what arrives. The resource test also resets a cached folder between its
 * cases.
 */
#include "storage/app_directories.h"

#include "platform/paths.h"
#include "storage/app_resource_bundle.h"
#include "storage/app_version.h"
#include "storage/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Parent folders are made first because QFile::open does not create them. A failed ASSERT returns
// only from this helper, so the calling test carries on and fails again at its own checks.
void writeFile(const QString &path, const QByteArray &content) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Gives a marker instead of an empty array when the file cannot be opened, so that a missing file
// cannot pass for an empty one and the failure text shows what happened.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A private HOME, data and cache folder for each test.
class AppDirectoriesTest : public ::testing::Test {
protected:
    // Runs before each test body, so the variables are in place before the first AppDirectories
    // call. Only the home folder is created; data and cache stay absent so that a test can tell
    // whether the code made them.
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_env.set("HOME", home());
        m_env.set("XDG_DATA_HOME", m_root.filePath(QStringLiteral("data")));
        m_env.set("XDG_CACHE_HOME", m_root.filePath(QStringLiteral("cache")));
        QDir().mkpath(home());
    }

    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    // Lies under HOME, while support() and caches() lie under the XDG folders, so a migration
    // moves files between separate trees.
    QString legacy() const { return home() + QStringLiteral("/.tarvio"); }
    QString support() const { return m_root.filePath(QStringLiteral("data/Tarvio")); }
    QString caches() const { return m_root.filePath(QStringLiteral("cache/Tarvio")); }

    // Declared before m_env and so destroyed after it: the temporary tree still exists while the
    // environment object is torn down.
    QTemporaryDir m_root;
    ScopedEnv m_env;
};

TEST_F(AppDirectoriesTest, FoldersFollowTheXdgLocations) {
    EXPECT_EQ(AppDirectories::applicationSupport(), support());
    EXPECT_EQ(AppDirectories::caches(), caches());
    EXPECT_FALSE(QFileInfo::exists(support()));  // the getters create nothing

    AppDirectories::ensureDirectoriesExist();
    for (const QString &folder : {support(), support() + QStringLiteral("/cookies"), caches() + QStringLiteral("/js"),
                                  caches() + QStringLiteral("/cipher-cache")})
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
}

TEST_F(AppDirectoriesTest, WithoutALegacyFolderNothingHappens) {
    AppDirectories::migrateFromLegacyIfNeeded();
    // Looks at the parents of the Tarvio folders, so even an empty data or cache folder would fail
    // the test.
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("data"))));
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("cache"))));
}

TEST_F(AppDirectoriesTest, EmptyLegacyFolderIsRemovedAfterTheFoldersAreMade) {
    ASSERT_TRUE(QDir().mkpath(legacy()));
    AppDirectories::migrateFromLegacyIfNeeded();
    EXPECT_FALSE(QFileInfo::exists(legacy()));
    EXPECT_TRUE(QFileInfo(support() + QStringLiteral("/cookies")).isDir());
    EXPECT_TRUE(QFileInfo(caches() + QStringLiteral("/cipher-cache")).isDir());
}

TEST_F(AppDirectoriesTest, DatabaseMovesWithTheSidecarsThatExist) {
    writeFile(legacy() + QStringLiteral("/downloads.db"), "db");
    // Only the -shm sidecar exists here. A missing -wal must neither stop the migration nor appear
    // at the target.
    writeFile(legacy() + QStringLiteral("/downloads.db-shm"), "shm");
    writeFile(legacy() + QStringLiteral("/cookies/youtube.json"), "yt");
    // A default QDir listing skips dot files, so this one shows that hidden entries are moved too.
    writeFile(legacy() + QStringLiteral("/cookies/.hidden"), "hidden");
    writeFile(legacy() + QStringLiteral("/js/player.js"), "js");

    AppDirectories::migrateFromLegacyIfNeeded();

    EXPECT_EQ(readFile(support() + QStringLiteral("/downloads.db")), "db");
    EXPECT_EQ(readFile(support() + QStringLiteral("/downloads.db-shm")), "shm");
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/downloads.db-wal")));
    EXPECT_EQ(readFile(support() + QStringLiteral("/cookies/youtube.json")), "yt");
    EXPECT_EQ(readFile(support() + QStringLiteral("/cookies/.hidden")), "hidden");
    EXPECT_EQ(readFile(caches() + QStringLiteral("/js/player.js")), "js");
    // Moved, not copied; the emptied subfolders keep the legacy folder alive.
    EXPECT_FALSE(QFileInfo::exists(legacy() + QStringLiteral("/downloads.db")));
    EXPECT_FALSE(QFileInfo::exists(legacy() + QStringLiteral("/downloads.db-shm")));
    // Hidden has to be named in the filter, or a .hidden file left behind would not count and the
    // folder would look empty.
    EXPECT_TRUE(QDir(legacy() + QStringLiteral("/cookies")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QFileInfo(legacy()).isDir());
}

// The database and its sidecars are treated as one unit: with a downloads.db already at the
// target, the old -wal and -shm stay behind as well, because a write-ahead log belongs to its own
// database. Cookies are decided file by file, so bilibili.json stays and vimeo.json moves.
TEST_F(AppDirectoriesTest, NothingOverwritesWhatIsAlreadyInPlace) {
    writeFile(legacy() + QStringLiteral("/downloads.db"), "old db");
    writeFile(legacy() + QStringLiteral("/downloads.db-wal"), "old wal");
    writeFile(legacy() + QStringLiteral("/downloads.db-shm"), "old shm");
    writeFile(legacy() + QStringLiteral("/cookies/bilibili.json"), "old cookie");
    writeFile(legacy() + QStringLiteral("/cookies/vimeo.json"), "vimeo");
    writeFile(support() + QStringLiteral("/downloads.db"), "new db");
    writeFile(support() + QStringLiteral("/cookies/bilibili.json"), "new cookie");

    AppDirectories::migrateFromLegacyIfNeeded();

    EXPECT_EQ(readFile(support() + QStringLiteral("/downloads.db")), "new db");
    EXPECT_FALSE(QFileInfo::exists(support() + QStringLiteral("/downloads.db-wal")));
    EXPECT_EQ(readFile(legacy() + QStringLiteral("/downloads.db")), "old db");
    EXPECT_EQ(readFile(legacy() + QStringLiteral("/downloads.db-wal")), "old wal");
    EXPECT_EQ(readFile(legacy() + QStringLiteral("/downloads.db-shm")), "old shm");
    EXPECT_EQ(readFile(support() + QStringLiteral("/cookies/bilibili.json")), "new cookie");
    EXPECT_EQ(readFile(legacy() + QStringLiteral("/cookies/bilibili.json")), "old cookie");
    EXPECT_EQ(readFile(support() + QStringLiteral("/cookies/vimeo.json")), "vimeo");
    EXPECT_TRUE(QFileInfo(legacy()).isDir());
}

TEST_F(AppDirectoriesTest, LeftoverCookieFolderIsDrainedAgainOnTheNextLaunch) {
    writeFile(legacy() + QStringLiteral("/cookies/a.json"), "a");
    AppDirectories::migrateFromLegacyIfNeeded();
    EXPECT_EQ(readFile(support() + QStringLiteral("/cookies/a.json")), "a");
    EXPECT_TRUE(QFileInfo(legacy() + QStringLiteral("/cookies")).isDir());

    // The target cookie folder now exists and holds a.json, so this run has to move a file into a
    // folder already in use.
    writeFile(legacy() + QStringLiteral("/cookies/b.json"), "b");
    AppDirectories::migrateFromLegacyIfNeeded();
    EXPECT_EQ(readFile(support() + QStringLiteral("/cookies/b.json")), "b");
    EXPECT_FALSE(QFileInfo::exists(legacy() + QStringLiteral("/cookies/b.json")));

    // Once the user removes the empty subfolder, the next launch removes the legacy folder.
    ASSERT_TRUE(QDir().rmdir(legacy() + QStringLiteral("/cookies")));
    AppDirectories::migrateFromLegacyIfNeeded();
    EXPECT_FALSE(QFileInfo::exists(legacy()));
}

TEST_F(AppDirectoriesTest, ResourceFolderComesFromTheEnvironmentThenBesideTheExecutable) {
    const QString custom = m_root.filePath(QStringLiteral("resources"));
    ASSERT_TRUE(QDir().mkpath(custom));
    // cleanPath folds the ".." as text, because the comparison below is on the spelling of the
    // path: /x/bin/../share/tarvio becomes /x/share/tarvio.
    const QString besideExecutable = QDir::cleanPath(platform::executableDir() + QStringLiteral("/../share/tarvio"));

    struct Case {
        // nullopt means that the variable is unset. A variable that names a folder that does not
        // exist leads to the same result.
        std::optional<QString> variable;
        QString expected;
    } const cases[] = {
        {custom, custom},
        {m_root.filePath(QStringLiteral("missing")), besideExecutable},  // the build tree's own
        {std::nullopt, besideExecutable},
    };
    for (const Case &c : cases) {
        if (c.variable)
            m_env.set("TARVIO_RESOURCE_DIR", *c.variable);
        else
            m_env.unset("TARVIO_RESOURCE_DIR");
        // The resolved folder is kept between calls, so without this reset the second case would
        // still see the first case's folder.
        AppResourceBundle::resetForTesting();
        EXPECT_EQ(AppResourceBundle::resourcesFolder(), c.expected);
        EXPECT_EQ(AppResourceBundle::binFolder(), c.expected + QStringLiteral("/Bin"));
        EXPECT_EQ(AppResourceBundle::siteManifestsFolder(), c.expected + QStringLiteral("/SiteManifests"));
    }
    // Resolved once: a later change of the variable does not move it.
    m_env.set("TARVIO_RESOURCE_DIR", custom);
    EXPECT_EQ(AppResourceBundle::resourcesFolder(), besideExecutable);
    // Drops the kept folder so that a later test in the same process does not inherit it.
    AppResourceBundle::resetForTesting();
}

// The display text joins version and hash with a hyphen but leaves out an unknown hash, whether it
// is absent or spelled "unknown": both give 1.2.3. An unknown version still stands before a known
// hash. An empty hash is not an unknown one, so it leaves the trailing hyphen in "1.2.3-".
TEST(AppVersion, UnknownRules) {
    const QString unknown = QStringLiteral("unknown");
    struct Case {
        std::optional<QString> shortVersion;
        std::optional<QString> gitHash;
        AppVersion::VersionTexts expected;
    } const cases[] = {
        {QStringLiteral("1.2.3"), QStringLiteral("abc1234"), {"1.2.3", "abc1234", "1.2.3-abc1234"}},
        {QStringLiteral("1.2.3"), std::nullopt, {"1.2.3", unknown, "1.2.3"}},
        {QStringLiteral("1.2.3"), unknown, {"1.2.3", unknown, "1.2.3"}},
        {std::nullopt, QStringLiteral("abc1234"), {unknown, "abc1234", "unknown-abc1234"}},
        {QStringLiteral("1.2.3"), QString(), {"1.2.3", "", "1.2.3-"}},
        {std::nullopt, std::nullopt, {unknown, unknown, unknown}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AppVersion::versionTexts(c.shortVersion, c.gitHash), c.expected)
            << c.expected.displayVersion.toStdString();
    EXPECT_FALSE(AppVersion::displayVersion().isEmpty());
    // The build's own values are not known here, so this checks a relation that holds in every
    // case of the table: the display text begins with the short version.
    EXPECT_TRUE(AppVersion::displayVersion().startsWith(AppVersion::shortVersion()));
}

} // namespace
} // namespace tarvio
