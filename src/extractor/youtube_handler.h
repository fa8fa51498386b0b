#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "sites/video_site_handler.h"
#include "storage/download_parse_policy.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace tarvio {

// YouTube: watch, playlist, shorts, embed and short-link pages, parsed through the external
// extractor with options chosen per route (playlists are listed flat; single videos use the
// web_safari/web_embedded player clients). Stream profiles come from
// YouTubeSiteExecutionPolicy (media-CDN streams get the media-CDN chunk strategy), subtitle
// requests from YouTubeSubtitleRequestSupport. Registered before every other handler.
//
// Immutable after construction; one shared instance, used from any thread. Parses run on the
// global pool and complete there.
class YouTubeHandler final : public VideoSiteHandler {
public:
    // `bridge`: what its parses run the extractor with and where its login question looks.
    explicit YouTubeHandler(YTDLPBridgeEnvironment bridge);

    // {"youtube", "tarvio_helper.bridge.youtube", no client-hint inheritance}; its site-wide
    // parse policy is that of a single video.
    [[nodiscard]] std::shared_ptr<const SiteExecutionPolicy> executionPolicy() const override;

    // The route of a URL, by host and path compared in lower case:
    //   short-link domain (or below)                      -> "short-link", any path;
    //   embed domain (or below) with a path under /embed  -> "embed";
    //   main domain (or below): /playlist -> "playlist", /shorts -> "shorts", /embed -> "embed",
    //   else "playlist" for a playlist-only URL (isPlaylistOnlyUrl) and "watch" otherwise.
    // Anything else, text that is no URL and a URL without host give nothing. The match keeps
    // the URL as given and has no canonical URL.
    [[nodiscard]] std::optional<SiteRouteMatch> routeMatch(const QString &url) const override;

    // True when the query has an item "list" with a value and no item "v" with a value (names
    // exact; an item without value counts as empty).
    [[nodiscard]] static bool isPlaylistOnlyUrl(const QUrl &url);

    // The extractor options of a route: "playlist" lists collections flat, allows their import
    // and previews at most 50 entries; every other route (and none) asks for single items with
    // the extractor arguments {"youtube": "player_client=web_safari,web_embedded"}.
    [[nodiscard]] static YTDLPBridgeSiteParseOptions bridgeParseOptions(const std::optional<QString> &routeKey);

    // {"youtube", standard, bridgeParseOptions(route of the URL)}; the hint is never used.
    [[nodiscard]] DownloadParsePolicy
    buildParsePolicy(const QString &url, const std::optional<QString> &preferredClientHint) const override;
    // {"youtube", standard, bridgeParseOptions(no route)}.
    [[nodiscard]] DownloadParsePolicy
    buildParsePolicy(const std::optional<QString> &preferredClientHint) const override;

    // Without a policy the page's own (buildParsePolicy(url)) is used; the route is resolved
    // before the work item is queued on the global pool. In the work item a cancelled token ends
    // the parse with ParseCancellationError; otherwise the extractor bridge parses the page as
    // "youtube" with that route and policy in the handler's bridge environment, and its result or failure (a cancelled run as
    // ParseCancellationError) is the outcome. The completion runs exactly once, on that thread.
    void parseResult(const QString &url, const CookieMap &cookies,
                     const std::optional<DownloadParsePolicy> &parsePolicy,
                     std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                     SiteParseCompletion completion) const override;
    // parseResult() without token and progress, narrowed to the page's one media item (a
    // collection or redirect fails with the bridge's media-only error).
    void parseVideo(const QString &url, const CookieMap &cookies, const std::optional<DownloadParsePolicy> &parsePolicy,
                    ParsedVideoCompletion completion) const override;

    // The format's URL; nothing when it is empty.
    [[nodiscard]] std::optional<QString> decryptStreamUrl(const VideoStreamFormat &format) const override;

    // YouTubeSiteExecutionPolicy's profiles; the page URL is not used.
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildMediaRequestProfile(const std::optional<QString> &pageUrl, const QString &url,
                             const std::optional<VideoStreamFormat> &format) const override;
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                     const QString &downloadUrl) const override;

    // True unless the bridge environment's cookie store holds a valid YouTube session
    // ("LOGIN_INFO" with one of the SAPISID cookies, not expired); the cookies passed in are not
    // consulted.
    [[nodiscard]] bool shouldPromptForLogin(const CookieMap &cookies) const override;

    // The track's timed-text address with "fmt=vtt" forced into it.
    [[nodiscard]] SubtitleDownloadTarget resolveSubtitleTarget(const SubtitleTrack &track) const override;
    // The subtitle profile for that address; nothing for a track without any address.
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildSubtitleRequestProfile(const SubtitleTrack &track) const override;

    // True exactly when the URL is a media-CDN URL, the expected size is positive and the
    // stored total differs from it.
    [[nodiscard]] bool shouldClearMismatchedResumeState(const QString &downloadUrl, qint64 storedTotalSize,
                                                        qint64 expectedSize) const override;

private:
    YTDLPBridgeEnvironment m_bridge;
};

} // namespace tarvio
