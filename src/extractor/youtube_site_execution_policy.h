#pragma once

#include "sites/video_stream_format.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"

#include <QString>

#include <optional>

namespace tarvio {

// YouTube's execution policy: builds the request profile of every YouTube media stream, from a
// freshly parsed format or rebuilt from a stored task row. The one YouTube-specific choice is
// the chunk tuning: a stream on the site's media CDN is marked for the media-CDN chunk
// strategy. A plain value; its operations are pure and may be called from any thread.
struct YouTubeSiteExecutionPolicy {
    // Written as `sourceSite` into every profile.
    QString siteKey = QStringLiteral("youtube");
    QString kind = QStringLiteral("tarvio_helper.bridge.youtube");
    // A redirect to YouTube does not take over the global client hint.
    bool inheritsGlobalClientHintOnRebind = false;

    // The profile of one stream: the URL, the format's streaming protocol ("https" without a
    // format), the format's own headers copied unchanged (a "User-Agent" among them included),
    // site-scoped cookies, the desktop browser user agent, the format's runtime site context
    // (whatever its kind) and, for a media-CDN URL, googleVideo tuning. Nothing for an empty URL.
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildMediaRequestProfile(const QString &url, const std::optional<VideoStreamFormat> &format) const;

    // Rebuilds a stream's profile from a stored task row.
    //
    // Without a row, or when its resolved selection is absent or does not decode: what
    // buildMediaRequestProfile() makes of `downloadUrl` without a format. Otherwise the stored
    // profile of the preferred snapshot (audio when `preferAudio`, else video), else that of the
    // other snapshot; nothing when neither has one (`downloadUrl` is then not used). A stored
    // profile comes back as stored, its own URL included, except that a missing tuning is set to
    // googleVideo when its URL is a media-CDN URL; a stored tuning, even "none", is kept.
    [[nodiscard]] std::optional<DownloadRequestProfile>
    buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                     const QString &downloadUrl) const;

    // The host suffix of the site's media CDN.
    static QString mediaCdnHostSuffix();
    // True when the URL text contains mediaCdnHostSuffix() anywhere, letter case counting.
    static bool isMediaCdnUrl(const QString &url);
    // The desktop browser user agent media profiles carry.
    static QString desktopUserAgent();

    friend bool operator==(const YouTubeSiteExecutionPolicy &, const YouTubeSiteExecutionPolicy &) = default;
};

} // namespace tarvio
