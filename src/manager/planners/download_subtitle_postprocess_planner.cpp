/*
 * Decides whether a stored task still has subtitle work to finish and gathers what that work
 * needs. The check reads the stage and the post-process state; the draft takes the media path,
 * looks for a track from the fullest source to the poorest, and last judges whether the track's
 * address can still be used. Disk access goes through the file check passed in.
 */
#include "manager/planners/download_subtitle_postprocess_planner.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tarvio {

bool DownloadSubtitlePostprocessPlanner::shouldResume(const DownloadTaskRecord &record) {
    const auto state = record.postprocessState();
    const bool mediaPathKnown = (state && state->filePath) || record.filePath;
    if (!mediaPathKnown)
        return false;
    // An unknown stage text is treated like a missing one: the stage is then derived from the
    // row's status.
    const DownloadTaskStage stage = record.taskStage ? downloadTaskStageFromRaw(*record.taskStage)
                                                           .value_or(taskStageFromStatusFallback(record.status))
                                                     : taskStageFromStatusFallback(record.status);
    if (isSubtitleStage(stage))
        return true;
    // A stage outside the subtitle steps does not settle it, since the post-process state may
    // still name unfinished subtitle work.
    if (!state)
        return false;
    return state->stage == DownloadPostprocessStage::pending ||
           state->stage == DownloadPostprocessStage::downloadingSubtitle ||
           state->stage == DownloadPostprocessStage::embeddingSubtitle;
}

std::optional<DownloadSubtitlePostprocessResumeDraft>
DownloadSubtitlePostprocessPlanner::makeResumeDraft(const DownloadTaskRecord &record,
                                                    const std::optional<SubtitleTrack> &cachedTrack,
                                                    const std::function<bool(const QString &)> &fileExists) {
    const auto state = record.postprocessState();
    const std::optional<QString> mediaPath = state && state->filePath ? state->filePath : record.filePath;
    if (!mediaPath)
        return std::nullopt;

    DownloadSubtitlePostprocessResumeDraft draft;
    draft.filePath = *mediaPath;
    draft.track = cachedTrack;
    if (!draft.track)
        draft.track = decodeSubtitleTrack(record.subtitleJson);
    // Snapshots are consulted just when no full track was found, because a track rebuilt from one
    // carries no address.
    if (!draft.track) {
        std::optional<DownloadSubtitleSelectionSnapshot> snapshot = state ? state->track : std::nullopt;
        if (!snapshot) {
            if (const auto resolved = record.selectionResolved())
                snapshot = resolved->subtitle;
        }
        if (!snapshot) {
            if (const auto request = record.selectionRequest())
                snapshot = request->subtitle;
        }
        draft.track = rebuildTrack(snapshot);
    }

    // The order matters: a subtitle file on disk wins over the stage and over an empty track
    // address, as nothing has to be downloaded then.
    if (!state || (state->subtitlePath && fileExists(*state->subtitlePath))) {
        draft.needsFreshSubtitleURL = false;
    } else if (state->stage == DownloadPostprocessStage::embeddingSubtitle && state->subtitlePath) {
        draft.needsFreshSubtitleURL = true;
    } else if (!draft.track) {
        draft.needsFreshSubtitleURL = true;
    } else {
        // The address of the preferred variant decides; the track's base address counts when there
        // is no variant. An embedding state without a subtitle path also ends up here if a track
        // is known.
        const auto variant = draft.track->preferredVariant();
        draft.needsFreshSubtitleURL = (variant ? variant->url : draft.track->baseUrl).isEmpty();
    }
    return draft;
}

std::optional<SubtitleTrack>
DownloadSubtitlePostprocessPlanner::rebuildTrack(const std::optional<DownloadSubtitleSelectionSnapshot> &snapshot) {
    if (!snapshot)
        return std::nullopt;
    SubtitleTrack track;
    track.id = snapshot->id;
    track.languageKey = snapshot->languageKey;
    track.languageCode = snapshot->languageCode;
    track.languageName = snapshot->languageCode;
    track.category = snapshot->categoryRaw == QStringLiteral("automatic_captions") ? SubtitleCategory::automaticCaptions
                                                                                    : SubtitleCategory::subtitles;
    // Equal key and code, such as "en" and "en", mean an untranslated track; a key that differs
    // from the code marks a translation.
    track.isTranslated = snapshot->languageKey != snapshot->languageCode;
    track.extractorSourceId = snapshot->extractorSourceId;
    track.variants = {SubtitleVariant{snapshot->preferredExt.value_or(QStringLiteral("vtt")), QString(), true}};
    return track;
}

std::optional<SubtitleTrack> decodeSubtitleTrack(const std::optional<QString> &json) {
    if (!json)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return subtitleTrackFromJson(document.object());
}

} // namespace tarvio
