/*
 * Checks how a site handler backed by the extractor bridge turns route declarations into parse
 * options, request profiles and parse outcomes. Table-driven tests call the synchronous builders
 * on a handler from makeHandler and compare whole structures, so a field that changes by surprise
 * fails a case too. The last fixture runs the asynchronous parse against a shell script: the
 * script is written first, the parse is started, and a Completion carries the outcome from another
 * thread to the test. Both fixtures declare the environment before the handler built from it, so
 * the handler member is destroyed first.
 */
#include "extractor/ytdlp_bridge_backed_site_handler.h"

#include "bridge_test_environment.h"
#include "platform/dispatch.h"
#include "storage/localization.h"
#include "support/callback_lifetime.h"
#include "support/wait.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tarvio {
namespace {

using test::BridgeTestEnvironment;
using test::ProgressLog;

// Decodes as UTF-8, which matters for the Chinese error prefix compared further down.
QString s(const char *text) { return QString::fromUtf8(text); }
using Headers = QMap<QString, QString>;

// The key doubles as the display name. With the default argument the route has no execution
// options at all, which the handler treats differently from options that are present but empty.
SiteRouteDescriptor route(const char *key, QStringList domains, std::optional<SiteRouteExecutionOptions> options = {}) {
    SiteRouteDescriptor r;
    r.routeKey = s(key);
    r.displayName = s(key);
    r.supportedDomains = std::move(domains);
    r.executionOptions = std::move(options);
    return r;
}

// The first member, the declared parse options, is left unset, so the route has execution options
// yet says nothing about collections.
SiteRouteExecutionOptions withOverrides(SiteRequestProfileOverrides overrides) {
    return SiteRouteExecutionOptions{std::nullopt, std::move(overrides)};
}

// A bridge-backed site with the shared route match.
class TestBridgeHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    TestBridgeHandler(SiteDescriptor facts, YTDLPBridgeEnvironment bridge)
        : YTDLPBridgeBackedSiteHandler(std::move(facts), std::move(bridge)) {}
};

// The playlists flag becomes the site's supportsPlaylist capability, from which the handler's
// site-wide collection defaults follow. It is fixed at construction, so a test that needs both
// settings builds two handlers.
std::shared_ptr<TestBridgeHandler> makeHandler(const BridgeTestEnvironment &env, QList<SiteRouteDescriptor> routes,
                                               bool playlists) {
    SiteDescriptor facts;
    facts.siteKey = s("site");
    facts.displayName = s("Site");
    facts.routes = std::move(routes);
    facts.capabilities.supportsPlaylist = playlists;
    return std::make_shared<TestBridgeHandler>(std::move(facts), env.bridge());
}

// The URL is the same whatever the key, so cases built with this can only differ through routeKey.
SiteRouteMatch matchOf(const char *routeKey) { return {s("site"), s(routeKey), s("https://x/"), std::nullopt}; }

// The expectation for a page whose route has no execution options, or which has no route. A
// playlist site previews flat, allows import and stops at 50 entries; any other site has both
// flags off and no limit.
YTDLPBridgeSiteParseOptions collectionDefaults(bool playlists) {
    YTDLPBridgeSiteParseOptions options;
    options.preferFlatCollectionPreview = playlists;
    options.allowCollectionImport = playlists;
    if (playlists)
        options.collectionPreviewEntryLimit = 50;
    return options;
}

TEST(BridgeRouteOptions, RouteDeclarationsAndOverridesMakeTheExtractorOptions) {
    const BridgeTestEnvironment env;
    // Sets three different override fields, since headers, user agent and cookie policy each have
    // to reach the extractor options as well as the request profile.
    SiteRequestProfileOverrides refererOnly;
    refererOnly.httpHeaders = {{s("Referer"), s("https://home/")}};
    refererOnly.userAgent = s("UA-override");
    refererOnly.cookiePolicy = DownloadCookiePolicy::none;

    YTDLPBridgeSiteParseOptions declared;
    declared.preferFlatCollectionPreview = true;
    declared.collectionPreviewEntryLimit = 7;
    // X-Both also appears in the clash overrides and X-Base does not, so one map shows both
    // outcomes of the merge: a replaced value and a kept one.
    declared.httpHeaders = Headers{{s("X-Both"), s("base")}, {s("X-Base"), s("b")}};
    declared.userAgent = s("UA-base");
    declared.formatFilter = s("best");
    declared.extractorArgs = Headers{{s("generic"), s("impersonate")}};
    SiteRequestProfileOverrides clash;
    clash.httpHeaders = {{s("X-Both"), s("override")}};

    // Belongs to the second route keyed "dup". If the lookup went on past the first match,
    // X-Second or the declared options would show up in the result.
    SiteRequestProfileOverrides dupSecond;
    dupSecond.httpHeaders = {{s("X-Second"), s("never")}};

    const QList<SiteRouteDescriptor> routes{
        route("plain", {s("plain.test")}),
        route("overridesOnly", {s("o.test")}, withOverrides(refererOnly)),
        route("both", {s("b.test")}, SiteRouteExecutionOptions{declared, clash}),
        route("emptyBoth", {s("e.test")},
              SiteRouteExecutionOptions{YTDLPBridgeSiteParseOptions{}, SiteRequestProfileOverrides{}}),
        route("dup", {s("d.test")}, SiteRouteExecutionOptions{YTDLPBridgeSiteParseOptions{}, std::nullopt}),
        route("dup", {s("d2.test")}, SiteRouteExecutionOptions{declared, dupSecond}),
    };

    // Starts from default-constructed options and not from collectionDefaults(true): once a route
    // has execution options, the site's limit of 50 no longer applies to it.
    YTDLPBridgeSiteParseOptions expectedOverridesOnly;
    expectedOverridesOnly.httpHeaders = refererOnly.httpHeaders;
    expectedOverridesOnly.userAgent = s("UA-override");
    expectedOverridesOnly.cookiePolicy = DownloadCookiePolicy::none;
    YTDLPBridgeSiteParseOptions expectedBoth = declared;
    // Headers are merged key by key. X-Both exists on both sides and takes "override", X-Base
    // exists only in the declaration and stays "b". The other declared fields, such as the limit
    // of 7, are unchanged.
    expectedBoth.httpHeaders = Headers{{s("X-Both"), s("override")}, {s("X-Base"), s("b")}};

    const struct {
        bool playlists;
        std::optional<SiteRouteMatch> match;
        YTDLPBridgeSiteParseOptions options;
        SiteRequestProfileOverrides overrides;
    } cases[] = {
        {true, std::nullopt, collectionDefaults(true), {}},
        {false, std::nullopt, collectionDefaults(false), {}},
        {true, matchOf("unknown"), collectionDefaults(true), {}},
        {true, matchOf("plain"), collectionDefaults(true), {}},
        {false, matchOf("plain"), collectionDefaults(false), {}},
        // Options that only override the profile switch collections off, even on a playlist site.
        {true, matchOf("overridesOnly"), expectedOverridesOnly, refererOnly},
        {true, matchOf("both"), expectedBoth, clash},
        // No headers on either side: absent, not an empty map.
        {true, matchOf("emptyBoth"), YTDLPBridgeSiteParseOptions{}, {}},
        // Only the first route of a key counts, even when it has no overrides.
        {true, matchOf("dup"), YTDLPBridgeSiteParseOptions{}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.match ? c.match->routeKey.toStdString() : std::string("no match"));
        // A new handler for each case, because the playlist capability cannot be changed after
        // construction.
        const auto handler = makeHandler(env, routes, c.playlists);
        EXPECT_EQ(handler->bridgeParseOptions(c.match), c.options);
        // The overrides come back as the route declares them, not merged: for "both" this is the
        // single X-Both header, while the options above also carry X-Base.
        EXPECT_EQ(handler->bridgeRequestProfileOverrides(c.match), c.overrides);
    }
}

// Follows the same options through buildParsePolicy, which finds the route from the page address
// instead of being given a match.
TEST(BridgeRouteOptions, PagePolicyCarriesTheOptionsOfThePageRoute) {
    const BridgeTestEnvironment env;
    SiteRequestProfileOverrides overrides;
    overrides.httpHeaders = {{s("Referer"), s("https://video.test/")}};
    const auto handler = makeHandler(
        env, {route("video", {s("video.test")}, withOverrides(overrides)), route("other", {s("other.test")})}, true);

    const DownloadParsePolicy policy = handler->buildParsePolicy(s("https://www.video.test/v/1"), s("hint"));
    EXPECT_EQ(policy.siteKey, s("site"));
    EXPECT_EQ(policy.mode, DownloadParseMode::standard);
    YTDLPBridgeSiteParseOptions expected;
    expected.httpHeaders = overrides.httpHeaders;
    // The policy holds the site options in encoded form, so they are decoded to their type before
    // the comparison.
    EXPECT_EQ(decodeSiteOptions<YTDLPBridgeSiteParseOptions>(policy), expected);

    // A page of no route gets the site-wide defaults, like the site-wide policy.
    const DownloadParsePolicy unrouted = handler->buildParsePolicy(s("https://elsewhere.test/"), std::nullopt);
    EXPECT_EQ(decodeSiteOptions<YTDLPBridgeSiteParseOptions>(unrouted), collectionDefaults(true));
    // The two policies are equal as a whole, so nothing in an unrouted policy depends on the page
    // address.
    EXPECT_EQ(unrouted, handler->buildParsePolicy(std::nullopt));
}

class BridgeRequestProfiles : public ::testing::Test {
protected:
    // Two routes with complementary overrides: "video" sets only headers, "agent" sets everything
    // but headers. A case can then tell which route was applied from the fields that changed.
    BridgeRequestProfiles() {
        SiteRequestProfileOverrides video;
        video.httpHeaders = {{s("Referer"), s("https://video.test/")}, {s("X-Clash"), s("route")}};
        SiteRequestProfileOverrides agent;
        agent.userAgent = QString(); // present, though empty
        agent.cookiePolicy = DownloadCookiePolicy::none;
        agent.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::none};
        handler = makeHandler(env, {route("video", {s("video.test")}, withOverrides(video)),
                               route("agent", {s("agent.test")}, withOverrides(agent))},
                              false);
    }

    // The profile expected when neither a route nor a stream adds anything. Cases edit a copy of
    // it, so each one spells out just its differences from these defaults.
    static DownloadRequestProfile expectedProfile(const QString &url) {
        DownloadRequestProfile profile;
        profile.url = url;
        profile.sourceSite = s("site");
        profile.streamingProtocolRaw = s("https");
        profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
        profile.userAgent = defaultBrowserUserAgent();
        return profile;
    }
    // Must stay equal to the headers the constructor gives the "video" route.
    static Headers videoHeaders() { return {{s("Referer"), s("https://video.test/")}, {s("X-Clash"), s("route")}}; }

    const BridgeTestEnvironment env;
    std::shared_ptr<TestBridgeHandler> handler;
};

// Tables the precedence between the page's route, the download URL's route and the stream. Each
// case lists a page, a URL and a stream, and the profile that must come out, or none.
TEST_F(BridgeRequestProfiles, StreamsAndRoutesMakeTheProfile) {
    const QString media = s("https://cdn.test/m.bin");
    const QString videoPage = s("https://www.video.test/watch/1");

    VideoStreamFormat hls;
    hls.streamingProtocol = StreamingProtocol::hlsManifest;
    // X-Clash is also set by the "video" route, so it shows which side wins. The User-Agent header
    // has no rival there and must survive the merge.
    hls.httpHeaders = Headers{{s("X-Clash"), s("stream")}, {s("User-Agent"), s("StreamUA")}};
    hls.runtimeMetadata = ParseRuntimeMetadata{};
    hls.runtimeMetadata->siteContext = SiteRuntimeContext{GenericRuntimeContext{{{s("k"), s("v")}}}};

    VideoStreamFormat share;
    // This manifest source goes with the special treatment expected below: the stream's agent
    // header also becomes the profile's user agent, cookies are off and the download uses one
    // connection. The HLS stream has an agent header too, but its profile keeps the default
    // browser agent.
    share.manifestSource = s("douyin-share");
    share.streamingProtocol = StreamingProtocol::dashSegments;
    share.httpHeaders = Headers{{s("User-Agent"), s("ShareUA")}};
    VideoStreamFormat shareWithoutAgent = share;
    // The header is present with no text, which must not count as an agent the stream brings
    // along.
    shareWithoutAgent.httpHeaders = Headers{{s("User-Agent"), QString()}};
    VideoStreamFormat metadataWithoutContext;
    metadataWithoutContext.runtimeMetadata = ParseRuntimeMetadata{};

    // Wraps the edited baseline in an optional, because the table's expected column also has to
    // express "no profile".
    const auto make = [&](auto edit) {
        DownloadRequestProfile profile = expectedProfile(media);
        edit(profile);
        return std::optional(profile);
    };
    const struct {
        const char *name;
        std::optional<QString> page;
        QString url;
        std::optional<VideoStreamFormat> format;
        std::optional<DownloadRequestProfile> expected;
    } cases[] = {
        {"no stream, page route", videoPage, media, std::nullopt,
         make([&](DownloadRequestProfile &p) { p.httpHeaders = videoHeaders(); })},
        {"HLS stream: route headers win, its own agent header stays a header", videoPage, media, hls,
         make([&](DownloadRequestProfile &p) {
             p.streamingProtocolRaw = s("m3u8_native");
             p.httpHeaders = videoHeaders();
             p.httpHeaders.insert(s("User-Agent"), s("StreamUA"));
             p.siteContext = SiteRequestContext{hls.runtimeMetadata->siteContext};
         })},
        {"share-page stream keeps its agent, no cookies, one connection", videoPage, media, share,
         make([&](DownloadRequestProfile &p) {
             p.streamingProtocolRaw = s("http_dash_segments");
             p.httpHeaders = videoHeaders();
             p.httpHeaders.insert(s("User-Agent"), s("ShareUA"));
             // The "video" route sets no cookie policy, so this value can only come from the
             // stream.
             p.cookiePolicy = DownloadCookiePolicy::none;
             p.userAgent = s("ShareUA");
             p.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection};
         })},
        {"share-page stream with an empty agent: the override's, even empty", s("https://agent.test/p"), media,
         shareWithoutAgent, make([&](DownloadRequestProfile &p) {
             p.streamingProtocolRaw = s("http_dash_segments");
             p.httpHeaders = {{s("User-Agent"), QString()}};
             p.cookiePolicy = DownloadCookiePolicy::none;
             // The stream's agent is empty, so the "agent" route's override decides. That override
             // is present though empty, and it replaces the default browser agent. Qt compares
             // null and empty strings as equal, so this does not tell the two apart.
             p.userAgent = QString();
             // The "agent" route asks for DownloadChunkStrategyKind::none, so the stream's single
             // connection takes precedence over the route's tuning.
             p.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection};
         })},
        {"page of no route: the download URL's route", s("https://nowhere.test/"), s("https://agent.test/m.mp4"),
         std::nullopt,
         [&] {
             // The page matches no route but the media host agent.test does, so that route's
             // overrides apply here. The page comes first when it does match: the cases with a
             // video page get the "video" headers although cdn.test has no route.
             DownloadRequestProfile p = expectedProfile(s("https://agent.test/m.mp4"));
             p.cookiePolicy = DownloadCookiePolicy::none;
             p.userAgent = QString();
             p.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::none};
             return std::optional(p);
         }()},
        {"metadata without a site context: no context", std::nullopt, media, metadataWithoutContext,
         make([](DownloadRequestProfile &) {})},
        {"empty download URL", videoPage, QString(), hls, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handler->buildBridgeMediaRequestProfile(c.page, c.url, c.format), c.expected);
        // The general entry point must give the same result as the bridge-specific one, including
        // no profile for an empty URL.
        EXPECT_EQ(handler->buildMediaRequestProfile(c.page, c.url, c.format), c.expected);
    }
}

// Covers the two sources of a fallback profile. A stored selection that decodes is used as it is;
// without one, a profile is rebuilt from the download URL and the address found in the task's raw
// input.
TEST_F(BridgeRequestProfiles, StoredTasksGiveTheirSelectionOrARebuiltProfile) {
    DownloadRequestProfile videoProfile = expectedProfile(s("https://cdn.test/video"));
    DownloadRequestProfile audioProfile = expectedProfile(s("https://cdn.test/audio"));
    // Differs from what a rebuild would produce, so getting it back shows that the stored profile
    // was used unchanged.
    audioProfile.userAgent = s("stored");
    const auto snapshot = [](std::optional<DownloadRequestProfile> profile) {
        DownloadResolvedFormatSnapshot snap;
        snap.formatId = s("f");
        snap.requestProfile = std::move(profile);
        return snap;
    };
    const auto recordWith = [](std::optional<DownloadResolvedSelection> selection, const QString &rawInput) {
        DownloadTaskRecord record;
        record.rawInput = rawInput;
        // No route accepts stored.test. The "video" headers expected in the rebuilt cases can
        // therefore only come from an address in rawInput.
        record.url = s("https://stored.test/");
        if (selection)
            record.selectionResolvedJson = toJsonText(*selection);
        return record;
    };
    DownloadResolvedSelection both;
    both.video = snapshot(videoProfile);
    both.audio = snapshot(audioProfile);
    DownloadResolvedSelection audioWithoutProfile;
    audioWithoutProfile.video = snapshot(videoProfile);
    audioWithoutProfile.audio = snapshot(std::nullopt);
    // Has neither snapshot but is still a valid selection once written as JSON, so it must end in
    // no profile and not in a rebuilt one.
    const DownloadResolvedSelection neither;

    const QString download = s("https://cdn.test/fresh");
    DownloadRequestProfile rebuiltForVideoPage = expectedProfile(download);
    rebuiltForVideoPage.httpHeaders = videoHeaders();
    DownloadTaskRecord undecodable = recordWith(std::nullopt, s("https://video.test/1"));
    // Text that does not decode counts as no selection, so this record is rebuilt from its raw
    // input.
    undecodable.selectionResolvedJson = s("{not json");

    const struct {
        const char *name;
        std::optional<DownloadTaskRecord> record;
        bool preferAudio;
        std::optional<DownloadRequestProfile> expected;
    } cases[] = {
        {"video preferred", recordWith(both, s("https://video.test/1")), false, videoProfile},
        {"audio preferred", recordWith(both, s("https://video.test/1")), true, audioProfile},
        {"audio without a profile falls to the video's", recordWith(audioWithoutProfile, QString()), true,
         videoProfile},
        // A URL-based profile could be built, but a stored selection decides alone.
        {"selection without snapshots", recordWith(neither, s("https://video.test/1")), false, std::nullopt},
        {"address inside a sentence", recordWith(std::nullopt, s("look: https://www.video.test/v/1 it is good")), false,
         rebuiltForVideoPage},
        {"undecodable selection", undecodable, false, rebuiltForVideoPage},
        {"raw input without an address", recordWith(std::nullopt, s("just words")), false, expectedProfile(download)},
        {"no task", std::nullopt, false, expectedProfile(download)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handler->buildBridgeFallbackMediaRequestProfile(c.record, c.preferAudio, download), c.expected);
        EXPECT_EQ(handler->buildFallbackMediaRequestProfile(c.record, c.preferAudio, download), c.expected);
    }
}

// The asynchronous parse against a stand-in extractor.
class BridgeBackedParse : public ::testing::Test {
protected:
    BridgeBackedParse() { handler = makeHandler(env, {route("video", {s("video.test")})}, true); }

    // Replaces the extractor with a script that prints the given JSON. The document goes through a
    // file and cat, so its quotes and backslashes need no shell escaping. The script also records
    // each run, which lets tests count starts.
    void helperPrinting(const QByteArray &json) {
        const QString file = env.path("document.json");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(json);
        // Closing flushes the buffered bytes, so the script reads the complete document.
        out.close();
        env.writeRecordingHelper(QStringLiteral("cat '%1'\n").arg(file));
    }

    // Collects one completion and the thread it ran on.
    template <typename Outcome> struct Completion {
        std::mutex lock;
        std::optional<Outcome> outcome;
        std::atomic<int> calls{0};
        std::atomic<bool> onMainThread{false};
        test::CallbackLifetime lifetime;
        // The callback uses this object through a plain pointer, so the Completion must outlive
        // the callback. The captured keep is released with the callback, which lets a test wait
        // until nobody can call it again.
        std::function<void(Outcome)> callback() {
            return [this, keep = lifetime.take()](Outcome value) {
                onMainThread = platform::isMainThread();
                std::lock_guard guard(lock);
                outcome = std::move(value);
                // Counted last, after the outcome is stored, so a waiter that sees a count above
                // zero finds an outcome. The lock is still held here, which is why readers take it
                // before looking at the outcome.
                ++calls;
            };
        }
        bool wait() {
            return test::waitUntil([this] { return calls.load() > 0; }, std::chrono::seconds(30));
        }
    };

    // Runs parseResult to its end and checks the rules that hold for any parse here: it completes
    // off the main thread, and exactly once. Progress texts gather in the fixture's log over all
    // calls within a test.
    SiteParseOutcome parse(const QString &url, std::shared_ptr<ParseCancellationToken> token = nullptr) {
        Completion<SiteParseOutcome> done;
        handler->parseResult(url, {}, std::nullopt, std::move(token), progress.callback(), done.callback());
        // A non-fatal check, since gtest's fatal assertions cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(done.wait());
        EXPECT_FALSE(done.onMainThread.load());
        // Exactly once: the callback is let go without a second call.
        EXPECT_TRUE(done.lifetime.waitReleased());
        EXPECT_EQ(done.calls.load(), 1);
        std::lock_guard guard(done.lock);
        // If no completion came, the caller gets an ordinary parse error instead of reading an
        // empty optional.
        return done.outcome.value_or(std::unexpected(SiteParseError(VideoError::parse(s("no completion")))));
    }

    BridgeTestEnvironment env;
    ProgressLog progress;
    std::shared_ptr<TestBridgeHandler> handler;
};

TEST_F(BridgeBackedParse, ResultsCarryTheSiteAndTheRouteOfThePage) {
    helperPrinting(R"({"id": "v1", "title": "Clip", "formats": [{"url": "https://cdn.test/v.mp4", "height": 720}]})");
    const QString page = s("https://www.video.test/v/1");
    auto outcome = parse(page);
    ASSERT_TRUE(outcome.has_value());
    const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->siteKey, s("site"));
    // The route is recorded with the page address that was asked for, not with an address from the
    // document.
    EXPECT_EQ(media->route, (SiteRouteMatch{s("site"), s("video"), page, std::nullopt}));
    EXPECT_EQ(media->parsedVideoInfo.title, s("Clip"));
    EXPECT_EQ(progress.snapshot().value(0), L(QStringLiteral("parse.step.callHelper")));
    // One parse starts the extractor once; the second parse below brings the count to two.
    EXPECT_EQ(env.recordedRuns().size(), 1);

    // A page of the site that none of its routes accepts is still parsed, without a route.
    outcome = parse(s("https://unrouted.test/x"));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_NE(mediaDescriptor(*outcome), nullptr);
    EXPECT_FALSE(mediaDescriptor(*outcome)->route.has_value());
    EXPECT_EQ(env.recordedRuns().size(), 2);
}

// The same playlist document goes through both entry points: parseResult succeeds with a
// collection, while parseVideo has no way to return one and must fail.
TEST_F(BridgeBackedParse, SingleMediaParseRejectsCollections) {
    helperPrinting(R"({"_type": "playlist", "title": "List", "entries": [{"url": "https://www.video.test/v/2"}]})");
    const QString page = s("https://www.video.test/list");
    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_NE(collectionDescriptor(*outcome), nullptr);

    Completion<ParsedVideoOutcome> done;
    handler->parseVideo(page, {}, std::nullopt, done.callback());
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.onMainThread.load());
    std::lock_guard guard(done.lock);
    ASSERT_FALSE(done.outcome->has_value());
    const VideoError *error = videoError(done.outcome->error());
    ASSERT_NE(error, nullptr);
    // Compares the whole error, so both its kind and its localized text are fixed.
    EXPECT_EQ(*error, VideoError::parse(L(s("error.collectionPreviewUnsupported"))));
}

TEST_F(BridgeBackedParse, MediaParseGivesTheItemAndPassesFailuresOn) {
    helperPrinting(R"({"id": "v1", "title": "Clip", "formats": [{"url": "https://cdn.test/v.mp4"}]})");
    {
        // The inner block ends the first Completion and its lock before the second parse reuses
        // the name.
        Completion<ParsedVideoOutcome> done;
        ProgressLog texts;
        handler->parseVideo(s("https://www.video.test/v/1"), {}, std::nullopt, texts.callback(), done.callback());
        ASSERT_TRUE(done.wait());
        std::lock_guard guard(done.lock);
        ASSERT_TRUE(done.outcome->has_value());
        EXPECT_EQ((*done.outcome)->videoId, s("v1"));
        EXPECT_TRUE(texts.snapshot().contains(L(QStringLiteral("parse.step.videoMetadata"))));
    }

    // From here the extractor fails with a message on stderr and exit code 3. Both the localized
    // prefix and the stderr text must reach the caller.
    env.writeHelper(s("echo 'ERROR: no video here' >&2\nexit 3\n"));
    Completion<ParsedVideoOutcome> done;
    handler->parseVideo(s("https://www.video.test/v/1"), {}, std::nullopt, done.callback());
    ASSERT_TRUE(done.wait());
    std::lock_guard guard(done.lock);
    ASSERT_FALSE(done.outcome->has_value());
    const VideoError *error = videoError(done.outcome->error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, VideoError::Kind::parse);
    EXPECT_TRUE(error->message.startsWith(s("tarvio_helper 解析失败: "))) << error->message.toStdString();
    EXPECT_TRUE(error->message.contains(s("no video here")));
}

TEST_F(BridgeBackedParse, CancellationEndsTheParseAndTheExtractor) {
    // Cancelled before the call: nothing runs and nothing is reported.
    helperPrinting(R"({"id": "v1"})");
    // Cancelling before the call has to prevent the start itself. The recording script would leave
    // a run behind, so an empty record shows that it was never launched.
    auto token = std::make_shared<ParseCancellationToken>();
    token->cancel();
    SiteParseOutcome outcome = parse(s("https://www.video.test/v/1"), token);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(isCancellation(outcome.error()));
    EXPECT_TRUE(env.recordedRuns().isEmpty());
    EXPECT_TRUE(progress.snapshot().isEmpty());

    // Cancelled while the extractor runs: the program is ended and the parse is cancelled, not
    // failed.
    const QString pidFile = env.path("helper.pid");
    // The script stores its own process id and then uses exec, which keeps that id while the shell
    // becomes sleep. The recorded id is therefore that of the process that has to end.
    env.writeHelper(QStringLiteral("echo $$ > '%1'\nexec sleep 60\n").arg(pidFile));
    token = std::make_shared<ParseCancellationToken>();
    Completion<SiteParseOutcome> done;
    handler->parseResult(s("https://www.video.test/v/1"), {}, std::nullopt, token, {}, done.callback());
    // Waits for the script's file, so the cancellation arrives while the program is running and
    // not before its start.
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(pidFile); }, std::chrono::seconds(20)));
    token->cancel();
    ASSERT_TRUE(done.wait());
    std::lock_guard guard(done.lock);
    ASSERT_FALSE(done.outcome->has_value());
    EXPECT_TRUE(isCancellation(done.outcome->error()));
    QFile pid(pidFile);
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    // Linux exposes a process's state under this path. The trim removes the newline that echo
    // wrote after the id.
    const QByteArray procPath = "/proc/" + pid.readAll().trimmed() + "/stat";
    // The program is gone (or at most a zombie being reaped).
    EXPECT_TRUE(test::waitUntil(
        [&] {
            QFile stat(QString::fromLatin1(procPath));
            // Opening fails once the process is gone. In the stat text the state letter follows
            // the program name in parentheses, so ") Z " marks a zombie.
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        },
        std::chrono::seconds(30)));
}

} // namespace
} // namespace tarvio
