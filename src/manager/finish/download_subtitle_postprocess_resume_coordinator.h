#pragma once

#include "sites/download_selection_resolver.h"
#include "sites/video_site_handler.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QString>

#include <functional>
#include <optional>

namespace tarvio {

// Finds a stored task's subtitle track again in a fresh parse of its page, when the stored
// address of the track can no longer be used.
namespace DownloadSubtitlePostprocessResumeCoordinator {

struct Callbacks {
    std::function<std::optional<DownloadResolvedMatch>(const ParsedVideoInfo &, const DownloadTaskRecord &)>
        resolveStoredSelection;
    std::function<void(const std::optional<SubtitleTrack> &)> persistSubtitleTrack;
    std::function<void(const DownloadResolvedMatch &, const VideoSiteHandlerPtr &)> persistResolvedSelection;
    std::function<void(const QString &filePath)> continuePostprocess;
    std::function<void(const TaskFailureReason &reason)> markFailed;
};

// Parses the row's page with its stored parse policy and the cookies; on the main thread,
// a match with a subtitle track is stored (track, then resolved selection) and the work goes on
// with `filePath`; a failed parse or a match without a track ends in `markFailed`.
void refreshSubtitleTrack(const DownloadTaskRecord &record, const QString &filePath, const VideoSiteHandlerPtr &handler,
                          const CookieMap &cookies, Callbacks callbacks);

} // namespace DownloadSubtitlePostprocessResumeCoordinator

} // namespace tarvio
