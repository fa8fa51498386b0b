/*
 * Tests the YouTube handler in two layers. The plain tests call it directly for route matches,
 * parse options, and stream and subtitle requests, without starting a helper. The YouTubeParse
 * fixture goes the whole way: it installs a script that prints a prepared JSON document, starts an
 * asynchronous parse, waits for its callback, and then checks both the normalized result and the
 * arguments the script recorded. The document therefore has to be in place before a parse begins.
 * The two option builders at the top give the expected values for playlists and for single videos.
 */
#include "extractor/youtube_handler.h"

#include "bridge_test_environment.h"
#include "extractor/youtube_subtitle_request_support.h"
#include "platform/dispatch.h"
#include "site_handler_test_registry.h"
#include "sites/subtitle_track.h"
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

QString s(const char *text) { return QString::fromUtf8(text); }

// What a playlist route is expected to ask for: a flat listing, import allowed, and at most 50
// entries. Extractor arguments stay unset, which the playlist parse below confirms on the command
// line.
YTDLPBridgeSiteParseOptions playlistOptions() {
    YTDLPBridgeSiteParseOptions options;
    options.preferFlatCollectionPreview = true;
    options.allowCollectionImport = true;
    options.collectionPreviewEntryLimit = 50;
    return options;
}

// The expected options for everything that is not a playlist. Only the player client choice is
// set; the collection fields keep their defaults.
YTDLPBridgeSiteParseOptions singleVideoOptions() {
    YTDLPBridgeSiteParseOptions options;
    options.extractorArgs = QMap<QString, QString>{{"youtube", "player_client=web_safari,web_embedded"}};
    return options;
}

// The handler is asked directly here, with no catch-all behind it, so a foreign or malformed URL
// gives an empty result and not a generic route. The rows with an empty v show the rule for
// /watch: the list parameter decides only if v has no value, and with both empty the route stays
// "watch".
TEST(YouTubeHandler, RoutesByHostPathAndPlaylistQuery) {
    const BridgeTestEnvironment env;
    const auto handler = std::make_shared<YouTubeHandler>(env.bridge());
    const struct {
        const char *url;
        // An empty optional means that the handler must refuse the URL.
        std::optional<const char *> route;
    } cases[] = {
        {"https://youtu.be/dQw4w9WgXcQ", "short-link"},
        {"https://www.youtu.be/anything/at/all", "short-link"},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL123", "watch"},
        {"https://www.youtube.com/watch?list=PL123", "playlist"},
        {"https://www.youtube.com/watch?v=&list=PL123", "playlist"},
        {"https://www.youtube.com/watch?v&list=PL123", "playlist"},
        {"https://www.youtube.com/watch?list=&v=", "watch"},
        {"https://WWW.YOUTUBE.COM/PLAYLIST?list=PL123", "playlist"},
        {"https://www.youtube.com/playlists", "playlist"},
        {"https://www.youtube.com/shorts/aqz-KE-bpKQ", "shorts"},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ", "embed"},
        {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "watch"},
        {"https://www.youtube.com/channel/UCuAXFkgsw1L7xaCfnd5JJOw", "watch"},
        {"https://www.youtube.com/", "watch"},
        {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "embed"},
        {"https://www.youtube-nocookie.com/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"https://fakeyoutube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"https://youtube.com.evil.example/watch?v=1", std::nullopt},
        {"www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        const auto match = handler->routeMatch(s(c.url));
        if (!c.route) {
            // The message is built only on failure, when there is a match to read from.
            EXPECT_FALSE(match.has_value()) << match->routeKey.toStdString();
            continue;
        }
        ASSERT_TRUE(match.has_value());
        // Host and path are compared without regard to case, but the match keeps the URL as given:
        // the row in capitals routes to "playlist" and still returns its capitals.
        EXPECT_EQ(*match, (SiteRouteMatch{s("youtube"), s(*c.route), s(c.url), std::nullopt}));
        // One extractor of the five, that of the route, claims the URL.
        int answering = 0;
        // Every extractor is tried, so that two overlapping routes are noticed even if the first
        // one is right.
        for (const AnySiteExtractor &extractor : handler->extractors()) {
            if (extractor.matcher(s(c.url))) {
                ++answering;
                EXPECT_EQ(extractor.route.routeKey, s(*c.route));
                EXPECT_EQ(extractor.extractorKey, s("youtube.tarvio_helper.bridge.") + s(*c.route));
                EXPECT_EQ(extractor.family, s("tarvio_helper.bridge"));
            }
        }
        EXPECT_EQ(answering, 1);
    }
}

// Compares three sources of the same options: the route descriptors, the static lookup by route
// key, and the policies built for URLs.
TEST(YouTubeHandler, RouteOptionsAndParsePolicies) {
    const BridgeTestEnvironment env;
    const YouTubeHandler handler(env.bridge());
    QStringList keys;
    for (const SiteRouteDescriptor &route : handler.routes()) {
        keys.append(route.routeKey);
        // Has to hold before the options are dereferenced in the next two checks.
        ASSERT_TRUE(route.executionOptions.has_value());
        EXPECT_EQ(route.executionOptions->ytdlpBridgeOptions, YouTubeHandler::bridgeParseOptions(route.routeKey));
        EXPECT_FALSE(route.executionOptions->requestProfile.has_value());
    }
    // The order is part of the expectation, and so is the count: these five keys and no others.
    EXPECT_EQ(keys, (QStringList{"watch", "playlist", "shorts", "embed", "short-link"}));

    const struct {
        const char *url;
        YTDLPBridgeSiteParseOptions options;
    } cases[] = {
        {"https://www.youtube.com/playlist?list=PL123", playlistOptions()},
        {"https://www.youtube.com/watch?list=PL123", playlistOptions()},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL123", singleVideoOptions()},
        {"https://youtu.be/dQw4w9WgXcQ", singleVideoOptions()},
        {"https://example.com/elsewhere", singleVideoOptions()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // Each URL is tried with no client hint and with ANDROID, and both must give identical
        // options. A hint must not replace the fixed player_client list or appear in a playlist's
        // options.
        for (const std::optional<QString> &hint : {std::optional<QString>(), std::optional(s("ANDROID"))}) {
            const DownloadParsePolicy policy = handler.buildParsePolicy(s(c.url), hint);
            EXPECT_EQ(policy.siteKey, s("youtube"));
            EXPECT_EQ(policy.mode, DownloadParseMode::standard);
            EXPECT_EQ(decodeSiteOptions<YTDLPBridgeSiteParseOptions>(policy), c.options);
        }
    }
    // Without a URL there is no route to choose from, so the single-video options are the
    // fallback, as they are for the example.com row above.
    EXPECT_EQ(handler.buildParsePolicy(std::optional(s("IOS"))),
              makeDownloadParsePolicy(s("youtube"), DownloadParseMode::standard, singleVideoOptions()));
    // The execution policy offers the same call as the handler; both have to build equal policies,
    // or the result would depend on which of them was asked.
    EXPECT_EQ(handler.executionPolicy()->buildParsePolicy(std::nullopt), handler.buildParsePolicy(std::nullopt));
}

// Covers what happens after a parse: stream URLs and subtitle tracks are turned into requests.
// Nothing is downloaded, so the values are built by hand.
TEST(YouTubeHandler, StreamAndSubtitleRequests) {
    const BridgeTestEnvironment env;
    const YouTubeHandler handler(env.bridge());
    const QString cdn = s("https://rr3---sn-oguelnzz.googlevideo.com/videoplayback?expire=1&itag=137");

    VideoStreamFormat format;
    format.url = cdn;
    // A URL that is already present is handed back unchanged, and an empty one gives no value
    // instead of an empty string.
    EXPECT_EQ(handler.decryptStreamUrl(format), cdn);
    format.url.clear();
    EXPECT_EQ(handler.decryptStreamUrl(format), std::nullopt);

    const auto profile = handler.buildMediaRequestProfile(s("https://www.youtube.com/watch?v=x"), cdn, std::nullopt);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->sourceSite, s("youtube"));
    EXPECT_EQ(profile->cookiePolicy, DownloadCookiePolicy::siteScoped);
    EXPECT_EQ(profile->downloadTuning, DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo});
    // With neither a page nor a stream address there is nothing to describe, so no profile is
    // made.
    EXPECT_EQ(handler.buildMediaRequestProfile(std::nullopt, QString(), std::nullopt), std::nullopt);
    // The fallback knows only the stream URL, yet must equal the profile built with a page.
    // Nothing in the profile may therefore depend on the page address.
    EXPECT_EQ(handler.buildFallbackMediaRequestProfile(std::nullopt, false, cdn), profile);

    SubtitleTrack track;
    track.id = s("subtitles:en");
    track.baseUrl = s("https://www.youtube.com/api/timedtext?v=dQw4w9WgXcQ&lang=en");
    // This variant carries fmt=srv3 in the middle of its query. The expected target has a single
    // fmt, set to vtt and placed last, so the srv3 value must not reach the request.
    track.variants = {
        SubtitleVariant{s("srv3"), s("https://www.youtube.com/api/timedtext?v=dQw4w9WgXcQ&fmt=srv3&lang=en")}};
    const SubtitleDownloadTarget target = handler.resolveSubtitleTarget(track);
    EXPECT_EQ(target, (SubtitleDownloadTarget{s("https://www.youtube.com/api/timedtext?v=dQw4w9WgXcQ&lang=en&fmt=vtt"),
                                              s("vtt")}));
    // The profile has to be built for the resolved target and not for the track's base URL, which
    // has no fmt at all.
    EXPECT_EQ(handler.buildSubtitleRequestProfile(track),
              YouTubeSubtitleRequestSupport::buildRequestProfile(target.url));
    // With no variants left, the base URL alone must lead to the same vtt address.
    track.variants.clear();
    EXPECT_EQ(handler.resolveSubtitleTarget(track).url,
              s("https://www.youtube.com/api/timedtext?v=dQw4w9WgXcQ&lang=en&fmt=vtt"));
    // Now the track has neither a base URL nor variants, so there is no address to request and no
    // profile.
    track.baseUrl.clear();
    EXPECT_EQ(handler.buildSubtitleRequestProfile(track), std::nullopt);
}

// The page parse against a stand-in extractor that prints a document of the site's shape.
class YouTubeParse : public ::testing::Test {
protected:
    // Members are initialized in the order of their declaration, not of this list, so env has to
    // stay declared above handler for its bridge to exist here.
    YouTubeParse() : handler(std::make_shared<YouTubeHandler>(env.bridge())) {}

    // Makes the next parses see the given document as the helper's output. The JSON goes into a
    // file that the script prints with cat, so its quotes need no shell escaping. A failed
    // assertion leaves only this function, not the test that called it.
    void helperPrinting(const QByteArray &document) {
        const QString file = env.path("document.json");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(document);
        // Closing writes out buffered data, so the script finds the complete document when it
        // runs.
        out.close();
        env.writeRecordingHelper(QStringLiteral("cat '%1'\n").arg(file));
    }

    // Turns one asynchronous callback into a value the test can wait for. The callback writes
    // through this, so the object has to outlive it, and take() therefore waits for the callback
    // to be released as well as called.
    template <typename Outcome> struct Completion {
        std::mutex lock;
        std::optional<Outcome> outcome;
        std::atomic<int> calls{0};
        std::atomic<bool> onMain{false};
        test::CallbackLifetime lifetime;
        // The lifetime token is captured in the callback and lives as long as its copies do, which
        // is how the release can be observed from outside.
        std::function<void(Outcome)> callback() {
            return [this, keep = lifetime.take()](Outcome value) {
                onMain = platform::isMainThread();
                std::lock_guard guard(lock);
                outcome = std::move(value);
                // Raised last, after the thread flag and the outcome are stored, because the
                // waiting side polls this counter without the lock and reads the other two once it
                // is above zero.
                ++calls;
            };
        }
        Outcome take() {
            // Gives up after 30 seconds, so a lost callback fails the test instead of hanging it.
            // These checks are non-fatal because fatal assertions cannot be used in a function
            // that returns a value.
            EXPECT_TRUE(test::waitUntil([this] { return calls.load() > 0; }, std::chrono::seconds(30)));
            // Exactly once: the callback is let go without a second call.
            EXPECT_TRUE(lifetime.waitReleased());
            EXPECT_EQ(calls.load(), 1);
            // Results must be delivered away from the main thread.
            EXPECT_FALSE(onMain.load());
            std::lock_guard guard(lock);
            // If no callback came, the caller gets an ordinary parse error and can fail its own
            // assertions without touching an empty optional.
            return outcome.value_or(std::unexpected(SiteParseError(VideoError::parse(s("no completion")))));
        }
    };

    // Makes parseResult look synchronous. The completion is a local variable, and waiting in
    // take() before returning is what keeps it alive for the callback.
    SiteParseOutcome parse(const QString &url, std::optional<DownloadParsePolicy> policy = std::nullopt,
                           std::shared_ptr<ParseCancellationToken> token = nullptr) {
        Completion<SiteParseOutcome> done;
        handler->parseResult(url, {}, policy, std::move(token), progress.callback(), done.callback());
        return done.take();
    }

    BridgeTestEnvironment env;
    test::ProgressLog progress;
    // Held by a shared pointer that tests may replace, as is done below after the helper has been
    // taken away.
    std::shared_ptr<YouTubeHandler> handler;
};

// Has one audio-only and one video-only format and offers the subtitles as srv3 and vtt, with srv3
// listed first, so that a vtt target cannot come from simply taking the first entry.
constexpr char kWatchDocument[] = R"({
    "id": "dQw4w9WgXcQ", "title": "Never Gonna Give You Up", "uploader": "Rick Astley",
    "channel_id": "UCuAXFkgsw1L7xaCfnd5JJOw", "duration": 212, "extractor": "youtube", "extractor_key": "Youtube",
    "webpage_url": "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
    "formats": [
        {"format_id": "140", "url": "https://rr3---sn-oguelnzz.googlevideo.com/videoplayback?expire=1&itag=140",
         "ext": "m4a", "vcodec": "none", "acodec": "mp4a.40.2", "abr": 129.5, "filesize": 3437753, "protocol": "https"},
        {"format_id": "137", "url": "https://rr3---sn-oguelnzz.googlevideo.com/videoplayback?expire=1&itag=137",
         "ext": "mp4", "vcodec": "avc1.640028", "acodec": "none", "width": 1920, "height": 1080, "fps": 25,
         "filesize": 80123456, "protocol": "https"}
    ],
    "subtitles": {"en": [
        {"ext": "srv3", "url": "https://www.youtube.com/api/timedtext?v=dQw4w9WgXcQ&lang=en&fmt=srv3"},
        {"ext": "vtt", "url": "https://www.youtube.com/api/timedtext?v=dQw4w9WgXcQ&lang=en&fmt=vtt"}
    ]}
})";

// The page URL has both v and list. It must be treated as a single video from start to end: in the
// route, in the helper's arguments and in the descriptor.
TEST_F(YouTubeParse, WatchPageParsesWithSingleVideoOptions) {
    helperPrinting(kWatchDocument);
    const QString page = s("https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=RDdQw4w9WgXcQ");
    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value()) << videoError(outcome.error())->message.toStdString();
    // The pointer is null when the outcome is of another kind, such as a collection, so it is
    // checked before use.
    const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->siteKey, s("youtube"));
    EXPECT_EQ(media->route, (SiteRouteMatch{s("youtube"), s("watch"), page, std::nullopt}));
    const ParsedVideoInfo &info = media->parsedVideoInfo;
    EXPECT_EQ(info.videoId, s("dQw4w9WgXcQ"));
    EXPECT_EQ(info.title, s("Never Gonna Give You Up"));
    ASSERT_EQ(info.formats.size(), 2);
    EXPECT_EQ(progress.snapshot().value(0), L(QStringLiteral("parse.step.callHelper")));

    const QList<QStringList> runs = env.recordedRuns();
    // One parse must start the helper exactly once. The check also makes the index on the next
    // line valid.
    ASSERT_EQ(runs.size(), 1);
    const QStringList &args = runs[0];
    // Needed in front of the value check: for a missing option indexOf gives -1, and adding one
    // would read the first argument instead.
    EXPECT_TRUE(args.contains(s("--extractor-args")));
    EXPECT_EQ(args.value(args.indexOf(s("--extractor-args")) + 1), s("youtube:player_client=web_safari,web_embedded"));
    EXPECT_FALSE(args.contains(s("--flat-playlist")));
    EXPECT_EQ(args.last(), page);

    // The parsed streams and subtitles lead to requests of the site's shape.
    for (const VideoStreamFormat &format : info.formats) {
        // Both formats, audio and video, have googlevideo.com addresses and must get the same
        // chunk strategy.
        const auto profile = handler->buildMediaRequestProfile(page, format.url, format);
        ASSERT_TRUE(profile.has_value());
        EXPECT_EQ(profile->downloadTuning, DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo});
    }
    ASSERT_FALSE(info.subtitles.isEmpty());
    const SubtitleDownloadTarget target = handler->resolveSubtitleTarget(info.subtitles.first());
    EXPECT_TRUE(target.url.endsWith(s("fmt=vtt"))) << target.url.toStdString();
    // The format must be replaced and not appended a second time, since an address with two fmt
    // values would still pass the check on its ending.
    EXPECT_EQ(target.url.count(s("fmt=")), 1);
}

// The same helper output is used for three requests: with default options, with options from the
// caller, and through the call that accepts one video only.
TEST_F(YouTubeParse, PlaylistPageIsListedFlat) {
    helperPrinting(R"({"_type": "playlist", "id": "PL123", "title": "Mix",
        "entries": [{"_type": "url", "id": "a1", "url": "https://www.youtube.com/watch?v=a1", "title": "One"},
                    {"_type": "url", "id": "b2", "url": "https://www.youtube.com/watch?v=b2", "title": "Two"}]})");
    const QString page = s("https://www.youtube.com/playlist?list=PL123");
    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value());
    const NormalizedCollectionDescriptor *collection = collectionDescriptor(*outcome);
    ASSERT_NE(collection, nullptr);
    EXPECT_EQ(collection->entries.size(), 2);
    EXPECT_TRUE(collection->allowsImport);

    // A copy of the first run's arguments, so it stays valid after the temporary list is gone.
    const QStringList args = env.recordedRuns().value(0);
    EXPECT_TRUE(args.contains(s("--flat-playlist")));
    // The limit of 50 entries from the playlist options, seen here as the helper receives it.
    EXPECT_EQ(args.value(args.indexOf(s("--playlist-end")) + 1), s("50"));
    EXPECT_FALSE(args.contains(s("--extractor-args")));

    // A policy given by the caller is used as it is.
    parse(page, makeDownloadParsePolicy(s("youtube"), DownloadParseMode::standard, singleVideoOptions()));
    EXPECT_FALSE(env.recordedRuns().value(1).contains(s("--flat-playlist")));

    // One media item is needed when a task is refreshed: a playlist does not do.
    Completion<ParsedVideoOutcome> done;
    // The script still prints the playlist, so the parse itself can succeed; what has to fail is
    // turning a collection into one video, with an error that says so.
    handler->parseVideo(page, {}, std::nullopt, done.callback());
    const ParsedVideoOutcome video = done.take();
    ASSERT_FALSE(video.has_value());
    ASSERT_NE(videoError(video.error()), nullptr);
    EXPECT_EQ(*videoError(video.error()), VideoError::parse(L(s("error.collectionPreviewUnsupported"))));
}

// Covers two ways to end without a result that callers must be able to tell apart: a cancellation
// and a missing helper.
TEST_F(YouTubeParse, CancelledParseRunsNothing) {
    helperPrinting(kWatchDocument);
    auto token = std::make_shared<ParseCancellationToken>();
    // Cancelled before the parse starts, so the outcome does not depend on timing. A working
    // helper is installed all the same, which gives the empty list of runs its meaning.
    token->cancel();
    const SiteParseOutcome outcome = parse(s("https://youtu.be/dQw4w9WgXcQ"), std::nullopt, token);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(isCancellation(outcome.error()));
    EXPECT_TRUE(env.recordedRuns().isEmpty());

    // Without a helper, the failure is the bridge's.
    QFile::remove(env.binDir() + s("/tarvio_helper"));
    // Deleting the script is not enough if a helper could be found elsewhere, so the search is
    // limited to the system directories.
    env.setSearchPath({s("/usr/bin"), s("/bin")});
    // Built again from env.bridge() after the path has changed, so that the second parse uses the
    // new search path.
    handler = std::make_shared<YouTubeHandler>(env.bridge());
    const SiteParseOutcome missing = parse(s("https://youtu.be/dQw4w9WgXcQ"));
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(videoError(missing.error()), nullptr);
    // A missing helper is reported as a parse error and not as a cancellation.
    EXPECT_EQ(videoError(missing.error())->kind, VideoError::Kind::parse);
}

} // namespace
} // namespace tarvio
