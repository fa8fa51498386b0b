/*
 * Stores the progress of a task whose video and audio are fetched apart and then merged, as JSON
 * text that survives a restart. The phase is kept as a raw text inside that record and is also
 * mapped to the task's stored stage. Reading checks the members through one reader and gives
 * either a complete record or nothing. The working path of the merge is not stored but computed
 * from the task id and the final path, so it can be found again from those two alone.
 */
#include "manager/records/merge_info.h"

#include "postprocess/media_file_paths.h"
#include "storage/json_object_reader.h"

#include <QFileInfo>

namespace tarvio {

// The switch has no default, so a compiler can warn when a new phase lacks a text. The empty
// string after it is reached only by a value outside the enumeration.
QString rawValue(MediaPhase phase) {
    switch (phase) {
    case MediaPhase::video:
        return QStringLiteral("video");
    case MediaPhase::audio:
        return QStringLiteral("audio");
    case MediaPhase::merging:
        return QStringLiteral("merging");
    }
    return {};
}

std::optional<MediaPhase> mediaPhaseFromRaw(const QString &raw) {
    // Compares against rawValue, so the texts are spelled in one place. A new phase must also be
    // added to this list, or it could be written but not read back.
    for (const MediaPhase phase : {MediaPhase::video, MediaPhase::audio, MediaPhase::merging}) {
        if (raw == rawValue(phase))
            return phase;
    }
    return std::nullopt;
}

std::optional<MediaPhase> mediaPhaseFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return mediaPhaseFromRaw(json.toString());
}

DownloadTaskStage downloadTaskStage(std::optional<MediaPhase> phase) {
    // An empty optional never equals a phase, so a task without one passes both tests and ends up
    // as downloading video.
    if (phase == MediaPhase::audio)
        return DownloadTaskStage::downloadingAudio;
    if (phase == MediaPhase::merging)
        return DownloadTaskStage::merging;
    return DownloadTaskStage::downloadingVideo;
}

QJsonObject toJson(const MergeInfo &info) {
    // These seven members are written even when they are empty or 0, because mergeInfoFromJson
    // requires each of them; only the optional ones below may be left out.
    QJsonObject object{
        {QStringLiteral("audioUrl"), info.audioUrl},
        {QStringLiteral("audioSize"), info.audioSize},
        {QStringLiteral("videoSize"), info.videoSize},
        {QStringLiteral("videoTmpPath"), info.videoTmpPath},
        {QStringLiteral("audioTmpPath"), info.audioTmpPath},
        {QStringLiteral("finalPath"), info.finalPath},
        {QStringLiteral("phase"), toJson(info.phase)},
    };
    if (info.videoFormatId)
        object.insert(QStringLiteral("videoFormatId"), *info.videoFormatId);
    if (info.audioFormatId)
        object.insert(QStringLiteral("audioFormatId"), *info.audioFormatId);
    if (info.videoRequestProfile)
        object.insert(QStringLiteral("videoRequestProfile"), toJson(*info.videoRequestProfile));
    if (info.audioRequestProfile)
        object.insert(QStringLiteral("audioRequestProfile"), toJson(*info.audioRequestProfile));
    return object;
}

std::optional<MergeInfo> mergeInfoFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    MergeInfo info;
    info.audioUrl = r.requiredString(QStringLiteral("audioUrl"));
    info.audioSize = r.requiredInt64(QStringLiteral("audioSize"));
    info.videoSize = r.requiredInt64(QStringLiteral("videoSize"));
    info.videoTmpPath = r.requiredString(QStringLiteral("videoTmpPath"));
    info.audioTmpPath = r.requiredString(QStringLiteral("audioTmpPath"));
    info.finalPath = r.requiredString(QStringLiteral("finalPath"));
    info.phase = r.requiredValue(QStringLiteral("phase"), &mediaPhaseFromJson);
    info.videoFormatId = r.optionalString(QStringLiteral("videoFormatId"));
    info.audioFormatId = r.optionalString(QStringLiteral("audioFormatId"));
    info.videoRequestProfile = r.optionalRecord(QStringLiteral("videoRequestProfile"), &downloadRequestProfileFromJson);
    info.audioRequestProfile = r.optionalRecord(QStringLiteral("audioRequestProfile"), &downloadRequestProfileFromJson);
    // A failed read of any member above shows up only here, so the partly filled record must not
    // leave the function before this check.
    if (!r.ok())
        return std::nullopt;
    return info;
}

QString toJsonText(const MergeInfo &info) { return compactJsonText(toJson(info)); }

std::optional<MergeInfo> mergeInfoFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &mergeInfoFromJson);
}

// For task 42 and "/videos/clip.mkv" this gives "/videos/.42.merged." followed by the safe form of
// "mkv". The base name plays no part, so the id is what keeps two tasks in one folder apart. Only
// the part after the last dot counts as the extension, and a final path without one is treated as
// mp4.
QString mergeWorkingPath(qint64 taskId, const QString &finalPath) {
    const QFileInfo info(finalPath);
    return info.path() + QStringLiteral("/.") + QString::number(taskId) + QStringLiteral(".merged.") +
           MediaFilePaths::safeExtension(info.suffix().isEmpty() ? QStringLiteral("mp4") : info.suffix());
}

} // namespace tarvio
