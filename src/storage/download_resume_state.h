#pragma once

#include "storage/download_item.h"
#include "storage/download_request_profile.h"
#include "storage/download_selection.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tarvio {

// Where the fragment engine resumes one HLS or DASH stream. All members are required in JSON.
struct DownloadFragmentResumeState {
    // The fragment to resume at (also the current fragment of the ".ytdl" sidecar).
    int fragmentIndex = 0;
    qint64 downloadedBytes = 0;
    // The stream's output path; its partial file is this path with ".part" appended.
    QString outputPath;
    friend bool operator==(const DownloadFragmentResumeState &, const DownloadFragmentResumeState &) = default;
};

// How far a task's download got, with what is needed to continue it. Column
// `resume_state_json`.
struct DownloadResumeState {
    std::optional<QString> mediaURL;
    std::optional<QString> audioURL;
    qint64 downloadedBytes = 0;
    // 0 when unknown.
    qint64 totalBytes = 0;
    // The ranged HTTP engine's chunk progress, kept as opaque JSON text.
    std::optional<QString> progressJSON;
    std::optional<DownloadFragmentResumeState> videoFragment;
    std::optional<DownloadFragmentResumeState> audioFragment;
    std::optional<DownloadRequestProfile> mediaRequestProfile;
    std::optional<DownloadRequestProfile> audioRequestProfile;
    friend bool operator==(const DownloadResumeState &, const DownloadResumeState &) = default;
};

// How far subtitle post-processing got. Column `postprocess_state_json`.
struct DownloadPostprocessState {
    DownloadPostprocessStage stage = DownloadPostprocessStage::none;
    // The media file the subtitle belongs to.
    std::optional<QString> filePath;
    // The downloaded subtitle file.
    std::optional<QString> subtitlePath;
    std::optional<DownloadSubtitleSelectionSnapshot> track;
    friend bool operator==(const DownloadPostprocessState &, const DownloadPostprocessState &) = default;
};

QJsonObject toJson(const DownloadFragmentResumeState &state);
QJsonObject toJson(const DownloadResumeState &state);
QJsonObject toJson(const DownloadPostprocessState &state);

std::optional<DownloadFragmentResumeState> downloadFragmentResumeStateFromJson(const QJsonObject &json);
// Fails when "downloadedBytes" or "totalBytes" is missing, or a nested fragment state or
// request profile does not decode.
std::optional<DownloadResumeState> downloadResumeStateFromJson(const QJsonObject &json);
// Fails on a "stage" that is no stage text.
std::optional<DownloadPostprocessState> downloadPostprocessStateFromJson(const QJsonObject &json);

QString toJsonText(const DownloadFragmentResumeState &state);
QString toJsonText(const DownloadResumeState &state);
QString toJsonText(const DownloadPostprocessState &state);
std::optional<DownloadFragmentResumeState>
downloadFragmentResumeStateFromJsonText(const std::optional<QString> &text);
std::optional<DownloadResumeState> downloadResumeStateFromJsonText(const std::optional<QString> &text);
std::optional<DownloadPostprocessState> downloadPostprocessStateFromJsonText(const std::optional<QString> &text);

// The task row's `resume_state_json` and `postprocess_state_json` columns; nothing when the
// column is NULL or its text does not decode. Never report an error.
inline std::optional<DownloadResumeState> resumeStateFromColumn(const std::optional<QString> &text) {
    return downloadResumeStateFromJsonText(text);
}
inline std::optional<DownloadPostprocessState> postprocessStateFromColumn(const std::optional<QString> &text) {
    return downloadPostprocessStateFromJsonText(text);
}

} // namespace tarvio
