// The catch-all and manifest-built sites, and how installSiteHandlers() puts them into the
// registry and connects the registry to the extractor bridge.
#include "extractor/generic_handler.h"

#include "bridge_test_environment.h"
#include "extractor/built_in_handlers.h"
#include "extractor/plugin_bridge_handler.h"
#include "extractor/site_handler_setup.h"
#include "extractor/ytdlp_json_bridge.h"
#include "sites/video_site_factory.h"
#include "sites/ytdlp_bridge_site_execution_policy.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Decodes the literal as UTF-8, which the Chinese route name expected further down depends on; a
// Latin-1 conversion would make that comparison fail.
QString s(const char *text) { return QString::fromUtf8(text); }

// Parses a test's manifest. A function that returns a value cannot use ASSERT_*, so a parse error
// is recorded together with the JSON and an empty manifest is returned; the test then runs on, and
// its later failures are only consequences of the first one.
PluginManifest manifest(const QByteArray &json) {
    const auto parsed = pluginManifestFromJson(json);
    EXPECT_TRUE(parsed.has_value()) << json.toStdString();
    return parsed.value_or(PluginManifest{});
}

// Asks for the options the way a page URL gets them, through buildParsePolicy(), and decodes them
// back to their type. The result stays an optional: compared with plain options, an empty one is
// unequal, so a policy that cannot be decoded fails the test instead of passing as defaults.
std::optional<YTDLPBridgeSiteParseOptions> pageOptions(const VideoSiteHandler &handler, const QString &url) {
    return decodeSiteOptions<YTDLPBridgeSiteParseOptions>(handler.buildParsePolicy(url, std::nullopt));
}

// Checks the static canHandle() and the matcher of the handler's first extractor against the same
// table, so that the two cannot drift apart.
TEST(GenericHandler, AcceptsEveryWebUrlWithAHost) {
    const struct {
        const char *url;
        bool accepted;
    } cases[] = {
        {"https://www.example.com/watch?v=1", true},
        {"HTTP://EXAMPLE.COM/Clip.MP4", true},
        {"http://127.0.0.1:8080/v.mp4", true},
        {"ftp://example.com/file.mp4", false},
        {"file:///tmp/clip.mp4", false},
        {"magnet:?xt=urn:btih:0123456789abcdef", false},
        {"www.example.com/watch", false},
        {"http://", false},
        {"https:///path/only", false},
        {"http://exa mple.com/", false},
        {"", false},
    };
    const test::BridgeTestEnvironment env;
    const auto handler = std::make_shared<GenericHandler>(env.bridge());
    const AnySiteExtractor extractor = handler->extractors().value(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = s(c.url);
        EXPECT_EQ(GenericHandler::canHandle(url), c.accepted);
        const auto match = extractor.matcher(url);
        EXPECT_EQ(match.has_value(), c.accepted);
        if (match) {
            EXPECT_EQ(*match, (SiteRouteMatch{s("generic"), s("generic"), url, std::nullopt}));
        }
    }
}

TEST(GenericHandler, SiteFactsAndPoliciesOfTheCatchAll) {
    const test::BridgeTestEnvironment env;
    const auto handler = std::make_shared<GenericHandler>(env.bridge());
    EXPECT_EQ(handler->siteName(), s("generic"));
    EXPECT_TRUE(handler->loginUrl().isEmpty());
    EXPECT_TRUE(handler->supportedDomains().isEmpty());
    // Only one flag is set and the rest keep their defaults, so comparing the whole struct also
    // fails when the handler turns on a capability that is not expected here.
    SiteCapabilities capabilities;
    capabilities.supportsSeparateAudioVideo = true;
    EXPECT_EQ(handler->capabilities(), capabilities);
    EXPECT_EQ(handler->sessionPolicy(), SiteSessionPolicy{});
    // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an
    // empty one.
    ASSERT_EQ(handler->routes().size(), 1);
    const SiteRouteDescriptor &route = handler->routes()[0];
    EXPECT_EQ(route.routeKey, s("generic"));
    EXPECT_EQ(route.displayName, s("通用视频"));
    EXPECT_EQ(route.priority, -1000);
    EXPECT_FALSE(route.executionOptions.has_value());
    EXPECT_TRUE(route.supportedDomains.isEmpty() && route.pathPrefixes.isEmpty());

    // The handler hands out its policy under a general type; the cast gives null for another kind
    // of policy, and the ASSERT below stops the test before it is dereferenced.
    const auto policy = std::dynamic_pointer_cast<const YTDLPBridgeSiteExecutionPolicy>(handler->executionPolicy());
    ASSERT_NE(policy, nullptr);
    EXPECT_FALSE(policy->supportsCollections());
    // A site without playlists: collections are neither previewed flat nor importable.
    EXPECT_EQ(pageOptions(*handler, s("https://example.com/")), YTDLPBridgeSiteParseOptions{});
    EXPECT_FALSE(handler->shouldPromptForLogin({}));
}

// The three routes stand for the three ways a manifest can state its options: "first" only
// overrides request headers and agent, "second" has an empty "bridgeOptions" object, and "plain"
// says nothing. "first" and "second" share domain and path prefix, so a URL below /v/ fits both
// and only their order in the list can decide.
TEST(PluginBridgeHandler, ManifestGivesTheSiteAndTheRouteOptions) {
    const test::BridgeTestEnvironment env;
    const auto handler = std::make_shared<PluginBridgeHandler>(manifest(R"({
        "siteKey": "clips", "displayName": "Clips", "loginURL": "https://clips.test/login",
        "domains": ["zz.test"], "supportsPlaylist": true,
        "routes": [
            {"routeKey": "first", "domains": ["clips.test"], "pathPrefixes": ["/v/"], "priority": 5,
             "requestProfile": {"httpHeaders": {"Referer": "https://clips.test/"}, "userAgent": "ClipsUA"}},
            {"routeKey": "second", "domains": ["clips.test"], "pathPrefixes": ["/v/"], "priority": 90,
             "bridgeOptions": {}},
            {"routeKey": "plain", "domains": ["cdn.clips.test", "a.test"]}]})"),
                                                               env.bridge());

    EXPECT_EQ(handler->siteName(), s("clips"));
    EXPECT_EQ(handler->loginUrl(), s("https://clips.test/login"));
    // The site lists the sorted union of all domains; each route keeps its own.
    EXPECT_EQ(handler->supportedDomains(),
              (QStringList{s("a.test"), s("cdn.clips.test"), s("clips.test"), s("zz.test")}));
    // The route keeps the manifest's order, "cdn.clips.test" before "a.test", while the site's
    // list above is sorted. That list also holds "zz.test", which belongs to the site alone and to
    // none of its routes.
    EXPECT_EQ(handler->routes().value(2).supportedDomains, (QStringList{s("cdn.clips.test"), s("a.test")}));
    const auto policy = std::dynamic_pointer_cast<const YTDLPBridgeSiteExecutionPolicy>(handler->executionPolicy());
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(policy->supportsCollections());

    // The route listed first wins within the site, whatever the priorities.
    const QString video = s("https://clips.test/v/1");
    // "second" has priority 90 against 5 and fits the URL just as well, so a choice by priority
    // would show up here.
    EXPECT_EQ(handler->routeMatch(video)->routeKey, s("first"));
    // Counts the extractors that claim the URL. The pattern of "second" fits too, so its matcher
    // has to give way to the route the site chose; if each matcher looked only at its own route,
    // the count would be 2.
    int answering = 0;
    for (const AnySiteExtractor &extractor : handler->extractors()) {
        if (extractor.matcher(video)) {
            ++answering;
            EXPECT_EQ(extractor.route.routeKey, s("first"));
            EXPECT_EQ(extractor.extractorKey, s("clips.tarvio_helper.bridge.first"));
        }
    }
    EXPECT_EQ(answering, 1);

    // Only overrides: collections off, the override's headers and agent.
    YTDLPBridgeSiteParseOptions overridesOnly;
    overridesOnly.httpHeaders = QMap<QString, QString>{{s("Referer"), s("https://clips.test/")}};
    overridesOnly.userAgent = s("ClipsUA");
    EXPECT_EQ(pageOptions(*handler, video), overridesOnly);
    // An empty "bridgeOptions" object: the manifest defaults, import allowed.
    const YTDLPBridgeSiteParseOptions second =
        handler->bridgeParseOptions(SiteRouteMatch{s("clips"), s("second"), video, std::nullopt});
    // This route is asked for with a hand-made match, since routeMatch() gives the URL to "first"
    // and would never lead here.
    EXPECT_TRUE(second.allowCollectionImport);
    // No execution options on a playlist site: flat preview, import, 50 entries.
    YTDLPBridgeSiteParseOptions defaults;
    defaults.preferFlatCollectionPreview = true;
    defaults.allowCollectionImport = true;
    defaults.collectionPreviewEntryLimit = 50;
    // The "plain" route has no path prefixes, so a path such as /x, outside /v/, still reaches it
    // through its domain.
    EXPECT_EQ(pageOptions(*handler, s("https://cdn.clips.test/x")), defaults);

    // The manifest does give a login URL, yet that alone must not lead to a prompt or to an
    // automatic login window.
    EXPECT_FALSE(handler->shouldPromptForLogin({}));
    EXPECT_FALSE(handler->shouldAutoOpenLoginWebView({}));
    EXPECT_FALSE(handler->shouldAttemptBrowserCookiesBeforeWebLogin({}));
}

// installSiteHandlers() on the services of a test: the registry's manifests come from the
// folders of the services' paths (here only the user's plug-ins are there).
class SiteHandlerSetup : public ::testing::Test {
protected:
    // The registry is shared by the whole process, so each test starts by dropping whatever an
    // earlier one registered.
    void SetUp() override { VideoSiteFactory::resetForTesting(); }
    // Runs before the fixture and its env are destroyed, so the registry is reset while the
    // services its handlers were installed on still exist.
    void TearDown() override { VideoSiteFactory::resetForTesting(); }
    // The tests call this before installSiteHandlers(), so the manifest is in place when the
    // registry is set up. A failed ASSERT leaves only this helper, not the calling test, which
    // then fails at its own checks.
    void writePlugin(const char *name, const QByteArray &json) {
        const QString folder = env.services().paths.applicationSupport + s("/Plugins");
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(folder + QLatin1Char('/') + s(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is flushed and closed when it goes out of scope, so the manifest is complete on
        // disk once the helper returns.
        file.write(json);
    }

    test::BridgeTestEnvironment env;
};

TEST_F(SiteHandlerSetup, RegistryHoldsTheBuiltInsAndTheManifestSites) {
    writePlugin(
        "clips.tarvio-plugin.json",
        R"({"siteKey": "clips", "routes": [{"routeKey": "video", "domains": ["clips.test"], "priority": 10}]})");
    const YTDLPBridgeEnvironment bridge = installSiteHandlers(env.services());

    EXPECT_NE(std::dynamic_pointer_cast<const GenericHandler>(VideoSiteFactory::handler(s("generic"))), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<const PluginBridgeHandler>(VideoSiteFactory::handler(s("clips"))), nullptr);
    const BuiltInHandlers builtIns = builtInHandlers(bridge);
    // The built-ins are made a second time just to be counted. The 1 is the "clips" manifest,
    // whose key no built-in uses; a manifest with a built-in's key would not add to the total, as
    // the last test shows.
    EXPECT_EQ(VideoSiteFactory::allHandlers().size(), builtIns.eager.size() + builtIns.lazy.size() + 1);

    // Any web URL reaches the catch-all, which the site-specific lookup does not count.
    EXPECT_EQ(VideoSiteFactory::extractor(s("https://other.test/x"))->siteKey, s("generic"));
    EXPECT_EQ(VideoSiteFactory::specificHandler(s("https://other.test/x")), nullptr);
    EXPECT_EQ(VideoSiteFactory::specificHandler(s("https://www.clips.test/x"))->siteName(), s("clips"));
    EXPECT_FALSE(VideoSiteFactory::extractor(s("magnet:?xt=urn:btih:00")).has_value());

    // Redirect targets and collection entries get their site from the registry.
    EXPECT_EQ(bridge.resolveSiteKey(s("https://www.clips.test/v/1")), s("clips"));
    EXPECT_EQ(bridge.resolveSiteKey(s("https://other.test/x")), s("generic"));
    // A link that even the catch-all refuses has no site; it must not be reported as "generic".
    EXPECT_EQ(bridge.resolveSiteKey(s("magnet:?xt=urn:btih:00")), std::nullopt);

    // Every handler works with the services it was installed on: the cookie store answers the
    // login question and scopes cookies by the registered policies, the tools come from its Bin
    // folder.
    EXPECT_EQ(bridge.cookieStore, env.services().cookieStore);
    EXPECT_EQ(bridge.settings, env.services().settings);
    // The same question is asked before and after a cookie is saved. The answer changes without a
    // new install, so the handler must be reading the shared store at the time of the question.
    EXPECT_TRUE(VideoSiteFactory::handler(s("bilibili"))->shouldPromptForLogin({}));
    env.cookies().saveCookies({{s("SESSDATA"), s("x")}}, s("bilibili"));
    EXPECT_FALSE(VideoSiteFactory::handler(s("bilibili"))->shouldPromptForLogin({}));
    EXPECT_TRUE(env.cookies().cookieHeader(s("bilibili"), QUrl(s("https://www.bilibili.com/video/1"))).has_value());
    EXPECT_FALSE(env.cookies().cookieHeader(s("bilibili"), QUrl(s("https://other.test/"))).has_value());
    // Written only after the install has returned, and the discovery held by the bridge still has
    // to report it.
    env.writeHelper(s("exit 0\n"));
    EXPECT_EQ(bridge.discovery->helperStatus().executablePath, env.binDir() + s("/tarvio_helper"));
}

TEST_F(SiteHandlerSetup, BuiltInSitesRegisterInTheirOrderAndRouteRealUrls) {
    installSiteHandlers(env.services());
    QStringList keys;
    for (const VideoSiteHandlerPtr &handler : VideoSiteFactory::allHandlers())
        keys.append(handler->siteName());
    // The order is part of the check, as are missing and repeated sites. "generic" is fifth, at
    // index 4, which is where ScopedSiteRegistry inserts its own catch-all; a site added before it
    // changes both places.
    const QStringList expected = s("youtube bilibili dailymotion vimeo generic tiktok douyin xiaohongshu weibo acfun "
                                   "douyu huya sohu cctv twitter instagram facebook twitch reddit soundcloud "
                                   "nicovideo peertube rumble bandcamp bbc nhk ted")
                                     .split(QLatin1Char(' '));
    EXPECT_EQ(keys, expected);

    const struct {
        const char *url;
        const char *siteKey;
    } cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtube"},
        {"https://youtu.be/dQw4w9WgXcQ", "youtube"},
        {"https://www.bilibili.com/video/BV1xx411c7mD", "bilibili"},
        {"https://vimeo.com/76979871", "vimeo"},
        {"https://www.douyin.com/video/7000000000000000000", "douyin"},
        {"https://www.ted.com/talks/some_talk", "ted"},
        {"https://example.org/page.html", "generic"},
    };
    // The ASSERT guards the dereference below it, so the first URL without an extractor ends the
    // test and names itself in the message.
    for (const auto &c : cases) {
        const auto extractor = VideoSiteFactory::extractor(s(c.url));
        ASSERT_TRUE(extractor.has_value()) << c.url;
        EXPECT_EQ(extractor->siteKey, s(c.siteKey)) << c.url;
    }
}

TEST_F(SiteHandlerSetup, ManifestCanStandInForALazyBuiltInSite) {
    writePlugin("generic.tarvio-plugin.json",
                R"({"siteKey": "generic", "displayName": "Mine",
                    "routes": [{"routeKey": "any", "domains": ["mine.test"]}]})");
    installSiteHandlers(env.services());
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(s("generic"));
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->displayName(), s("Mine"));
    // A lookup by key returns a single handler and could not reveal a second one, so the whole
    // list is counted: 1 means that the manifest took the place of the built-in instead of joining
    // it.
    int generic = 0;
    for (const VideoSiteHandlerPtr &registered : VideoSiteFactory::allHandlers())
        generic += registered->siteName() == s("generic") ? 1 : 0;
    EXPECT_EQ(generic, 1);
}

} // namespace
} // namespace tarvio
