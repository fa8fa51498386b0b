#pragma once

#include "manager/records/merge_info.h"
#include "manager/records/fragment_download_info.h"
#include "sites/subtitle_track.h"
#include "storage/download_item.h"
#include "storage/download_task_record.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tarvio {

// What to do with one stored row when the application starts.
struct DownloadPersistedTaskLoadPlan {
    // A status to write into the row now; nothing leaves the stored one.
    std::optional<DownloadState> statusToPersist;
    std::optional<DownloadTaskStage> stageToPersist;
    DownloadState uiState = DownloadState::waiting;
    double uiProgress = 0.0;
    bool shouldRestoreMergeInfo = false;
    bool shouldRestoreSubtitleTrack = false;
    bool shouldRestoreFragmentInfo = false;
    // The task counts as inside post-processing (not as a running download).
    bool shouldTrackPostprocessTask = false;
    bool shouldResumeSubtitlePostprocessAfterLaunch = false;
    friend bool operator==(const DownloadPersistedTaskLoadPlan &, const DownloadPersistedTaskLoadPlan &) = default;
};

// What one row turns into.
struct DownloadPersistedTaskLoadHydrationOutcome {
    std::optional<MergeInfo> mergeInfo;
    std::optional<SubtitleTrack> subtitleTrack;
    std::optional<FragmentDownloadInfo> videoFragmentInfo;
    std::optional<FragmentDownloadInfo> audioFragmentInfo;
    DownloadItem item;
};

// The JSON columns of a row that its plan and its list row read, decoded once: each is absent
// when its text is absent or does not decode. The resume state is read for a direct file only.
struct DownloadPersistedTaskSelections {
    std::optional<DownloadSelectionRequest> request;
    std::optional<DownloadResolvedSelection> resolved;
    std::optional<DownloadResumeState> directResumeState;
    [[nodiscard]] static DownloadPersistedTaskSelections decode(const DownloadTaskRecord &record);
};

namespace DownloadPersistedTaskLoadPlanner {

// A downloading task is queued again (paused without automatic start); a row that lacks the
// stage and selections needed to resume it is failed; a magnet is retried; a task that stopped
// inside its subtitle work resumes it. Pure.
[[nodiscard]] DownloadPersistedTaskLoadPlan plan(const DownloadTaskRecord &record, bool autoStart);
// The same with the row's selections already decoded.
[[nodiscard]] DownloadPersistedTaskLoadPlan plan(const DownloadTaskRecord &record,
                                                 const DownloadPersistedTaskSelections &selections, bool autoStart);

} // namespace DownloadPersistedTaskLoadPlanner

namespace DownloadPersistedTaskLoadHydration {

// The list row (DownloadItemBuilder, in the plan's state and progress) and the records the plan
// asks for; a record that is absent or does not decode is nothing. `directQualityLabel` is the
// interface's text for a direct file's quality, looked up when absent (a caller that hydrates
// many rows looks it up once).
[[nodiscard]] DownloadPersistedTaskLoadHydrationOutcome
hydrate(const DownloadTaskRecord &record, const DownloadPersistedTaskLoadPlan &loadPlan, const QUuid &itemId,
        const std::optional<QString> &directQualityLabel = std::nullopt);
// The same with the row's selections already decoded.
[[nodiscard]] DownloadPersistedTaskLoadHydrationOutcome
hydrate(const DownloadTaskRecord &record, const DownloadPersistedTaskSelections &selections,
        const DownloadPersistedTaskLoadPlan &loadPlan, const QUuid &itemId,
        const std::optional<QString> &directQualityLabel);

} // namespace DownloadPersistedTaskLoadHydration

namespace DownloadLaunchPostprocessBootstrap {

// The rows (in order) whose subtitle work resumes right after launch; none without automatic
// start.
[[nodiscard]] QList<DownloadTaskRecord> subtitleResumeCandidates(const QList<DownloadTaskRecord> &records,
                                                                 bool autoStart);

} // namespace DownloadLaunchPostprocessBootstrap

} // namespace tarvio
