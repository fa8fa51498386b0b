/*
 * Saves and restores the progress of a download and of its subtitle post-processing as JSON. The
 * writers always store the plain members and add optional ones only when set. The readers take the
 * members through one JsonObjectReader, check it once at the end, and return either a complete
 * state or nothing. Nested fragments, profiles and subtitle tracks use their own decoders, so a
 * damaged nested record also fails the state around it. The text functions wrap these object
 * functions.
 */
#include "storage/download_resume_state.h"

#include "storage/json_object_reader.h"

namespace tarvio {

QJsonObject toJson(const DownloadFragmentResumeState &state) {
    // All three members are written even at their defaults, because the decoder requires each of
    // them; index 0 with 0 bytes is a valid starting state.
    return QJsonObject{
        {QStringLiteral("fragmentIndex"), state.fragmentIndex},
        {QStringLiteral("downloadedBytes"), state.downloadedBytes},
        {QStringLiteral("outputPath"), state.outputPath},
    };
}

QJsonObject toJson(const DownloadResumeState &state) {
    // Both byte counts are written even when 0. Leaving out an unknown total would make
    // downloadResumeStateFromJson reject the whole state.
    QJsonObject object{
        {QStringLiteral("downloadedBytes"), state.downloadedBytes},
        {QStringLiteral("totalBytes"), state.totalBytes},
    };
    insertIfPresent(object, QStringLiteral("mediaURL"), state.mediaURL);
    insertIfPresent(object, QStringLiteral("audioURL"), state.audioURL);
    insertIfPresent(object, QStringLiteral("progressJSON"), state.progressJSON);
    insertIfPresent(object, QStringLiteral("videoFragment"), state.videoFragment);
    insertIfPresent(object, QStringLiteral("audioFragment"), state.audioFragment);
    insertIfPresent(object, QStringLiteral("mediaRequestProfile"), state.mediaRequestProfile);
    insertIfPresent(object, QStringLiteral("audioRequestProfile"), state.audioRequestProfile);
    return object;
}

QJsonObject toJson(const DownloadPostprocessState &state) {
    QJsonObject object{{QStringLiteral("stage"), toJson(state.stage)}};
    insertIfPresent(object, QStringLiteral("filePath"), state.filePath);
    insertIfPresent(object, QStringLiteral("subtitlePath"), state.subtitlePath);
    insertIfPresent(object, QStringLiteral("track"), state.track);
    return object;
}

std::optional<DownloadFragmentResumeState> downloadFragmentResumeStateFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadFragmentResumeState s;
    s.fragmentIndex = r.requiredInt(QStringLiteral("fragmentIndex"));
    s.downloadedBytes = r.requiredInt64(QStringLiteral("downloadedBytes"));
    s.outputPath = r.requiredString(QStringLiteral("outputPath"));
    // The members above are read without separate checks, so the struct may be only partly filled
    // until this test passes.
    if (!r.ok())
        return std::nullopt;
    return s;
}

std::optional<DownloadResumeState> downloadResumeStateFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadResumeState s;
    s.mediaURL = r.optionalString(QStringLiteral("mediaURL"));
    s.audioURL = r.optionalString(QStringLiteral("audioURL"));
    s.downloadedBytes = r.requiredInt64(QStringLiteral("downloadedBytes"));
    s.totalBytes = r.requiredInt64(QStringLiteral("totalBytes"));
    s.progressJSON = r.optionalString(QStringLiteral("progressJSON"));
    // A missing fragment is fine, but a present one must decode. For example, a "videoFragment"
    // with "fragmentIndex" 4 and no "outputPath" gives nothing for the fragment, and the check
    // below then drops the whole resume state, byte counts included.
    s.videoFragment = r.optionalRecord(QStringLiteral("videoFragment"), &downloadFragmentResumeStateFromJson);
    s.audioFragment = r.optionalRecord(QStringLiteral("audioFragment"), &downloadFragmentResumeStateFromJson);
    s.mediaRequestProfile = r.optionalRecord(QStringLiteral("mediaRequestProfile"), &downloadRequestProfileFromJson);
    s.audioRequestProfile = r.optionalRecord(QStringLiteral("audioRequestProfile"), &downloadRequestProfileFromJson);
    if (!r.ok())
        return std::nullopt;
    return s;
}

std::optional<DownloadPostprocessState> downloadPostprocessStateFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadPostprocessState s;
    // The stage is the only required member, so a state holding just a valid stage decodes with no
    // paths and no track.
    s.stage = r.requiredValue(QStringLiteral("stage"), &downloadPostprocessStageFromJson);
    s.filePath = r.optionalString(QStringLiteral("filePath"));
    s.subtitlePath = r.optionalString(QStringLiteral("subtitlePath"));
    s.track = r.optionalRecord(QStringLiteral("track"), &downloadSubtitleSelectionSnapshotFromJson);
    if (!r.ok())
        return std::nullopt;
    return s;
}

QString toJsonText(const DownloadFragmentResumeState &state) { return compactJsonText(toJson(state)); }
QString toJsonText(const DownloadResumeState &state) { return compactJsonText(toJson(state)); }
QString toJsonText(const DownloadPostprocessState &state) { return compactJsonText(toJson(state)); }

// The text is optional so that a nullable column value can be passed in directly.
std::optional<DownloadFragmentResumeState>
downloadFragmentResumeStateFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadFragmentResumeStateFromJson);
}

std::optional<DownloadResumeState> downloadResumeStateFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadResumeStateFromJson);
}

std::optional<DownloadPostprocessState> downloadPostprocessStateFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadPostprocessStateFromJson);
}

} // namespace tarvio
