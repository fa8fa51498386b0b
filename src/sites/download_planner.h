#pragma once

#include "sites/parsed_video_info.h"
#include "sites/video_stream_format.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// Turns a page's flat list of streams into the choices the preview offers: one quality per
// distinct video height (paired with one separate audio stream and an expected size), the same
// list per output container, and one choice per audio track. Pure functions of their
// arguments, callable from any thread; every choice is the first maximum of one linear scan,
// so among equal candidates the one listed first wins. Sizes are 64-bit and saturate.
namespace tarvio::DownloadPlanner {

// One quality per distinct video height, largest first. Video candidates are formats with
// video and a height above 0, narrowed to `container` when one is given (exact comparison);
// each height gets the best of them by pickPreferredVideoFormat() and the single best audio-only
// format (default, non-DRC tracks first; of the container's audio kind, "m4a" for "mp4", or
// MP4/AAC without a container). A page without any video candidate gets one entry with id
// "audio" pointing at that audio, or at the first format with audio; none when there is none.
QList<VideoQuality> buildQualities(const QList<VideoStreamFormat> &formats, int durationSec,
                                   const std::optional<QString> &container);

// The string-table key under which the window shows a quality's label in the interface
// language: "preview.qualityVideo" for the entry of a page without video candidates whose stream
// carries the picture too (id "audio", label "Video"); none for every other quality, whose label
// (a height, "Audio") is shown as it stands. The stored label, which also goes into file names,
// stays the same in every language.
std::optional<QString> translatedQualityLabelKey(const QString &qualityId, const QString &label);

// buildQualities() for each distinct container of the formats with video (a height is not
// required). Empty when no format has video.
QMap<QString, QList<VideoQuality>> buildQualitiesByContainer(const QList<VideoStreamFormat> &formats,
                                                             int durationSec);

// One option per audio track of the audio-only formats (formats without a track id form the
// track "__default__"), represented by the best non-DRC MP4/AAC format of the track. A track's
// name is its representative's, followed by the track id (its language) in parentheses when the
// name does not hold it; the default track without a name of its own is named by
// L("preview.audioTrackDefault"). At most one option is default, the page's preferred track:
// among the tracks whose representative is marked default, the one of the highest language
// preference (absent counts as 0), then of the highest bitrate, then the first listed. The
// default track comes first, the others by name, ignoring case in the user's locale.
// `durationSec` is not used.
QList<AudioTrackOption> buildAudioTrackOptions(const QList<VideoStreamFormat> &formats, int durationSec);

// The preferred format among the candidates of exactly `height`, by preference, language
// preference, quality, source preference, an "avc1" MIME type, size and bitrate, in that order.
// Absent when no candidate has that height. Does not look at `hasVideo`.
std::optional<VideoStreamFormat> pickPreferredVideoFormat(int height, const QList<VideoStreamFormat> &candidates);

// The highest-bitrate audio-only format of audio track `trackId` (exact; a format without a
// track id never matches), non-DRC first, of the container's audio kind ("m4a" for any case of
// "mp4"; MP4/AAC when `container` is empty) when there is one. Absent when no audio-only format
// belongs to the track.
std::optional<VideoStreamFormat> resolvePreferredStandaloneAudioFormat(const QList<VideoStreamFormat> &formats,
                                                                       const QString &trackId,
                                                                       const QString &container);

} // namespace tarvio::DownloadPlanner
