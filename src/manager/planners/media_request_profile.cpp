/*
 * Builds the profile that a media stream is requested with: URL, protocol, cookie policy, user
 * agent and, where known, headers and site context. One function serves a freshly parsed format,
 * the other a stored task, for which profiles already stored come before a generic one. Where a
 * site handler is asked, its answer is final, even when it is empty.
 */
#include "manager/planners/media_request_profile.h"

#include "engines/direct_http_task_planner.h"
#include "sites/video_site_factory.h"

#include <QUrl>

namespace tarvio {

std::optional<DownloadRequestProfile> buildRequestProfile(const QString &siteName, const QString &pageUrl,
                                                          const QString &url,
                                                          const std::optional<VideoStreamFormat> &format) {
    if (const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteName))
        return handler->buildMediaRequestProfile(pageUrl, url, format);
    if (url.isEmpty())
        return std::nullopt;
    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = siteName;
    // Without a format the stream counts as progressive and gets no extra headers.
    profile.streamingProtocolRaw = rawValue(format ? format->streamingProtocol : StreamingProtocol::progressive);
    profile.httpHeaders = format && format->httpHeaders ? *format->httpHeaders : QMap<QString, QString>{};
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = defaultBrowserUserAgent();
    if (format && format->runtimeMetadata && format->runtimeMetadata->siteContext)
        profile.siteContext = SiteRequestContext{format->runtimeMetadata->siteContext};
    return profile;
}

std::optional<DownloadRequestProfile> directRequestProfileOf(const std::optional<DownloadTaskRecord> &record,
                             bool preferAudio, const QString &downloadUrl) {
    // Direct files are settled before the handler lookup. A profile kept in the resume state is
    // returned as it is, and `downloadUrl` then has no effect.
    if (record && record->siteName == QLatin1String(DirectHTTPDownloadProfileBuilder::kSourceSite)) {
        if (const auto stored = record->resumeState(); stored && stored->mediaRequestProfile)
            return stored->mediaRequestProfile;
        // No request is made for the rebuild, so range support and status 200 are assumed here and
        // not read from a response.
        DirectHTTPFileMetadata metadata;
        metadata.originalURL = record->rawInput;
        metadata.finalURL = downloadUrl;
        metadata.suggestedFileName = record->fileName;
        metadata.fileExtension = record->selectedFormat.value_or(QStringLiteral("bin"));
        // Only a positive size is passed on; otherwise contentLength keeps its default and no
        // length is claimed.
        if (record->fileSize > 0)
            metadata.contentLength = record->fileSize;
        metadata.acceptsRanges = true;
        metadata.statusCode = 200;
        metadata.sourceHost = QUrl(downloadUrl).host();
        return DirectHTTPDownloadProfileBuilder::build(metadata);
    }
    // A record's site name is used even when no handler is registered for it, which can still lead
    // to the generic profile. The URL is matched against the extractors only when there is no
    // record, and a URL that none accepts ends here with nothing.
    QString siteKey;
    if (record) {
        siteKey = record->siteName;
    } else if (const auto extractor = VideoSiteFactory::extractor(downloadUrl)) {
        siteKey = extractor->siteKey;
    } else {
        return std::nullopt;
    }
    if (const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteKey))
        return handler->buildFallbackMediaRequestProfile(record, preferAudio, downloadUrl);
    if (record) {
        if (const auto resolved = record->selectionResolved()) {
            // A stored resolution ends the search. With `preferAudio` and an audio snapshot that
            // has no profile, the video's profile is returned; if neither has one, the result is
            // nothing and not the generic profile below.
            const auto &preferred = preferAudio ? resolved->audio : resolved->video;
            const auto &other = preferAudio ? resolved->video : resolved->audio;
            if (preferred && preferred->requestProfile)
                return preferred->requestProfile;
            return other ? other->requestProfile : std::nullopt;
        }
    }
    if (downloadUrl.isEmpty())
        return std::nullopt;
    DownloadRequestProfile profile;
    profile.url = downloadUrl;
    profile.sourceSite = siteKey;
    profile.streamingProtocolRaw = QStringLiteral("https");
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = defaultBrowserUserAgent();
    return profile;
}

} // namespace tarvio
