// Manifest files: reading their keys, rejecting hostile ones, and loading folders in order.
#include "platform/log.h"
#include "sites/plugin_manifest.h"
#include "sites/video_site_factory.h"
#include "test_site_handler.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

namespace tarvio {
namespace {


// Parses text that the test expects to be a valid manifest. A refusal is recorded with the input
// and the parser's reason, and the caller then gets a default-constructed manifest, so its own
// checks fail on their values instead of reading a result that isn't there.
PluginManifest parsed(const char *json) {
    const auto manifest = pluginManifestFromJson(QByteArray(json));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // has to return a manifest. The error is read only when there is no value.
    EXPECT_TRUE(manifest.has_value()) << json << " " << (manifest ? "" : manifest.error().toStdString());
    return manifest.value_or(PluginManifest{});
}

// A site key is the one thing a manifest needs. The display name is then the key with its first
// letter raised ("mysite" gives "Mysite"), and a single route is made that carries the same key
// and name.
TEST(PluginManifest, OnlyASiteKey) {
    const PluginManifest manifest = parsed(R"({"siteKey": "mysite"})");
    EXPECT_EQ(manifest.displayName, "Mysite");
    EXPECT_TRUE(manifest.domains.isEmpty());
    ASSERT_EQ(manifest.routes.size(), 1);
    // The members are, in order: route key, display name, domains, path prefixes, priority, URL
    // pattern and execution options. A default route has priority 0 and leaves the last two unset,
    // not empty.
    EXPECT_EQ(manifest.routes[0], (PluginRouteManifest{"mysite", "Mysite", {}, {}, 0, std::nullopt, std::nullopt}));
    // Separate audio and video is the one capability that is on when the manifest doesn't mention
    // it. The others keep the defaults of SiteCapabilities.
    SiteCapabilities expected;
    expected.supportsSeparateAudioVideo = true;
    EXPECT_EQ(capabilities(manifest), expected);
    // No domains: the route accepts nothing.
    EXPECT_FALSE(routeDescriptor(manifest.routes[0]).matchesURL(QStringLiteral("https://mysite.com/v/1")));
}

// The manifest's own domain list is the union of the top-level list and the routes' lists, sorted
// and without blanks, repeats or non-strings: ["b", "a", "a", "", 7] with ["c"] gives a, b, c. The
// routes themselves keep their lists unsorted and with the repeats.
TEST(PluginManifest, DomainUnionAndRouteDefaults) {
    const PluginManifest manifest = parsed(R"({
        "siteKey": "tube", "displayName": "Tube", "domains": ["b", "a", "a", "", 7],
        "routes": [{"routeKey": " video\n", "domains": ["c"], "priority": 7.0, "pathPrefixes": ["/v", 1]},
                   {"displayName": "Other", "priority": 7.5},
                   {"routeKey": "   "}],
        "cookieExportDomain": ".tube.test", "loginCookieNames": ["sid"]})");
    EXPECT_EQ(manifest.domains, (QStringList{"a", "b", "c"}));
    // With no session domains in the JSON, all three session lists take the union, so a domain
    // named only by a route ("c") is covered by them too.
    EXPECT_EQ(manifest.sessionPolicy.requestDomains, manifest.domains);
    EXPECT_EQ(manifest.sessionPolicy.loginDomains, manifest.domains);
    EXPECT_EQ(manifest.sessionPolicy.webDataDomains, manifest.domains);
    EXPECT_EQ(manifest.sessionPolicy.cookieExportDomain, ".tube.test");
    EXPECT_EQ(manifest.sessionPolicy.loginCookieNames, QStringList{"sid"});
    // A cookie list that is absent stays empty. It doesn't borrow the names given in
    // loginCookieNames.
    EXPECT_TRUE(manifest.sessionPolicy.authAllCookieNames.isEmpty());
    ASSERT_EQ(manifest.routes.size(), 2); // the blank key is dropped
    // The key " video\n" is trimmed, the missing display name comes from the manifest, 7.0 counts
    // as the integer 7, and the number among the path prefixes is dropped while "/v" stays.
    EXPECT_EQ(manifest.routes[0], (PluginRouteManifest{"video", "Tube", {"c"}, {"/v"}, 7, std::nullopt, std::nullopt}));
    // No "routeKey": the site key; no "domains": the top-level list as written; 7.5 is no integer.
    EXPECT_EQ(manifest.routes[1],
              (PluginRouteManifest{"tube", "Other", {"b", "a", "a", ""}, {}, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ(siteDescriptor(manifest).supportedDomains, (QStringList{"a", "b", "c"}));
}

// The top-level members describe the only route when "routes" is missing, empty, not an array, or
// an array with an element that is no object. One such element discards the whole list:
// [{"routeKey": "x"}, 1] doesn't give a route "x".
TEST(PluginManifest, RoutesThatAreUnusableGiveTheTopLevelRoute) {
    // The text has no braces of its own, so each form of "routes" can be appended before the
    // object is closed. In this raw string the double backslash is a JSON escape; the pattern that
    // comes out is s\.test/w, the same as in the expected route below.
    const char *top = R"("siteKey": "s", "domains": ["s.test"], "pathPrefixes": ["/w"], "priority": 3,
                         "validURLPattern": "s\\.test/w", "requestProfile": {})";
    // An empty "requestProfile" object still counts as given: the route gets execution options
    // with an empty set of overrides, while the bridge options stay unset.
    const PluginRouteManifest expected{
        "s", "S", {"s.test"}, {"/w"}, 3, QStringLiteral("s\\.test/w"),
        SiteRouteExecutionOptions{std::nullopt, SiteRequestProfileOverrides{}}};
    for (const QString &routes : {QString(), QStringLiteral(R"(, "routes": [])"),
                                  QStringLiteral(R"(, "routes": [{"routeKey": "x"}, 1])"),
                                  QStringLiteral(R"(, "routes": {"routeKey": "x"})")}) {
        // The temporary byte array lives until the end of the full expression, so the pointer
        // handed to parsed() stays valid during the call.
        const PluginManifest manifest = parsed(("{" + QString::fromUtf8(top) + routes + "}").toUtf8().constData());
        ASSERT_EQ(manifest.routes.size(), 1) << routes.toStdString();
        EXPECT_EQ(manifest.routes[0], expected) << routes.toStdString();
    }
    // Only blank route keys: no route at all, and no default route either.
    EXPECT_TRUE(parsed(R"({"siteKey": "s", "routes": [{"routeKey": " "}, {"routeKey": ""}]})").routes.isEmpty());
}

// How loosely each member is read: flags accept true, false, 1 and 0, while a member of the wrong
// type or with an unknown name is skipped without refusing the file. The two routes give the same
// option groups with different mixtures of good and bad members.
TEST(PluginManifest, ValueTypes) {
    const PluginManifest manifest = parsed(R"({
        "siteKey": "s", "supportsLogin": 1, "supportsPlaylist": "yes", "supportsSeparateAudioVideo": 0,
        "supportsSubtitles": 2, "geoRestricted": true,
        "routes": [
          {"routeKey": "a", "bridgeOptions": {},
           "requestProfile": {"cookiePolicy": "SiteScoped", "httpHeaders": {"Referer": "r", "X-N": 1},
                              "downloadTuning": {"chunkStrategy": "googleVideo"}}},
          {"routeKey": "b",
           "bridgeOptions": {"cookiePolicy": "none", "httpHeaders": {"Referer": "r", "X-N": 1},
                             "extractorArgs": {"youtube": "player_client=web"}, "allowCollectionImport": 0,
                             "collectionPreviewEntryLimit": 20, "userAgent": "UA", "proxy": 5},
           "requestProfile": {"cookiePolicy": "none", "userAgent": "UA2", "httpHeaders": {"Referer": "r"},
                              "downloadTuning": {"chunkStrategy": "bogus"}}}]})");
    EXPECT_TRUE(manifest.supportsLogin);
    EXPECT_FALSE(manifest.supportsPlaylist);
    // This flag is on when the key is absent, so false here shows that 0 was read as a value and
    // not ignored.
    EXPECT_FALSE(manifest.supportsSeparateAudioVideo);
    // 2 is neither 0 nor 1, so the flag keeps its default, just as the string "yes" does for
    // supportsPlaylist.
    EXPECT_FALSE(manifest.supportsSubtitles);
    EXPECT_TRUE(manifest.geoRestricted);
    ASSERT_EQ(manifest.routes.size(), 2);

    // An empty bridge object gives its defaults (import allowed); an unknown cookie policy and a
    // header map with a number are left out.
    YTDLPBridgeSiteParseOptions defaults;
    defaults.allowCollectionImport = true;
    // Only the tuning survives from the first profile. The header map is refused as a whole
    // because of the number under "X-N", so its valid "Referer" is gone as well, and "SiteScoped"
    // leaves the cookie policy unset.
    SiteRequestProfileOverrides first;
    first.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo};
    EXPECT_EQ(manifest.routes[0].executionOptions, (SiteRouteExecutionOptions{defaults, first}));

    // The bridge options follow the same rules: the mixed header map and the numeric proxy are
    // left unset, and 0 turns the collection import off although its default is on.
    YTDLPBridgeSiteParseOptions bridge;
    bridge.allowCollectionImport = false;
    bridge.collectionPreviewEntryLimit = 20;
    bridge.extractorArgs = QMap<QString, QString>{{"youtube", "player_client=web"}};
    bridge.userAgent = QStringLiteral("UA");
    bridge.cookiePolicy = DownloadCookiePolicy::none;
    // This header map holds only strings and is kept. The unknown chunk strategy "bogus" leaves
    // the download tuning at its default.
    SiteRequestProfileOverrides second;
    second.cookiePolicy = DownloadCookiePolicy::none;
    second.userAgent = QStringLiteral("UA2");
    second.httpHeaders = {{"Referer", "r"}};
    EXPECT_EQ(manifest.routes[1].executionOptions, (SiteRouteExecutionOptions{bridge, second}));
}

// A refusal must come with a reason that names the problem, so each row gives a fragment to look
// for in the error. The site key rows cover slashes, backslashes, dots and a control character:
// "tab\there" holds a real tab once the JSON escape is decoded, and "x.expiries" is refused though
// it has no path separator.
TEST(PluginManifest, RejectedFiles) {
    const struct {
        const char *json;
        const char *reason;
    } cases[] = {
        {R"({"siteKey": "s",)", "JSON"},
        {R"(["siteKey", "s"])", "对象"},
        {"", "JSON"},
        {R"({"displayName": "No key"})", "缺少 siteKey"},
        {R"({"siteKey": 12})", "缺少 siteKey"},
        {R"({"siteKey": ""})", "siteKey"},
        {R"({"siteKey": "../../etc/passwd"})", "siteKey"},
        {R"({"siteKey": "a/b"})", "siteKey"},
        {R"({"siteKey": ".."})", "siteKey"},
        {R"({"siteKey": ".hidden"})", "siteKey"},
        {R"({"siteKey": "x.expiries"})", "siteKey"},
        {R"({"siteKey": "tab\there"})", "siteKey"},
        {R"({"siteKey": "C:\\sites\\x"})", "siteKey"},
    };
    for (const auto &c : cases) {
        const auto manifest = pluginManifestFromJson(QByteArray(c.json));
        // Fatal, because the next line reads the error, which exists only when there is no value.
        ASSERT_FALSE(manifest.has_value()) << c.json;
        EXPECT_TRUE(manifest.error().contains(QString::fromUtf8(c.reason))) << c.json << " " << manifest.error().toStdString();
    }
    // A file that can't be read gives a failed result too, not an empty manifest.
    EXPECT_FALSE(parsePluginManifest(QStringLiteral("/nonexistent/x.tarvio-plugin.json")).has_value());
}

// Gives each test three empty manifest folders and a factory with known built-in handlers. The
// factory's state is static and shared by the whole process, so it is reset both before and after
// each test; otherwise a key registered in one test would be taken in the next.
class ManifestFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoSiteFactory::resetForTesting();
        // A fatal failure in SetUp keeps the test body from running, so no test works on folders
        // that were never made.
        ASSERT_TRUE(m_root.isValid());
        for (const char *name : {"SiteManifests", "ResourcePlugins", "UserPlugins"})
            ASSERT_TRUE(QDir(m_root.path()).mkpath(name));
        // Gives a function that builds the handler when called, not the handler itself. It
        // captures the pointer and not the text, so the key must outlive the factory's use of it;
        // string literals do.
        const auto make = [](const char *key) {
            return [key]() -> VideoSiteHandlerPtr {
                return std::make_shared<test::TestSiteHandler>(test::testSite(key, {}));
            };
        };
        // The first list holds the eager handlers, whose keys a manifest can't take. The second
        // holds the lazy ones, which a manifest naming the same key replaces.
        VideoSiteFactory::setBuiltInHandlers({make("youtube"), make("bilibili")},
                                             {make("dailymotion"), make("vimeo"), make("generic")});
        // Manifests become handlers only through this function. Without it a valid file ends with
        // the outcome noHandler.
        VideoSiteFactory::setManifestHandlerFactory(test::manifestTestHandler);
        // The order of the folders is their precedence: a key loaded from an earlier folder is not
        // given to a later one.
        VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{
            folder("SiteManifests"), folder("ResourcePlugins"), folder("UserPlugins")});
    }
    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    // Only puts the path together. The folder need not exist, which the test of missing folders
    // relies on.
    QString folder(const char *name) const { return m_root.path() + "/" + name; }
    // A failed ASSERT returns from this helper alone, so the test is marked as failed but
    // continues after the call.
    void write(const char *dir, const char *file, const QByteArray &json) const {
        ASSERT_TRUE(test::writeFile(folder(dir) + "/" + file, json));
    }
    // The texts are put into the JSON without escaping, so neither may contain a quote or a
    // backslash.
    static QByteArray site(const char *key, const char *displayName) {
        return QStringLiteral(R"({"siteKey": "%1", "displayName": "%2"})").arg(key, displayName).toUtf8();
    }

    // Removes its folder and the files in it when the fixture is destroyed.
    QTemporaryDir m_root;
};

// Loads all three folders at once and checks the result from three sides: the order of the
// registered sites, which file won each key, and the report's line for each file.
TEST_F(ManifestFoldersTest, PrecedenceOrderAndRejections) {
    // Built-in site manifests, taken in name order.
    write("SiteManifests", "b-shared.tarvio-plugin.json", site("shared", "built-in"));
    // Written after b-shared on purpose: "news" must still come before "shared", so the order
    // can't be that of creation.
    write("SiteManifests", "a-news.tarvio-plugin.json", site("news", "News"));
    // A broken file is reported and skipped; the files and folders after it are still loaded.
    write("SiteManifests", "c-broken.tarvio-plugin.json", "{not json");
    // The resources' plug-ins: a key taken by a built-in manifest or an eager handler is
    // skipped; one naming a lazy built-in site replaces it.
    write("ResourcePlugins", "shared.tarvio-plugin.json", site("shared", "resource plug-in"));
    write("ResourcePlugins", "youtube.tarvio-plugin.json", site("youtube", "fake"));
    write("ResourcePlugins", "dailymotion.tarvio-plugin.json", site("dailymotion", "replacement"));
    // The user's plug-ins: of two files for one key the first by name wins, whatever order the
    // files were written in.
    write("UserPlugins", "z-mine.tarvio-plugin.json", site("mine", "second"));
    write("UserPlugins", "a-mine.tarvio-plugin.json", site("mine", "first"));
    write("UserPlugins", "evil.tarvio-plugin.json", R"({"siteKey": "../../cookies/youtube"})");
    write("UserPlugins", "nokey.tarvio-plugin.json", R"({"domains": ["x.test"]})");
    // A valid manifest object inside an array is not unwrapped; the top level itself has to be the
    // object.
    write("UserPlugins", "array.tarvio-plugin.json", R"([{"siteKey": "arr"}])");
    // The suffix is compared with case, so this file doesn't appear in the report even as a
    // refusal.
    write("UserPlugins", "upper.tarvio-plugin.JSON", site("upper", "ignored"));
    write("UserPlugins", "notes.json", site("notes", "ignored"));
    ASSERT_TRUE(QDir(folder("UserPlugins")).mkdir("dir.tarvio-plugin.json"));

    const ManifestLoadReport report = VideoSiteFactory::registerAll();

    QStringList keys;
    for (const SiteDescriptor &descriptor : VideoSiteFactory::allSiteDescriptors())
        keys.append(descriptor.siteKey);
    // Eager handlers come first, then the manifests' sites in loading order, then the lazy sites
    // that are left, with "generic" last. The replaced "dailymotion" stands at the place of its
    // manifest and isn't listed a second time.
    EXPECT_EQ(keys, (QStringList{"youtube", "bilibili", "news", "shared", "dailymotion", "mine", "vimeo", "generic"}));
    EXPECT_EQ(VideoSiteFactory::handler("shared")->displayName(), "built-in");
    EXPECT_EQ(VideoSiteFactory::handler("dailymotion")->displayName(), "replacement");
    EXPECT_EQ(VideoSiteFactory::handler("mine")->displayName(), "first");
    EXPECT_EQ(VideoSiteFactory::handler("youtube")->displayName(), "youtube");

    // Every manifest file, folder by folder in name order, with what became of it; other
    // suffixes and folders are not manifests at all. A refusal keeps the parser's reason.
    using Outcome = ManifestLoadReport::Entry::Outcome;
    // One row for each file in the expected report order. The site key is empty in the invalid
    // rows, even for evil, whose text does contain one: a refused key isn't passed on.
    const struct {
        const char *folder;
        const char *file;
        Outcome outcome;
        const char *siteKey;
        const char *reasonStart;
    } expected[] = {
        {"SiteManifests", "a-news.tarvio-plugin.json", Outcome::loaded, "news", ""},
        {"SiteManifests", "b-shared.tarvio-plugin.json", Outcome::loaded, "shared", ""},
        {"SiteManifests", "c-broken.tarvio-plugin.json", Outcome::invalid, "", "JSON 无效"},
        {"ResourcePlugins", "dailymotion.tarvio-plugin.json", Outcome::loaded, "dailymotion", ""},
        {"ResourcePlugins", "shared.tarvio-plugin.json", Outcome::alreadyRegistered, "shared", ""},
        {"ResourcePlugins", "youtube.tarvio-plugin.json", Outcome::alreadyRegistered, "youtube", ""},
        {"UserPlugins", "a-mine.tarvio-plugin.json", Outcome::loaded, "mine", ""},
        {"UserPlugins", "array.tarvio-plugin.json", Outcome::invalid, "", "顶层不是 JSON 对象"},
        {"UserPlugins", "evil.tarvio-plugin.json", Outcome::invalid, "", "siteKey 不是有效的站点名"},
        {"UserPlugins", "nokey.tarvio-plugin.json", Outcome::invalid, "", "缺少 siteKey"},
        {"UserPlugins", "z-mine.tarvio-plugin.json", Outcome::alreadyRegistered, "mine", ""},
    };
    // Fatal, because the loop indexes both lists with the same number.
    ASSERT_EQ(report.entries.size(), std::ssize(expected));
    for (qsizetype i = 0; i < report.entries.size(); ++i) {
        const ManifestLoadReport::Entry &entry = report.entries[i];
        const auto &want = expected[i];
        SCOPED_TRACE(want.file);
        EXPECT_EQ(entry.folder, folder(want.folder));
        EXPECT_EQ(entry.fileName, QString::fromUtf8(want.file));
        EXPECT_EQ(entry.outcome, want.outcome);
        EXPECT_EQ(entry.siteKey, QString::fromUtf8(want.siteKey));
        // Only a refused file has a reason. A key that was already taken is told by the outcome
        // and the site key alone.
        if (want.outcome == Outcome::invalid) {
            EXPECT_TRUE(entry.reason.startsWith(QString::fromUtf8(want.reasonStart))) << entry.reason.toStdString();
        } else {
            EXPECT_TRUE(entry.reason.isEmpty()) << entry.reason.toStdString();
        }
    }
    // Of the 11 entries 4 were loaded, 4 were invalid and 3 found their key taken. The list keeps
    // the report's order.
    EXPECT_EQ(report.loaded(), (QStringList{"news", "shared", "dailymotion", "mine"}));
    // Filled once: a second call does nothing and reports nothing.
    EXPECT_TRUE(VideoSiteFactory::registerAll().entries.isEmpty());
}

// A manifest may list up to kMaxPluginRoutes routes, and each URL still goes to the first of its
// routes that accepts it, by pattern or by host and path; a manifest with more routes is refused
// with its reason, as an over-large one is.
TEST_F(ManifestFoldersTest, ManyRoutesRouteEachUrlAndTooManyAreRefused) {
    // Builds a manifest with the routes r0, r1 and so on. Even ones match by pattern and odd ones
    // by host and path, except the one before the last, which takes the host without any path.
    const auto manifest = [](const char *key, qsizetype count) {
        QJsonArray routes;
        for (qsizetype i = 0; i < count; ++i) {
            QJsonObject route{{"routeKey", QStringLiteral("r%1").arg(i)}};
            // Checked before the parity, so this index is always the broad route. One narrow route
            // still follows it and can't be reached, which shows that the first match wins and not
            // the closest.
            if (i == count - 2) {
                // A late route that takes the whole host.
                route.insert("domains", QJsonArray{"many.example"});
            } else if (i % 2 == 0) {
                // The slash after the number matters: without it the pattern of r50 would also
                // match /pattern/500/clip and take it before r500.
                route.insert("validURLPattern", QStringLiteral("^https://many\\.example/pattern/%1/").arg(i));
            } else {
                route.insert("domains", QJsonArray{"many.example"});
                // Written with a capital P while the addresses below say /path/, so prefixes are
                // compared without case. The final slash keeps r9 from taking /path/997/clip.
                route.insert("pathPrefixes", QJsonArray{QStringLiteral("/Path/%1/").arg(i)});
            }
            routes.append(route);
        }
        return QJsonDocument(QJsonObject{{"siteKey", key}, {"routes", routes}}).toJson(QJsonDocument::Compact);
    };
    write("UserPlugins", "a-many.tarvio-plugin.json", manifest("many", kMaxPluginRoutes));
    write("UserPlugins", "b-toomany.tarvio-plugin.json", manifest("toomany", kMaxPluginRoutes + 1));

    const auto refused = parsePluginManifest(folder("UserPlugins") + "/b-toomany.tarvio-plugin.json");
    ASSERT_FALSE(refused.has_value());
    // The reason has to contain the number of routes found, one above the limit.
    EXPECT_TRUE(refused.error().contains(QString::number(kMaxPluginRoutes + 1))) << refused.error().toStdString();
    // Loads a single folder without registerAll, so no built-in site is involved.
    EXPECT_EQ(VideoSiteFactory::discoverPlugins(folder("UserPlugins")).loaded(), QStringList{"many"});
    ASSERT_EQ(VideoSiteFactory::handler("many")->routes().size(), kMaxPluginRoutes);
    // A manifest over the limit isn't cut down to it; the site doesn't exist at all.
    EXPECT_FALSE(VideoSiteFactory::handler("toomany"));

    const QString last = QString::number(kMaxPluginRoutes - 1);
    const QString broad = QStringLiteral("r%1").arg(kMaxPluginRoutes - 2);
    // The sub.many.example row shows that a listed domain covers its subdomains. The r997 row
    // depends on the limit: with 998 routes, r996 would be the broad one and would take that
    // address first.
    const struct {
        QString url;
        QString routeKey;  // empty: no route accepts it
    } cases[] = {
        {"https://many.example/pattern/0/clip", "r0"},
        {"https://many.example/pattern/500/clip", "r500"},
        {"https://many.example/path/997/clip", "r997"},
        {"https://sub.many.example/path/1/clip", "r1"},
        // Past the routes of their own: the broad route listed before the last one takes them.
        {"https://many.example/path/" + last + "/clip", broad},
        {"https://many.example/pattern/5000/clip", broad},
        {"https://other.example/pattern/0/clip", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const auto extractor = VideoSiteFactory::extractor(c.url);
        // With no route there is no extractor to look into, so the checks below are skipped.
        if (c.routeKey.isEmpty()) {
            EXPECT_FALSE(extractor.has_value());
            continue;
        }
        ASSERT_TRUE(extractor.has_value());
        EXPECT_EQ(extractor->siteKey, "many");
        EXPECT_EQ(extractor->route.routeKey, c.routeKey);
    }
}

// A folder that doesn't exist and an empty path both give an empty report, not an entry with an
// error.
TEST_F(ManifestFoldersTest, MissingFoldersAndNoHandlerFactory) {
    EXPECT_EQ(VideoSiteFactory::discoverPlugins(folder("nonexistent")), ManifestLoadReport{});
    EXPECT_EQ(VideoSiteFactory::discoverPlugins(QString()), ManifestLoadReport{});

    write("UserPlugins", "one.tarvio-plugin.json", site("one", "One"));
    // The file is still read and its key known, but nothing can turn the manifest into a handler.
    VideoSiteFactory::setManifestHandlerFactory(nullptr);
    using Entry = ManifestLoadReport::Entry;
    const QString plugins = folder("UserPlugins");
    const QString file = QStringLiteral("one.tarvio-plugin.json");
    EXPECT_EQ(VideoSiteFactory::discoverPlugins(plugins),
              (ManifestLoadReport{{Entry{plugins, file, Entry::Outcome::noHandler, "one", {}}}}));
    EXPECT_FALSE(VideoSiteFactory::handler("one"));

    VideoSiteFactory::setManifestHandlerFactory(test::manifestTestHandler);
    // The failed attempt left the key free, so the same file loads once a handler function is set.
    // Unlike registerAll, discoverPlugins can be called again and does its work each time.
    EXPECT_EQ(VideoSiteFactory::discoverPlugins(plugins),
              (ManifestLoadReport{{Entry{plugins, file, Entry::Outcome::loaded, "one", {}}}}));
}

} // namespace
} // namespace tarvio
