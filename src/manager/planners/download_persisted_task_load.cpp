#include "manager/planners/download_persisted_task_load.h"

#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "sites/download_planner.h"
#include "storage/localization.h"

#include <QTimeZone>

#include <algorithm>
#include <limits>
#include <tuple>
#include <variant>

namespace tarvio {
namespace {

bool isMagnet(const DownloadTaskRecord &record) {
    return record.siteName == QLatin1String("magnet") ||
           record.rawInput.toLower().startsWith(QLatin1String("magnet:"));
}

// A direct file has no stream selection: it resumes from its stored stage and resume state
// alone. Requiring a selection of it would fail every unfinished direct download at each launch.
bool isDirectFile(const DownloadTaskRecord &record) { return record.siteName == QLatin1String("direct_http"); }

bool hasCompleteSelectionData(const DownloadTaskRecord &record, const DownloadPersistedTaskSelections &selections) {
    if (isDirectFile(record))
        return record.taskStage && selections.directResumeState;
    return record.taskStage && selections.request && selections.resolved;
}

DownloadState queuedStatus(bool autoStart) { return autoStart ? DownloadState::waiting : DownloadState::paused; }

// The YouTube client recorded in a chosen stream's site context, if any.
std::optional<QString> youTubeClientId(const std::optional<DownloadResolvedFormatSnapshot> &snapshot) {
    if (!snapshot || !snapshot->siteContext || !snapshot->siteContext->runtime)
        return std::nullopt;
    if (const auto *youTube = std::get_if<YouTubeRuntimeContext>(&*snapshot->siteContext->runtime))
        return youTube->clientId;
    return std::nullopt;
}

// The quality as the row showed it when the task was made: the label kept with the request, the
// direct-file label, else the stored quality id (older tasks); with the string-table key of a
// label that is the system's own text.
std::pair<std::optional<QString>, std::optional<QString>> qualityLabelOf(const DownloadTaskRecord &record,
                                                                         const DownloadPersistedTaskSelections &selections,
                                                                         const std::optional<QString> &directLabel) {
    if (isDirectFile(record) && record.selectedQuality == QLatin1String("direct")) {
        const QString key = QStringLiteral("directHTTP.qualityDirect");
        return {directLabel ? *directLabel : L(key), key};
    }
    if (const auto &request = selections.request; request && request->qualityLabel)
        return {request->qualityLabel, DownloadPlanner::translatedQualityLabelKey(request->qualityId, *request->qualityLabel)};
    return {record.selectedQuality, std::nullopt};
}

} // namespace

DownloadPersistedTaskSelections DownloadPersistedTaskSelections::decode(const DownloadTaskRecord &record) {
    DownloadPersistedTaskSelections selections{record.selectionRequest(), record.selectionResolved(), std::nullopt};
    if (isDirectFile(record))
        selections.directResumeState = record.resumeState();
    return selections;
}

DownloadPersistedTaskLoadPlan DownloadPersistedTaskLoadPlanner::plan(const DownloadTaskRecord &record, bool autoStart) {
    return plan(record, DownloadPersistedTaskSelections::decode(record), autoStart);
}

DownloadPersistedTaskLoadPlan DownloadPersistedTaskLoadPlanner::plan(const DownloadTaskRecord &record,
                                                                     const DownloadPersistedTaskSelections &selections,
                                                                     bool autoStart) {
    DownloadPersistedTaskLoadPlan plan;
    const DownloadState stored = record.downloadState();

    // Status and state.
    if (stored == DownloadState::completed) {
        plan.uiState = DownloadState::completed;
    } else if (isMagnet(record)) {
        if (stored == DownloadState::failed) {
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
            plan.statusToPersist = DownloadState::completed;
            plan.uiState = DownloadState::completed;
        }
    } else if (hasCompleteSelectionData(record, selections)) {
        if (stored == DownloadState::downloading) {
            plan.statusToPersist = queuedStatus(autoStart);
            plan.uiState = autoStart ? DownloadState::waiting : DownloadState::paused;
        } else {
            plan.uiState = stored;
        }
    } else {
        plan.statusToPersist = DownloadState::failed;
        plan.stageToPersist = DownloadTaskStage::failed;
        plan.uiState = DownloadState::failed;
    }

    // Subtitle work that stopped half-way.
    const bool resumeSubtitles = DownloadSubtitlePostprocessPlanner::shouldResume(record);
    if (resumeSubtitles) {
        if (autoStart)
            plan.uiState = DownloadState::downloading;
        else if (plan.uiState == DownloadState::downloading || plan.uiState == DownloadState::waiting)
            plan.uiState = DownloadState::paused;
    }

    if (plan.uiState == DownloadState::completed) {
        plan.uiProgress = 1.0;
        plan.shouldRestoreSubtitleTrack = resumeSubtitles && record.subtitleJson.has_value();
    } else {
        plan.uiProgress = record.fileSize > 0 ? double(record.downloadedSize) / double(record.fileSize) : 0.0;
        plan.shouldRestoreMergeInfo = record.mergeInfoJson.has_value();
        plan.shouldRestoreSubtitleTrack = record.subtitleJson.has_value();
        plan.shouldRestoreFragmentInfo = record.fragmentJson.has_value();
    }
    plan.shouldTrackPostprocessTask = resumeSubtitles;
    plan.shouldResumeSubtitlePostprocessAfterLaunch = resumeSubtitles && autoStart;
    return plan;
}

DownloadPersistedTaskLoadHydrationOutcome
DownloadPersistedTaskLoadHydration::hydrate(const DownloadTaskRecord &record, const DownloadPersistedTaskLoadPlan &loadPlan,
                                            const QUuid &itemId, const QString &fileSizeText,
                                            const std::optional<QString> &directQualityLabel) {
    return hydrate(record, DownloadPersistedTaskSelections::decode(record), loadPlan, itemId, fileSizeText,
                   directQualityLabel);
}

DownloadPersistedTaskLoadHydrationOutcome
DownloadPersistedTaskLoadHydration::hydrate(const DownloadTaskRecord &record,
                                            const DownloadPersistedTaskSelections &selections,
                                            const DownloadPersistedTaskLoadPlan &loadPlan, const QUuid &itemId,
                                            const QString &fileSizeText,
                                            const std::optional<QString> &directQualityLabel) {
    DownloadPersistedTaskLoadHydrationOutcome outcome{
        {}, {}, {}, {},
        DownloadItem(itemId, QDateTime::fromMSecsSinceEpoch(qint64(record.createdAt * 1000.0), QTimeZone::utc()))};
    if (loadPlan.shouldRestoreMergeInfo)
        outcome.mergeInfo = mergeInfoFromJsonText(record.mergeInfoJson);
    if (loadPlan.shouldRestoreSubtitleTrack)
        outcome.subtitleTrack = decodeSubtitleTrack(record.subtitleJson);
    if (loadPlan.shouldRestoreFragmentInfo) {
        if (const auto sources = fragmentDownloadSourcesFromJsonText(record.fragmentJson)) {
            outcome.videoFragmentInfo = sources->video;
            outcome.audioFragmentInfo = sources->audio;
        }
    }

    const auto &resolved = selections.resolved;
    DownloadItem &item = outcome.item;
    item.fileName = record.fileName;
    item.url = record.url;
    item.fileSize = fileSizeText;
    item.progress = loadPlan.uiProgress;
    item.state = loadPlan.uiState;
    item.dbId = record.id;
    if (record.selectedFormat)
        item.videoFormat = record.selectedFormat->toUpper();
    std::tie(item.qualityLabel, item.qualityLabelKey) = qualityLabelOf(record, selections, directQualityLabel);
    if (record.duration >= 1)
        item.durationSeconds = int(std::min<qint64>(record.duration, std::numeric_limits<int>::max()));
    item.siteName = record.siteName;
    item.videoCodec = record.selectedVideoCodec;
    item.audioCodec = record.selectedAudioCodec;
    item.thumbnailUrl = record.thumbnailUrl;
    item.thumbnailPath = record.thumbnailPath;
    item.downloadedBytes = record.downloadedSize;
    item.totalBytes = record.fileSize;
    item.videoClientId = resolved ? youTubeClientId(resolved->video).or_else([&] { return record.videoClientId; })
                                  : record.videoClientId;
    item.audioClientId = resolved ? youTubeClientId(resolved->audio).or_else([&] { return record.audioClientId; })
                                  : record.audioClientId;
    item.title = record.title;
    item.author = record.author;
    if (item.state == DownloadState::failed)
        item.failureReason = record.failureReason();
    return outcome;
}

QList<DownloadTaskRecord> DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(const QList<DownloadTaskRecord> &records,
                                                                                       bool autoStart) {
    QList<DownloadTaskRecord> candidates;
    if (!autoStart)
        return candidates;
    for (const DownloadTaskRecord &record : records) {
        if (DownloadPersistedTaskLoadPlanner::plan(record, true).shouldResumeSubtitlePostprocessAfterLaunch)
            candidates.append(record);
    }
    return candidates;
}

} // namespace tarvio
