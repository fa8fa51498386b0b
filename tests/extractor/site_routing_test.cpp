/*
 * Checks how URLs are mapped to sites and routes, and what a chosen route then adds to parsing and
 * downloading. The first test walks a table of URLs through the factory lookups and compares the
 * extractor, its matcher and the site's handler for the same URL, so the separate ways to an
 * answer have to agree. The other tests ask handlers directly for their order, policies, parse
 * options and stream headers. Tests that go through VideoSiteFactory first set up a
 * ScopedSiteRegistry on the environment's bridge, while the order test builds its handlers itself.
 * No parse is started here.
 */
#include "extractor/site_specific_handlers.h"

#include "bridge_test_environment.h"
#include "site_handler_test_registry.h"
#include "sites/video_site_factory.h"
#include "sites/ytdlp_bridge_site_execution_policy.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::BridgeTestEnvironment;
using test::ScopedSiteRegistry;

// The tables hold plain C strings so that they can stay constant data; this turns them into
// QString where a comparison or a call needs one.
QString s(const char *text) { return QString::fromUtf8(text); }

// One row of the routing table. All three pointers have to be real strings: the loop reads the
// first character of siteKey to tell an untaken URL from a routed one, so a row without a route
// uses an empty string and not a null pointer.
struct RoutingCase {
    // Kept exactly as a user might type it, since the expected match repeats this text unchanged.
    const char *url;
    // Empty: no route of any site (not even the catch-all) takes the URL.
    const char *siteKey;
    // Depends on where a word stands in the path, not just on its presence:
    // soundcloud.com/sets/soulhack is a "set", but soundcloud.com/forss/sets/soulhack is a
    // "track". In the same way x.com/spaces/... is "spaces", while x.com/i/spaces/... falls to
    // "video".
    const char *routeKey;
};

// Real-looking pages of every built-in site, the near-misses that must fall through to the
// catch-all, and text that nothing takes.
const RoutingCase kRoutingCases[] = {
    // YouTube
    {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "youtube", "watch"},
    {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PLrAXtmErZgOeiKm4sgNOknGvNjby9efdf", "youtube", "watch"},
    {"https://www.youtube.com/watch?v=&list=PLrAXtmErZgOeiKm4sgNOknGvNjby9efdf", "youtube", "playlist"},
    {"https://www.youtube.com/playlist?list=PLrAXtmErZgOeiKm4sgNOknGvNjby9efdf", "youtube", "playlist"},
    {"https://M.YouTube.com/PlayList?list=PLrAXtmErZgOe", "youtube", "playlist"},
    {"https://www.youtube.com/shorts/aqz-KE-bpKQ", "youtube", "shorts"},
    {"https://www.youtube.com/embed/dQw4w9WgXcQ", "youtube", "embed"},
    {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=10", "youtube", "embed"},
    {"https://youtu.be/dQw4w9WgXcQ?t=42", "youtube", "short-link"},
    {"https://www.youtube.com/@veritasium", "youtube", "watch"},
    {"https://www.youtube-nocookie.com/watch?v=dQw4w9WgXcQ", "generic", "generic"},
    {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", "generic", "generic"},
    {"https://youtube.com.example.net/watch?v=dQw4w9WgXcQ", "generic", "generic"},
    // Bilibili
    {"https://www.bilibili.com/video/BV1GJ411x7h7", "bilibili", "video"},
    {"https://www.bilibili.com/bangumi/play/ep268176", "bilibili", "bangumi"},
    {"https://www.bilibili.com/bangumi/media/md28229233", "bilibili", "video"},
    {"https://www.bilibili.com/", "bilibili", "video"},
    {"https://player.bilibili.com/player.html?bvid=BV1GJ411x7h7", "bilibili", "player"},
    {"https://b23.tv/BV1GJ411x7h7", "bilibili", "short-link"},
    {"https://bilibili.com.example.net/video/BV1GJ411x7h7", "generic", "generic"},
    // Dailymotion
    {"https://www.dailymotion.com/video/x8j4v2k", "dailymotion", "video"},
    {"https://www.dailymotion.com/embed/video/x8j4v2k", "dailymotion", "video"},
    {"https://dai.ly/x8j4v2k", "dailymotion", "short-link"},
    {"https://www.dailymotion.com/playlist/x6hynp", "generic", "generic"},
    // Vimeo
    {"https://vimeo.com/76979871", "vimeo", "video"},
    {"https://player.vimeo.com/video/76979871?h=8272103f6e", "vimeo", "player"},
    {"https://player.vimeo.com/api/player.js", "generic", "generic"},
    // TikTok
    {"https://www.tiktok.com/@scout2015/video/6718335390845095173", "tiktok", "video"},
    {"https://www.tiktok.com/live?lang=en", "tiktok", "live"},
    {"https://vm.tiktok.com/ZMeAbCdEf/", "tiktok", "shortlink"},
    {"https://www.tiktok.com/explore", "generic", "generic"},
    // Douyin
    {"https://www.douyin.com/video/7300000000000000001", "douyin", "video"},
    {"https://www.douyin.com/videos/7300000000000000001", "douyin", "video"},
    {"https://www.iesdouyin.com/share/video/7300000000000000001/?region=CN", "douyin", "share"},
    {"https://www.douyin.com/user/MS4wLjABAAAAxyz", "douyin", "user"},
    {"https://v.douyin.com/iRNBho6u/", "douyin", "shortlink"},
    {"https://www.douyin.com/", "generic", "generic"},
    // Xiaohongshu
    {"https://www.xiaohongshu.com/explore/64a1b2c3d4e5f6a7b8c9d0e1", "xiaohongshu", "note"},
    {"https://www.xiaohongshu.com/discovery/item/64a1b2c3d4e5f6a7b8c9d0e1", "xiaohongshu", "note"},
    {"http://xhslink.com/a/AbCdEfGh", "xiaohongshu", "shortlink"},
    {"https://www.xiaohongshu.com/user/profile/5b0a1c2d", "generic", "generic"},
    // Weibo
    {"https://weibo.com/tv/show/1034:4937282834317365", "weibo", "video"},
    {"https://weibo.com/u/1669879400", "weibo", "user"},
    {"https://m.weibo.cn/status/4937282834317365", "weibo", "mobile-video"},
    {"https://m.weibo.cn/u/1669879400", "weibo", "mobile-user"},
    {"https://m.weibo.cn/profile/1669879400", "weibo", "mobile-user"},
    {"https://weibo.com/1669879400/NqLbCdEfG", "generic", "generic"},
    // AcFun
    {"https://www.acfun.cn/v/ac36491489", "acfun", "video"},
    {"https://www.acfun.cn/bangumi/aa6002917", "acfun", "bangumi"},
    {"https://www.acfun.cn/", "generic", "generic"},
    // Douyu and Huya
    {"https://www.douyu.com/9999", "douyu", "live"},
    {"https://www.douyu.com/video/show/abc", "douyu", "video"},
    {"https://www.huya.com/lpl", "huya", "live"},
    {"https://www.huya.com/video/play/812345.html", "huya", "video"},
    // Sohu
    {"https://tv.sohu.com/v/MjAyMzEwMTQvbjYwMTM.shtml", "sohu", "video"},
    {"https://my.tv.sohu.com/us/123/456.shtml", "sohu", "video"},
    {"https://www.sohu.com/a/728123456_121", "sohu", "news"},
    // CCTV
    {"https://tv.cctv.com/2023/10/14/VIDEabc.shtml", "cctv", "video"},
    {"https://v.cntv.cn/", "cctv", "video"},
    {"https://cctv.com.cn/video", "generic", "generic"},
    // Twitter / X
    {"https://twitter.com/NASA/status/1712345678901234567", "twitter", "video"},
    {"https://x.com/NASA/status/1712345678901234567", "twitter", "video"},
    {"https://x.com/spaces/1YpKkgVgdQAxj", "twitter", "spaces"},
    {"https://x.com/i/spaces/1YpKkgVgdQAxj", "twitter", "video"},
    {"https://t.co/AbCdEf1234", "twitter", "shortlink"},
    {"https://xx.com/NASA/status/1", "generic", "generic"},
    // Instagram
    {"https://www.instagram.com/p/CxYz123AbC/", "instagram", "post"},
    {"https://www.instagram.com/reel/CxYz123AbC/", "instagram", "reel"},
    {"https://www.instagram.com/stories/natgeo/3212345678/", "instagram", "story"},
    {"https://www.instagram.com/natgeo/", "instagram", "user"},
    // Facebook
    {"https://www.facebook.com/watch/?v=1234567890", "facebook", "video"},
    {"https://www.facebook.com/reel/1234567890", "facebook", "reel"},
    {"https://m.facebook.com/story.php?story_fbid=1", "facebook", "video"},
    {"https://fb.watch/nAbCdEfG/", "facebook", "shortlink"},
    // Twitch
    {"https://www.twitch.tv/videos/1987654321", "twitch", "vod"},
    {"https://www.twitch.tv/shroud", "twitch", "stream"},
    {"https://clips.twitch.tv/FunnyClipName-AbCd", "twitch", "clip"},
    // Reddit
    {"https://www.reddit.com/r/videos/comments/17abcde/some_title/", "reddit", "video"},
    {"https://old.reddit.com/r/videos/", "reddit", "video"},
    {"https://redd.it/17abcde", "reddit", "shortlink"},
    // SoundCloud
    {"https://soundcloud.com/forss/flickermood", "soundcloud", "track"},
    {"https://soundcloud.com/forss/sets/soulhack", "soundcloud", "track"},
    {"https://soundcloud.com/sets/soulhack", "soundcloud", "set"},
    {"https://soundcloud.com/playlists/123456", "soundcloud", "playlist"},
    {"https://soundcloud.com/", "soundcloud", "track"},
    // Niconico
    {"https://www.nicovideo.jp/watch/sm9", "nicovideo", "video"},
    {"https://live.nicovideo.jp/watch/lv342345678", "nicovideo", "video"},
    {"https://www.nicovideo.jp/live/lv342345678", "nicovideo", "live"},
    {"https://nico.ms/sm9", "nicovideo", "shortlink"},
    {"https://www.nicovideo.jp/ranking", "generic", "generic"},
    // PeerTube
    {"https://framatube.org/w/9c9de5e8-0a1e-484a-b099-e80766180a6d", "peertube", "video"},
    {"https://tilvids.com/videos/watch/9c9de5e8-0a1e-484a-b099-e80766180a6d", "peertube", "video"},
    {"https://video.blender.org/w/uMUKWxmGxN4EeTEVTu9ZaP", "peertube", "video"},
    {"https://framatube.org/c/framasoft/videos", "generic", "generic"},
    {"https://peertube.example.org/w/abc", "generic", "generic"},
    // Rumble, Bandcamp
    {"https://rumble.com/v3abcde-some-title.html", "rumble", "video"},
    {"https://rumble.com/embed/v3abcde/", "rumble", "embed"},
    {"https://artist.bandcamp.com/album/some-album", "bandcamp", "album"},
    {"https://artist.bandcamp.com/track/some-track", "bandcamp", "track"},
    // BBC, NHK, TED
    {"https://www.bbc.co.uk/iplayer/episode/m001abcd/some-show", "bbc", "iplayer"},
    {"https://www.bbc.co.uk/sounds/play/m001abcd", "bbc", "sounds"},
    {"https://www.bbc.com/news/world-us-canada-67012345", "bbc", "news"},
    {"https://www.bbc.com/sport", "generic", "generic"},
    {"https://www3.nhk.or.jp/nhkworld/en/ondemand/video/2058123/", "nhk", "vod"},
    {"https://nhk.jp/p/ts/ABCDEF", "nhk", "vod"},
    {"https://www.ted.com/talks/ken_robinson_do_schools_kill_creativity", "ted", "talk"},
    {"https://www.ted.com/playlists/171/the_most_popular_talks_of_all", "ted", "playlist"},
    {"https://www.ted.com/about", "generic", "generic"},
    // The catch-all, and what nobody takes.
    {"https://example.com/files/video.mp4", "generic", "generic"},
    {"HTTPS://example.com/page", "generic", "generic"},
    {"www.youtube.com/watch?v=dQw4w9WgXcQ", "", ""},
    {"ftp://ftp.example.com/video.mp4", "", ""},
    {"file:///home/user/www.youtube.com/watch", "", ""},
    {"magnet:?xt=urn:btih:abc", "", ""},
    {"http://[::1", "", ""},
    {"", "", ""},
};

// Each row is checked from several sides: the extractor the factory picks, the match that
// extractor reports, the number of the site's extractors that accept the URL, and the specific
// handler. A new route that overlaps an older one shows up here as a wrong key or as a count of
// two.
TEST(SiteRouting, EveryBuiltInSiteReachesItsRoutes) {
    // The environment has to come before the registry, which takes its bridge. Locals are
    // destroyed in reverse order, so the registry also goes away first.
    const BridgeTestEnvironment env;
    // The factory is reached through class-level calls that take no registry argument, so this
    // object has to be in place before the first lookup and stay until the last one.
    ScopedSiteRegistry registry(env.bridge());
    for (const RoutingCase &c : kRoutingCases) {
        const QString url = s(c.url);
        // Names the URL in every failure below, which is the only way to tell which row of the
        // long table went wrong.
        SCOPED_TRACE(c.url);
        const std::optional<AnySiteExtractor> extractor = VideoSiteFactory::extractor(url);
        if (*c.siteKey == '\0') {
            // The streamed message is evaluated only when the expectation fails, that is, when
            // there is an extractor to dereference. On the passing path the empty optional is left
            // alone.
            EXPECT_FALSE(extractor.has_value()) << extractor->siteKey.toStdString();
            continue;
        }
        // A fatal assertion, because the next lines dereference the optional. It ends the whole
        // test, so later rows are not checked after such a failure.
        ASSERT_TRUE(extractor.has_value());
        EXPECT_EQ(extractor->siteKey, s(c.siteKey));
        EXPECT_EQ(extractor->route.routeKey, s(c.routeKey));

        // The matcher is asked again on its own, since it must reach the same result as the
        // factory lookup that chose it.
        const auto match = extractor->matcher(url);
        ASSERT_TRUE(match.has_value());
        // The URL is kept as written, capitals included.
        EXPECT_EQ(*match, (SiteRouteMatch{s(c.siteKey), s(c.routeKey), url, std::nullopt}));

        // Of the site's own extractors, only the chosen route's answers.
        const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(s(c.siteKey));
        // The generic rows pass through here too, so the catch-all has to be obtainable by its key
        // like any other site.
        ASSERT_NE(handler, nullptr);
        int answering = 0;
        // Goes over the whole extractor list and does not stop at the first hit, as a second
        // extractor that also accepts the URL is exactly what the count is meant to reveal.
        for (const AnySiteExtractor &own : handler->extractors()) {
            if (own.matcher(url)) {
                ++answering;
                EXPECT_EQ(own.route.routeKey, s(c.routeKey));
                // The key is made of site, bridge family and route, for example
                // youtube.tarvio_helper.bridge.watch, or generic.tarvio_helper.bridge.generic for
                // the catch-all.
                EXPECT_EQ(own.extractorKey, s(c.siteKey) + s(".tarvio_helper.bridge.") + s(c.routeKey));
            }
        }
        // Zero would mean that the matchers disagree with the factory. Two would make the result
        // depend on the order in which the extractors are listed.
        EXPECT_EQ(answering, 1);

        // A URL of a known site is specific; one the catch-all took is not.
        const VideoSiteHandlerPtr specific = VideoSiteFactory::specificHandler(url);
        // For a known site the handler pointers are compared, so the lookup by URL and the lookup
        // by key have to give the same object and not just two handlers of one site.
        if (s(c.siteKey) == s("generic"))
            EXPECT_EQ(specific, nullptr);
        else
            EXPECT_EQ(specific, handler);
    }
}

// Pins the list of site handlers and the facts each one declares. The handlers are created
// directly from the bridge, so no registry is needed, and the catch-all is not part of this list.
TEST(SiteRouting, HandlersComeInRegistryOrderWithTheirSiteFacts) {
    const BridgeTestEnvironment env;
    const QList<VideoSiteHandlerPtr> handlers = siteSpecificHandlers(env.bridge());
    QStringList keys;
    for (const VideoSiteHandlerPtr &handler : handlers)
        keys.append(handler->siteName());
    // The comparison is sensitive to order: adding, removing or moving a site makes it fail, and
    // the expected list has to be changed together with the registry.
    EXPECT_EQ(keys,
              (QStringList{"youtube",   "bilibili", "dailymotion", "vimeo",  "tiktok",     "douyin",    "xiaohongshu",
                           "weibo",     "acfun",    "douyu",       "huya",   "sohu",       "cctv",      "twitter",
                           "instagram", "facebook", "twitch",      "reddit", "soundcloud", "nicovideo", "peertube",
                           "rumble",    "bandcamp", "bbc",         "nhk",    "ted"}));

    // The sites whose bridge policy must report collection support; the remaining typed ones must
    // report none. YouTube is missing from the set because the loop leaves before this property is
    // looked at.
    const QSet<QString> collections{"bbc",        "bandcamp", "bilibili", "nicovideo", "peertube",
                                    "soundcloud", "ted",      "tiktok",   "twitch"};
    for (const VideoSiteHandlerPtr &handler : handlers) {
        SCOPED_TRACE(handler->siteName().toStdString());
        const auto policy = handler->executionPolicy();
        // The policy is dereferenced right away, so a null one has to end the test here.
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->siteKey(), handler->siteName());
        EXPECT_FALSE(policy->inheritsGlobalClientHintOnRebind());
        // YouTube has an execution policy of its own kind. The continue skips the rest of the loop
        // body, so the cast, the collection flag and the route and domain checks below apply to
        // the other sites.
        if (handler->siteName() == s("youtube")) {
            EXPECT_EQ(policy->kind(), s("tarvio_helper.bridge.youtube"));
            continue;
        }
        EXPECT_EQ(policy->kind(), s("tarvio_helper.bridge.typed"));
        // The cast gives null if the policy has another type, hence the assertion that follows.
        // The raw pointer borrows from policy and is valid only while that variable lives, here
        // until the end of the iteration.
        const auto *bridge = dynamic_cast<const YTDLPBridgeSiteExecutionPolicy *>(policy.get());
        ASSERT_NE(bridge, nullptr);
        EXPECT_EQ(bridge->supportsCollections(), collections.contains(handler->siteName()));

        // Route keys are unique within a site, and every route belongs to the site's domains.
        QSet<QString> routeKeys;
        // The set of seen keys is made anew for each handler, so different sites may share a key
        // such as "video", but one site may not use it twice.
        for (const SiteRouteDescriptor &route : handler->routes()) {
            // The lookup comes before the insertion; the other way round every key would already
            // be found and the check would fail on the first route.
            EXPECT_FALSE(routeKeys.contains(route.routeKey)) << route.routeKey.toStdString();
            routeKeys.insert(route.routeKey);
            for (const QString &domain : route.supportedDomains) {
                // A route may narrow the domains of its site but not widen them: a host listed
                // only on the route would fall outside what the handler declares as its own.
                EXPECT_TRUE(SiteSessionPolicy::matchesHost(domain, handler->supportedDomains()))
                    << domain.toStdString();
            }
        }
        // Cookies of a site go only to its own hosts.
        for (const QString &domain : handler->sessionPolicy().requestDomains)
            EXPECT_TRUE(SiteSessionPolicy::matchesHost(domain, handler->supportedDomains())) << domain.toStdString();
    }
}

// Verifies that the options declared on a route arrive in the policy built for a URL, and that the
// whole set of options is equal, not just the field a row is about. For Bilibili, /bangumi/play/
// gives a flat preview of 50 entries, while /video/ gives no preview and no limit.
TEST(SiteRouting, RouteOptionsReachTheParsePolicy) {
    const BridgeTestEnvironment env;
    ScopedSiteRegistry registry(env.bridge());
    using Headers = QMap<QString, QString>;
    // Builds an expected value in one expression. A single flag sets both the flat preview and the
    // permission to import, because in these rows the two always go together. Leaving out the last
    // argument means that no extractor arguments are expected at all, which differs from an empty
    // map.
    const auto options = [](bool flat, std::optional<int> limit, std::optional<Headers> headers,
                            std::optional<Headers> extractorArgs = std::nullopt) {
        YTDLPBridgeSiteParseOptions result;
        result.preferFlatCollectionPreview = flat;
        result.allowCollectionImport = flat;
        result.collectionPreviewEntryLimit = limit;
        // The maps are taken by value, so they can be moved into the result without touching
        // anything of the caller's.
        result.httpHeaders = std::move(headers);
        result.extractorArgs = std::move(extractorArgs);
        return result;
    };
    const struct {
        const char *site;
        const char *url;
        // Compared as a whole with the decoded options, so an unexpected extra header or argument
        // fails the row as well.
        YTDLPBridgeSiteParseOptions expected;
    } cases[] = {
        {"bilibili", "https://www.bilibili.com/bangumi/play/ep268176",
         options(
             true, 50,
             Headers{{"Origin", "https://www.bilibili.com"}, {"Referer", "https://www.bilibili.com/bangumi/play/"}})},
        {"bilibili", "https://www.bilibili.com/video/BV1GJ411x7h7",
         options(false, std::nullopt,
                 Headers{{"Origin", "https://www.bilibili.com"}, {"Referer", "https://www.bilibili.com/"}})},
        {"bilibili", "https://b23.tv/BV1", options(false, std::nullopt, Headers{{"Referer", "https://b23.tv/"}})},
        // A playlist site's route with headers only: no collection preview.
        {"tiktok", "https://www.tiktok.com/@scout2015/video/1",
         options(false, std::nullopt,
                 Headers{{"Origin", "https://www.tiktok.com"}, {"Referer", "https://www.tiktok.com/"}})},
        {"bbc", "https://www.bbc.com/news/world-1",
         options(false, std::nullopt, Headers{{"Referer", "https://www.bbc.com/"}})},
        {"bbc", "https://www.bbc.co.uk/sounds/play/m1",
         options(false, std::nullopt, Headers{{"Referer", "https://www.bbc.co.uk/"}})},
        {"vimeo", "https://player.vimeo.com/video/1",
         options(false, std::nullopt,
                 Headers{{"Origin", "https://player.vimeo.com"}, {"Referer", "https://player.vimeo.com/"}})},
        {"douyin", "https://v.douyin.com/iRNBho6u/",
         options(false, std::nullopt,
                 Headers{{"Origin", "https://www.douyin.com"}, {"Referer", "https://www.douyin.com/"}})},
        // A page of no route gets the site-wide defaults.
        {"ted", "https://www.ted.com/about", options(true, 50, std::nullopt)},
        {"youtube", "https://www.youtube.com/playlist?list=PL1", options(true, 50, std::nullopt)},
        {"youtube", "https://youtu.be/dQw4w9WgXcQ",
         options(false, std::nullopt, std::nullopt, Headers{{"youtube", "player_client=web_safari,web_embedded"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // The handler is fetched by key and not by URL. That allows asking ted about its /about
        // page, which the routing table sends to generic, and so reaching the site-wide defaults.
        const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(s(c.site));
        ASSERT_NE(handler, nullptr);
        // The second argument is set to ANDROID on purpose, although no expected value mentions
        // it: the YouTube row must still come out with its own player_client list.
        const DownloadParsePolicy policy = handler->buildParsePolicy(s(c.url), s("ANDROID"));
        EXPECT_EQ(policy.siteKey, s(c.site));
        // Options travel inside the policy in a form that has to be decoded, so this also checks
        // that they survive the way in and out.
        EXPECT_EQ(decodeSiteOptions<YTDLPBridgeSiteParseOptions>(policy), c.expected);
    }
}

TEST(SiteRouting, StreamProfilesCarryTheRouteHeaders) {
    const BridgeTestEnvironment env;
    ScopedSiteRegistry registry(env.bridge());
    const VideoSiteHandlerPtr weibo = VideoSiteFactory::handler(s("weibo"));
    ASSERT_NE(weibo, nullptr);
    // The page URL comes first and the stream URL second. No format is passed, so the profile has
    // to be built from the two addresses alone.
    const auto profile = weibo->buildMediaRequestProfile(s("https://m.weibo.cn/status/4937282834317365"),
                                                         s("https://f.video.weibocdn.com/o0/x.mp4"), std::nullopt);
    // Stops the test before the fields of a missing profile are read.
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->sourceSite, s("weibo"));
    // The full map is compared, so Referer has to be the only header. The browser user agent is
    // expected in its own field and not among these headers.
    EXPECT_EQ(profile->httpHeaders, (QMap<QString, QString>{{"Referer", "https://weibo.com/"}}));
    EXPECT_EQ(profile->cookiePolicy, DownloadCookiePolicy::siteScoped);
    EXPECT_EQ(profile->userAgent, defaultBrowserUserAgent());
}

} // namespace
} // namespace tarvio
