// The manager's settings: first-launch defaults, the load rule of every key, what each change
// writes, the legacy keys and the proxy password's move into the secret store.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/planners/parse_policy_builder.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "storage/database_manager.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

QString s(const char *text) { return QString::fromUtf8(text); }

// Tests put values straight into the stores, make a manager over them and then look at both sides:
// what the manager reports and what the stores hold. The manager has to come after the seeding,
// because it loads its settings while it is being made.
class DownloadManagerSettingsTest : public ::testing::Test {
protected:
    // A second call in the same test stands for the next launch: the new manager reads the
    // settings and secrets that the earlier one left in m_services.
    std::unique_ptr<DownloadManager> makeManager() {
        return test::makeManager(m_services.services(), {.loadPersistedState = false});
    }
    platform::SettingsStore &settings() { return *m_services.services().settings; }
    platform::SecretStore &secrets() { return *m_services.services().secrets; }

    test::TestServices m_services;
};

TEST_F(DownloadManagerSettingsTest, FirstLaunchDefaults) {
    // This is the one key in the store before launch. It has to be gone at the end, so the empty
    // key list checked last shows both that the override was removed and that no default was
    // written.
    settings().setValue(s("AppleLanguages"), QJsonArray{s("fr")});
    const auto manager = makeManager();
    // The default folder depends on the machine, so the test asks for some path and not for a
    // certain one. With no recent list stored, the list starts as that single folder.
    EXPECT_FALSE(manager->settings().downloadPath().isEmpty());
    EXPECT_EQ(manager->settings().recentDownloadPaths(), QStringList{manager->settings().downloadPath()});
    EXPECT_EQ(manager->settings().maxConnections(), 3);
    EXPECT_TRUE(manager->settings().autoStart());
    EXPECT_TRUE(manager->settings().showNotifications());
    EXPECT_FALSE(manager->settings().deleteFilesOnRemove());
    EXPECT_EQ(manager->settings().interfaceLanguage(), s("system"));
    EXPECT_EQ(manager->settings().appTheme(), s("system"));
    EXPECT_EQ(manager->settings().speedLimit(), QString());
    // An empty limit converts to 0 bytes per second, the same number that unreadable text such as
    // "fast" gives.
    EXPECT_EQ(manager->settings().speedLimitBytesPerSecForDownloads(), 0);
    EXPECT_TRUE(manager->settings().autoRetry());
    EXPECT_EQ(manager->settings().maxRetryAttempts(), 3);
    EXPECT_TRUE(manager->settings().enableDragDrop());
    EXPECT_TRUE(manager->settings().enableClipboardDetect());
    EXPECT_FALSE(manager->settings().useAria2c());
    EXPECT_TRUE(manager->settings().enableAutoBrowserCookie());
    EXPECT_FALSE(manager->settings().useProxy());
    EXPECT_EQ(manager->settings().proxyType(), s("https"));
    EXPECT_EQ(manager->settings().proxyPassword(), QString());
    EXPECT_EQ(manager->settings().defaultVideoFormat(), s("auto"));
    EXPECT_EQ(manager->settings().defaultQuality(), s("auto"));
    EXPECT_EQ(manager->settings().defaultSubtitle(), s("system"));
    EXPECT_EQ(manager->settings().defaultAudioTrack(), s("system"));
    EXPECT_EQ(manager->settings().defaultCoverFormat(), s("original"));
    EXPECT_EQ(manager->settings().preferredClientHint(), s("automatic"));
    EXPECT_TRUE(manager->items().isEmpty());
    // The language follows the system: no override stays behind.
    EXPECT_FALSE(settings().contains(s("AppleLanguages")));
    // Loading writes nothing.
    EXPECT_EQ(settings().keys(), QStringList{});
}

TEST_F(DownloadManagerSettingsTest, StoredValuesLoadByTheirRules) {
    using Read = std::function<QVariant(const DownloadManager &)>;
    // The readers wrap their getters in a QVariant, so that number, text, boolean and list
    // settings fit one table column and one comparison.
    const Read connections = [](const DownloadManager &m) { return QVariant(m.settings().maxConnections()); };
    const Read limit = [](const DownloadManager &m) { return QVariant(m.settings().speedLimit()); };
    const Read autoStart = [](const DownloadManager &m) { return QVariant(m.settings().autoStart()); };
    const Read retries = [](const DownloadManager &m) { return QVariant(m.settings().maxRetryAttempts()); };
    const Read path = [](const DownloadManager &m) { return QVariant(m.settings().downloadPath()); };
    const Read recent = [](const DownloadManager &m) { return QVariant(m.settings().recentDownloadPaths()); };
    const Read proxyType = [](const DownloadManager &m) { return QVariant(m.settings().proxyType()); };
    // A value loads if its JSON type fits and it is in range; otherwise the default applies. For
    // maxConnections 1 and 5 load, while 0, 6, the text "4" and the fraction 2.5 give 3. The speed
    // limit takes numbers as well as text, so 500 becomes "500" and "  300\n" is trimmed to "300",
    // but true gives an empty limit. Booleans are strict: neither "false" nor 0 turns autoStart
    // off.
    const struct {
        const char *key;
        QJsonValue stored;
        Read read;
        QVariant expected;
    } cases[] = {
        {"maxConnections", 5, connections, 5},
        {"maxConnections", 1, connections, 1},
        {"maxConnections", 0, connections, 3},
        {"maxConnections", 6, connections, 3},
        {"maxConnections", s("4"), connections, 3},
        {"maxConnections", 2.5, connections, 3},
        {"speedLimit", 500, limit, s("500")},
        {"speedLimit", 1.5, limit, s("1.5")},
        {"speedLimit", s("  300\n"), limit, s("300")},
        {"speedLimit", true, limit, QString()},
        {"autoStart", false, autoStart, false},
        {"autoStart", s("false"), autoStart, true},
        {"autoStart", 0, autoStart, true},
        {"maxRetryAttempts", 7, retries, 7},
        {"maxRetryAttempts", s("7"), retries, 3},
        {"downloadPath", s("/srv/media"), path, s("/srv/media")},
        {"recentDownloadPaths", QJsonArray{s("/a"), s("/b")}, recent, QStringList{s("/a"), s("/b")}},
        {"proxyType", s("socks5"), proxyType, s("socks5")},
        {"proxyType", 5, proxyType, s("https")},
    };
    for (const auto &c : cases) {
        // QJsonDocument holds an array or an object, not a bare value, hence the one-element
        // array. The trace also tells types apart: text shows as ["4"], a number as [5].
        SCOPED_TRACE(std::string(c.key) + " = " + QJsonDocument(QJsonArray{c.stored}).toJson(QJsonDocument::Compact).toStdString());
        // New services for each row keep a key stored by one row from reaching the next; several
        // rows use the same key with different values.
        test::TestServices services;
        services.services().settings->setValue(QString::fromLatin1(c.key), c.stored);
        const auto manager = test::makeManager(services.services(), {.loadPersistedState = false});
        EXPECT_EQ(c.read(*manager), c.expected);
        // A value of the wrong type is not rewritten.
        EXPECT_EQ(services.services().settings->value(QString::fromLatin1(c.key)), c.stored);
    }
}

TEST_F(DownloadManagerSettingsTest, ChangesWriteTheirKeysAndRunTheirActions) {
    const auto manager = makeManager();
    // Both spies are attached before the first change, or its signals would go uncounted. The
    // setting's own signal is counted right after the call, while the manager's changed() has to
    // be waited for.
    QSignalSpy connectionsChanged(&manager->settings(), &DownloadSettings::maxConnectionsChanged);
    QSignalSpy changed(manager.get(), &DownloadManager::changed);

    // The written number is not range-checked; the next launch loads the default for it.
    manager->settings().setMaxConnections(8);
    manager->settings().setAutoStart(false);
    manager->settings().setAppTheme(s("dark"));
    // No event loop has run since the setters, so these reads show that a change is written at
    // once and not together with changed().
    EXPECT_EQ(settings().value(s("maxConnections")), QJsonValue(8));
    EXPECT_EQ(settings().value(s("autoStart")), QJsonValue(false));
    EXPECT_EQ(settings().value(s("appTheme")), QJsonValue(s("dark")));
    EXPECT_EQ(connectionsChanged.count(), 1);
    // Setting the value already held sends no signal, so the count stays at 1.
    manager->settings().setMaxConnections(8);
    EXPECT_EQ(connectionsChanged.count(), 1);
    // Many changes in one turn of the event loop: one changed().
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    // The wait ends at the first changed(). One more pass of the event loop gives a second one the
    // chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(makeManager()->settings().maxConnections(), 3);

    // The text is trimmed but keeps its comma. The conversion reads the comma as a decimal point
    // and counts in units of 1024 bytes: 2.5 * 1024 = 2560.
    manager->settings().setSpeedLimit(s("  2,5 \n"));
    EXPECT_EQ(manager->settings().speedLimit(), s("2,5"));
    EXPECT_EQ(settings().value(s("speedLimit")), QJsonValue(s("2,5")));
    EXPECT_EQ(manager->settings().speedLimitBytesPerSecForDownloads(), 2560);
    // Blank text trims to nothing, which removes the key instead of storing an empty string.
    manager->settings().setSpeedLimit(s("   "));
    EXPECT_FALSE(settings().contains(s("speedLimit")));
    // Half a unit is 512 bytes and 1.5 units are 1536. Text that is no number, a negative number
    // and one whose byte count fits no integer, such as 1e300, all give 0.
    for (const auto &[text, bytes] : {std::pair{"0.5", 512}, {"1,5", 1536}, {"fast", 0}, {"-3", 0}, {"1e300", 0}}) {
        manager->settings().setSpeedLimit(s(text));
        EXPECT_EQ(manager->settings().speedLimitBytesPerSecForDownloads(), bytes) << text;
    }

    // The recent folders: the chosen one moves to the front, at most five, no repeats.
    manager->settings().setRecentDownloadPaths({s("/1"), s("/2"), s("/3"), s("/4"), s("/5")});
    // "/3" is already listed, so it moves from third place to the front and the length stays at
    // five.
    manager->settings().setDownloadPath(s("/3"));
    EXPECT_EQ(manager->settings().recentDownloadPaths(), (QStringList{s("/3"), s("/1"), s("/2"), s("/4"), s("/5")}));
    // "/6" is new and would make six entries, so the last one, "/5", drops off.
    manager->settings().setDownloadPath(s("/6"));
    EXPECT_EQ(manager->settings().recentDownloadPaths(), (QStringList{s("/6"), s("/3"), s("/1"), s("/2"), s("/4")}));
    EXPECT_EQ(settings().value(s("downloadPath")), QJsonValue(s("/6")));
    // If the key were missing, the fallback would give an array of size 0, so the check would fail
    // without reading an empty optional.
    EXPECT_EQ(settings().value(s("recentDownloadPaths")).value_or(QJsonValue()).toArray().size(), 5);
    // The aria2c downloader has a download path of its own, which must follow the setting.
    EXPECT_EQ(manager->engines().find<Aria2cRPCDownloader>()->userDownloadPath(), s("/6"));

    // The override is put in by hand, so the two checks show that choosing "en" leaves one in the
    // store and that going back to "system" removes it.
    settings().setValue(s("AppleLanguages"), QJsonArray{s("en")});
    manager->settings().setInterfaceLanguage(s("en"));
    EXPECT_TRUE(settings().contains(s("AppleLanguages")));
    manager->settings().setInterfaceLanguage(s("system"));
    EXPECT_FALSE(settings().contains(s("AppleLanguages")));

    // The proxy password goes to the secret store, never to the settings.
    manager->settings().setProxyPassword(s("hunter2"));
    EXPECT_EQ(secrets().read(s("proxyPassword")), s("hunter2"));
    EXPECT_FALSE(settings().contains(s("proxyPassword")));
    // The settings hold no password at this point, so the second manager can have it from the
    // secret store alone.
    EXPECT_EQ(makeManager()->settings().proxyPassword(), s("hunter2"));
    // An empty password deletes the secret: a later read finds no value, not an empty one.
    manager->settings().setProxyPassword(QString());
    EXPECT_FALSE(secrets().read(s("proxyPassword")).has_value());
}

// Here loading does write. The client hint moves to its new key within the settings, the password
// moves from the settings to the secret store, and both old keys are removed.
TEST_F(DownloadManagerSettingsTest, LegacyKeysMove) {
    settings().setValue(s("preferredYouTubeClient"), s("android"));
    settings().setValue(s("proxyPassword"), s("old-secret"));
    auto manager = makeManager();
    EXPECT_EQ(manager->settings().preferredClientHint(), s("android"));
    EXPECT_EQ(settings().value(s("preferredClientHint")), QJsonValue(s("android")));
    EXPECT_FALSE(settings().contains(s("preferredYouTubeClient")));
    EXPECT_EQ(manager->settings().proxyPassword(), s("old-secret"));
    EXPECT_EQ(secrets().read(s("proxyPassword")), s("old-secret"));
    EXPECT_FALSE(settings().contains(s("proxyPassword")));

    // With both keys, the new one wins and the legacy one stays.
    settings().setValue(s("preferredYouTubeClient"), s("ios"));
    // The new manager is built before the assignment destroys the old one. The first launch left
    // "android" under the new key, so the legacy "ios" is not taken.
    manager = makeManager();
    EXPECT_EQ(manager->settings().preferredClientHint(), s("android"));
    EXPECT_TRUE(settings().contains(s("preferredYouTubeClient")));
}

TEST_F(DownloadManagerSettingsTest, AStoreFileThatIsNoDatabaseIsReportedToTheUser) {
    const QString path = m_services.path(s("garbage.db"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    // QFile buffers its writes, so the file is closed before the store opens the same path.
    file.close();
    m_services.services().taskStore = std::make_shared<DatabaseManager>(path);
    const auto manager = test::makeManager(m_services.services());
    // The manager is still made when its store cannot be used: it keeps the problem for the caller
    // and starts with an empty list. The assertion stops the test here because the next line
    // dereferences the value.
    ASSERT_TRUE(manager->storeProblem().has_value());
    EXPECT_TRUE(std::holds_alternative<DatabaseStartupProblem>(*manager->storeProblem()));
    EXPECT_TRUE(manager->items().isEmpty());
}

// A site key with no rules of its own is passed through unchanged, with standard mode and no site
// options.
TEST_F(DownloadManagerSettingsTest, ParsePolicyOfAnUnknownSite) {
    const auto manager = makeManager();
    const DownloadParsePolicy policy =
        buildParsePolicy(s("nowhere"), s("https://nowhere.test/"), manager->settings().preferredClientHint());
    EXPECT_EQ(policy.siteKey, s("nowhere"));
    EXPECT_EQ(policy.mode, DownloadParseMode::standard);
    EXPECT_FALSE(policy.siteOptionsJSON.has_value());
}

} // namespace
} // namespace tarvio
