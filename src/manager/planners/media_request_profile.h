#pragma once

#include "sites/video_stream_format.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"

#include <QString>

#include <optional>

namespace tarvio {

// The request profile for a stream of a page: the site handler's for `siteName`; without a
// handler a generic one (the stream's protocol and headers, the site's cookies, the default
// user agent), and nothing when `url` is empty.
[[nodiscard]] std::optional<DownloadRequestProfile> buildRequestProfile(const QString &siteName, const QString &pageUrl,
                                                                        const QString &url,
                                                                        const std::optional<VideoStreamFormat> &format);

// The request profile of a stream of a stored task when the stream brings none: a direct file's
// stored or rebuilt one, the site handler's fallback, the stored selection's, else a generic
// one; nothing without a site or a URL.
[[nodiscard]] std::optional<DownloadRequestProfile>
directRequestProfileOf(const std::optional<DownloadTaskRecord> &record, bool preferAudio, const QString &downloadUrl);

} // namespace tarvio
