/*
 * Decides from a task's stored record alone whether interrupted subtitle work can go on, and
 * decodes the stored subtitle track, with unusable input giving false or nothing instead of an
 * error.
 */
#include "manager/download_subtitle_postprocess_planner.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tarvio {

bool DownloadSubtitlePostprocessPlanner::shouldResume(const DownloadTaskRecord &record) {
    const auto state = record.postprocessState();
    const bool mediaPathKnown = (state && state->filePath) || record.filePath;
    if (!mediaPathKnown)
        return false;
    // A stored stage that is absent or not recognised is replaced by one derived from the row's
    // status, so there is a stage to test either way.
    const DownloadTaskStage stage = record.taskStage ? downloadTaskStageFromRaw(*record.taskStage)
                                                           .value_or(taskStageFromStatusFallback(record.status))
                                                     : taskStageFromStatusFallback(record.status);
    if (isSubtitleStage(stage))
        return true;
    if (!state)
        return false;
    // Reached when the stage is no subtitle stage; a state of "completed", for one, gives false.
    return state->stage == DownloadPostprocessStage::pending ||
           state->stage == DownloadPostprocessStage::downloadingSubtitle ||
           state->stage == DownloadPostprocessStage::embeddingSubtitle;
}

std::optional<SubtitleTrack> decodeSubtitleTrack(const std::optional<QString> &json) {
    if (!json)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json->toUtf8(), &error);
    // Valid JSON is not enough: "[]" parses without error but is no object, so it gives nothing.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return subtitleTrackFromJson(document.object());
}

} // namespace tarvio
