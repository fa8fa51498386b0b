#pragma once

#include "storage/download_item.h"
#include "storage/download_request_profile.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace tarvio {

// Which step of a task whose video and audio are fetched separately is under way: "video" (the
// video stream, or the only stream), "audio" (video done, audio downloading), "merging".
enum class MediaPhase { video, audio, merging };

// Exact, case-sensitive raw texts; anything else gives nothing. The JSON form is the raw text.
QString rawValue(MediaPhase phase);
std::optional<MediaPhase> mediaPhaseFromRaw(const QString &raw);
std::optional<MediaPhase> mediaPhaseFromJson(const QJsonValue &json);
inline QJsonValue toJson(MediaPhase phase) { return rawValue(phase); }

// The stored stage of a task in `phase`: none or video -> downloadingVideo, audio ->
// downloadingAudio, merging -> merging.
DownloadTaskStage downloadTaskStage(std::optional<MediaPhase> phase);

// The merge bookkeeping of a task whose video and audio streams are downloaded separately and
// then merged. Column `merge_info_json`.
struct MergeInfo {
    QString audioUrl;
    // Bytes; 0 when unknown. videoSize + audioSize is the task's total for combined progress.
    qint64 audioSize = 0;
    qint64 videoSize = 0;
    // The temporary files that receive the streams, and the merged output.
    QString videoTmpPath;
    QString audioTmpPath;
    QString finalPath;
    MediaPhase phase = MediaPhase::video;
    std::optional<QString> videoFormatId;
    std::optional<QString> audioFormatId;
    std::optional<DownloadRequestProfile> videoRequestProfile;
    std::optional<DownloadRequestProfile> audioRequestProfile;
    friend bool operator==(const MergeInfo &, const MergeInfo &) = default;
};

// JSON members equal the field names; absent optionals are left out.
QJsonObject toJson(const MergeInfo &info);
// Nothing when a required member is missing, null or of the wrong type, when "phase" is not one
// of the three raw texts, or when a present request profile does not decode. Unknown members
// are ignored.
std::optional<MergeInfo> mergeInfoFromJson(const QJsonObject &json);

// Where a split task's merge and the steps after it write, hidden in the folder of the final
// file (`finalPath`), before the finished file takes its final name: a merge that was cut off
// (a quit, a crash) is redone over it rather than beside it.
QString mergeWorkingPath(qint64 taskId, const QString &finalPath);

QString toJsonText(const MergeInfo &info);
// The column text: nothing for NULL, text that is not a JSON object, or an unreadable record.
std::optional<MergeInfo> mergeInfoFromJsonText(const std::optional<QString> &text);

} // namespace tarvio
