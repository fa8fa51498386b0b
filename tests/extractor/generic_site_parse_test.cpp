// Local pages and streams parsed the way the application parses them: the registry installed by
// installSiteHandlers() routes the URL, the parse coordinator runs the route's parser, and the
// real extractor reads the page from a server on 127.0.0.1.
#include "extractor/site_handler_setup.h"

#include "extractor/generic_handler.h"
#include "extractor/plugin_bridge_handler.h"
#include "manager/planners/parse_policy_builder.h"
#include "real_extractor_fixture.h"
#include "sites/site_parse_coordinator.h"
#include "sites/video_site_factory.h"
#include "storage/localization.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <mutex>

namespace tarvio {
namespace {

using test::u8;

// Every test starts from an empty registry with the application's handlers on the test's
// services, and no manifests but the ones a test writes into the services' plug-in folder.
class GenericSiteParseTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        VideoSiteFactory::resetForTesting();
        installSiteHandlers(env.services());
        serveMedia(server);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    QString url(const char *path) const { return server.url(u8(path)).toString(); }

    // Parses `input` as the application does: the policy of the URL's site, a fresh token.
    SiteParseOutcome parse(const QString &input) {
        const auto extractor = VideoSiteFactory::extractor(input);
        SiteParseRequestContext context;
        context.parsePolicy = buildParsePolicy(extractor ? extractor->siteKey : QString(), input, std::nullopt);
        context.cancellationToken = std::make_shared<ParseCancellationToken>();
        std::mutex lock;
        std::optional<SiteParseOutcome> result;
        const SiteParseCoordinator coordinator(env.services().cookieStore);
        coordinator.parse(input, context, 0, {}, [&](SiteParseOutcome outcome) {
            std::lock_guard guard(lock);
            result = std::move(outcome);
        });
        const bool done = test::waitUntil(
            [&] {
                std::lock_guard guard(lock);
                return result.has_value();
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(done) << input.toStdString();
        std::lock_guard guard(lock);
        return result.value_or(std::unexpected(SiteParseError(VideoError::parse(u8("no completion")))));
    }

    test::TestHttpServer server;
};

QStringList qualityIds(const QList<VideoQuality> &qualities) {
    QStringList ids;
    for (const VideoQuality &quality : qualities)
        ids.append(quality.id);
    return ids;
}

TEST_F(GenericSiteParseTest, LocalMediaAndPagesParseThroughTheCatchAllSite) {
    using Check = std::function<void(const QString &page, const ParsedVideoInfo &)>;
    // One HLS media playlist without codecs or sizes: one stream counted as video and sound,
    // offered as the single audio-and-video choice.
    const Check mediaPlaylist = [&](const QString &page, const ParsedVideoInfo &info) {
        ASSERT_EQ(info.formats.size(), 1);
        const VideoStreamFormat &f = info.formats[0];
        EXPECT_EQ(f.streamingProtocol, StreamingProtocol::hlsManifest);
        EXPECT_EQ(f.url, page);
        EXPECT_EQ(f.hlsMediaPlaylistUrl, page);
        EXPECT_EQ(f.container, u8("mp4"));
        EXPECT_TRUE(f.hasVideo && f.hasAudio);
        EXPECT_EQ(qualityIds(info.qualities), QStringList{u8("audio")});
        EXPECT_EQ(info.qualities.value(0).audioFormatId, f.id);
    };
    const struct {
        const char *path;
        Check check;
    } cases[] = {
        {"/v.mp4",
         [&](const QString &page, const ParsedVideoInfo &info) {
             EXPECT_EQ(info.videoId, u8("v"));
             ASSERT_EQ(info.formats.size(), 1);
             const VideoStreamFormat &f = info.formats[0];
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::progressive);
             EXPECT_EQ(f.url, page);
             EXPECT_EQ(f.container, u8("mp4"));
             EXPECT_EQ(f.mimeType, u8("video/mp4"));
             EXPECT_TRUE(f.hasVideo && f.hasAudio);
             EXPECT_EQ(qualityIds(info.qualities), QStringList{u8("audio")});
             EXPECT_EQ(info.qualitiesByContainer.keys(), QStringList{u8("mp4")});
             // No audio-only stream: no track to choose.
             EXPECT_TRUE(info.audioTracks.isEmpty());
         }},
        {"/hls/index.m3u8", mediaPlaylist},
        {"/aes/index.m3u8", mediaPlaylist},
        {"/master/master.m3u8",
         [&](const QString &, const ParsedVideoInfo &info) {
             ASSERT_EQ(info.formats.size(), 2);
             EXPECT_EQ(qualityIds(info.qualities), (QStringList{u8("48p"), u8("24p")}));
             for (const VideoQuality &quality : info.qualities) {
                 const auto format =
                     std::find_if(info.formats.cbegin(), info.formats.cend(),
                                  [&](const VideoStreamFormat &f) { return f.id == quality.videoFormatId; });
                 ASSERT_NE(format, info.formats.cend()) << quality.videoFormatId.toStdString();
                 EXPECT_EQ(format->height, quality.height);
                 EXPECT_EQ(format->streamingProtocol, StreamingProtocol::hlsManifest);
                 EXPECT_EQ(format->url, url(quality.height == 48 ? "/master/v0.m3u8" : "/master/v1.m3u8"));
                 // Each variant carries its own sound.
                 EXPECT_FALSE(quality.audioFormatId.has_value());
             }
             EXPECT_TRUE(info.audioTracks.isEmpty());
         }},
        {"/dash/manifest.mpd",
         [&](const QString &page, const ParsedVideoInfo &info) {
             ASSERT_EQ(info.formats.size(), 2);
             const auto video = std::find_if(info.formats.cbegin(), info.formats.cend(),
                                             [](const VideoStreamFormat &f) { return f.hasVideo; });
             const auto audio = std::find_if(info.formats.cbegin(), info.formats.cend(),
                                             [](const VideoStreamFormat &f) { return !f.hasVideo && f.hasAudio; });
             ASSERT_NE(video, info.formats.cend());
             ASSERT_NE(audio, info.formats.cend());
             for (const VideoStreamFormat &f : info.formats) {
                 EXPECT_EQ(f.streamingProtocol, StreamingProtocol::dashSegments);
                 EXPECT_EQ(f.url, page);
                 EXPECT_EQ(f.dashFragmentBaseUrl, url("/dash/"));
                 ASSERT_TRUE(f.dashFragments.has_value());
                 EXPECT_GE(f.dashFragments->size(), 3); // the init segment and about one a second
             }
             EXPECT_EQ(audio->container, u8("m4a"));
             // The video stream with the separate audio stream to merge.
             ASSERT_EQ(qualityIds(info.qualities), QStringList{u8("48p")});
             EXPECT_EQ(info.qualities[0].videoFormatId, video->id);
             EXPECT_EQ(info.qualities[0].audioFormatId, audio->id);
             ASSERT_EQ(info.audioTracks.size(), 1);
             EXPECT_EQ(info.audioTracks[0].trackId, u8("__default__"));
             EXPECT_EQ(info.audioTracks[0].formatId, audio->id);
         }},
        // Two audio tracks listed alike ("DASH audio") and ranked by no one: each is named with
        // its language, and only one of them is the preferred track.
        {"/dash2/manifest.mpd",
         [&](const QString &, const ParsedVideoInfo &info) {
             ASSERT_EQ(info.audioTracks.size(), 2);
             QStringList names;
             int preferred = 0;
             for (const AudioTrackOption &track : info.audioTracks) {
                 names.append(track.trackName);
                 preferred += track.isDefault ? 1 : 0;
             }
             names.sort();
             EXPECT_EQ(names, (QStringList{u8("DASH audio (eng)"), u8("DASH audio (fra)")}));
             EXPECT_EQ(preferred, 1);
             EXPECT_TRUE(info.audioTracks[0].isDefault) << "the preferred track comes first";
         }},
        {"/one.html",
         [&](const QString &, const ParsedVideoInfo &info) {
             EXPECT_TRUE(info.title.startsWith(u8("One clip"))) << info.title.toStdString();
             // The page names no one: no author, rather than the extractor's name.
             EXPECT_EQ(info.author, QString());
             ASSERT_EQ(info.formats.size(), 1);
             EXPECT_EQ(info.formats[0].url, url("/v.mp4"));
             EXPECT_EQ(info.formats[0].streamingProtocol, StreamingProtocol::progressive);
             EXPECT_EQ(qualityIds(info.qualities), QStringList{u8("audio")});
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString page = url(c.path);
        ASSERT_EQ(VideoSiteFactory::specificHandler(page), nullptr); // only the catch-all takes it
        const SiteParseOutcome outcome = parse(page);
        ASSERT_TRUE(outcome.has_value()) << description(outcome.error()).toStdString();
        const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome);
        ASSERT_NE(media, nullptr);
        EXPECT_EQ(media->siteKey, u8("generic"));
        EXPECT_EQ(media->route, (SiteRouteMatch{u8("generic"), u8("generic"), page, std::nullopt}));
        EXPECT_EQ(media->parsedVideoInfo.siteName, u8("generic"));
        c.check(page, media->parsedVideoInfo);
    }
}

TEST_F(GenericSiteParseTest, PageWithTwoVideosIsACollectionOfTheCatchAllSite) {
    const QString page = url("/two.html");
    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value()) << description(outcome.error()).toStdString();
    const NormalizedCollectionDescriptor *collection = collectionDescriptor(*outcome);
    ASSERT_NE(collection, nullptr);
    EXPECT_EQ(collection->kind, SiteCollectionKind::playlist);
    EXPECT_EQ(collection->siteKey, u8("generic"));
    EXPECT_EQ(collection->title, u8("Two clips"));
    EXPECT_EQ(collection->pageURL, page);
    // The catch-all site has no playlists: its policy does not allow importing the entries.
    EXPECT_FALSE(collection->allowsImport);
    QStringList urls;
    for (const SiteCollectionEntry &entry : collection->entries) {
        urls.append(entry.url);
        // Entries are routed through the registry, like redirect targets.
        EXPECT_EQ(entry.siteKey, u8("generic"));
    }
    EXPECT_EQ(urls, (QStringList{url("/v.mp4"), url("/hls/index.m3u8")}));
}

TEST_F(GenericSiteParseTest, PluginSiteClaimsItsPagesAndParsesThemThroughTheBridge) {
    const QString plugins = env.services().paths.applicationSupport + u8("/Plugins");
    test::writeMediaFile(plugins + u8("/local.tarvio-plugin.json"), R"({
        "siteKey": "localclips", "displayName": "Local clips",
        "routes": [{"routeKey": "clip", "domains": ["127.0.0.1"], "pathPrefixes": ["/v.mp4"], "priority": 10,
                    "requestProfile": {"httpHeaders": {"Referer": "http://127.0.0.1/clips/"}}}]})");
    VideoSiteFactory::resetForTesting();
    installSiteHandlers(env.services());

    const QString page = url("/v.mp4");
    const VideoSiteHandlerPtr handler = VideoSiteFactory::specificHandler(page);
    ASSERT_NE(handler, nullptr);
    EXPECT_NE(dynamic_cast<const PluginBridgeHandler *>(handler.get()), nullptr);
    EXPECT_EQ(handler->siteName(), u8("localclips"));
    // Another page of the server is still the catch-all's.
    EXPECT_EQ(VideoSiteFactory::extractor(url("/one.html"))->siteKey, u8("generic"));

    const SiteParseOutcome outcome = parse(page);
    ASSERT_TRUE(outcome.has_value()) << description(outcome.error()).toStdString();
    const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->siteKey, u8("localclips"));
    EXPECT_EQ(media->route, (SiteRouteMatch{u8("localclips"), u8("clip"), page, std::nullopt}));
    ASSERT_EQ(media->parsedVideoInfo.formats.size(), 1);

    // The route's header went with the extractor's request, and goes with the download.
    bool sawReferer = false;
    for (const test::RecordedRequest &request : server.requests())
        sawReferer = sawReferer || request.header("Referer") == QByteArray("http://127.0.0.1/clips/");
    EXPECT_TRUE(sawReferer);
    const auto profile = handler->buildMediaRequestProfile(page, media->parsedVideoInfo.formats[0].url,
                                                           media->parsedVideoInfo.formats[0]);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->sourceSite, u8("localclips"));
    EXPECT_EQ(profile->httpHeaders.value(u8("Referer")), u8("http://127.0.0.1/clips/"));
}

// The developer tool, as built beside this test. It finds its folders where the application
// does, from the environment: the tool gets a home, data, cache, configuration and temporary
// folder inside the test's, and no session bus (so no keychain of the machine is asked).
class ParseToolTest : public GenericSiteParseTest {
protected:
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    Run runTool(const QStringList &arguments) {
        const QString tool = QCoreApplication::applicationDirPath() + u8("/tarvio-parse");
        EXPECT_TRUE(QFileInfo(tool).isExecutable()) << "build the tarvio-parse tool first: " << tool.toStdString();
        platform::ChildProcess process(tool, arguments);
        const struct {
            const char *variable;
            const char *folder;
        } folders[] = {{"HOME", "home"},          {"XDG_DATA_HOME", "tool/data"}, {"XDG_CACHE_HOME", "tool/cache"},
                       {"XDG_CONFIG_HOME", "tool/config"}, {"TMPDIR", "tmp"}};
        for (const auto &folder : folders) {
            EXPECT_TRUE(QDir().mkpath(env.path(folder.folder)));
            process.setEnvironmentValue(u8(folder.variable), env.path(folder.folder));
        }
        process.unsetEnvironmentValue(u8("DBUS_SESSION_BUS_ADDRESS"));
        // Sanitizer builds: the short-lived tool is not checked for leaks.
        process.setEnvironmentValue(u8("ASAN_OPTIONS"), u8("detect_leaks=0"));
        Run run;
        EXPECT_TRUE(process.start().has_value());
        EXPECT_TRUE(process.waitForExit(std::chrono::seconds(120)));
        run.exitCode =
            process.exitStatus().kind == platform::ProcessExitStatus::Kind::Exited ? process.exitStatus().exitCode : -1;
        run.out = process.stdoutData();
        run.err = process.stderrData();
        return run;
    }
};

TEST_F(ParseToolTest, PrintsTheParsedPageOrTheError) {
    // The tool uses the application's folders (here the test's) and the resources' extractor.
    const QString page = url("/v.mp4");
    Run run = runTool({page});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    QJsonParseError error;
    const QJsonObject info = QJsonDocument::fromJson(run.out, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
    EXPECT_EQ(info.value(u8("siteName")).toString(), u8("generic"));
    EXPECT_EQ(info.value(u8("pageUrl")).toString(), page);
    const QJsonArray formats = info.value(u8("formats")).toArray();
    ASSERT_EQ(formats.size(), 1);
    EXPECT_EQ(formats[0].toObject().value(u8("url")).toString(), page);
    EXPECT_EQ(formats[0].toObject().value(u8("streamingProtocol")).toString(), u8("https"));
    EXPECT_EQ(info.value(u8("qualities")).toArray().size(), 1);

    run = runTool({url("/two.html")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject collection = QJsonDocument::fromJson(run.out).object();
    EXPECT_EQ(collection.value(u8("kind")).toString(), u8("playlist"));
    EXPECT_EQ(collection.value(u8("entries")).toArray().size(), 2);
    EXPECT_EQ(collection.value(u8("entries")).toArray()[1].toObject().value(u8("url")).toString(),
              url("/hls/index.m3u8"));

    run = runTool({u8("ftp://127.0.0.1/file")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_EQ(QString::fromUtf8(run.err).trimmed(), VideoError::parse(L(u8("error.unsupportedSite"))).description());
}

} // namespace
} // namespace tarvio
