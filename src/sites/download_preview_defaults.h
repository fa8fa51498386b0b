#pragma once

#include "sites/download_task_creation_request.h"
#include "sites/parsed_video_info.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

namespace platform {
class SettingsStore;
}

// The user's default choices applied to a parsed page: the container, quality, subtitle and
// audio track to preselect, the descriptive file name built from a choice, and the whole
// task-creation request for pages imported without a preview sheet. Pure functions of their
// arguments and of the settings store passed in; callable from any thread.
//
// Settings read (absent: the value in brackets): "defaultVideoFormat" ("auto"; or "mp4",
// "webm"), "defaultQuality" ("auto"; or "8k", "4k", "2k", "1080p", "720p", "480p", "360p"),
// "defaultSubtitle" ("system"; or "none"), "defaultAudioTrack" ("system"; or "default").
//
// `preferredLanguages` are BCP 47 tags, most preferred first ("zh-Hans-CN", "en-US"); by
// default the system's.
namespace DownloadPreviewDefaults {

// The user's interface languages as the system lists them.
[[nodiscard]] QStringList systemPreferredLanguages();

// With "mp4" or "webm" preferred: that container when a video format of the page has it, else
// the first video format's container, else "mp4". Otherwise bestQualityContainer().
[[nodiscard]] QString resolveInitialFormat(const ParsedVideoInfo &info, const platform::SettingsStore &settings);

// The container of the best video (height, then bitrate) among formats with a known height;
// without any, the first video format's container, and "mp4" without a video format. Of
// containers with equal best video, the one listed first wins.
[[nodiscard]] QString bestQualityContainer(const ParsedVideoInfo &info);

// "auto": the first quality; a height preference: the first quality of that height, else the
// nearest one (the earlier on equal distance); an unknown preference aims at height 0. Empty
// for an empty list.
[[nodiscard]] QString resolvePreferredQuality(const QList<VideoQuality> &qualities,
                                              const platform::SettingsStore &settings);

// With "system": the first manual track of a preferred language (script-qualified tags such as
// zh-Hans first, then base languages), else the first such automatic caption that is no
// machine translation. "none" otherwise or when nothing matches.
[[nodiscard]] QString resolveDefaultSubtitleID(const ParsedVideoInfo &info, const platform::SettingsStore &settings,
                                               const QStringList &preferredLanguages = systemPreferredLanguages());

// With "system": the first audio track of a preferred language; else (and with "default") the
// track marked default, else the first track; "auto" when the page has no audio tracks.
[[nodiscard]] QString resolveDefaultAudioTrackID(const ParsedVideoInfo &info, const platform::SettingsStore &settings,
                                                 const QStringList &preferredLanguages = systemPreferredLanguages());

// "H.264", "H.265", "VP9", "AV1", "AAC", "Opus", "Vorbis" for the usual codec tags (any case);
// otherwise the tag's first dot-separated piece in upper case ("flac" -> "FLAC").
[[nodiscard]] QString shortCodecName(const QString &codec);

// "4.5Mbps" from one million bits per second up, "128kbps" below (500 -> "0kbps"); nothing
// below 1.
[[nodiscard]] std::optional<QString> formatBitrate(qint64 bitsPerSecond);

struct AudioCodecDescription {
    QString label;
    // Bits per second.
    std::optional<qint64> bitrate;
    friend bool operator==(const AudioCodecDescription &, const AudioCodecDescription &) = default;
};

// The short codec and bitrate of the audio the planner's standalone-audio choice would take
// for track `trackId` in `container` (empty: "mp4"); nothing when there is no such audio.
[[nodiscard]] std::optional<AudioCodecDescription>
resolveAudioCodecForFormat(const ParsedVideoInfo &info, const QString &trackId, const QString &container);

// Appends the audio parts of a file name: the chosen track's name, codec and bitrate, else the
// codec and bitrate of the quality's own audio format, else nothing.
void appendAudioParts(const ParsedVideoInfo &info, const std::optional<VideoQuality> &quality,
                      const std::optional<QString> &audioTrackId, const QString &selectedFormat, QStringList &parts);

// The descriptive base name (no extension): title, quality label, video codec and bitrate,
// audio parts, subtitle language name, joined by "-" (empty parts left out), with
// / \ : * ? " < > | replaced by "_" and bidirectional controls removed. The quality is looked
// up in the container's list when the page has one for `selectedFormat`, else in the general
// list.
[[nodiscard]] QString richFileName(const ParsedVideoInfo &info, const QString &qualityId,
                                   const QString &selectedFormat, const std::optional<QString> &audioTrackId,
                                   const std::optional<QString> &subtitleId);

// The request for `info` made from the defaults alone; `rawInput` is kept as given. Never
// fails.
[[nodiscard]] DownloadTaskCreationRequest
makeTaskCreationRequest(const ParsedVideoInfo &info, const QString &rawInput, const platform::SettingsStore &settings,
                        const QStringList &preferredLanguages = systemPreferredLanguages());

} // namespace DownloadPreviewDefaults
} // namespace tarvio
