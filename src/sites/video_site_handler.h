#pragma once

#include "sites/any_site_extractor.h"
#include "sites/parsed_video_info.h"
#include "sites/site_descriptor.h"
#include "sites/site_execution_policy.h"
#include "sites/subtitle_track.h"
#include "sites/video_stream_format.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

// The browser user agent sent where a request needs one and neither the stream nor its route
// gives one (desktop Chrome 141 on Windows 10).
QString defaultBrowserUserAgent();

using ParsedVideoOutcome = std::expected<ParsedVideoInfo, SiteParseError>;
using ParsedVideoCompletion = std::function<void(ParsedVideoOutcome outcome)>;

// One supported site: who it is, what it can do, which cookies and hosts belong to it, which
// URLs it accepts, how its pages are parsed and how its stream URLs become request profiles.
//
// The site facts (key, display name, login page, domains, routes, capabilities, session policy)
// are stored once at construction and never change. The remaining operations are virtual; the
// ones implemented here are the behaviour a site gets unless it has rules of its own, the pure
// ones are supplied by the handler family that runs the external extractor (or by a test).
//
// Handlers are immutable and shared between threads: keep them in a std::shared_ptr (the
// registry holds std::shared_ptr<const VideoSiteHandler>). The extractors of a handler owned by
// a shared_ptr keep it alive; those of a handler that is not must not outlive it.
//
// Note for subclasses: buildParsePolicy and isStreamUrlExpired are overloaded; a subclass that
// overrides one overload should add `using VideoSiteHandler::buildParsePolicy;` so that the
// other stays visible through the subclass type.
class VideoSiteHandler : public std::enable_shared_from_this<VideoSiteHandler> {
public:
    // The routes' patterns are compiled here, once for the life of the handler.
    explicit VideoSiteHandler(SiteDescriptor facts) : m_facts(std::move(facts)), m_routeTable(m_facts.routes) {}
    virtual ~VideoSiteHandler() = default;
    VideoSiteHandler(const VideoSiteHandler &) = delete;
    VideoSiteHandler &operator=(const VideoSiteHandler &) = delete;

    // The site key ("youtube", "generic", a manifest's key): names the handler, its stored
    // cookies, parse policies and tasks; compared exactly everywhere.
    [[nodiscard]] const QString &siteName() const { return m_facts.siteKey; }
    [[nodiscard]] const QString &displayName() const { return m_facts.displayName; }
    // "" when the site has no login page.
    [[nodiscard]] const QString &loginUrl() const { return m_facts.loginURL; }
    [[nodiscard]] const QStringList &supportedDomains() const { return m_facts.supportedDomains; }
    [[nodiscard]] const SiteCapabilities &capabilities() const { return m_facts.capabilities; }
    [[nodiscard]] const SiteSessionPolicy &sessionPolicy() const { return m_facts.sessionPolicy; }
    [[nodiscard]] const QList<SiteRouteDescriptor> &routes() const { return m_facts.routes; }

    // One extractor per route, in route order: extractor(i) for each route i. Built afresh on
    // every call.
    [[nodiscard]] QList<AnySiteExtractor> extractors() const;
    // The extractor of route `routeIndex` (0 <= routeIndex < routes().size()). Its matcher answers
    // only when routeMatch() picks that route (compared by route key), so of two routes of one
    // site that both accept a URL only the one the site itself prefers reports it. The parser
    // calls parseResult() with its arguments unchanged.
    [[nodiscard]] AnySiteExtractor extractor(qsizetype routeIndex) const;

    // The stored site facts.
    [[nodiscard]] virtual SiteDescriptor descriptor() const { return m_facts; }

    // YTDLPBridgeSiteExecutionPolicy {siteName, capabilities.supportsPlaylist}.
    [[nodiscard]] virtual std::shared_ptr<const SiteExecutionPolicy> executionPolicy() const;

    // Parses a page that must hold one media item. The completion runs once, on a background
    // thread; a collection or redirect is a failure here.
    virtual void parseVideo(const QString &url, const CookieMap &cookies,
                            const std::optional<DownloadParsePolicy> &parsePolicy,
                            ParsedVideoCompletion completion) const = 0;

    // Starts the parse of any page of the site (media, collection or redirect) and returns at
    // once; the completion runs exactly once, on a background thread. `token` may be null.
    virtual void parseResult(const QString &url, const CookieMap &cookies,
                             const std::optional<DownloadParsePolicy> &parsePolicy,
                             std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                             SiteParseCompletion completion) const = 0;

    // The playable URL of a stream: its `url`, unchanged.
    [[nodiscard]] virtual std::optional<QString> decryptStreamUrl(const VideoStreamFormat &format) const;

    // The site-wide parse policy: the execution policy's.
    [[nodiscard]] virtual DownloadParsePolicy
    buildParsePolicy(const std::optional<QString> &preferredClientHint) const;
    // The parse policy for one page, with the options of the route the page belongs to.
    [[nodiscard]] virtual DownloadParsePolicy
    buildParsePolicy(const QString &url, const std::optional<QString> &preferredClientHint) const = 0;

    // How one stream found by a parse is downloaded; nothing when it cannot be.
    [[nodiscard]] virtual std::optional<DownloadRequestProfile>
    buildMediaRequestProfile(const std::optional<QString> &pageUrl, const QString &url,
                             const std::optional<VideoStreamFormat> &format) const = 0;
    // The same, rebuilt for a stored task without a usable stored profile.
    [[nodiscard]] virtual std::optional<DownloadRequestProfile>
    buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                     const QString &downloadUrl) const = 0;

    // Questions asked before parsing; all false unless a site has its own rule.
    [[nodiscard]] virtual bool shouldPromptForLogin(const CookieMap &cookies) const;
    [[nodiscard]] virtual bool shouldAutoOpenLoginWebView(const CookieMap &cookies) const;
    [[nodiscard]] virtual bool shouldAttemptBrowserCookiesBeforeWebLogin(const CookieMap &cookies) const;

    // The track's preferred variant (or its first), else {baseUrl, "vtt"}.
    [[nodiscard]] virtual SubtitleDownloadTarget resolveSubtitleTarget(const SubtitleTrack &track) const;
    // A site-scoped "https" profile with the default browser user agent for the URL chosen as in
    // resolveSubtitleTarget(); nothing when that URL is empty.
    [[nodiscard]] virtual std::optional<DownloadRequestProfile>
    buildSubtitleRequestProfile(const SubtitleTrack &track) const;

    // True when the first query item named exactly "expire" holds a decimal number of seconds
    // since 1970 that `now` has reached (no safety margin). An unreadable URL, no such item, an
    // item without value or a value that is no number: not expired.
    [[nodiscard]] virtual bool isStreamUrlExpired(const QString &url, const QDateTime &now) const;
    // The same at the current time.
    [[nodiscard]] bool isStreamUrlExpired(const QString &url) const;

    // Whether a stored partial download must be discarded before resuming; false by default.
    [[nodiscard]] virtual bool shouldClearMismatchedResumeState(const QString &downloadUrl, qint64 storedTotalSize,
                                                                qint64 expectedSize) const;

    // The route a URL belongs to: by default the first route, in route order, whose
    // matchesURL() accepts it (later routes are not consulted, whatever their priority), found
    // in time linear in the routes with their patterns compiled once.
    [[nodiscard]] virtual std::optional<SiteRouteMatch> routeMatch(const QString &url) const;

private:
    SiteDescriptor m_facts;
    SiteRouteTable m_routeTable;
};

using VideoSiteHandlerPtr = std::shared_ptr<const VideoSiteHandler>;

} // namespace tarvio
