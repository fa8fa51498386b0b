/*
 * Builds the request profiles for YouTube media streams. A fresh stream gets its profile from URL
 * and format; a stored task gives back the profile saved in its selection, and falls back to the
 * fresh path when it has no usable selection. Both paths share one URL test that decides whether
 * the media CDN tuning is added. No state is changed, so calls may come in any order.
 */
#include "extractor/youtube_site_execution_policy.h"

namespace tarvio {
namespace {

constexpr char kMediaCdnHostSuffix[] = "googlevideo.com";
constexpr char kDesktopUserAgent[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                     "(KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";

DownloadRequestTuning googleVideoTuning() { return DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo}; }

} // namespace

QString YouTubeSiteExecutionPolicy::mediaCdnHostSuffix() { return QString::fromLatin1(kMediaCdnHostSuffix); }

bool YouTubeSiteExecutionPolicy::isMediaCdnUrl(const QString &url) {
    return url.contains(QLatin1String(kMediaCdnHostSuffix), Qt::CaseSensitive);
}

QString YouTubeSiteExecutionPolicy::desktopUserAgent() { return QString::fromLatin1(kDesktopUserAgent); }

std::optional<DownloadRequestProfile>
YouTubeSiteExecutionPolicy::buildMediaRequestProfile(const QString &url,
                                                     const std::optional<VideoStreamFormat> &format) const {
    if (url.isEmpty())
        return std::nullopt;

    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = siteKey;
    profile.streamingProtocolRaw = rawValue(format ? format->streamingProtocol : StreamingProtocol::progressive);
    // Without headers from the format, the profile keeps its default for this field.
    if (format && format->httpHeaders)
        profile.httpHeaders = *format->httpHeaders;
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    // Set apart from the headers, so a "User-Agent" copied from the format does not replace this
    // value.
    profile.userAgent = desktopUserAgent();
    if (format && format->runtimeMetadata && format->runtimeMetadata->siteContext)
        profile.siteContext = SiteRequestContext{format->runtimeMetadata->siteContext};
    // Chosen by host alone: HLS and DASH streams from the CDN get the same tuning.
    if (isMediaCdnUrl(url))
        profile.downloadTuning = googleVideoTuning();
    return profile;
}

std::optional<DownloadRequestProfile>
YouTubeSiteExecutionPolicy::buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record,
                                                             bool preferAudio, const QString &downloadUrl) const {
    const std::optional<DownloadResolvedSelection> selection =
        record ? record->selectionResolved() : std::optional<DownloadResolvedSelection>();
    if (!selection)
        return buildMediaRequestProfile(downloadUrl, std::nullopt);

    // Both snapshots are optional, and so is the profile in each. With preferAudio set, an audio
    // snapshot lacking a profile gives way to the video's profile, rather than to a new one built
    // from the download URL.
    const auto &preferred = preferAudio ? selection->audio : selection->video;
    const auto &other = preferAudio ? selection->video : selection->audio;

    // Holds a copy, so adding the tuning below leaves the caller's record as it was.
    std::optional<DownloadRequestProfile> candidate;
    if (preferred && preferred->requestProfile)
        candidate = preferred->requestProfile;
    else if (other && other->requestProfile)
        candidate = other->requestProfile;
    else
        // A stored selection without profiles leaves the choice of a default to the caller.
        return std::nullopt;

    // Profiles stored before tuning existed get it back; a stored choice, even "none", stands.
    if (!candidate->downloadTuning && isMediaCdnUrl(candidate->url))
        candidate->downloadTuning = googleVideoTuning();
    return candidate;
}

} // namespace tarvio
