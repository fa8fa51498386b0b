/*
 * Pins down the download request profiles that YouTubeSiteExecutionPolicy builds, mostly by
 * comparing them whole with hand-made ones. One group of tests starts from a URL and an optional
 * format; the other starts from a task record whose resolved selection is JSON text, and falls
 * back to the download URL when that text is missing or unreadable. Small helpers make the
 * formats, stored profiles, snapshots and records, so a selection passes through toJsonText and
 * has to be parsed again by the policy. The tests share constants and helpers but no changing
 * state, so they can run in any order.
 */
#include "extractor/youtube_site_execution_policy.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Expected agent of a profile built from a URL, as opposed to one read from storage. It is
// compared as exact text, so a new agent in the policy needs the same change here.
constexpr char kDesktopAgent[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                 "Chrome/141.0.0.0 Safari/537.36";
constexpr char kCdnUrl[] = "https://rr3---sn-4g5e6nsz.googlevideo.com/videoplayback?expire=1700000000&itag=137&c=WEB";
constexpr char kHlsUrl[] = "https://manifest.googlevideo.com/api/manifest/hls_playlist/id/abc/index.m3u8";
// Same path and itag as the CDN URL, so neither of these can be what earns a profile its tuning;
// the host decides.
constexpr char kOtherUrl[] = "https://media.example.org/videoplayback?itag=137";

// Expected where the profile's URL is on googlevideo.com, written in lower case, and no tuning was
// stored beforehand.
const DownloadRequestTuning kGoogleVideo{DownloadChunkStrategyKind::googleVideo};

// Goes in as input and is compared again on the way out, in the stored cases after a trip through
// JSON.
YouTubeRuntimeContext webSafariContext() {
    YouTubeRuntimeContext context;
    context.clientId = QStringLiteral("web_safari");
    context.requestedClientId = QStringLiteral("web_safari");
    context.baseClientId = QStringLiteral("web_safari");
    context.clientName = QStringLiteral("WEB");
    context.clientVersion = QStringLiteral("2.20250101.00.00");
    context.playerTokenProvided = true;
    context.isAuthenticated = true;
    return context;
}

// Varies the protocol alone, so a difference between rows can be traced to it. Headers and runtime
// metadata are not set here; the test that needs them fills them in on its own copy.
VideoStreamFormat format(StreamingProtocol protocol) {
    VideoStreamFormat f;
    f.id = QStringLiteral("137");
    f.container = QStringLiteral("mp4");
    f.hasVideo = true;
    f.streamingProtocol = protocol;
    return f;
}

// Two independent choices are checked: the raw protocol name comes from the format, with "https"
// when there is none, and the tuning comes from the URL's host. HLS on the CDN therefore gives
// "m3u8_native" together with the googleVideo tuning. The upper-case host in the last row must get
// no tuning, so a host taken from QUrl, which lower-cases it, would break that row.
TEST(YouTubeMediaRequestProfile, ProtocolAndTuning) {
    const struct {
        const char *name;
        QString url;
        std::optional<VideoStreamFormat> format;
        QString protocol;
        std::optional<DownloadRequestTuning> tuning;
    } cases[] = {
        {"CDN progressive", kCdnUrl, format(StreamingProtocol::progressive), "https", kGoogleVideo},
        {"CDN HLS: tuning follows the host, not the protocol", kHlsUrl, format(StreamingProtocol::hlsManifest),
         "m3u8_native", kGoogleVideo},
        {"CDN DASH", kCdnUrl, format(StreamingProtocol::dashSegments), "http_dash_segments", kGoogleVideo},
        {"no format", kCdnUrl, std::nullopt, "https", kGoogleVideo},
        {"other host", kOtherUrl, format(StreamingProtocol::progressive), "https", std::nullopt},
        {"other host HLS", "https://cdn.example.org/live/index.m3u8", format(StreamingProtocol::hlsManifest),
         "m3u8_native", std::nullopt},
        {"host suffix compared with letter case", "https://RR3---SN-X.GOOGLEVIDEO.COM/videoplayback", std::nullopt,
         "https", std::nullopt},
    };
    const YouTubeSiteExecutionPolicy policy;
    for (const auto &c : cases) {
        const auto profile = policy.buildMediaRequestProfile(c.url, c.format);
        // ASSERT leaves the test at the first empty result, because the code below dereferences
        // the optional. The remaining rows are then not run.
        ASSERT_TRUE(profile.has_value()) << c.name;
        // Fields not assigned below, such as httpHeaders and siteContext, are expected at their
        // defaults: a format without headers or metadata adds none.
        DownloadRequestProfile expected;
        expected.url = c.url;
        expected.sourceSite = QStringLiteral("youtube");
        expected.streamingProtocolRaw = c.protocol;
        expected.cookiePolicy = DownloadCookiePolicy::siteScoped;
        expected.userAgent = QString::fromLatin1(kDesktopAgent);
        expected.downloadTuning = c.tuning;
        EXPECT_EQ(*profile, expected) << c.name;
    }
}

// Headers are copied from the format, and an absent header map gives the same empty result as an
// empty one. The site context comes from the format's runtime metadata, whatever kind of context
// it holds.
TEST(YouTubeMediaRequestProfile, HeadersAndSiteContextComeFromTheFormat) {
    const QMap<QString, QString> headers{
        {QStringLiteral("User-Agent"), QStringLiteral("com.google.ios.youtube/19.45.4")},
        {QStringLiteral("Referer"), QStringLiteral("https://www.youtube.com/")},
    };
    // A context of another site, used to show that the policy passes the value on without checking
    // its kind.
    BilibiliRuntimeContext bilibili;
    bilibili.bvid = QStringLiteral("BV1xx411c7mD");

    ParseRuntimeMetadata withYouTube;
    withYouTube.clientId = QStringLiteral("web_safari");
    withYouTube.siteContext = webSafariContext();
    ParseRuntimeMetadata withBilibili;
    withBilibili.siteContext = bilibili;
    // Has a client id but no site context. The id alone must not lead to a context in the profile.
    ParseRuntimeMetadata withoutContext;
    withoutContext.clientId = QStringLiteral("web_safari");

    const struct {
        const char *name;
        std::optional<QMap<QString, QString>> headers;
        std::optional<ParseRuntimeMetadata> metadata;
        QMap<QString, QString> expectedHeaders;
        // The runtime context arrives wrapped in a SiteRequestContext. Without one in the metadata
        // the optional itself stays empty, rather than holding an empty wrapper.
        std::optional<SiteRequestContext> expectedContext;
    } cases[] = {
        // A format's own User-Agent header stays a header; the profile's agent is the desktop one.
        {"headers copied, YouTube context", headers, withYouTube, headers,
         SiteRequestContext{SiteRuntimeContext{webSafariContext()}}},
        {"context of another kind passes unchanged", std::nullopt, withBilibili, {},
         SiteRequestContext{SiteRuntimeContext{bilibili}}},
        {"metadata without context", QMap<QString, QString>{}, withoutContext, {}, std::nullopt},
        {"no metadata", std::nullopt, std::nullopt, {}, std::nullopt},
    };
    const YouTubeSiteExecutionPolicy policy;
    for (const auto &c : cases) {
        // A new format for each row, so headers or metadata from the row before cannot leak into
        // this one.
        VideoStreamFormat f = format(StreamingProtocol::progressive);
        f.httpHeaders = c.headers;
        f.runtimeMetadata = c.metadata;
        const auto profile = policy.buildMediaRequestProfile(kCdnUrl, f);
        ASSERT_TRUE(profile.has_value()) << c.name;
        EXPECT_EQ(profile->httpHeaders, c.expectedHeaders) << c.name;
        EXPECT_EQ(profile->userAgent, QString::fromLatin1(kDesktopAgent)) << c.name;
        EXPECT_EQ(profile->siteContext, c.expectedContext) << c.name;
        // Stored with the task; reading it back must give the same profile.
        EXPECT_EQ(downloadRequestProfileFromJsonText(toJsonText(*profile)), profile) << c.name;
    }
}

// An empty URL gives no profile, with or without a format, so callers have to test the optional
// before using it.
TEST(YouTubeMediaRequestProfile, EmptyUrlGivesNothing) {
    const YouTubeSiteExecutionPolicy policy;
    EXPECT_EQ(policy.buildMediaRequestProfile(QString(), format(StreamingProtocol::hlsManifest)), std::nullopt);
    EXPECT_EQ(policy.buildMediaRequestProfile(QString(), std::nullopt), std::nullopt);
}

// A stored profile as an earlier run wrote it.
DownloadRequestProfile storedProfile(const QString &url, const QString &agent,
                                     std::optional<DownloadRequestTuning> tuning = std::nullopt) {
    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = QStringLiteral("youtube");
    profile.streamingProtocolRaw = QStringLiteral("https");
    // The extra header, the agent and the cookie policy none all differ from what a profile built
    // from a URL carries. If the policy rebuilt the profile instead of reading the stored one, the
    // comparison would fail.
    profile.httpHeaders = {{QStringLiteral("X-Stored"), agent}};
    profile.cookiePolicy = DownloadCookiePolicy::none;
    profile.userAgent = agent;
    profile.siteContext = SiteRequestContext{SiteRuntimeContext{webSafariContext()}};
    profile.downloadTuning = tuning;
    return profile;
}

// Uses the same format id and container for the video and the audio slot, so the choice between
// them has to follow the slot and not the format data. The profile is optional because a snapshot
// may exist without one.
DownloadResolvedFormatSnapshot snapshot(std::optional<DownloadRequestProfile> profile) {
    DownloadResolvedFormatSnapshot s;
    s.formatId = QStringLiteral("251");
    s.container = QStringLiteral("webm");
    s.streamingProtocolRaw = QStringLiteral("https");
    s.requestProfile = std::move(profile);
    return s;
}

// Stores the selection as JSON text, the form the policy reads. An absent slot and a slot without
// a profile are different inputs, and both are used below.
DownloadTaskRecord recordWith(std::optional<DownloadResolvedFormatSnapshot> video,
                              std::optional<DownloadResolvedFormatSnapshot> audio) {
    DownloadResolvedSelection selection;
    selection.video = std::move(video);
    selection.audio = std::move(audio);
    selection.finalContainer = QStringLiteral("mp4");
    selection.finalFileName = QStringLiteral("clip.mp4");
    DownloadTaskRecord record;
    record.id = 7;
    record.selectionResolvedJson = toJsonText(selection);
    return record;
}

// Bypasses the serializer, so a record can hold no text at all or text that is not a selection.
DownloadTaskRecord recordWithText(std::optional<QString> text) {
    DownloadTaskRecord record;
    record.id = 8;
    record.selectionResolvedJson = std::move(text);
    return record;
}

// Three outcomes are covered. Without a record, or with missing or unreadable selection text, the
// profile is built from the download URL. With a readable selection, the preferred slot's profile
// is used, then the other slot's. A readable selection without any profile gives nothing, even
// though the download URL is good; it does not fall back to building.
TEST(YouTubeFallbackRequestProfile, ChoosesTheStoredProfile) {
    const QString cdnVideo = QStringLiteral("https://rr1---sn-a.googlevideo.com/videoplayback?itag=137");
    const QString cdnAudio = QStringLiteral("https://rr1---sn-a.googlevideo.com/videoplayback?itag=251");
    // Host and itag both differ from the stored URLs, so the URL in the result tells which source
    // the policy used.
    const QString freshUrl = QStringLiteral("https://rr9---sn-z.googlevideo.com/videoplayback?itag=999");
    const DownloadRequestProfile video = storedProfile(cdnVideo, "video-agent");
    const DownloadRequestProfile audio = storedProfile(cdnAudio, "audio-agent");
    // A stored strategy of none is a value, unlike a missing tuning. The policy fills in a missing
    // one but must leave this one alone, even on the CDN.
    const DownloadRequestTuning none{DownloadChunkStrategyKind::none};
    const DownloadRequestTuning single{DownloadChunkStrategyKind::singleConnection};

    // Takes the profile by value, so the shared video and audio profiles stay without tuning for
    // the other rows.
    auto tuned = [](DownloadRequestProfile profile, DownloadRequestTuning tuning) {
        profile.downloadTuning = tuning;
        return profile;
    };

    // Built from the download URL, as for a fresh stream without a format.
    DownloadRequestProfile built;
    // cookiePolicy is left at its default here, so the rows using this profile pass only if the
    // policy's cookie setting for a built profile equals that default.
    built.url = freshUrl;
    built.sourceSite = QStringLiteral("youtube");
    built.streamingProtocolRaw = QStringLiteral("https");
    built.userAgent = QString::fromLatin1(kDesktopAgent);
    built.downloadTuning = kGoogleVideo;

    const struct {
        const char *name;
        std::optional<DownloadTaskRecord> record;
        // A wish, not a filter: when the wanted slot has no profile, the other slot's profile is
        // expected.
        bool preferAudio;
        QString downloadUrl;
        std::optional<DownloadRequestProfile> expected;
    } cases[] = {
        {"no row, empty URL", std::nullopt, false, "", std::nullopt},
        {"no row", std::nullopt, false, freshUrl, built},
        {"no row, other host: no tuning", std::nullopt, true, kOtherUrl,
         [] {
             // Leaves downloadTuning unset because this host is not the CDN. The audio preference
             // in this row has no effect, as there is no record to choose from.
             DownloadRequestProfile p;
             p.url = kOtherUrl;
             p.sourceSite = QStringLiteral("youtube");
             p.streamingProtocolRaw = QStringLiteral("https");
             p.userAgent = QString::fromLatin1(kDesktopAgent);
             return p;
         }()},
        {"row without selection", recordWithText(std::nullopt), false, freshUrl, built},
        {"selection that is not JSON", recordWithText(QStringLiteral("{not json")), true, freshUrl, built},
        {"selection of the wrong shape", recordWithText(QStringLiteral("[1,2]")), false, freshUrl, built},
        {"row without selection, empty URL", recordWithText(std::nullopt), false, "", std::nullopt},
        {"video preferred and stored", recordWith(snapshot(video), snapshot(audio)), false, freshUrl,
         tuned(video, kGoogleVideo)},
        {"audio preferred and stored", recordWith(snapshot(video), snapshot(audio)), true, freshUrl,
         tuned(audio, kGoogleVideo)},
        {"audio preferred, only video stored", recordWith(snapshot(video), snapshot(std::nullopt)), true, freshUrl,
         tuned(video, kGoogleVideo)},
        {"audio preferred, no audio snapshot", recordWith(snapshot(video), std::nullopt), true, freshUrl,
         tuned(video, kGoogleVideo)},
        {"video preferred, no video snapshot", recordWith(std::nullopt, snapshot(audio)), false, freshUrl,
         tuned(audio, kGoogleVideo)},
        {"no stored profile anywhere", recordWith(snapshot(std::nullopt), snapshot(std::nullopt)), false, freshUrl,
         std::nullopt},
        {"only the preferred snapshot, without profile", recordWith(snapshot(std::nullopt), std::nullopt), false,
         freshUrl, std::nullopt},
        {"empty selection", recordWith(std::nullopt, std::nullopt), true, freshUrl, std::nullopt},
        {"stored tuning none on the CDN stays", recordWith(snapshot(tuned(video, none)), std::nullopt), false, freshUrl,
         tuned(video, none)},
        {"stored single connection stays", recordWith(snapshot(tuned(video, single)), std::nullopt), false, freshUrl,
         tuned(video, single)},
        {"stored profile off the CDN gets no tuning",
         recordWith(snapshot(storedProfile(kOtherUrl, "agent")), std::nullopt), false, freshUrl,
         storedProfile(kOtherUrl, "agent")},
        // The stored URL wins over the download URL, even a non-CDN download URL.
        {"stored URL kept", recordWith(snapshot(video), std::nullopt), false, kOtherUrl, tuned(video, kGoogleVideo)},
    };
    const YouTubeSiteExecutionPolicy policy;
    // Compares optionals directly, so an empty result needs no check first and a failing row does
    // not stop the rest.
    for (const auto &c : cases)
        EXPECT_EQ(policy.buildFallbackMediaRequestProfile(c.record, c.preferAudio, c.downloadUrl), c.expected)
            << c.name;
}

// Three gaps have to be filled on reading: the flat client keys become a YouTubeRuntimeContext,
// the missing cookie policy reads as siteScoped, and the missing tuning is derived from the stored
// URL's host.
TEST(YouTubeFallbackRequestProfile, OlderStoredProfileGetsTuningAndContext) {
    // A selection written before profiles had site contexts or tuning: the client data stands as
    // flat keys of the stored profile.
    const QByteArray text = R"({
        "finalContainer": "mp4", "finalFileName": "clip.mp4",
        "video": {
            "formatId": "137", "container": "mp4", "codec": "avc1", "bitrate": 4000000,
            "hasVideo": true, "hasAudio": false, "streamingProtocolRaw": "https",
            "requestProfile": {
                "url": "https://rr2---sn-b.googlevideo.com/videoplayback?itag=137",
                "sourceSite": "youtube", "streamingProtocolRaw": "https",
                "httpHeaders": {"Referer": "https://www.youtube.com/"},
                "userAgent": "stored-agent",
                "clientId": "ios", "requestedClientId": "ios", "baseClientId": "ios",
                "clientName": "IOS", "clientVersion": "19.45.4"
            }
        }
    })";
    // Unreadable text would send the policy down the build-from-URL route, so a typo in the
    // literal would look like a policy error. Checking it first keeps the two apart.
    ASSERT_FALSE(QJsonDocument::fromJson(text).isNull());
    DownloadTaskRecord record;
    record.selectionResolvedJson = QString::fromUtf8(text);

    // Audio is preferred although the selection has only video, so the other slot must be used.
    // The download URL is off the CDN, which means the tuning checked below can come only from the
    // stored URL.
    const auto profile = YouTubeSiteExecutionPolicy().buildFallbackMediaRequestProfile(
        record, true, QStringLiteral("https://unused.example.org/"));
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->url, QStringLiteral("https://rr2---sn-b.googlevideo.com/videoplayback?itag=137"));
    EXPECT_EQ(profile->userAgent, QStringLiteral("stored-agent"));
    EXPECT_EQ(profile->cookiePolicy, DownloadCookiePolicy::siteScoped);
    EXPECT_EQ(profile->downloadTuning, kGoogleVideo);
    // The context and the runtime inside it are both optional, so both are checked before the
    // dereference. get_if then gives null, not an exception, if the variant holds another site's
    // context.
    ASSERT_TRUE(profile->siteContext && profile->siteContext->runtime);
    const auto *youtube = std::get_if<YouTubeRuntimeContext>(&*profile->siteContext->runtime);
    ASSERT_NE(youtube, nullptr);
    EXPECT_EQ(youtube->clientId, QStringLiteral("ios"));
    EXPECT_EQ(youtube->clientName, QStringLiteral("IOS"));
}

} // namespace
} // namespace tarvio
