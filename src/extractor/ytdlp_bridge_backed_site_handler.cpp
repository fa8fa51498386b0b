/*
 * Runs page parses through the extractor bridge and builds the request profiles for downloading
 * what they find. Both halves start from a route: routeMatch() names one by key,
 * resolvedRouteDescriptor() finds its declaration, and the options and overrides declared there
 * are laid over site-wide defaults. Parses go from parseVideo() through parseResult(), which hands
 * the blocking bridgeParse() to a job. Stored tasks reuse a profile from their selection or have
 * one rebuilt from their raw input. The methods are const and write no members, so calls share
 * only the handler's fixed state.
 */
#include "extractor/ytdlp_bridge_backed_site_handler.h"

#include "extractor/ytdlp_json_bridge.h"
#include "extractor/site_parse_job.h"
#include "platform/log.h"

#include <QRegularExpression>

#include <exception>

namespace tarvio {
namespace {

// Compared with a stream's manifestSource. A match switches buildBridgeMediaRequestProfile() to no
// cookies, the stream's own user agent and a single connection.
constexpr char kDouyinShareSource[] = "douyin-share";

// A web address inside free text (a stored task's raw input may be a whole sentence).
const QRegularExpression &pageUrlPattern() {
    // Word characters as any URL parser takes them, not only ASCII ones.
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The first web address in `text`, or the text itself when it holds none.
QString firstPageUrl(const QString &text) {
    const QRegularExpression &pattern = pageUrlPattern();
    // An unusable pattern degrades to handing back the whole text, the same result as finding no
    // address.
    if (!pattern.isValid())
        return text;
    const QRegularExpressionMatch match = pattern.match(text);
    // Capture 0 is the whole match, so an address in the middle of a sentence comes back without
    // the words before it and ends at the next space at the latest.
    return match.hasMatch() ? match.captured(0) : text;
}

// A null token means the parse cannot be cancelled, so it counts as not cancelled.
bool isCancelled(const std::shared_ptr<ParseCancellationToken> &token) { return token && token->isCancelled(); }

} // namespace

// The order of the tests matters: the outcome may be dereferenced only once the error case has
// returned. The media info is copied out, since mediaDescriptor() gives read-only access to the
// outcome.
ParsedVideoOutcome parsedVideoOutcome(SiteParseOutcome outcome) {
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    if (const NormalizedMediaDescriptor *media = mediaDescriptor(*outcome))
        return media->parsedVideoInfo;
    return std::unexpected(SiteParseError(YTDLPJSONBridge::mediaOnlyError(*outcome)));
}

void YTDLPBridgeBackedSiteHandler::parseVideo(const QString &url, const CookieMap &cookies,
                                              const std::optional<DownloadParsePolicy> &parsePolicy,
                                              ParsedVideoCompletion completion) const {
    // A callback that does nothing rather than an empty std::function, so the overload it goes to
    // always receives something callable.
    SiteParseProgress ignoreProgress = [](const QString &) {};
    parseVideo(url, cookies, parsePolicy, std::move(ignoreProgress), std::move(completion));
}

void YTDLPBridgeBackedSiteHandler::parseVideo(const QString &url, const CookieMap &cookies,
                                              const std::optional<DownloadParsePolicy> &parsePolicy,
                                              SiteParseProgress progress, ParsedVideoCompletion completion) const {
    // The null token means that callers of parseVideo() have no way to cancel. The narrowing to a
    // single media item happens inside the completion, after the parse has finished.
    parseResult(url, cookies, parsePolicy, nullptr, std::move(progress),
                [completion = std::move(completion)](SiteParseOutcome outcome) {
                    completion(parsedVideoOutcome(std::move(outcome)));
                });
}

void YTDLPBridgeBackedSiteHandler::parseResult(const QString &url, const CookieMap &cookies,
                                               const std::optional<DownloadParsePolicy> &parsePolicy,
                                               std::shared_ptr<ParseCancellationToken> token,
                                               SiteParseProgress progress, SiteParseCompletion completion) const {
    // The work item keeps a shared handler alive until the parse has completed.
    runSiteParseJob(weak_from_this().lock(), token,
                    [self = this, url, cookies, parsePolicy, token, progress = std::move(progress)] {
                        // The job captures only a raw `self`; the shared pointer passed beside it
                        // is what keeps the handler alive. For a handler not owned by a
                        // shared_ptr, weak_from_this().lock() gives null, so the owner must then
                        // outlive the parse. The other arguments are captured by copy or move
                        // because the caller's references may be gone when the job runs.
                        return self->bridgeParse(url, cookies, parsePolicy, token, progress);
                    },
                    std::move(completion));
}

SiteParseOutcome YTDLPBridgeBackedSiteHandler::bridgeParse(const QString &url, const CookieMap &cookies,
                                                           const std::optional<DownloadParsePolicy> &parsePolicy,
                                                           const std::shared_ptr<ParseCancellationToken> &token,
                                                           const SiteParseProgress &progress) const {
    if (isCancelled(token))
        return cancelledParseOutcome();
    const std::optional<SiteRouteMatch> route = routeMatch(url);
    // Subclasses supply routeMatch(), so time may pass in it. This second check keeps a
    // cancellation made meanwhile from starting the extractor.
    if (isCancelled(token))
        return cancelledParseOutcome();

    // The bridge gets the token as a plain pointer, null when there is none. The caller's
    // shared_ptr covers the whole blocking call, so the pointer stays valid throughout.
    auto result =
        YTDLPJSONBridge::parseResult(m_bridge, siteName(), url, cookies, route, parsePolicy, token.get(), progress);
    if (!result) {
        // A cancellation reported by the bridge is turned into the same outcome as the early
        // checks give, so callers have one form to test for. Other errors are wrapped unchanged.
        if (result.error().isCancellation())
            return cancelledParseOutcome();
        return std::unexpected(SiteParseError(std::move(result.error())));
    }
    return std::move(*result);
}

// Null stands both for no match and for a key without a declared route, so callers need only one
// check. The pointer is borrowed from what routes() returns and should be used at once, not
// stored.
const SiteRouteDescriptor *
YTDLPBridgeBackedSiteHandler::resolvedRouteDescriptor(const std::optional<SiteRouteMatch> &match) const {
    if (!match)
        return nullptr;
    for (const SiteRouteDescriptor &route : routes()) {
        if (route.routeKey == match->routeKey)
            return &route;
    }
    return nullptr;
}

SiteRequestProfileOverrides
YTDLPBridgeBackedSiteHandler::bridgeRequestProfileOverrides(const std::optional<SiteRouteMatch> &match) const {
    const SiteRouteDescriptor *route = resolvedRouteDescriptor(match);
    if (route && route->executionOptions && route->executionOptions->requestProfile)
        return *route->executionOptions->requestProfile;
    // Empty overrides let the callers lay them over their own values without asking whether a
    // route was found.
    return {};
}

YTDLPBridgeSiteParseOptions
YTDLPBridgeBackedSiteHandler::bridgeParseOptions(const std::optional<SiteRouteMatch> &match) const {
    const SiteRouteDescriptor *route = resolvedRouteDescriptor(match);
    YTDLPBridgeSiteParseOptions options;
    // Site-wide defaults apply only when the route declares no execution options at all. For a
    // site with playlists that means both flags on and a limit of 50; without playlists, both off
    // and no limit.
    if (!route || !route->executionOptions) {
        const bool playlists = capabilities().supportsPlaylist;
        options.preferFlatCollectionPreview = playlists;
        options.allowCollectionImport = playlists;
        if (playlists)
            options.collectionPreviewEntryLimit = 50;
    } else if (route->executionOptions->ytdlpBridgeOptions) {
        // Replaces the options as a whole: a route that declares its own gets nothing from the
        // site's playlist support.
        options = *route->executionOptions->ytdlpBridgeOptions;
    }
    // A route with execution options but no extractor options keeps the record's defaults:
    // both collection flags off, no limit, whatever the site's playlist support.

    const SiteRequestProfileOverrides overrides = bridgeRequestProfileOverrides(match);
    // insert() replaces an existing key, so the override wins: options {A: 1, B: 2} with overrides
    // {B: 3} end as {A: 1, B: 3}.
    QMap<QString, QString> headers = options.httpHeaders.value_or(QMap<QString, QString>());
    for (auto it = overrides.httpHeaders.cbegin(); it != overrides.httpHeaders.cend(); ++it)
        headers.insert(it.key(), it.value());
    // An empty map is stored as absent, even if the route declared an empty one, so "no headers"
    // has a single form in the options.
    options.httpHeaders = headers.isEmpty() ? std::nullopt : std::optional(headers);
    if (overrides.userAgent)
        options.userAgent = overrides.userAgent;
    if (overrides.cookiePolicy)
        options.cookiePolicy = overrides.cookiePolicy;
    return options;
}

DownloadParsePolicy YTDLPBridgeBackedSiteHandler::buildParsePolicy(const QString &url,
                                                                   const std::optional<QString> &) const {
    // An address without a route still gets a policy: bridgeParseOptions() then falls back to the
    // site-wide defaults.
    return makeDownloadParsePolicy(siteName(), DownloadParseMode::standard, bridgeParseOptions(routeMatch(url)));
}

std::optional<DownloadRequestProfile>
YTDLPBridgeBackedSiteHandler::buildMediaRequestProfile(const std::optional<QString> &pageUrl, const QString &url,
                                                       const std::optional<VideoStreamFormat> &format) const {
    return buildBridgeMediaRequestProfile(pageUrl, url, format);
}

std::optional<DownloadRequestProfile>
YTDLPBridgeBackedSiteHandler::buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record,
                                                               bool preferAudio, const QString &downloadUrl) const {
    return buildBridgeFallbackMediaRequestProfile(record, preferAudio, downloadUrl);
}

std::optional<DownloadRequestProfile>
YTDLPBridgeBackedSiteHandler::buildBridgeMediaRequestProfile(const std::optional<QString> &pageUrl, const QString &url,
                                                             const std::optional<VideoStreamFormat> &format) const {
    // The page's route comes first. The stream's own address is tried only when there is no page
    // URL or the page URL matches no route.
    std::optional<SiteRouteMatch> match = pageUrl ? routeMatch(*pageUrl) : std::nullopt;
    if (!match)
        match = routeMatch(url);
    const SiteRequestProfileOverrides overrides = bridgeRequestProfileOverrides(match);
    const bool isShareStream = format && format->manifestSource == QLatin1String(kDouyinShareSource);

    // Without an address there is nothing to request, so no profile is made, whatever the route or
    // stream would have supplied.
    if (url.isEmpty())
        return std::nullopt;

    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = siteName();
    profile.streamingProtocolRaw = rawValue(format ? format->streamingProtocol : StreamingProtocol::progressive);
    // The stream's headers go in first and the overrides second. Swapping the two steps would let
    // the stream's values win over the route's.
    if (format && format->httpHeaders)
        profile.httpHeaders = *format->httpHeaders;
    for (auto it = overrides.httpHeaders.cbegin(); it != overrides.httpHeaders.cend(); ++it)
        profile.httpHeaders.insert(it.key(), it.value());

    // For a share-page stream this holds even when the route's overrides name a cookie policy;
    // that policy is not consulted.
    if (isShareStream)
        profile.cookiePolicy = DownloadCookiePolicy::none;
    else
        profile.cookiePolicy = overrides.cookiePolicy.value_or(DownloadCookiePolicy::siteScoped);

    std::optional<QString> userAgent;
    // `format` can be dereferenced here because isShareStream is true only when a format is
    // present.
    if (isShareStream && format->httpHeaders) {
        // Reads the stream's own headers, not the merged ones in the profile, so a "User-Agent"
        // among the override's headers does not count here. The key must have exactly this
        // spelling and case.
        const auto own = format->httpHeaders->constFind(QStringLiteral("User-Agent"));
        if (own != format->httpHeaders->cend() && !own.value().isEmpty())
            userAgent = own.value();
    }
    // Tests for presence, not content: an override holding an empty string is taken and keeps the
    // default browser agent below from applying.
    if (!userAgent)
        userAgent = overrides.userAgent;
    profile.userAgent = userAgent.value_or(defaultBrowserUserAgent());

    // Both levels are optional. When either is absent the profile's site context is left as it was
    // constructed.
    if (format && format->runtimeMetadata && format->runtimeMetadata->siteContext)
        profile.siteContext = SiteRequestContext{format->runtimeMetadata->siteContext};

    // A share-page stream gets one connection regardless of the route's tuning. Other streams take
    // the override's value, which may be absent.
    if (isShareStream)
        profile.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection};
    else
        profile.downloadTuning = overrides.downloadTuning;
    return profile;
}

std::optional<DownloadRequestProfile> YTDLPBridgeBackedSiteHandler::buildBridgeFallbackMediaRequestProfile(
    const std::optional<DownloadTaskRecord> &record, bool preferAudio, const QString &downloadUrl) const {
    const std::optional<DownloadResolvedSelection> selection =
        record ? record->selectionResolved() : std::optional<DownloadResolvedSelection>();
    // Once a selection exists, every path in this block returns, so nothing is rebuilt for such a
    // task even when neither snapshot has a profile.
    if (selection) {
        const auto &primary = preferAudio ? selection->audio : selection->video;
        const auto &secondary = preferAudio ? selection->video : selection->audio;
        // With preferAudio set, an audio snapshot lacking a profile does not end the search: the
        // video snapshot's profile is returned instead.
        if (primary && primary->requestProfile)
            return primary->requestProfile;
        if (secondary)
            return secondary->requestProfile;
        return std::nullopt;
    }

    // The raw input is what the user gave (possibly a sentence around the address); it wins
    // over the stored URL whenever there is a task.
    std::optional<QString> pageUrl;
    // Without a record the page URL stays absent, and the route is then looked up from the
    // download address alone.
    if (record)
        pageUrl = firstPageUrl(record->rawInput);
    // Passing no stream means the progressive protocol, only the override's headers and no
    // share-page handling, since those details are known only from a format.
    return buildBridgeMediaRequestProfile(pageUrl, downloadUrl, std::nullopt);
}

} // namespace tarvio
