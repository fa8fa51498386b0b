#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "sites/video_site_handler.h"

#include <QString>

#include <optional>

namespace tarvio {

// The media item of a parse outcome, for callers that need exactly one: a failure stays the
// same failure, a media result gives its ParsedVideoInfo (site key and route dropped), and a
// collection or redirect becomes the bridge's media-only error (VideoError::parse).
[[nodiscard]] ParsedVideoOutcome parsedVideoOutcome(SiteParseOutcome outcome);

// The base of every site handler that parses its pages with the external extractor: the
// built-in sites other than YouTube, the generic catch-all and the manifest-built sites.
// Subclasses supply the site facts and, where the site has host-and-path rules of its own,
// routeMatch(); everything else comes from here:
//   - the page parse: one work item on the global pool per parse, running the extractor bridge
//     in the handler's bridge environment with the route the handler's routeMatch() gives
//     (absent when it gives none);
//   - the extractor options and request-profile overrides a route declares, with site-wide
//     defaults where it declares none, and the parse policies that carry them;
//   - the request profiles with which the streams of a parse are downloaded, built fresh or
//     rebuilt from a stored task.
//
// Immutable after construction; every operation may be called from any thread. Keep instances
// in a std::shared_ptr: a running parse then holds its handler alive until it completes (an
// instance that is not owned by one must outlive its parses).
class YTDLPBridgeBackedSiteHandler : public VideoSiteHandler {
public:
    // `bridge`: the stores, discovery and folders the extractor runs with (see
    // YTDLPBridgeEnvironment); kept for the life of the handler.
    YTDLPBridgeBackedSiteHandler(SiteDescriptor facts, YTDLPBridgeEnvironment bridge)
        : VideoSiteHandler(std::move(facts)), m_bridge(std::move(bridge)) {}

    [[nodiscard]] const YTDLPBridgeEnvironment &bridgeEnvironment() const { return m_bridge; }

    // --- Parsing ---

    // parseVideo() with a progress callback that ignores every text.
    void parseVideo(const QString &url, const CookieMap &cookies, const std::optional<DownloadParsePolicy> &parsePolicy,
                    ParsedVideoCompletion completion) const override;
    // parseResult() without a cancellation token, narrowed with parsedVideoOutcome(). The
    // completion runs once, on a pool thread, never on the main thread.
    void parseVideo(const QString &url, const CookieMap &cookies, const std::optional<DownloadParsePolicy> &parsePolicy,
                    SiteParseProgress progress, ParsedVideoCompletion completion) const;

    // Queues one work item on the global pool (platform::dispatchGlobal) that runs bridgeParse()
    // with these arguments, and returns at once. The completion is called exactly once, on that
    // pool thread; progress texts arrive on the same thread before it.
    void parseResult(const QString &url, const CookieMap &cookies,
                     const std::optional<DownloadParsePolicy> &parsePolicy,
                     std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                     SiteParseCompletion completion) const override;

    // The bridge parse on the calling thread, blocking for the extractor run:
    //   1. a token that is already cancelled ends it with ParseCancellationError; nothing runs
    //      and no progress is reported;
    //   2. the route is routeMatch(url) (absent when the site's rules give none: the page is
    //      still parsed);
    //   3. the token is checked again;
    //   4. YTDLPJSONBridge::parseResult runs in bridgeEnvironment() with siteName(), the route,
    //      the policy, the token and `progress` (may be empty).
    // A cancelled run of the extractor ends with ParseCancellationError; every other failure
    // of the bridge is passed on as its VideoError. Subclasses with a parse of their own (a
    // scraper tried first) fall back to this.
    [[nodiscard]] SiteParseOutcome bridgeParse(const QString &url, const CookieMap &cookies,
                                               const std::optional<DownloadParsePolicy> &parsePolicy,
                                               const std::shared_ptr<ParseCancellationToken> &token,
                                               const SiteParseProgress &progress) const;

    // --- Route options and parse policies ---

    // The extractor options of the route `match` names (looked up by route key alone, first
    // route with that key):
    //   - no match, no such route, or a route without execution options: collection preview
    //     flat and import allowed exactly when the site supports playlists, with a preview
    //     limit of 50 entries then; nothing else set;
    //   - execution options without extractor options: both flags off, no limit;
    //   - execution options with extractor options: those.
    // The route's request-profile overrides are then laid over them: headers merged (the
    // override's value wins; an empty result is left absent), the override's user agent and
    // cookie policy when present.
    [[nodiscard]] YTDLPBridgeSiteParseOptions bridgeParseOptions(const std::optional<SiteRouteMatch> &match) const;

    // The request-profile overrides of the first route whose key equals the match's route key;
    // the default (empty) overrides when there is no match, no such route, or that route has
    // none. Later routes with the same key are never consulted.
    [[nodiscard]] SiteRequestProfileOverrides
    bridgeRequestProfileOverrides(const std::optional<SiteRouteMatch> &match) const;

    using VideoSiteHandler::buildParsePolicy;
    // {siteName(), standard, bridgeParseOptions(routeMatch(url)) as JSON text}; the hint is not
    // used.
    [[nodiscard]] DownloadParsePolicy
    buildParsePolicy(const QString &url, const std::optional<QString> &preferredClientHint) const override;

    // --- Request profiles ---

    // buildBridgeMediaRequestProfile().
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildMediaRequestProfile(const std::optional<QString> &pageUrl, const QString &url,
                             const std::optional<VideoStreamFormat> &format) const override;
    // buildBridgeFallbackMediaRequestProfile().
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                     const QString &downloadUrl) const override;

    // The profile for downloading `url`, one stream of a parse (`format`, may be absent). The
    // route is that of the page URL when routeMatch() accepts it, else that of `url`; its
    // overrides apply. Fields: the URL; sourceSite = siteName(); the stream's protocol name
    // ("https" without a stream); the stream's headers with the override's laid over them;
    // cookie policy none for a stream of the Douyin share page (manifestSource "douyin-share"),
    // else the override's or siteScoped; the user agent (the share-page stream's own non-empty
    // "User-Agent" header, else the override's, even empty, else defaultBrowserUserAgent());
    // the stream's runtime site context, when it has one; single-connection tuning for a
    // share-page stream, else the override's. Nothing for an empty URL.
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildBridgeMediaRequestProfile(const std::optional<QString> &pageUrl, const QString &url,
                                   const std::optional<VideoStreamFormat> &format) const;

    // The profile of a stored task without a usable one. When the task's resolved selection
    // decodes, the selection alone decides: the preferred snapshot's profile (audio when
    // `preferAudio`, else video) if it has one, else the other snapshot's (which may be
    // absent), else nothing. Otherwise the profile is rebuilt for `downloadUrl` without a
    // stream, with the page URL taken from the task's raw input: the first web address in it
    // (from "http" up to the first character that cannot be part of a URL), or the whole text
    // when it holds none.
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildBridgeFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                           const QString &downloadUrl) const;

private:
    [[nodiscard]] const SiteRouteDescriptor *resolvedRouteDescriptor(const std::optional<SiteRouteMatch> &match) const;

    YTDLPBridgeEnvironment m_bridge;
};

} // namespace tarvio
