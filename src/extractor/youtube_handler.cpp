/*
 * Connects YouTube pages to the external extractor and to the builders of download requests. A URL
 * is matched to a route by host, path and query; the route picks the extractor options, these go
 * into a parse policy, and the parse runs as a job whose outcome reaches the caller's completion.
 * The site description built at construction takes its options from the same function, so route
 * descriptors and parse policies agree. Media and subtitle requests are left to stateless helpers.
 * The handler's own state is the bridge environment, which each parse job copies.
 */
#include "extractor/youtube_handler.h"

#include "extractor/site_facts_builders.h"
#include "extractor/site_host_tables.h"
#include "extractor/youtube_site_execution_policy.h"
#include "extractor/youtube_subtitle_request_support.h"
#include "extractor/ytdlp_bridge_backed_site_handler.h"
#include "extractor/ytdlp_json_bridge.h"
#include "extractor/site_parse_job.h"
#include "platform/log.h"
#include "sites/subtitle_track.h"
#include "storage/cookie_manager.h"

#include <QUrlQuery>

#include <exception>

namespace tarvio {
namespace {

using namespace SiteFactsBuilders;
using H = SiteHosts::YouTube;

constexpr char kSiteKey[] = "youtube";

// YouTube's execution policy as the site framework sees it.
class YouTubeExecutionPolicy final : public SiteExecutionPolicy {
public:
    QString siteKey() const override { return m_policy.siteKey; }
    QString kind() const override { return m_policy.kind; }
    bool inheritsGlobalClientHintOnRebind() const override { return m_policy.inheritsGlobalClientHintOnRebind; }
    // No URL is at hand here, so no route can be resolved and the single-video options apply, even
    // if the page later turns out to be a playlist. The hint is ignored.
    DownloadParsePolicy buildParsePolicy(const std::optional<QString> &) const override {
        return makeDownloadParsePolicy(m_policy.siteKey, DownloadParseMode::standard,
                                       YouTubeHandler::bridgeParseOptions(std::nullopt));
    }

private:
    YouTubeSiteExecutionPolicy m_policy;
};

// Fills one route descriptor. The key must be set before the execution options, because these are
// looked up by it: "playlist" gets the flat listing, the other keys the player clients.
SiteRouteDescriptor youTubeRoute(const char *routeKey, const char *displayName, QStringList domains,
                                 QStringList prefixes, qint64 priority) {
    SiteRouteDescriptor route;
    route.routeKey = QString::fromLatin1(routeKey);
    route.displayName = QString::fromLatin1(displayName);
    route.supportedDomains = std::move(domains);
    route.pathPrefixes = std::move(prefixes);
    route.priority = priority;
    route.executionOptions =
        SiteRouteExecutionOptions{YouTubeHandler::bridgeParseOptions(route.routeKey), std::nullopt};
    return route;
}

// Runs while the base class is being constructed, before the bridge member exists, so it may use
// static functions of the handler but no instance state.
SiteDescriptor youTubeFacts() {
    SiteSessionPolicy policy = domainsPolicy(
        {host(H::kMain), host(H::kShortLink), host(H::kEmbed)}, {host(H::kMain), host(H::kAccountMain)},
        {host(H::kMain), host(H::kAccountMain), host(H::kShortLink), host(H::kAccountApi), host(H::kAccountStatic)},
        exportDomain(H::kMain));
    // These four names are the union of the two auth lists below; a name added there belongs here
    // too.
    policy.loginCookieNames = {QStringLiteral("LOGIN_INFO"), QStringLiteral("SAPISID"),
                               QStringLiteral("__Secure-1PAPISID"), QStringLiteral("__Secure-3PAPISID")};
    // The four login names plus five further session cookies, nine in all.
    policy.criticalCookieNames = {
        QStringLiteral("LOGIN_INFO"),        QStringLiteral("SAPISID"), QStringLiteral("__Secure-1PAPISID"),
        QStringLiteral("__Secure-3PAPISID"), QStringLiteral("SID"),     QStringLiteral("__Secure-1PSID"),
        QStringLiteral("__Secure-3PSID"),    QStringLiteral("HSID"),    QStringLiteral("SSID")};
    // Works together with the next list: this cookie is required, and one of the three there must
    // accompany it. LOGIN_INFO with __Secure-3PAPISID is enough; SAPISID alone is not.
    policy.authAllCookieNames = {QStringLiteral("LOGIN_INFO")};
    policy.authAnyCookieNames = {QStringLiteral("SAPISID"), QStringLiteral("__Secure-1PAPISID"),
                                 QStringLiteral("__Secure-3PAPISID")};
    // The routes at the end repeat in data what routeMatch() decides in code, and routeMatch()
    // does not read them, so a new or changed route has to be edited in both places. The short
    // link has no path prefixes because its host alone decides.
    return facts(kSiteKey, "YouTube", SiteHosts::homePageOf(H::kMain),
                 {host(H::kMain), host(H::kShortLink), host(H::kEmbed)},
                 SiteCapabilities{.supportsLogin = true,
                                  .supportsSubtitles = true,
                                  .supportsSeparateAudioVideo = true,
                                  .supportsPlaylist = true,
                                  .supportsStreamRefresh = true,
                                  .supportsChapters = true},
                 std::move(policy),
                 {youTubeRoute("watch", "Watch", {host(H::kMain)}, {"/watch"}, 10),
                  youTubeRoute("playlist", "Playlist", {host(H::kMain)}, {"/playlist"}, 15),
                  youTubeRoute("shorts", "Shorts", {host(H::kMain)}, {"/shorts"}, 80),
                  youTubeRoute("embed", "Embed", {host(H::kMain), host(H::kEmbed)}, {"/embed"}, 90),
                  youTubeRoute("short-link", "Short Link", {host(H::kShortLink)}, {}, 100)});
}

// Compares decoded names and looks at every item, so a repeated name counts as soon as one
// occurrence has a value: "list=&list=PL1" gives true for "list".
bool hasValue(const QUrlQuery &query, const QString &name) {
    const auto items = query.queryItems(QUrl::FullyDecoded);
    return std::any_of(items.cbegin(), items.cend(),
                       [&](const auto &item) { return item.first == name && !item.second.isEmpty(); });
}

} // namespace

YouTubeHandler::YouTubeHandler(YTDLPBridgeEnvironment bridge)
    : VideoSiteHandler(youTubeFacts()), m_bridge(std::move(bridge)) {}

std::shared_ptr<const SiteExecutionPolicy> YouTubeHandler::executionPolicy() const {
    return std::make_shared<YouTubeExecutionPolicy>();
}

// "/watch?list=PL1" is playlist-only, and so is "/watch?v=&list=PL1", since an empty "v" names no
// video. "/watch?v=abc&list=PL1" is not: the video wins and the list is ignored.
bool YouTubeHandler::isPlaylistOnlyUrl(const QUrl &url) {
    if (!url.hasQuery())
        return false;
    const QUrlQuery query(url);
    return hasValue(query, QStringLiteral("list")) && !hasValue(query, QStringLiteral("v"));
}

std::optional<SiteRouteMatch> YouTubeHandler::routeMatch(const QString &url) const {
    const auto [hostName, path] = urlHostAndPath(url);
    if (hostName.isEmpty())
        return std::nullopt;
    const auto matched = [&](const char *routeKey) {
        return std::optional(SiteRouteMatch{siteName(), QString::fromLatin1(routeKey), url, std::nullopt});
    };

    if (hostIsUnderDomain(hostName, host(H::kShortLink)))
        return matched("short-link");
    if (hostIsUnderDomain(hostName, host(H::kEmbed)) && path.startsWith(QLatin1String("/embed")))
        return matched("embed");
    // Path tests come before the query test, so "/shorts/abc?list=PL1" stays "shorts". The query
    // decides just for the paths left over, and has to be read from the full URL because the path
    // does not contain it.
    if (hostIsUnderDomain(hostName, host(H::kMain))) {
        if (path.startsWith(QLatin1String("/playlist")))
            return matched("playlist");
        if (path.startsWith(QLatin1String("/shorts")))
            return matched("shorts");
        if (path.startsWith(QLatin1String("/embed")))
            return matched("embed");
        return matched(isPlaylistOnlyUrl(QUrl(url)) ? "playlist" : "watch");
    }
    return std::nullopt;
}

YTDLPBridgeSiteParseOptions YouTubeHandler::bridgeParseOptions(const std::optional<QString> &routeKey) {
    YTDLPBridgeSiteParseOptions options;
    // An empty optional compares unequal to the text, so a missing route falls through to the
    // single-video options below.
    if (routeKey == QLatin1String("playlist")) {
        options.preferFlatCollectionPreview = true;
        options.allowCollectionImport = true;
        // Bounds the preview: a list of 200 entries shows at most 50 of them.
        options.collectionPreviewEntryLimit = 50;
        return options;
    }
    // Set after the playlist return, so flat listings run without a player client choice. The
    // outer key names the extractor, the value holds its argument text.
    options.extractorArgs =
        QMap<QString, QString>{{QStringLiteral("youtube"), QStringLiteral("player_client=web_safari,web_embedded")}};
    return options;
}

DownloadParsePolicy YouTubeHandler::buildParsePolicy(const QString &url, const std::optional<QString> &) const {
    // A URL that matches no route is not refused here; it gets the single-video options. Watch,
    // shorts, embed and short links also share those, so "playlist" is the one route that changes
    // the policy.
    const std::optional<SiteRouteMatch> route = routeMatch(url);
    return makeDownloadParsePolicy(siteName(), DownloadParseMode::standard,
                                   bridgeParseOptions(route ? std::optional(route->routeKey) : std::nullopt));
}

DownloadParsePolicy YouTubeHandler::buildParsePolicy(const std::optional<QString> &) const {
    return makeDownloadParsePolicy(siteName(), DownloadParseMode::standard, bridgeParseOptions(std::nullopt));
}

void YouTubeHandler::parseResult(const QString &url, const CookieMap &cookies,
                                 const std::optional<DownloadParsePolicy> &parsePolicy,
                                 std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                                 SiteParseCompletion completion) const {
    // A policy from the caller is used as it stands, while the route is resolved from the URL in
    // either case; the two are not reconciled here.
    DownloadParsePolicy policy = parsePolicy ? *parsePolicy : buildParsePolicy(url, std::nullopt);
    std::optional<SiteRouteMatch> route = routeMatch(url);
    // The job captures copies, not references, because the caller's arguments may be gone by the
    // time it runs. It also keeps the shared token alive for the raw pointer passed to the bridge.
    // The locked pointer is null if no shared_ptr owns the handler.
    runSiteParseJob(weak_from_this().lock(), token,
                    [bridge = m_bridge, siteKey = siteName(), url, cookies, policy = std::move(policy),
                     route = std::move(route), token, progress = std::move(progress)]() -> SiteParseOutcome {
                        auto result = YTDLPJSONBridge::parseResult(bridge, siteKey, url, cookies, route, policy,
                                                                   token.get(), progress);
                        if (!result) {
                            // Kept apart from real failures, so that a cancelled run is not
                            // reported as a parse error.
                            if (result.error().isCancellation())
                                return cancelledParseOutcome();
                            return std::unexpected(SiteParseError(std::move(result.error())));
                        }
                        return std::move(*result);
                    },
                    std::move(completion));
}

void YouTubeHandler::parseVideo(const QString &url, const CookieMap &cookies,
                                const std::optional<DownloadParsePolicy> &parsePolicy,
                                ParsedVideoCompletion completion) const {
    // The null token means this parse cannot be cancelled by the caller. The progress callback
    // does nothing but is callable.
    parseResult(
        url, cookies, parsePolicy, nullptr, [](const QString &) {},
        [completion = std::move(completion)](SiteParseOutcome outcome) {
            // Without a completion the parse still runs and its outcome is dropped.
            if (completion)
                completion(parsedVideoOutcome(std::move(outcome)));
        });
}

// No decryption takes place: the extractor's URL is handed back unchanged.
std::optional<QString> YouTubeHandler::decryptStreamUrl(const VideoStreamFormat &format) const {
    if (format.url.isEmpty())
        return std::nullopt;
    return format.url;
}

std::optional<DownloadRequestProfile>
YouTubeHandler::buildMediaRequestProfile(const std::optional<QString> &, const QString &url,
                                         const std::optional<VideoStreamFormat> &format) const {
    return YouTubeSiteExecutionPolicy{}.buildMediaRequestProfile(url, format);
}

std::optional<DownloadRequestProfile>
YouTubeHandler::buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                                 const QString &downloadUrl) const {
    return YouTubeSiteExecutionPolicy{}.buildFallbackMediaRequestProfile(record, preferAudio, downloadUrl);
}

bool YouTubeHandler::shouldPromptForLogin(const CookieMap &) const {
    // Asks the store on every call, so a login or logout after construction is taken into account.
    return !m_bridge.cookieStore->hasValidSession(siteName());
}

// Asks for "vtt" whatever format the track states: an address ending in "?lang=en&fmt=srv3"
// becomes "?lang=en&fmt=vtt", and the extension returned is "vtt".
SubtitleDownloadTarget YouTubeHandler::resolveSubtitleTarget(const SubtitleTrack &track) const {
    const auto target = YouTubeSubtitleRequestSupport::resolveTarget(track, QStringLiteral("vtt"));
    return {target.url, target.ext};
}

std::optional<DownloadRequestProfile> YouTubeHandler::buildSubtitleRequestProfile(const SubtitleTrack &track) const {
    // A track without any address has nothing to fetch, although forcing the format into the
    // empty text would make one up.
    const std::optional<SubtitleVariant> variant = track.preferredVariant();
    // Must choose between variant and base address as resolveTarget() does, or the check would
    // test a different address from the one fetched. An empty address would otherwise come out as
    // "?fmt=vtt". A preferred variant with a blank URL yields nothing even when the base address
    // is set.
    if ((variant ? variant->url : track.baseUrl).trimmed().isEmpty())
        return std::nullopt;
    const SubtitleDownloadTarget target = resolveSubtitleTarget(track);
    if (target.url.isEmpty())
        return std::nullopt;
    return YouTubeSubtitleRequestSupport::buildRequestProfile(target.url, track.extractorSourceId);
}

bool YouTubeHandler::shouldClearMismatchedResumeState(const QString &downloadUrl, qint64 storedTotalSize,
                                                      qint64 expectedSize) const {
    // With 1000 stored and 1200 expected the state is cleared; with an expected size of 0 or less
    // there is nothing to compare against, so it is kept.
    return YouTubeSiteExecutionPolicy::isMediaCdnUrl(downloadUrl) && storedTotalSize != expectedSize &&
           expectedSize > 0;
}

} // namespace tarvio
