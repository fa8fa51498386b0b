// The engine a phase of a task goes to among the application's engines and the plan it is
// started with, with the playlists and manifests served on 127.0.0.1.
#include "manager/run/built_in_engines.h"
#include "manager/run/engine_chooser.h"
#include "manager/state/download_manager_options.h"
#include "torrent/aria2c_events.h"

#include "engines/download_task_progress.h"
#include "engines/manifest_text_reader.h"
#include "platform/log.h"
#include "storage/localization.h"
#include "support/recording_events.h"
#include "support/test_http_server.h"
#include "support/test_services.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvio {
namespace {

QString u8(const char *text) { return QString::fromUtf8(text); }

const QByteArray kMediaPlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:10\n"
                                  "#EXTINF:2,\nseg10.ts\n#EXTINF:2,\nseg11.ts\n#EXTINF:2,\nseg12.ts\n#EXT-X-ENDLIST\n";
const QByteArray kMasterPlaylist = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000\nmedia.m3u8\n";
// A live window (no end): segments of at most 6 seconds asked for, three of 2 seconds listed.
const QByteArray kLivePlaylist = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:20\n"
                                 "#EXTINF:2,\nlive20.ts\n#EXTINF:2,\nlive21.ts\n#EXTINF:2,\nlive22.ts\n";

// A live manifest as ffmpeg writes it: representation "0", three segments in the window, asked
// to be fetched every 4 seconds with a 6-second window (so every 3 seconds).
const QByteArray kLiveManifest =
    R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT4S"
      availabilityStartTime="2026-05-01T11:59:50.000Z" timeShiftBufferDepth="PT6.0S">
    <Period id="0" start="PT0.0S"><AdaptationSet contentType="video">
    <Representation id="0" mimeType="video/mp4" codecs="avc1.f4000a"><SegmentTemplate timescale="10240"
      initialization="init-stream$RepresentationID$.m4s" media="chunk-stream$RepresentationID$-$Number%05d$.m4s"
      startNumber="4"><SegmentTimeline><S t="30720" d="10240" r="2"/></SegmentTimeline></SegmentTemplate>
    </Representation></AdaptationSet></Period></MPD>)MPD";
const QByteArray kStaticManifest =
    R"MPD(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT2S">
    <Period><AdaptationSet contentType="video"><Representation id="0" mimeType="video/mp4">
    <BaseURL>whole.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>)MPD";

class EngineChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const EngineFactory &make : builtInEngines())
            m_engines.add(make(EngineSetup{m_services.services(), m_options, m_events, m_magnetEvents}));
        ASSERT_TRUE(m_server.start());
        m_server.serveBytes(u8("/hls/media.m3u8"), kMediaPlaylist);
        m_server.serveBytes(u8("/hls/master.m3u8"), kMasterPlaylist);
        m_server.serveBytes(u8("/hls/live.m3u8"), kLivePlaylist);
        m_server.serveBytes(u8("/hls/live-audio.m3u8"), QByteArray(kLivePlaylist).replace("live2", "sound2"));
        m_server.serveBytes(u8("/dash/live.mpd"), kLiveManifest);
        // The same stream with its sound apart: representation "1".
        m_server.serveBytes(u8("/dash/live-av.mpd"),
                            QByteArray(kLiveManifest)
                                .replace("</AdaptationSet></Period>",
                                         R"MPD(</AdaptationSet><AdaptationSet contentType="audio">
    <Representation id="1" mimeType="audio/mp4" codecs="mp4a.40.2"><SegmentTemplate timescale="48000"
      initialization="init-stream$RepresentationID$.m4s" media="chunk-stream$RepresentationID$-$Number%05d$.m4s"
      startNumber="4"><SegmentTimeline><S t="144000" d="48000" r="2"/></SegmentTimeline></SegmentTemplate>
    </Representation></AdaptationSet></Period>)MPD"));
        m_server.serveBytes(u8("/dash/static.mpd"), kStaticManifest);
        // An error answer whose page happens to read like a playlist.
        test::TestResponse refused;
        refused.status = 403;
        refused.body = kMediaPlaylist;
        m_server.serve(u8("/hls/refused.m3u8"), refused);
    }

    [[nodiscard]] QString url(const char *path) const { return m_server.url(u8(path)).toString(); }

    // A phase of task 7 with the settings every case shares.
    [[nodiscard]] EnginePhase phaseOf(const QString &downloadUrl) const {
        EnginePhase phase;
        phase.taskId = 7;
        phase.downloadUrl = downloadUrl;
        phase.outputPath = m_services.path(u8("clip.mp4"));
        phase.downloadSize = 4096;
        phase.headers = {{u8("Referer"), u8("https://site.example/watch")}};
        phase.connections = 4;
        phase.speedLimit = 65'536;
        phase.downloadFolder = m_services.path(u8("downloads"));
        return phase;
    }

    [[nodiscard]] std::expected<EngineChoice, EngineFailure> choose(const EnginePhase &phase) {
        return m_engines.choose(phase, {ProxyConfig(m_services.services().settings, m_services.services().secrets),
                                        m_services.services().cookieStore, {}});
    }

    // The stored segments of a DASH stream: two, named by their full URL.
    [[nodiscard]] FragmentDownloadInfo dashInfo(const char *manifestPath) const {
        FragmentDownloadInfo info;
        info.streamingProtocol = StreamingProtocol::dashSegments;
        info.dashFragments = QList<DashFragment>{{url("/dash/stored-1.m4s"), std::nullopt, 1.0, std::nullopt},
                                                 {url("/dash/stored-2.m4s"), std::nullopt, 1.0, std::nullopt}};
        if (manifestPath)
            info.dashManifestUrl = url(manifestPath);
        info.dashRepresentationId = u8("dash-0");
        return info;
    }

    [[nodiscard]] FragmentDownloadInfo hlsInfo(std::optional<QString> mediaPlaylist) const {
        FragmentDownloadInfo info;
        info.streamingProtocol = StreamingProtocol::hlsManifest;
        info.hlsMediaPlaylistUrl = std::move(mediaPlaylist);
        return info;
    }

    test::TestServices m_services;
    test::TestHttpServer m_server;
    DownloadManagerOptions m_options;
    test::RecordingEvents m_events;
    Aria2cEvents m_magnetEvents;
    // The application's engines (built-in), none of them started.
    EngineRegistry m_engines;
};

// Every kind of phase: the engine, the plan's kind, what it holds and whether a playlist or
// manifest was fetched for it.
TEST_F(EngineChooserTest, EachPhaseGoesToTheEngineThatServesIt) {
    const auto with = [&](EnginePhase phase, const std::function<void(EnginePhase &)> &change) {
        change(phase);
        return phase;
    };
    const EnginePhase plain = phaseOf(url("/files/clip.mp4"));
    const struct {
        const char *name;
        EnginePhase phase;
        bool readsNetwork;
        QString engine;
        const char *planKind;
        QStringList fragments;  // a fragment plan's fragment URLs, relative to the server
        LiveStreamMode live;
    } cases[] = {
        {"magnet",
         with(phaseOf(u8("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567")),
              [](EnginePhase &p) { p.torrent = true; }),
         false, BuiltInEngine::aria2, "torrent", {}, LiveStreamDisabled{}},
        {"stored torrent task with an HLS record",
         with(plain, [&](EnginePhase &p) {
                  p.torrent = true;
                  p.fragmentInfo = hlsInfo(url("/hls/media.m3u8"));
              }), false,
         BuiltInEngine::aria2, "torrent", {}, LiveStreamDisabled{}},
        {"rtmp", phaseOf(u8("rtmp://live.example/app/stream")), false, BuiltInEngine::external, "external", {},
         LiveStreamDisabled{}},
        {"rtsp in capitals with an HLS record",
         with(phaseOf(u8("RTSP://cam.example/feed")), [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(std::nullopt); }),
         false, BuiltInEngine::external, "external", {}, LiveStreamDisabled{}},
        {"bare progressive URL", plain, false, BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
        {"progressive through aria2",
         with(plain, [](EnginePhase &p) { p.aria2Wanted = p.aria2Available = true; }), false, BuiltInEngine::aria2,
         "progressive", {}, LiveStreamDisabled{}},
        {"aria2 wanted but not found", with(plain, [](EnginePhase &p) { p.aria2Wanted = true; }), false,
         BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
        {"aria2 wanted under a proxy it cannot use",
         with(plain, [](EnginePhase &p) { p.aria2Wanted = p.aria2Available = p.proxyBarsAria2 = true; }), false,
         BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
        {"HLS media playlist",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(url("/hls/media.m3u8")); }), true,
         BuiltInEngine::fragment, "fragment", {u8("/hls/seg10.ts"), u8("/hls/seg11.ts"), u8("/hls/seg12.ts")},
         LiveStreamDisabled{}},
        {"HLS stream that is its own playlist",
         with(phaseOf(url("/hls/media.m3u8")), [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(std::nullopt); }), true,
         BuiltInEngine::fragment, "fragment", {u8("/hls/seg10.ts"), u8("/hls/seg11.ts"), u8("/hls/seg12.ts")},
         LiveStreamDisabled{}},
        {"live HLS",
         with(plain,
              [&](EnginePhase &p) {
                  p.fragmentInfo = hlsInfo(url("/hls/media.m3u8"));
                  p.fragmentInfo->isLive = true;
              }),
         true, BuiltInEngine::fragment, "fragment", {u8("/hls/seg10.ts"), u8("/hls/seg11.ts"), u8("/hls/seg12.ts")},
         HlsLive{2}},
        {"HLS playlist without an end: live, refreshed before its 6-second window moves past",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(url("/hls/live.m3u8")); }), true,
         BuiltInEngine::fragment, "fragment", {u8("/hls/live20.ts"), u8("/hls/live21.ts"), u8("/hls/live22.ts")},
         HlsLive{3}},
        {"HLS playlist 404: the phase's URL downloaded as it is",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(url("/hls/gone.m3u8")); }), true,
         BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
        {"HLS playlist refused with a page that reads like a playlist",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(url("/hls/refused.m3u8")); }), true,
         BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
        {"HLS playlist 404 with aria2",
         with(plain,
              [&](EnginePhase &p) {
                  p.fragmentInfo = hlsInfo(url("/hls/gone.m3u8"));
                  p.aria2Wanted = p.aria2Available = true;
              }),
         true, BuiltInEngine::aria2, "progressive", {}, LiveStreamDisabled{}},
        {"HLS record whose playlist is no URL",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = hlsInfo(u8("media.m3u8")); }), false, BuiltInEngine::http,
         "progressive", {}, LiveStreamDisabled{}},
        {"DASH with stored segments, no manifest",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = dashInfo(nullptr); }), false, BuiltInEngine::fragment,
         "fragment", {u8("/dash/stored-1.m4s"), u8("/dash/stored-2.m4s")}, LiveStreamDisabled{}},
        {"DASH static manifest: the stored segments",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = dashInfo("/dash/static.mpd"); }), true,
         BuiltInEngine::fragment, "fragment", {u8("/dash/stored-1.m4s"), u8("/dash/stored-2.m4s")},
         LiveStreamDisabled{}},
        {"DASH manifest 404: the stored segments",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = dashInfo("/dash/gone.mpd"); }), true,
         BuiltInEngine::fragment, "fragment", {u8("/dash/stored-1.m4s"), u8("/dash/stored-2.m4s")},
         LiveStreamDisabled{}},
        {"DASH dynamic manifest: its current window, live",
         with(plain, [&](EnginePhase &p) { p.fragmentInfo = dashInfo("/dash/live.mpd"); }), true,
         BuiltInEngine::fragment, "fragment",
         {u8("/dash/init-stream0.m4s"), u8("/dash/chunk-stream0-00004.m4s"), u8("/dash/chunk-stream0-00005.m4s"),
          u8("/dash/chunk-stream0-00006.m4s")},
         DashLive{3}},
        {"DASH dynamic manifest without the stream's representation: the stored segments",
         with(plain,
              [&](EnginePhase &p) {
                  p.fragmentInfo = dashInfo("/dash/live.mpd");
                  p.fragmentInfo->dashRepresentationId = u8("audio-7");
              }),
         true, BuiltInEngine::fragment, "fragment", {u8("/dash/stored-1.m4s"), u8("/dash/stored-2.m4s")},
         LiveStreamDisabled{}},
        {"DASH live window read before: recorded on without a read",
         with(plain,
              [&](EnginePhase &p) {
                  p.fragmentInfo = dashInfo("/dash/live.mpd");
                  p.fragmentInfo->isLive = true;
                  p.fragmentInfo->liveRefreshInterval = 2;
              }),
         false, BuiltInEngine::fragment, "fragment", {u8("/dash/stored-1.m4s"), u8("/dash/stored-2.m4s")}, DashLive{2}},
        {"DASH with neither segments nor manifest",
         with(plain,
              [&](EnginePhase &p) {
                  p.fragmentInfo = dashInfo(nullptr);
                  p.fragmentInfo->dashFragments.reset();
              }),
         false, BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
        {"progressive fragment record", with(plain, [](EnginePhase &p) { p.fragmentInfo = FragmentDownloadInfo{}; }),
         false, BuiltInEngine::http, "progressive", {}, LiveStreamDisabled{}},
    };
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_engines.readsNetwork(c.phase), c.readsNetwork);
        const size_t requestsBefore = m_server.requests().size();
        const auto chosen = choose(c.phase);
        // Only a choice said to read the network reads it.
        EXPECT_EQ(m_server.requests().size() > requestsBefore, c.readsNetwork);
        ASSERT_TRUE(chosen.has_value()) << chosen.error().message.toStdString();
        const EngineChoice &choice = *chosen;
        EXPECT_EQ(choice.engine, c.engine);
        EXPECT_EQ(planKindName(choice.plan), u8(c.planKind));
        EXPECT_EQ(choice.speedLimit, c.phase.speedLimit);
        if (const auto *plan = std::get_if<FragmentPlan>(&choice.plan)) {
            QStringList fragments;
            for (const FragmentRef &fragment : plan->fragments)
                fragments.append(QString(fragment.url).remove(origin));
            EXPECT_EQ(fragments, c.fragments);
            EXPECT_EQ(plan->liveHLSMode, c.live);
            EXPECT_EQ(plan->outputPath, c.phase.outputPath);
            EXPECT_EQ(plan->headers, c.phase.headers);
            EXPECT_EQ(plan->concurrency, 4);
            EXPECT_EQ(plan->totalSize, std::optional<qint64>(4096));
        } else if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&choice.plan)) {
            EXPECT_EQ(plan->url, c.phase.downloadUrl);
            EXPECT_EQ(plan->outputPath, c.phase.outputPath);
            EXPECT_EQ(plan->maxConnections, 4);
            EXPECT_EQ(plan->totalSize, 4096);
        } else if (const auto *plan = std::get_if<MagnetDownloadPlan>(&choice.plan)) {
            EXPECT_EQ(plan->url, c.phase.downloadUrl);
            EXPECT_EQ(plan->outputPath, c.phase.downloadFolder);
        } else if (const auto *plan = std::get_if<ExternalDownloadPlan>(&choice.plan)) {
            EXPECT_EQ(plan->url, c.phase.downloadUrl);
            EXPECT_EQ(plan->outputPath, c.phase.outputPath);
        }
        // Only a live playlist or manifest read now gives the task a new record to keep.
        EXPECT_EQ(choice.liveInfo.has_value(), c.readsNetwork && c.live.index() != 0);
    }
}

// A live manifest read at the start: the record the task keeps names the manifest's own
// representation and window, and the plan refreshes from the manifest at the interval it asks.
TEST_F(EngineChooserTest, ALiveManifestGivesTheRecordTheTaskKeeps) {
    EnginePhase phase = phaseOf(url("/files/clip.mp4"));
    phase.fragmentInfo = dashInfo("/dash/live.mpd");
    const auto chosen = choose(phase);
    ASSERT_TRUE(chosen.has_value());
    const EngineChoice &choice = *chosen;
    ASSERT_TRUE(choice.liveInfo.has_value());
    const FragmentDownloadInfo &live = *choice.liveInfo;
    EXPECT_TRUE(live.isLive);
    EXPECT_EQ(live.dashRepresentationId, u8("0"));
    EXPECT_EQ(live.liveRefreshInterval, 3.0);
    EXPECT_EQ(live.dashManifestUrl, url("/dash/live.mpd"));
    ASSERT_TRUE(live.dashFragments.has_value());
    EXPECT_EQ(live.dashFragments->size(), 4);
    const auto *plan = std::get_if<FragmentPlan>(&choice.plan);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->mpdUrl, url("/dash/live.mpd"));
    EXPECT_EQ(plan->dashRepresentationId, u8("0"));

    // The next start of the task, with the record kept, goes on from it without a read.
    EnginePhase again = phase;
    again.fragmentInfo = live;
    EXPECT_FALSE(m_engines.readsNetwork(again));
    const auto requests = m_server.requestsTo(u8("/dash/live.mpd")).size();
    const auto next = choose(again);
    EXPECT_EQ(m_server.requestsTo(u8("/dash/live.mpd")).size(), requests);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->liveInfo.has_value());
    EXPECT_EQ(next->plan, choice.plan);
}

// The video of a task whose sound comes apart, found live: the sound is read from the same
// manifest and recorded alongside into its own file, and a later start records both on without
// a read. A live stream that lists no such sound fails the phase; a finished one leaves the
// sound for after the video.
TEST_F(EngineChooserTest, ALiveVideoIsRecordedTogetherWithItsSound) {
    const auto withSound = [&](const char *manifest, const char *representation) {
        EnginePhase phase = phaseOf(url("/files/clip.mp4"));
        phase.fragmentInfo = dashInfo(manifest);
        FragmentDownloadInfo sound = dashInfo(manifest);
        sound.dashRepresentationId = u8(representation);
        phase.audio = EnginePhase::Companion{m_services.path(u8("sound.m4a")), std::nullopt, sound};
        return phase;
    };

    const EnginePhase phase = withSound("/dash/live-av.mpd", "dash-1");
    ASSERT_TRUE(m_engines.readsNetwork(phase));
    const auto chosen = choose(phase);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(m_server.requestsTo(u8("/dash/live-av.mpd")).size(), 1u);
    const auto *plan = std::get_if<FragmentPlan>(&chosen->plan);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->dashRepresentationId, u8("0"));
    ASSERT_EQ(plan->alongside.size(), 1);
    const FragmentPlan &sound = plan->alongside.front();
    EXPECT_EQ(sound.outputPath, m_services.path(u8("sound.m4a")));
    EXPECT_EQ(sound.mpdUrl, url("/dash/live-av.mpd"));
    EXPECT_EQ(sound.dashRepresentationId, u8("1"));
    EXPECT_EQ(sound.liveHLSMode, LiveStreamMode{DashLive{3.0}});
    ASSERT_EQ(sound.fragments.size(), 4);
    EXPECT_EQ(sound.fragments.back().url, url("/dash/chunk-stream1-00006.m4s"));
    ASSERT_TRUE(chosen->liveInfo && chosen->audioLiveInfo);
    EXPECT_EQ(chosen->audioLiveInfo->dashRepresentationId, u8("1"));

    EnginePhase again = phase;
    again.fragmentInfo = chosen->liveInfo;
    again.audio->fragmentInfo = chosen->audioLiveInfo;
    EXPECT_FALSE(m_engines.readsNetwork(again));
    const auto next = choose(again);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->plan, chosen->plan);
    EXPECT_EQ(m_server.requestsTo(u8("/dash/live-av.mpd")).size(), 1u);

    const auto silent = choose(withSound("/dash/live.mpd", "dash-1"));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().code, EngineFailure::Code::badMedia);

    const auto finished = choose(withSound("/dash/static.mpd", "dash-1"));
    ASSERT_TRUE(finished.has_value());
    const auto *whole = std::get_if<FragmentPlan>(&finished->plan);
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(whole->alongside.isEmpty());
}

// The video of a task whose sound comes apart in HLS, found live: the sound's own media playlist
// is read and recorded alongside, live with it whatever that playlist says, into its own file. A
// sound whose playlist cannot be had, lists no media or is larger than any playlist fails the
// phase (the last with that reason, read no further than the limit); a finished video leaves the
// sound for after it, unread.
TEST_F(EngineChooserTest, ALiveHlsVideoIsRecordedTogetherWithItsSound) {
    m_server.serveBytes(u8("/hls/ended-audio.m3u8"), QByteArray(kLivePlaylist).append("#EXT-X-ENDLIST\n"));
    test::TestResponse tooLarge;
    tooLarge.endless = true;
    tooLarge.body = kLivePlaylist;
    tooLarge.declaredLength = 4 * kMaxManifestBytes;
    m_server.serve(u8("/hls/huge-audio.m3u8"), tooLarge);
    enum class Fails { no, badMedia, tooLarge };
    const struct {
        const char *name;
        const char *video;
        const char *sound;
        Fails fails;
        QStringList soundFragments;  // recorded alongside; none when the sound is left for later
    } cases[] = {
        {"both live", "/hls/live.m3u8", "/hls/live-audio.m3u8", Fails::no,
         {u8("/hls/sound20.ts"), u8("/hls/sound21.ts"), u8("/hls/sound22.ts")}},
        {"a sound playlist that has ended", "/hls/live.m3u8", "/hls/ended-audio.m3u8", Fails::no,
         {u8("/hls/live20.ts"), u8("/hls/live21.ts"), u8("/hls/live22.ts")}},
        {"no sound playlist", "/hls/live.m3u8", "/hls/gone-audio.m3u8", Fails::badMedia, {}},
        {"a master playlist for sound", "/hls/live.m3u8", "/hls/master.m3u8", Fails::badMedia, {}},
        {"a sound playlist beyond the limit", "/hls/live.m3u8", "/hls/huge-audio.m3u8", Fails::tooLarge, {}},
        {"a finished video", "/hls/media.m3u8", "/hls/live-audio.m3u8", Fails::no, {}},
    };
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EnginePhase phase = phaseOf(url("/files/clip.mp4"));
        phase.fragmentInfo = hlsInfo(url(c.video));
        phase.audio = EnginePhase::Companion{m_services.path(u8("sound.m4a")), std::nullopt, hlsInfo(url(c.sound))};
        const size_t soundRequests = m_server.requestsTo(u8(c.sound)).size();
        const auto chosen = choose(phase);
        if (c.fails != Fails::no) {
            ASSERT_FALSE(chosen.has_value());
            EXPECT_EQ(chosen.error().code, EngineFailure::Code::badMedia);
            if (c.fails == Fails::tooLarge) {
                EXPECT_EQ(chosen.error().message, L(u8("engine.manifestTooLarge")).arg(kMaxManifestBytes >> 20));
                EXPECT_LE(m_server.bodyBytesSent(u8(c.sound)), kMaxManifestBytes);
            }
            continue;
        }
        ASSERT_TRUE(chosen.has_value()) << chosen.error().message.toStdString();
        const auto *plan = std::get_if<FragmentPlan>(&chosen->plan);
        ASSERT_NE(plan, nullptr);
        if (c.soundFragments.isEmpty()) {
            EXPECT_TRUE(plan->alongside.isEmpty());
            EXPECT_EQ(m_server.requestsTo(u8(c.sound)).size(), soundRequests);
            EXPECT_FALSE(chosen->audioLiveInfo.has_value());
            continue;
        }
        EXPECT_EQ(plan->liveHLSMode, LiveStreamMode{HlsLive{3.0}});
        ASSERT_EQ(plan->alongside.size(), 1);
        const FragmentPlan &sound = plan->alongside.front();
        EXPECT_EQ(sound.outputPath, m_services.path(u8("sound.m4a")));
        EXPECT_EQ(sound.m3u8Url, url(c.sound));
        EXPECT_EQ(sound.liveHLSMode, LiveStreamMode{HlsLive{3.0}});
        QStringList fragments;
        for (const FragmentRef &fragment : sound.fragments)
            fragments.append(QString(fragment.url).remove(origin));
        EXPECT_EQ(fragments, c.soundFragments);
        // Both records say live, so that a later start records both on as live.
        ASSERT_TRUE(chosen->liveInfo && chosen->audioLiveInfo);
        EXPECT_TRUE(chosen->liveInfo->isLive);
        EXPECT_TRUE(chosen->audioLiveInfo->isLive);
        EXPECT_EQ(chosen->audioLiveInfo->hlsMediaPlaylistUrl, url(c.sound));
    }
}

// The playlist is fetched with the phase's headers, and its fragments with the stream's own
// request profile when it has one.
TEST_F(EngineChooserTest, ThePlaylistIsFetchedAsItsFragmentsAre) {
    EnginePhase phase = phaseOf(url("/files/clip.mp4"));
    phase.fragmentInfo = hlsInfo(url("/hls/media.m3u8"));
    DownloadRequestProfile stream;
    stream.url = url("/hls/media.m3u8");
    stream.httpHeaders = {{u8("X-Stream"), u8("hls")}};
    phase.fragmentInfo->requestProfile = stream;
    DownloadRequestProfile page;
    page.url = url("/files/clip.mp4");
    phase.requestProfile = page;

    const auto choice = choose(phase);
    ASSERT_TRUE(choice.has_value());
    const auto requests = m_server.requestsTo(u8("/hls/media.m3u8"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().header("Referer"), QByteArray("https://site.example/watch"));
    EXPECT_EQ(requests.front().header("X-Stream"), QByteArray("hls"));
    const auto *plan = std::get_if<FragmentPlan>(&choice->plan);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->requestProfile, stream);

    // A playlist that cannot be had leaves the phase's own profile on the plain download.
    phase.fragmentInfo->hlsMediaPlaylistUrl = url("/hls/gone.m3u8");
    const auto fallback = choose(phase);
    ASSERT_TRUE(fallback.has_value());
    const auto *plain = std::get_if<ProgressiveDownloadPlan>(&fallback->plan);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->requestProfile, page);
}

// A playlist that arrives but lists no media fails the phase, where a plain download of its URL
// would store the text as the video; one that cannot be had leaves the download to the server's
// answer (the table above).
TEST_F(EngineChooserTest, APlaylistThatListsNoMediaFailsThePhase) {
    m_server.serveBytes(u8("/hls/page.m3u8"), "<html><body>Sign in to watch</body></html>");
    for (const char *playlist : {"/hls/master.m3u8", "/hls/page.m3u8"}) {
        SCOPED_TRACE(playlist);
        EnginePhase phase = phaseOf(url(playlist));
        phase.fragmentInfo = hlsInfo(std::nullopt);
        const auto chosen = choose(phase);
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(chosen.error().code, EngineFailure::Code::badMedia);
        EXPECT_FALSE(chosen.error().message.isEmpty());
    }
}

// A playlist or manifest the server offers but that cannot be read whole fails the phase with
// its reason, never becoming a plain download of its URL (which would store that answer as the
// video): one larger than any playlist is refused at its Content-Length, an endless one is read
// no further than kMaxManifestBytes (or than the fetch's time allows, whichever ends it first),
// and an HLS playlist cut off in the middle fails too.
TEST_F(EngineChooserTest, APlaylistThatCannotBeReadWholeFailsThePhase) {
    test::TestResponse endless;
    endless.endless = true;
    endless.body = kMediaPlaylist;
    m_server.serve(u8("/hls/endless.m3u8"), endless);
    test::TestResponse declared = endless;
    declared.declaredLength = 4 * kMaxManifestBytes;
    m_server.serve(u8("/hls/declared.m3u8"), declared);
    m_server.serve(u8("/dash/declared.mpd"), declared);
    test::TestResponse cut;
    cut.body = kMediaPlaylist.repeated(1000);
    cut.dropAfterBytes = kMediaPlaylist.size() * 10;
    m_server.serve(u8("/hls/cut.m3u8"), cut);

    // What the kernel's socket buffers may hold beyond what the reader took before it stopped.
    constexpr qint64 kSocketSlack = qint64(16) << 20;
    const QString tooLarge = L(u8("engine.manifestTooLarge")).arg(kMaxManifestBytes >> 20);
    enum class Expect { tooLarge, cutOff, tooLargeOrTimedOut };
    const struct {
        const char *name;
        const char *path;
        bool dash;
        Expect expected;
        qint64 mostBytesSent;
    } cases[] = {
        {"endless HLS playlist", "/hls/endless.m3u8", false, Expect::tooLargeOrTimedOut,
         kMaxManifestBytes + kSocketSlack},
        {"HLS playlist beyond the limit", "/hls/declared.m3u8", false, Expect::tooLarge, kMaxManifestBytes},
        {"DASH manifest beyond the limit", "/dash/declared.mpd", true, Expect::tooLarge, kMaxManifestBytes},
        {"HLS playlist cut off", "/hls/cut.m3u8", false, Expect::cutOff, kMediaPlaylist.size() * 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EnginePhase phase = phaseOf(url("/files/clip.mp4"));
        phase.fragmentInfo = c.dash ? dashInfo(c.path) : hlsInfo(url(c.path));
        const auto chosen = choose(phase);
        ASSERT_FALSE(chosen.has_value()) << planKindName(chosen->plan).toStdString();
        const EngineFailure &failure = chosen.error();
        const bool refusedAsTooLarge = failure.code == EngineFailure::Code::badMedia && failure.message == tooLarge;
        switch (c.expected) {
        case Expect::tooLarge:
            EXPECT_TRUE(refusedAsTooLarge) << failure.message.toStdString();
            break;
        case Expect::cutOff:
            EXPECT_EQ(failure.code, EngineFailure::Code::network) << failure.message.toStdString();
            break;
        case Expect::tooLargeOrTimedOut:
            EXPECT_TRUE(refusedAsTooLarge || failure.code == EngineFailure::Code::network) << failure.message.toStdString();
            break;
        }
        EXPECT_LE(m_server.bodyBytesSent(u8(c.path)), c.mostBytesSent);
        EXPECT_EQ(m_server.requestsTo(u8(c.path)).size(), 1u);
        EXPECT_TRUE(m_server.requestsTo(u8("/files/clip.mp4")).empty());
    }
}

// A live manifest that the parser refuses fails the phase with the refusal's cause, for the video
// read at the start and for the sound read to be recorded alongside it; nothing the parse listed
// is downloaded in its place. The limits are the source's: the live manifest's three segments
// are over a limit of two.
TEST_F(EngineChooserTest, ARefusedLiveManifestFailsThePhaseWithItsCause) {
    m_server.serveBytes(u8("/dash/cut.mpd"), QByteArray(kLiveManifest).left(kLiveManifest.size() / 2));
    DashMPDParser::ParseLimits twoFragments;
    twoFragments.fragmentsPerManifest = 2;
    const ManifestError overTwo{ManifestError::Kind::invalidFormat, {}, ManifestError::Cause::tooManyFragments, 2};
    const ManifestError cut{ManifestError::Kind::invalidFormat, {}, ManifestError::Cause::notXml};
    const auto withSound = [&](const char *soundManifest) {
        EnginePhase phase = phaseOf(url("/files/clip.mp4"));
        // The video's live window was read before: only the sound's manifest is read now.
        phase.fragmentInfo = dashInfo("/dash/live.mpd");
        phase.fragmentInfo->isLive = true;
        phase.fragmentInfo->liveRefreshInterval = 2;
        FragmentDownloadInfo sound = dashInfo(soundManifest);
        sound.dashRepresentationId = u8("1");
        phase.audio = EnginePhase::Companion{m_services.path(u8("sound.m4a")), std::nullopt, sound};
        return phase;
    };
    const auto video = [&](const char *manifest) {
        EnginePhase phase = phaseOf(url("/files/clip.mp4"));
        phase.fragmentInfo = dashInfo(manifest);
        return phase;
    };
    const struct {
        const char *name;
        EnginePhase phase;
        DashMPDParser::ParseLimits limits;
        const ManifestError &refusal;
    } cases[] = {
        {"video over the fragments", video("/dash/live.mpd"), twoFragments, overTwo},
        {"video whose manifest breaks off", video("/dash/cut.mpd"), {}, cut},
        {"sound over the fragments", withSound("/dash/live-av.mpd"), twoFragments, overTwo},
        {"sound whose manifest breaks off", withSound("/dash/cut.mpd"), {}, cut},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_engines.readsNetwork(c.phase));
        const auto chosen = m_engines.choose(
            c.phase, {ProxyConfig(m_services.services().settings, m_services.services().secrets),
                      m_services.services().cookieStore, c.limits});
        ASSERT_FALSE(chosen.has_value()) << planKindName(chosen->plan).toStdString();
        EXPECT_EQ(chosen.error().code, EngineFailure::Code::badMedia);
        EXPECT_EQ(chosen.error().message, c.refusal.userText());
    }
    EXPECT_TRUE(m_server.requestsTo(u8("/files/clip.mp4")).empty());
    EXPECT_TRUE(m_server.requestsTo(u8("/dash/stored-1.m4s")).empty());
}

// A plain download resumes from the stored progress record when it reads; an unreadable record
// starts it afresh.
TEST_F(EngineChooserTest, APlainDownloadResumesFromItsStoredProgress) {
    TaskProgress stored;
    stored.totalSize = 4096;
    stored.chunks = {{0, 0, 2047, 1000, false}, {1, 2048, 4095, 2048, true}};
    const struct {
        const char *name;
        std::optional<QString> progressJson;
        std::optional<TaskProgress> existing;
    } cases[] = {
        {"stored", encodeTaskProgress(stored), stored},
        {"none", std::nullopt, std::nullopt},
        {"unreadable", u8("{\"chunks\":7}"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EnginePhase phase = phaseOf(url("/files/clip.mp4"));
        phase.progressJson = c.progressJson;
        const auto choice = choose(phase);
        ASSERT_TRUE(choice.has_value());
        const auto *plan = std::get_if<ProgressiveDownloadPlan>(&choice->plan);
        ASSERT_NE(plan, nullptr);
        EXPECT_EQ(plan->existingProgress, c.existing);
    }
}

} // namespace
} // namespace tarvio
