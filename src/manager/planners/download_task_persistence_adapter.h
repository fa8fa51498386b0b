#pragma once

#include "sites/download_selection_resolver.h"
#include "sites/video_site_handler.h"
#include "storage/download_request_profile.h"
#include "storage/download_selection.h"
#include "storage/download_task_record.h"

#include <QString>

#include <functional>
#include <optional>

namespace tarvio {

// How a stored task's streams are written back after its page was parsed again.
namespace DownloadTaskPersistenceAdapter {

// The request profile for a stream: its fresh URL and the format; none when there is none to give.
using RequestProfileBuilder =
    std::function<std::optional<DownloadRequestProfile>(const QString &url, const std::optional<VideoStreamFormat> &format)>;

// The URL to fetch a format from: the handler's decrypted URL when it gives one, else the
// format's own.
[[nodiscard]] QString freshUrl(const VideoStreamFormat &format, const VideoSiteHandler *handler);

// The resolved selection to store for a match: snapshots of its streams (each with the profile
// for its fresh URL) and subtitle; the container of the stored request, else of the stored
// resolution, else the row's selected format, else "mp4"; the row's file name.
[[nodiscard]] DownloadResolvedSelection makeResolvedSelection(const DownloadTaskRecord &record,
                                                              const DownloadResolvedMatch &match,
                                                              const VideoSiteHandler *handler,
                                                              const RequestProfileBuilder &requestProfileBuilder);

} // namespace DownloadTaskPersistenceAdapter
} // namespace tarvio
