#include "manager/planners/media_request_profile.h"

#include "sites/video_site_factory.h"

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
    profile.streamingProtocolRaw = rawValue(format ? format->streamingProtocol : StreamingProtocol::progressive);
    profile.httpHeaders = format && format->httpHeaders ? *format->httpHeaders : QMap<QString, QString>{};
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = defaultBrowserUserAgent();
    if (format && format->runtimeMetadata && format->runtimeMetadata->siteContext)
        profile.siteContext = SiteRequestContext{format->runtimeMetadata->siteContext};
    return profile;
}

} // namespace tarvio
