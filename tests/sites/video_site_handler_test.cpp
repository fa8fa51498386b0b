// The behaviour every site handler gets unless it brings its own.
#include "sites/video_site_handler.h"
#include "sites/ytdlp_bridge_site_execution_policy.h"
#include "test_site_handler.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <atomic>

namespace tarvio {
namespace {

using test::TestSiteHandler;
using test::testRoute;
using test::testSite;

// The site is "alpha" on alpha.test in each test; only the routes and playlist support vary. Tests
// that never route a URL pass an empty list.
std::shared_ptr<TestSiteHandler> makeHandler(QList<SiteRouteDescriptor> routes, bool playlists = false) {
    auto facts = testSite(QStringLiteral("alpha"), std::move(routes), {QStringLiteral("alpha.test")});
    facts.capabilities.supportsPlaylist = playlists;
    return std::make_shared<TestSiteHandler>(std::move(facts));
}

TEST(VideoSiteHandler, ExtractorsAnswerOnlyForTheRouteTheSitePicks) {
    // Both routes accept /video/1; the site's own match picks the first route in list order, so
    // only that extractor answers, although the second has the higher priority.
    const auto handler = makeHandler({testRoute("page", {"alpha.test"}, {}, 0),
                                      testRoute("video", {"alpha.test"}, {"/video"}, 50),
                                      testRoute("clips", {"clips.test"})});
    // One extractor per route, in the same order, which is why the indexes below line up with
    // routes().
    const auto extractors = handler->extractors();
    ASSERT_EQ(extractors.size(), 3);
    // The key joins site, family and route key with dots: "alpha", "tarvio_helper.bridge" and
    // "video".
    EXPECT_EQ(extractors[1].extractorKey, "alpha.tarvio_helper.bridge.video");
    EXPECT_EQ(extractors[1].family, "tarvio_helper.bridge");
    EXPECT_EQ(extractors[1].siteKey, "alpha");
    EXPECT_EQ(extractors[1].route, handler->routes()[1]);

    const QString url = QStringLiteral("https://www.alpha.test/video/1");
    const auto first = extractors[0].matcher(url);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (SiteRouteMatch{"alpha", "page", url, std::nullopt}));
    EXPECT_FALSE(extractors[1].matcher(url));
    EXPECT_FALSE(extractors[2].matcher(url));
    // Shows that the third extractor does answer for its own host, so its refusal above comes from
    // the URL and not from a matcher that never accepts.
    EXPECT_TRUE(extractors[2].matcher(QStringLiteral("https://clips.test/x")));

    // A site with its own matcher decides for its extractors too.
    handler->customRouteMatch = [](const QString &u) {
        // Accepts whatever URL it is given and names the "video" route, reversing the earlier
        // result for the same URL.
        return std::optional(SiteRouteMatch{"alpha", "video", u, std::nullopt});
    };
    // These extractors were created before the custom match was set, so their matchers must ask
    // the handler at call time and compare the returned route key with their own.
    EXPECT_FALSE(extractors[0].matcher(url));
    EXPECT_TRUE(extractors[1].matcher(url));
}

TEST(VideoSiteHandler, ExtractorParserReachesTheHandlerAndKeepsItAlive) {
    auto handler = makeHandler({testRoute("video", {"alpha.test"})});
    const auto extractor = handler->extractors().first();
    const std::weak_ptr<TestSiteHandler> weak = handler;
    // Drops the test's only owning pointer. From here the handler lives through the extractor,
    // whose callbacks hold it; with a weak or raw pointer there, the next check would fail.
    handler.reset();
    ASSERT_FALSE(weak.expired());

    // The completion runs on another thread. It writes outcome first and sets done last, so once
    // the wait has seen done, the plain outcome can be read without a lock.
    std::atomic<bool> done = false;
    std::optional<SiteParseOutcome> outcome;
    const auto token = std::make_shared<ParseCancellationToken>();
    extractor.parser(QStringLiteral("https://alpha.test/v"), CookieMap{{"sid", "1"}},
                     DownloadParsePolicy{QStringLiteral("alpha")}, token, {}, [&](SiteParseOutcome result) {
                         outcome = std::move(result);
                         done = true;
                     });
    ASSERT_TRUE(test::waitUntil([&] { return done.load(); }));
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(siteKeyOf(**outcome), "alpha");
    // The lock succeeds because extractor is still in scope and owns the handler.
    const auto calls = weak.lock()->calls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].cookies.value("sid"), "1");
    EXPECT_EQ(calls[0].parsePolicy->siteKey, "alpha");
    // Compares pointers: the handler must receive the caller's own token, or cancelling it would
    // not reach the parse.
    EXPECT_EQ(calls[0].token, token);
}

TEST(VideoSiteHandler, StreamUrlExpiry) {
    const auto handler = makeHandler({});
    // A fixed clock keeps the boundary cases exact: 1700000000 equals now and is expired,
    // 1700000001 is one second ahead and is not.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    // A URL counts as expired only when its first "expire" item is a number not later than now. A
    // missing, empty or non-numeric value, "nan" included, means not expired, so such links stay
    // in use.
    const struct {
        const char *url;
        bool expired;
    } cases[] = {
        {"https://cdn.test/v.mp4?expire=0", true},
        {"https://cdn.test/v.mp4?expire=1700000000", true}, // the current second counts
        {"https://cdn.test/v.mp4?expire=1699999999.5", true},
        {"https://cdn.test/v.mp4?expire=1700000001", false},
        {"https://cdn.test/v.mp4?a=1&expire=1&expire=9999999999", true}, // first item decides
        {"https://cdn.test/v.mp4?expire=9999999999&expire=1", false},
        {"https://cdn.test/v.mp4?Expire=0", false}, // name is case-sensitive
        {"https://cdn.test/v.mp4?expire=soon", false},
        {"https://cdn.test/v.mp4?expire=", false},
        {"https://cdn.test/v.mp4?expire", false},
        {"https://cdn.test/v.mp4?expire=nan", false},
        {"https://cdn.test/v.mp4", false},
        {"https://cdn.test/v.mp4?", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(handler->isStreamUrlExpired(QString::fromUtf8(c.url), now), c.expired) << c.url;
    // Without a time argument the current clock is used; 10 is ten seconds after the 1970 epoch,
    // long past.
    EXPECT_TRUE(handler->isStreamUrlExpired(QStringLiteral("https://cdn.test/v?expire=10")));
}

TEST(VideoSiteHandler, SubtitleTargetsAndProfiles) {
    const auto handler = makeHandler({});
    SubtitleTrack bare;
    bare.baseUrl = QStringLiteral("https://subs.test/base");
    // With no variants the base URL is used and the format falls back to "vtt".
    EXPECT_EQ(handler->resolveSubtitleTarget(bare), (SubtitleDownloadTarget{"https://subs.test/base", "vtt"}));

    SubtitleTrack variants = bare;
    variants.variants = {{"srv3", "https://subs.test/a.srv3", false}, {"json3", "https://subs.test/a.json3", true}};
    // The preferred flag beats list order: json3 is second but flagged.
    EXPECT_EQ(handler->resolveSubtitleTarget(variants), (SubtitleDownloadTarget{"https://subs.test/a.json3", "json3"}));
    variants.variants[1].isPreferred = false;
    // With no variant flagged, the first one wins, here srv3, and the base URL is still not used.
    EXPECT_EQ(handler->resolveSubtitleTarget(variants), (SubtitleDownloadTarget{"https://subs.test/a.srv3", "srv3"}));

    // The profile is built for the same target that was just resolved, so it must point at a.srv3.
    const auto profile = handler->buildSubtitleRequestProfile(variants);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->url, "https://subs.test/a.srv3");
    EXPECT_EQ(profile->sourceSite, "alpha");
    EXPECT_EQ(profile->streamingProtocolRaw, "https");
    EXPECT_TRUE(profile->httpHeaders.isEmpty());
    EXPECT_EQ(profile->cookiePolicy, DownloadCookiePolicy::siteScoped);
    EXPECT_EQ(profile->userAgent, defaultBrowserUserAgent());
    // Pins the length of the shared user agent text, so an edit to that string has to update this
    // number too.
    EXPECT_EQ(defaultBrowserUserAgent().size(), 111);
    EXPECT_FALSE(profile->siteContext);
    EXPECT_FALSE(profile->downloadTuning);

    // The chosen URL is empty (an empty first variant wins over the base URL): no profile.
    SubtitleTrack emptyVariant = bare;
    emptyVariant.variants = {{"vtt", "", false}};
    EXPECT_FALSE(handler->buildSubtitleRequestProfile(emptyVariant));
    // A default track has neither variants nor a base URL, so there is nothing to request.
    EXPECT_FALSE(handler->buildSubtitleRequestProfile(SubtitleTrack{}));
}

TEST(VideoSiteHandler, SharedAnswersAndExecutionPolicy) {
    const auto handler = makeHandler({testRoute("video", {"alpha.test"})}, /*playlists=*/true);
    // A non-empty jar, to show that the shared login answers stay false even when cookies are
    // present.
    const CookieMap cookies{{"SESSDATA", "x"}};
    EXPECT_FALSE(handler->shouldPromptForLogin(cookies));
    EXPECT_FALSE(handler->shouldAutoOpenLoginWebView(cookies));
    EXPECT_FALSE(handler->shouldAttemptBrowserCookiesBeforeWebLogin(cookies));
    // The two sizes differ on purpose: even a mismatch does not clear resume state by default.
    EXPECT_FALSE(handler->shouldClearMismatchedResumeState(QStringLiteral("https://cdn.test/v"), 10, 20));
    VideoStreamFormat format;
    format.url = QStringLiteral("https://cdn.test/v?sig=1");
    EXPECT_EQ(handler->decryptStreamUrl(format), format.url);

    const SiteDescriptor descriptor = handler->descriptor();
    EXPECT_EQ(descriptor.siteKey, "alpha");
    EXPECT_EQ(descriptor.routes, handler->routes());
    EXPECT_TRUE(descriptor.capabilities.supportsPlaylist);

    // inheritsClientHint is left false, so the test handler hands out the shared policy rather
    // than its own test one.
    const auto policy = handler->executionPolicy();
    EXPECT_EQ(policy->siteKey(), "alpha");
    EXPECT_EQ(policy->kind(), "tarvio_helper.bridge.typed");
    EXPECT_FALSE(policy->inheritsGlobalClientHintOnRebind());

    // The site-wide policy follows the collection support and ignores the hint.
    const struct {
        bool collections;
        bool flags;
        std::optional<int> limit;
    } cases[] = {{true, true, 50}, {false, false, std::nullopt}};
    for (const auto &c : cases) {
        // The key differs from the handler's "alpha", so the result can only come from the
        // constructor arguments.
        const YTDLPBridgeSiteExecutionPolicy bridge(QStringLiteral("beta"), c.collections);
        const DownloadParsePolicy parsePolicy = bridge.buildParsePolicy(QStringLiteral("ios"));
        EXPECT_EQ(parsePolicy.siteKey, "beta");
        EXPECT_EQ(parsePolicy.mode, DownloadParseMode::standard);
        const auto options = ytdlpBridgeOptions(parsePolicy);
        ASSERT_TRUE(options);
        // Starts from default options and sets just three fields, so the comparison also fails if
        // the hint "ios" or anything else leaks into the options.
        YTDLPBridgeSiteParseOptions expected;
        expected.preferFlatCollectionPreview = c.flags;
        expected.allowCollectionImport = c.flags;
        expected.collectionPreviewEntryLimit = c.limit;
        EXPECT_EQ(*options, expected);
    }
    // The typed empty optional selects the site-wide overload, which the test handler brings back
    // with a using declaration; its own two-argument override would otherwise hide it. The handler
    // must give the same policy as its execution policy does.
    EXPECT_EQ(handler->buildParsePolicy(std::optional<QString>()), policy->buildParsePolicy(std::nullopt));
}

} // namespace
} // namespace tarvio
