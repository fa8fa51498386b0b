/*
 * Finds in a freshly parsed page the streams that a stored task chose. A task with a stored
 * request goes to the resolver; otherwise pickQuality chooses a quality, whose format ids are then
 * looked up among the page's formats. The match is either audio only or a video with optional
 * audio, and nothing is returned when the stream it needs is gone.
 */
#include "manager/planners/stored_selection.h"

namespace tarvio {

std::optional<VideoQuality> pickQuality(const ParsedVideoInfo &info, const std::optional<QString> &selectedQualityId) {
    if (info.qualities.isEmpty())
        return std::nullopt;
    if (selectedQualityId) {
        for (const VideoQuality &quality : info.qualities) {
            if (quality.id == *selectedQualityId)
                return quality;
        }
    }
    return info.qualities.first();
}

std::optional<DownloadResolvedMatch> resolveStoredSelection(const ParsedVideoInfo &info, const DownloadTaskRecord &record) {
    // The resolver's answer is final, even when it is empty: a task with a request never falls
    // back to its quality id.
    if (const auto request = record.selectionRequest())
        return DownloadSelectionResolver::resolve(info, *request, record.selectionResolved());

    // An older task, stored with a quality id only.
    const auto quality = pickQuality(info, record.selectedQuality);
    if (!quality)
        return std::nullopt;
    const auto formatWithId = [&](const QString &id) -> std::optional<VideoStreamFormat> {
        for (const VideoStreamFormat &format : info.formats) {
            if (format.id == id)
                return format;
        }
        return std::nullopt;
    };
    const auto videoFormat = formatWithId(quality->videoFormatId);
    const auto audioFormat = quality->audioFormatId ? formatWithId(*quality->audioFormatId) : std::nullopt;
    std::optional<SubtitleTrack> subtitle;
    if (record.selectedSubtitle) {
        for (const QList<SubtitleTrack> *tracks : {&info.subtitles, &info.automaticCaptions}) {
            for (const SubtitleTrack &track : *tracks) {
                // Neither loop stops at a match, so this test keeps the first one: a track in
                // subtitles wins over an automatic caption with the same id.
                if (!subtitle && track.id == *record.selectedSubtitle)
                    subtitle = track;
            }
        }
    }
    DownloadResolvedMatch match;
    match.subtitleTrack = subtitle;
    // Height 0 marks an audio-only quality. Its stream may be listed under either format id, so
    // the audio one is preferred and the video one is the fallback.
    if (quality->height == 0) {
        const auto stream = audioFormat ? audioFormat : videoFormat;
        if (!stream)
            return std::nullopt;
        match.audioFormat = stream;
        // The stream's own length is more specific than the quality's total, which serves only
        // when the length is absent.
        match.totalSize = stream->contentLength.value_or(quality->totalSize);
        match.isAudioOnly = true;
        return match;
    }
    if (!videoFormat)
        return std::nullopt;
    match.videoFormat = videoFormat;
    match.audioFormat = audioFormat;
    match.totalSize = quality->totalSize;
    return match;
}

} // namespace tarvio
