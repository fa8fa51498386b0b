/*
 * Decides how a stored task comes back at launch, then builds its list row from that decision.
 * plan() changes nothing itself: it returns the state and progress to show, the status and stage
 * to write back, and flags for what to restore. hydrate() takes that plan and decodes only the
 * JSON the flags ask for, so the two must be given the same record. The subtitle candidates are
 * picked through plan() too, which keeps launch work and list rows under one rule.
 */
#include "manager/planners/download_persisted_task_load.h"

#include "manager/planners/download_item_builder.h"
#include "manager/planners/download_subtitle_postprocess_planner.h"

#include <QTimeZone>

namespace tarvio {
namespace {

// Either sign is enough. The input is lowercased first, so "MAGNET:?xt=..." matches as well.
bool isMagnet(const DownloadTaskRecord &record) {
    return record.siteName == QLatin1String("magnet") ||
           record.rawInput.toLower().startsWith(QLatin1String("magnet:"));
}

// A direct file has no stream selection: it resumes from its stored stage and resume state
// alone. Requiring a selection of it would fail every unfinished direct download at each launch.
bool isDirectFile(const DownloadTaskRecord &record) { return record.siteName == QLatin1String("direct_http"); }

// Tells whether an unfinished task has what it needs to go on. A selection that is absent or did
// not decode counts as missing, and the task then loads as failed.
bool hasCompleteSelectionData(const DownloadTaskRecord &record, const DownloadPersistedTaskSelections &selections) {
    if (isDirectFile(record))
        return record.taskStage && selections.directResumeState;
    return record.taskStage && selections.request && selections.resolved;
}

// The status an interrupted task is stored with: waiting lets it be started again, paused holds it
// until the user acts.
DownloadState queuedStatus(bool autoStart) { return autoStart ? DownloadState::waiting : DownloadState::paused; }

} // namespace

// The resume state is decoded for direct files only; for other tasks it stays empty, and
// hasCompleteSelectionData() does not look at it.
DownloadPersistedTaskSelections DownloadPersistedTaskSelections::decode(const DownloadTaskRecord &record) {
    DownloadPersistedTaskSelections selections{record.selectionRequest(), record.selectionResolved(), std::nullopt};
    if (isDirectFile(record))
        selections.directResumeState = record.resumeState();
    return selections;
}

DownloadPersistedTaskLoadPlan DownloadPersistedTaskLoadPlanner::plan(const DownloadTaskRecord &record, bool autoStart) {
    return plan(record, DownloadPersistedTaskSelections::decode(record), autoStart);
}

// Takes selections already decoded, so a caller that also hydrates the row can decode once and
// pass them to both. The steps below depend on their order: the subtitle step may replace the
// state chosen first, and progress and restore flags follow the final state.
DownloadPersistedTaskLoadPlan DownloadPersistedTaskLoadPlanner::plan(const DownloadTaskRecord &record,
                                                                     const DownloadPersistedTaskSelections &selections,
                                                                     bool autoStart) {
    DownloadPersistedTaskLoadPlan plan;
    const DownloadState stored = record.downloadState();

    // Status and state.
    if (stored == DownloadState::completed) {
        // Completed rows skip the selection check, so missing selection data cannot turn a
        // finished task into a failed one.
        plan.uiState = DownloadState::completed;
    } else if (isMagnet(record)) {
        if (stored == DownloadState::failed) {
            // A failed magnet is queued again at launch, or paused without autoStart, whereas
            // other failed tasks stay failed.
            plan.statusToPersist = queuedStatus(autoStart);
            plan.uiState = autoStart ? DownloadState::waiting : DownloadState::paused;
        } else if (!autoStart && (stored == DownloadState::downloading || stored == DownloadState::waiting)) {
            // aria2 resumes at its start what the store has as downloading or waiting: without
            // resume at launch it is stored as paused first, and aria2 keeps it paused.
            plan.statusToPersist = DownloadState::paused;
            plan.uiState = DownloadState::paused;
        } else {
            plan.uiState = stored;
        }
        // aria2 may have finished a magnet just before the application stopped.
        if (record.downloadedSize > 0 && record.downloadedSize >= record.fileSize) {
            // Comes after the choice above and overrides it: a magnet stored as downloading with
            // 700 of 700 bytes ends up completed. The test for more than 0 keeps a row with 0 of 0
            // bytes from counting as finished.
            plan.statusToPersist = DownloadState::completed;
            plan.uiState = DownloadState::completed;
        }
    } else if (hasCompleteSelectionData(record, selections)) {
        // Only a row stored as downloading is changed, since no run survives a restart. Waiting,
        // paused and failed rows keep their state and nothing is written back.
        if (stored == DownloadState::downloading) {
            plan.statusToPersist = queuedStatus(autoStart);
            plan.uiState = autoStart ? DownloadState::waiting : DownloadState::paused;
        } else {
            plan.uiState = stored;
        }
    } else {
        // Applies whatever the stored state was, so even a paused task without its data becomes
        // failed, in both status and stage.
        plan.statusToPersist = DownloadState::failed;
        plan.stageToPersist = DownloadTaskStage::failed;
        plan.uiState = DownloadState::failed;
    }

    // Subtitle work that stopped half-way.
    const bool resumeSubtitles = DownloadSubtitlePostprocessPlanner::shouldResume(record);
    // Changes only the state shown; statusToPersist keeps what was chosen above. With autoStart
    // even a completed row shows as downloading while its subtitle work resumes. Without it a
    // completed or failed row stays as it is.
    if (resumeSubtitles) {
        if (autoStart)
            plan.uiState = DownloadState::downloading;
        else if (plan.uiState == DownloadState::downloading || plan.uiState == DownloadState::waiting)
            plan.uiState = DownloadState::paused;
    }

    // Reads the state left by the subtitle step. A completed row shows full progress whatever its
    // byte counts say, and needs its subtitle track only if that work is still open, which happens
    // here only without autoStart.
    if (plan.uiState == DownloadState::completed) {
        plan.uiProgress = 1.0;
        plan.shouldRestoreSubtitleTrack = resumeSubtitles && record.subtitleJson.has_value();
    } else {
        // An unknown size of 0 gives 0.0 instead of a division by zero; 50 of 200 bytes gives
        // 0.25.
        plan.uiProgress = record.fileSize > 0 ? double(record.downloadedSize) / double(record.fileSize) : 0.0;
        plan.shouldRestoreMergeInfo = record.mergeInfoJson.has_value();
        plan.shouldRestoreSubtitleTrack = record.subtitleJson.has_value();
        plan.shouldRestoreFragmentInfo = record.fragmentJson.has_value();
    }
    // Tracking does not depend on autoStart, but resuming does: without it the unfinished subtitle
    // work is known and left waiting.
    plan.shouldTrackPostprocessTask = resumeSubtitles;
    plan.shouldResumeSubtitlePostprocessAfterLaunch = resumeSubtitles && autoStart;
    return plan;
}

DownloadPersistedTaskLoadHydrationOutcome
DownloadPersistedTaskLoadHydration::hydrate(const DownloadTaskRecord &record, const DownloadPersistedTaskLoadPlan &loadPlan,
                                            const QUuid &itemId, const std::optional<QString> &directQualityLabel) {
    return hydrate(record, DownloadPersistedTaskSelections::decode(record), loadPlan, itemId, directQualityLabel);
}

DownloadPersistedTaskLoadHydrationOutcome
DownloadPersistedTaskLoadHydration::hydrate(const DownloadTaskRecord &record,
                                            const DownloadPersistedTaskSelections &selections,
                                            const DownloadPersistedTaskLoadPlan &loadPlan, const QUuid &itemId,
                                            const std::optional<QString> &directQualityLabel) {
    // The empty braces fill the four members before the item, so their number must match the
    // outcome's layout. createdAt is in seconds: 1.5 becomes 1500 ms, read as UTC.
    DownloadPersistedTaskLoadHydrationOutcome outcome{
        {}, {}, {}, {},
        DownloadItemBuilder::build(record, selections.request, selections.resolved, itemId,
                                   QDateTime::fromMSecsSinceEpoch(qint64(record.createdAt * 1000.0), QTimeZone::utc()),
                                   loadPlan.uiState, loadPlan.uiProgress, directQualityLabel)};
    if (loadPlan.shouldRestoreMergeInfo)
        outcome.mergeInfo = mergeInfoFromJsonText(record.mergeInfoJson);
    if (loadPlan.shouldRestoreSubtitleTrack)
        outcome.subtitleTrack = decodeSubtitleTrack(record.subtitleJson);
    if (loadPlan.shouldRestoreFragmentInfo) {
        // Both streams come from one JSON text; if it does not decode, both infos stay empty.
        if (const auto sources = fragmentDownloadSourcesFromJsonText(record.fragmentJson)) {
            outcome.videoFragmentInfo = sources->video;
            outcome.audioFragmentInfo = sources->audio;
        }
    }

    return outcome;
}

QList<DownloadTaskRecord> DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(const QList<DownloadTaskRecord> &records,
                                                                                       bool autoStart) {
    QList<DownloadTaskRecord> candidates;
    if (!autoStart)
        return candidates;
    for (const DownloadTaskRecord &record : records) {
        // Planned with true because the early return has already ruled out the other case.
        // Candidates keep the order of the records.
        if (DownloadPersistedTaskLoadPlanner::plan(record, true).shouldResumeSubtitlePostprocessAfterLaunch)
            candidates.append(record);
    }
    return candidates;
}

} // namespace tarvio
