#pragma once

#include "sites/download_task_creation_request.h"
#include "sites/parsed_video_info.h"
#include "storage/download_parse_policy.h"
#include "storage/download_request_profile.h"
#include "storage/download_resume_state.h"
#include "storage/download_selection.h"

#include <QString>

#include <functional>
#include <optional>

namespace tarvio {

class VideoSiteHandler;

// Everything a new media task is created from: what the manager stores in the task row and
// shows in the list.
struct DownloadTaskCreationDraft {
    // The output file's name in the download folder: a single path component (see
    // FileNameRules::outputFileName), with `container` as its extension.
    QString fullFileName;
    // The container of the task's file: the one asked for (empty when none was; the file is
    // then named as mp4), or for a stream ffmpeg records (rtmp, rtsp, mms) the one it is
    // recorded in (ExternalDownloadEngine::recordingContainer of the stream's own).
    QString container;
    VideoQuality quality;
    // Bytes; 0 when unknown.
    qint64 totalSize = 0;
    // The first URL to download: the video (or only) stream, else the page itself.
    QString initialUrl;
    // The audio stream of a task whose video and audio are downloaded separately and merged.
    std::optional<QString> initialAudioUrl;
    bool willMergeVideoAudio = false;
    // Format id of the audio to download.
    std::optional<QString> effectiveAudioId;
    std::optional<QString> effectiveAudioTrackId;
    std::optional<SubtitleTrack> selectedSubtitleTrack;
    std::optional<VideoStreamFormat> resolvedVideoFormat;
    std::optional<VideoStreamFormat> resolvedAudioFormat;
    std::optional<DownloadRequestProfile> videoRequestProfile;
    std::optional<DownloadRequestProfile> audioRequestProfile;
    DownloadSelectionRequest selectionRequest;
    DownloadResolvedSelection selectionResolved;
    DownloadParsePolicy parsePolicy;
    DownloadResumeState initialResumeState;
    DownloadPostprocessState initialPostprocessState;
    // Column texts: the chosen subtitle track, the fragment sources, the parse result.
    std::optional<QString> subtitleJson;
    std::optional<QString> fragmentJson;
    std::optional<QString> parsedInfoJson;
    // Display labels such as "AAC 128kbps" and "H.264 2.5Mbps".
    std::optional<QString> audioCodecLabel;
    std::optional<QString> videoCodecLabel;
    // The extractor clients that produced the chosen streams.
    std::optional<QString> dbVideoClientId;
    std::optional<QString> dbAudioClientId;
    friend bool operator==(const DownloadTaskCreationDraft &, const DownloadTaskCreationDraft &) = default;
};

// Builds the request profile for fetching `url` (a stream of the page, described by `format`
// when known); nothing when it cannot be fetched. The manager binds it to the page's site.
using DownloadRequestProfileBuilder = std::function<std::optional<DownloadRequestProfile>(
    const QString &url, const std::optional<VideoStreamFormat> &format)>;

// Turns the user's choice for a new media task and the parsed page into a complete draft. Pure
// functions of their arguments (the handler is only asked for its capabilities and playable
// URLs), callable from any thread.
//
// "The format with id X" is always the first format of `info.formats` whose id equals X
// exactly; "the playable URL" of a format is the handler's decryptStreamUrl() when a handler is
// given and answers, else the format's `url`.
namespace DownloadTaskCreationPlanner {

// The first URL to download, the expected size and whether video and audio are fetched
// separately and merged.
struct InitialDelivery {
    QString url;
    qint64 totalSize = 0;
    bool willMerge = false;
    friend bool operator==(const InitialDelivery &, const InitialDelivery &) = default;
};

// The draft for `request` on `info`; nothing when the chosen quality is in neither the
// container's quality list nor the page's general one, or when a video quality's video format
// is not among the page's formats. A null `requestProfileBuilder` builds no profiles.
[[nodiscard]] std::optional<DownloadTaskCreationDraft>
build(const DownloadTaskCreationRequest &request, const ParsedVideoInfo &info, const VideoSiteHandler *handler,
      const DownloadParsePolicy &parsePolicy, const DownloadRequestProfileBuilder &requestProfileBuilder);

// The page URL in the user's input: the first http(s) URL in it, else the whole input trimmed.
[[nodiscard]] QString pageUrlFromRawInput(const QString &rawInput);

// Format id of the audio stream to fetch for `quality` in `requestFormat` (a container): the
// highest-bitrate non-DRC audio-only format of the requested track (else of the track of the
// quality's own audio format), preferring the container's codecs (AAC for mp4/m4a, Opus or
// Vorbis for webm); falls back to the track option's format, then the quality's audio format.
[[nodiscard]] std::optional<QString> resolveEffectiveAudioId(const std::optional<QString> &requestedAudioTrackId,
                                                             const QString &requestFormat, const VideoQuality &quality,
                                                             const ParsedVideoInfo &info);

// The format of a task that downloads one stream: the quality's video format, or for an
// audio-only quality (height 0) with an audio format the audio format; nothing when the page
// lists no such format.
[[nodiscard]] const VideoStreamFormat *singleStreamFormat(const VideoQuality &quality,
                                                          const std::optional<QString> &effectiveAudioId,
                                                          const ParsedVideoInfo &info);

// Separate streams when the handler supports them, the quality has video, and its video-only
// format and the audio format both exist with non-empty playable URLs; otherwise one stream
// (the page URL when there is no usable format).
[[nodiscard]] InitialDelivery resolveInitialDelivery(const QString &pageUrl, const VideoQuality &quality,
                                                     const std::optional<QString> &effectiveAudioId,
                                                     const ParsedVideoInfo &info, const VideoSiteHandler *handler);

// The `fragment_json` text: a record for the video and for the audio format that are not
// progressive (not live); nothing when neither is.
[[nodiscard]] std::optional<QString> buildFragmentJson(const ParsedVideoInfo &info, const VideoQuality &quality,
                                                       const std::optional<QString> &effectiveAudioId,
                                                       const VideoSiteHandler *handler,
                                                       const DownloadRequestProfileBuilder &requestProfileBuilder);

// "AAC 128kbps", "Opus", "MP3" ...; nothing without an audio format.
[[nodiscard]] std::optional<QString> audioCodecLabel(const std::optional<QString> &effectiveAudioId,
                                                     const ParsedVideoInfo &info);
// "H.264 2.5Mbps", "VP9 999kbps", "H.265" ...; nothing when the video format is missing.
[[nodiscard]] std::optional<QString> videoCodecLabel(const VideoQuality &quality, const ParsedVideoInfo &info);

} // namespace DownloadTaskCreationPlanner
} // namespace tarvio
