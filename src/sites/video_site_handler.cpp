/*
 * Supplies the behaviour a site gets without rules of its own: route matching, extractors,
 * subtitle targets and profiles, and the expiry test for stream URLs. routeMatch() finds the route
 * through a table compiled from the same list that routes() returns, and extractor() wraps it and
 * parseResult() in closures that the extractor carries away. Some defaults call other virtual
 * methods, so an override of executionPolicy() or routeMatch() also changes what is built on them.
 */
#include "sites/video_site_handler.h"

#include "sites/ytdlp_bridge_site_execution_policy.h"

#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace tarvio {
namespace {

// Also written out inside extractorKey in extractor(), so the two have to be changed together.
constexpr auto kBridgeFamily = "tarvio_helper.bridge";

// The subtitle URL and extension a track is fetched from.
SubtitleDownloadTarget chosenSubtitleTarget(const SubtitleTrack &track) {
    if (const auto variant = track.preferredVariant())
        return {variant->url, variant->ext};
    // Without a variant the track's own URL is passed on even when it is empty;
    // buildSubtitleRequestProfile() tests for that.
    return {track.baseUrl, QStringLiteral("vtt")};
}

} // namespace

QString defaultBrowserUserAgent() {
    return QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/141.0.0.0 Safari/537.36");
}

QList<AnySiteExtractor> VideoSiteHandler::extractors() const {
    QList<AnySiteExtractor> result;
    result.reserve(routes().size());
    for (qsizetype i = 0; i < routes().size(); ++i)
        result.append(extractor(i));
    return result;
}

AnySiteExtractor VideoSiteHandler::extractor(qsizetype routeIndex) const {
    // A handler owned by a shared_ptr is kept alive by its extractors; otherwise the caller
    // keeps it alive (see the class comment).
    std::shared_ptr<const VideoSiteHandler> owner = weak_from_this().lock();
    // The closures call through this plain pointer, since owner is null for a handler outside a
    // shared_ptr; capturing owner as well is what keeps a shared handler alive.
    const VideoSiteHandler *self = this;
    const SiteRouteDescriptor &route = routes().at(routeIndex);

    AnySiteExtractor extractor;
    extractor.siteKey = siteName();
    extractor.route = route;
    extractor.family = QString::fromLatin1(kBridgeFamily);
    extractor.extractorKey = siteName() + QStringLiteral(".tarvio_helper.bridge.") + route.routeKey;
    extractor.matcher = [owner, self, routeKey = route.routeKey](const QString &url) {
        auto match = self->routeMatch(url);
        if (match && match->routeKey == routeKey)
            return match;
        return std::optional<SiteRouteMatch>();
    };
    extractor.parser = [owner, self](const QString &url, const CookieMap &cookies,
                                     const std::optional<DownloadParsePolicy> &parsePolicy,
                                     std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                                     SiteParseCompletion completion) {
        self->parseResult(url, cookies, parsePolicy, std::move(token), std::move(progress), std::move(completion));
    };
    return extractor;
}

std::shared_ptr<const SiteExecutionPolicy> VideoSiteHandler::executionPolicy() const {
    return std::make_shared<YTDLPBridgeSiteExecutionPolicy>(siteName(), capabilities().supportsPlaylist);
}

std::optional<QString> VideoSiteHandler::decryptStreamUrl(const VideoStreamFormat &format) const {
    return format.url;
}

DownloadParsePolicy VideoSiteHandler::buildParsePolicy(const std::optional<QString> &preferredClientHint) const {
    // Goes through the virtual executionPolicy(), so a subclass that replaces only the policy gets
    // its own parse options here.
    return executionPolicy()->buildParsePolicy(preferredClientHint);
}

bool VideoSiteHandler::shouldPromptForLogin(const CookieMap &) const { return false; }
bool VideoSiteHandler::shouldAutoOpenLoginWebView(const CookieMap &) const { return false; }
bool VideoSiteHandler::shouldAttemptBrowserCookiesBeforeWebLogin(const CookieMap &) const { return false; }

SubtitleDownloadTarget VideoSiteHandler::resolveSubtitleTarget(const SubtitleTrack &track) const {
    return chosenSubtitleTarget(track);
}

std::optional<DownloadRequestProfile> VideoSiteHandler::buildSubtitleRequestProfile(const SubtitleTrack &track) const {
    // Calls the helper, not the virtual resolveSubtitleTarget(): a subclass that overrides that
    // method has to override this one too if both are to use the same URL.
    const QString url = chosenSubtitleTarget(track).url;
    if (url.isEmpty())
        return std::nullopt;
    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = siteName();
    profile.streamingProtocolRaw = QStringLiteral("https");
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = defaultBrowserUserAgent();
    return profile;
}

bool VideoSiteHandler::isStreamUrlExpired(const QString &url, const QDateTime &now) const {
    const QUrl parsed(url);
    if (!parsed.isValid() || !parsed.hasQuery() || parsed.query().isEmpty())
        return false;
    const QUrlQuery query(parsed);
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name != QLatin1String("expire"))
            continue;
        // Only the first "expire" item counts.
        if (value.isEmpty())
            return false;
        bool ok = false;
        const double expiry = value.toDouble(&ok);
        if (!ok || !std::isfinite(expiry))
            return false;
        // Milliseconds are kept as a fraction: with expire=1700000000 the URL is not expired at
        // 1699999999.5 and is expired at exactly 1700000000.0.
        const double nowSeconds = static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
        return nowSeconds >= expiry;
    }
    return false;
}

bool VideoSiteHandler::isStreamUrlExpired(const QString &url) const {
    return isStreamUrlExpired(url, QDateTime::currentDateTimeUtc());
}

bool VideoSiteHandler::shouldClearMismatchedResumeState(const QString &, qint64, qint64) const { return false; }

std::optional<SiteRouteMatch> VideoSiteHandler::routeMatch(const QString &url) const {
    const auto index = m_routeTable.firstMatch(url);
    if (!index)
        return std::nullopt;
    // The index fits routes() because the table was built from that list in the constructor and
    // neither changes afterwards.
    return SiteRouteMatch{siteName(), routes().at(*index).routeKey, url, std::nullopt};
}

} // namespace tarvio
