// The site registry: registration order, lazy handlers, URL ranking, cookie scoping.
#include "extractor/site_handler_setup.h"
#include "sites/search_extractor.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/scoped_env.h"
#include "test_site_handler.h"

#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::TestSiteHandler;
using test::testRoute;
using test::testSite;

std::shared_ptr<TestSiteHandler> site(const QString &key, QList<SiteRouteDescriptor> routes) {
    return std::make_shared<TestSiteHandler>(testSite(key, std::move(routes)));
}

// The catch-all: any http(s) URL with a host, through its own match rule.
std::shared_ptr<TestSiteHandler> genericSite() {
    auto generic = site(QStringLiteral("generic"), {testRoute("generic", {}, {}, -1000)});
    generic->customRouteMatch = [](const QString &url) -> std::optional<SiteRouteMatch> {
        const QUrl parsed(url);
        const QString scheme = parsed.scheme().toLower();
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty())
            return std::nullopt;
        return SiteRouteMatch{"generic", "generic", url, std::nullopt};
    };
    return generic;
}

// Sites shaped like real ones: two eager sites, then lazy ones (the catch-all among them), and
// pairs of sites that tie on priority.
struct BuiltIns {
    QList<VideoSiteFactory::HandlerFactory> eager;
    QList<VideoSiteFactory::HandlerFactory> lazy;
    std::shared_ptr<int> lazyCreated = std::make_shared<int>(0);
};

BuiltIns testBuiltIns() {
    BuiltIns builtIns;
    builtIns.eager = {
        [] {
            return site("youtube", {testRoute("video", {"youtube.com"}, {"/watch", "/shorts"}, 10),
                                    testRoute("search", {"youtube.com"}, {"/results"}, 10),
                                    testRoute("short", {"youtu.be"}, {}, 90)});
        },
        [] {
            return site("bilibili", {testRoute("video", {"bilibili.com"}, {"/video"}, 10),
                                     testRoute("bangumi", {"bilibili.com"}, {"/bangumi/play"}, 80),
                                     testRoute("player", {"player.bilibili.com"}, {}, 90),
                                     testRoute("short-link", {"b23.tv"}, {}, 100),
                                     testRoute("search", {"search.bilibili.com"}, {}, 10)});
        },
    };
    const QList<std::function<std::shared_ptr<TestSiteHandler>()>> lazy = {
        [] {
            return site("dailymotion", {testRoute("video", {"dailymotion.com"}, {"/video", "/embed/video"}, 20),
                                        testRoute("short-link", {"dai.ly"}, {}, 90)});
        },
        [] {
            // The player route comes first: the site's own match takes the first route that
            // accepts a URL, and the main-domain route accepts the player host too.
            return site("vimeo", {testRoute("player", {"player.vimeo.com"}, {"/video"}, 90),
                                  testRoute("video", {"vimeo.com"}, {}, 10)});
        },
        [] { return genericSite(); },
        // Equal priority on one host: the longer prefix list wins, whatever prefix matched.
        [] { return site("gamma", {testRoute("v", {"media.test"}, {"/v"}, 5)}); },
        [] { return site("delta", {testRoute("list", {"media.test"}, {"/v", "/video-list"}, 5)}); },
        // Equal priority and prefixes in two sites: the earlier site wins.
        [] { return site("alpha", {testRoute("clip", {"tie.test"}, {"/clip"}, 7)}); },
        [] { return site("beta", {testRoute("clip", {"tie.test"}, {"/clip"}, 7)}); },
        // Two routes of one site under one key both answer; the earlier route wins the tie.
        [] {
            auto first = testRoute("dup", {"twin.test"}, {"/a"}, 3);
            first.displayName = QStringLiteral("first");
            auto second = testRoute("dup", {"twin.test"}, {"/b"}, 3);
            second.displayName = QStringLiteral("second");
            return site("twin", {first, second});
        },
        // Ties a plug-in route (plug-ins are registered before the lazy sites).
        [] { return site("sharedsite", {testRoute("watch", {"shared.test"}, {"/watch"}, 10)}); },
    };
    for (const auto &make : lazy) {
        builtIns.lazy.append([make, counter = builtIns.lazyCreated] {
            ++*counter;
            return make();
        });
    }
    return builtIns;
}

class VideoSiteFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoSiteFactory::resetForTesting();
        m_builtIns = testBuiltIns();
        VideoSiteFactory::setBuiltInHandlers(m_builtIns.eager, m_builtIns.lazy);

        // Plug-ins from the user's folder.
        ASSERT_TRUE(m_plugins.isValid());
        // Within a plug-in site the first route that accepts a URL is chosen, whatever the
        // priorities.
        ASSERT_TRUE(test::writeFile(m_plugins.filePath("a-tube.tarvio-plugin.json"), R"({"siteKey": "tubeplug",
            "routes": [{"routeKey": "watch", "validURLPattern": "/videos/watch/[0-9a-f-]+$", "priority": 20},
                       {"routeKey": "embed", "validURLPattern": "/videos/(watch|embed)/", "priority": 60}]})"));
        ASSERT_TRUE(test::writeFile(m_plugins.filePath("b-share.tarvio-plugin.json"),
                                    R"({"siteKey": "shareplug", "domains": ["shared.test"],
                                        "pathPrefixes": ["/watch"], "priority": 10})"));
        VideoSiteFactory::setManifestHandlerFactory(test::manifestTestHandler);
        VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{{}, {}, m_plugins.path()});
    }
    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    BuiltIns m_builtIns;
    QTemporaryDir m_plugins;
};

QStringList siteKeys() {
    QStringList keys;
    for (const SiteDescriptor &descriptor : VideoSiteFactory::allSiteDescriptors())
        keys.append(descriptor.siteKey);
    return keys;
}

TEST_F(VideoSiteFactoryTest, RoutingTable) {
    const struct {
        const char *url;
        const char *siteKey; // nullptr: no route accepts the URL
        const char *routeKey;
        bool specific;
    } cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtube", "video", true},
        {"https://m.youtube.com/shorts/abc123", "youtube", "video", true},
        {"https://youtu.be/dQw4w9WgXcQ?t=42", "youtube", "short", true},
        {"https://www.youtube.com/results?search_query=cats", "youtube", "search", true},
        {"https://www.bilibili.com/video/BV1xx411c7mD?p=2", "bilibili", "video", true},
        {"https://www.bilibili.com/bangumi/play/ep12345", "bilibili", "bangumi", true},
        {"https://player.bilibili.com/player.html?bvid=BV1xx", "bilibili", "player", true},
        {"https://b23.tv/AbCdEf", "bilibili", "short-link", true},
        {"https://search.bilibili.com/all?keyword=cats", "bilibili", "search", true},
        {"https://www.dailymotion.com/video/x8abcd", "dailymotion", "video", true},
        {"https://www.dailymotion.com/embed/video/x8abcd", "dailymotion", "video", true},
        {"https://dai.ly/x8abcd", "dailymotion", "short-link", true},
        {"https://vimeo.com/76979871", "vimeo", "video", true},
        {"https://player.vimeo.com/video/76979871", "vimeo", "player", true},
        // Known hosts on paths no site route takes fall to the catch-all.
        {"https://www.dailymotion.com/user/someone", "generic", "generic", false},
        {"https://www.bilibili.com/read/cv123", "generic", "generic", false},
        {"https://example.org/media/clip.mp4", "generic", "generic", false},
        {"http://10.0.0.5:8080/stream", "generic", "generic", false},
        {"https://www.google.com/search?q=cats&tbm=vid&start=0", "generic", "generic", false},
        // Ties: longer prefix list, then site order, then route order.
        {"https://media.test/v/1", "delta", "list", true},
        {"https://media.test/video-list/2", "delta", "list", true},
        {"https://tie.test/clip/9", "alpha", "clip", true},
        {"https://twin.test/b/1", "twin", "dup", true},
        // Plug-in routes: any host through their patterns; the first route of the plug-in wins
        // over its later one, and the plug-in wins a full tie with a lazy built-in site.
        {"https://tube.example.net/videos/watch/9c9de5e8-0a1e", "tubeplug", "watch", true},
        {"https://peer.example.org/videos/embed/9c9de5e8", "tubeplug", "embed", true},
        {"https://shared.test/watch/77", "shareplug", "shareplug", true},
        {"https://shared.test/other", "generic", "generic", false},
        // Search shortcuts, routed as their first search page.
        {"ytsearch:lofi hip hop", "youtube", "search", true},
        {"bilisearch:tom & jerry", "bilibili", "search", true},
        {"vmsearch:c++", "vimeo", "video", true},
        {"gvsearch:cats", "generic", "generic", false},
        // Nothing accepts these.
        {"ftp://example.org/file", nullptr, nullptr, false},
        {"magnet:?xt=urn:btih:abc", nullptr, nullptr, false},
        {"just some words", nullptr, nullptr, false},
        {"", nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        QString url = QString::fromUtf8(c.url);
        if (const auto search = SearchExtractorRegistry::findExtractor(url))
            url = *search->buildSearchURL(search->extractQuery(url), 1);
        const auto extractor = VideoSiteFactory::extractor(url);
        if (!c.siteKey) {
            EXPECT_FALSE(extractor) << c.url;
            EXPECT_FALSE(VideoSiteFactory::specificHandler(url)) << c.url;
            continue;
        }
        ASSERT_TRUE(extractor) << c.url;
        EXPECT_EQ(extractor->siteKey, c.siteKey) << c.url;
        EXPECT_EQ(extractor->route.routeKey, c.routeKey) << c.url;
        const auto specific = VideoSiteFactory::specificHandler(url);
        EXPECT_EQ(specific != nullptr, c.specific) << c.url;
        if (specific) {
            EXPECT_EQ(specific->siteName(), c.siteKey) << c.url;
        }
    }
    EXPECT_EQ(VideoSiteFactory::extractor(QStringLiteral("https://twin.test/b/1"))->route.displayName, "first");
}

TEST_F(VideoSiteFactoryTest, RegistrationOrderAndLazyHandlers) {
    VideoSiteFactory::registerAll();
    EXPECT_EQ(*m_builtIns.lazyCreated, 0);
    VideoSiteFactory::registerAll();

    // A handler registered under a lazy site's key keeps its place; the built-in is dropped.
    auto standIn = site("vimeo", {});
    VideoSiteFactory::registerHandler(standIn);
    // Registering a key again replaces the earlier handler and moves it to the end.
    VideoSiteFactory::registerHandler(site("youtube", {}));

    EXPECT_EQ(siteKeys(), (QStringList{"bilibili", "tubeplug", "shareplug", "vimeo", "youtube", "dailymotion",
                                       "generic", "gamma", "delta", "alpha", "beta", "twin", "sharedsite"}));
    EXPECT_EQ(*m_builtIns.lazyCreated, 9);
    EXPECT_EQ(VideoSiteFactory::handler(QStringLiteral("vimeo")), standIn);
    EXPECT_FALSE(VideoSiteFactory::handler(QStringLiteral("Vimeo")));
    EXPECT_FALSE(VideoSiteFactory::handler(QStringLiteral("nosuchsite")));

    // Lookups never create the lazy handlers twice.
    (void)VideoSiteFactory::extractor(QStringLiteral("https://vimeo.com/1"));
    EXPECT_EQ(*m_builtIns.lazyCreated, 9);
    EXPECT_EQ(VideoSiteFactory::allHandlers().size(), 13);
}

TEST_F(VideoSiteFactoryTest, CookieStoreScopesBySessionPolicy) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    CookieManager store(home.filePath(QStringLiteral("cookies")), home.filePath(QStringLiteral("export")));
    installCookieSessionPolicies(store);

    VideoSiteFactory::resetForTesting();
    auto facts = testSite(QStringLiteral("videosite"), {testRoute("video", {"videosite.test"})});
    facts.sessionPolicy.requestDomains = {QStringLiteral("videosite.test"), QStringLiteral("vscdn.test")};
    VideoSiteFactory::registerHandler(std::make_shared<TestSiteHandler>(facts));

    store.saveCookies({{"sid", "abc"}}, QStringLiteral("videosite"));
    store.saveCookies({{"token", "t"}}, QStringLiteral("unregistered.test"));
    const struct {
        const char *site;
        const char *url;
        bool cookies;
    } cases[] = {
        {"videosite", "https://www.videosite.test/watch/1", true},
        {"videosite", "https://upos-1.vscdn.test/seg.m4s", true}, // a request domain of the policy
        {"videosite", "https://videosite.test.evil.example/", false},
        {"videosite", "https://other.test/", false},
        // Without a registered site, only the key's own host and its subdomains.
        {"unregistered.test", "https://a.unregistered.test/", true},
        {"unregistered.test", "https://vscdn.test/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store.cookieHeader(c.site, QUrl(c.url)).has_value(), c.cookies) << c.site << " " << c.url;
}

} // namespace
} // namespace tarvio
