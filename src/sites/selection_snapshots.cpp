/*
 * Copies the parts of a chosen subtitle track or stream that are to be stored into snapshot
 * structs, field by field. Enums are kept as the result of rawValue(), and a value the source
 * lacks leaves the snapshot's field at its default.
 */
#include "sites/selection_snapshots.h"

#include "sites/subtitle_track.h"
#include "sites/video_stream_format.h"

namespace tarvio {

DownloadSubtitleSelectionSnapshot makeSubtitleSelectionSnapshot(const SubtitleTrack &track) {
    DownloadSubtitleSelectionSnapshot snapshot;
    snapshot.id = track.id;
    snapshot.categoryRaw = rawValue(track.category);
    snapshot.languageKey = track.languageKey;
    snapshot.languageCode = track.languageCode;
    if (const auto variant = track.preferredVariant())
        snapshot.preferredExt = variant->ext;
    snapshot.extractorSourceId = track.extractorSourceId;
    return snapshot;
}

DownloadResolvedFormatSnapshot makeResolvedFormatSnapshot(const VideoStreamFormat &format,
                                                          const std::optional<DownloadRequestProfile> &requestProfile) {
    DownloadResolvedFormatSnapshot snapshot;
    snapshot.formatId = format.id;
    snapshot.container = format.container;
    snapshot.codec = format.codec;
    snapshot.bitrate = format.bitrate;
    snapshot.contentLength = format.contentLength;
    snapshot.hasVideo = format.hasVideo;
    snapshot.hasAudio = format.hasAudio;
    // The metadata and the context inside it can each be absent, so the outer one is tested before
    // it is dereferenced.
    if (format.runtimeMetadata && format.runtimeMetadata->siteContext)
        snapshot.siteContext = SiteRequestContext{format.runtimeMetadata->siteContext};
    snapshot.streamingProtocolRaw = rawValue(format.streamingProtocol);
    // Supplied by the caller rather than taken from the format; an empty optional is stored as
    // empty.
    snapshot.requestProfile = requestProfile;
    return snapshot;
}

} // namespace tarvio
