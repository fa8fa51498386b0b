/*
 * Turns a chosen quality, container, audio track and subtitle into the complete starting data of a
 * new media task. The quality is looked up first, and a missing one ends the work; the audio
 * format is resolved next, and from both follow the first address, the expected size and whether
 * two streams are merged. File name, request profiles, selection records and resume state build on
 * that result, so the steps depend on their order. The helpers pass formats as pointers into the
 * parse result, which must outlive them; the draft keeps copies.
 */
#include "manager/planners/download_task_creation_planner.h"

#include "engines/downloader.h"
#include "engines/external_download_engine.h"
#include "manager/records/fragment_download_info.h"
#include "sites/file_name_rules.h"
#include "sites/parsed_info_export.h"
#include "sites/selection_snapshots.h"
#include "sites/video_site_handler.h"
#include "storage/json_object_reader.h"

#include <QRegularExpression>

namespace tarvio::DownloadTaskCreationPlanner {
namespace {


// The pointer refers into info.formats, so it is valid while that list is alive and unchanged;
// null means no format has the id.
const VideoStreamFormat *formatWithId(const ParsedVideoInfo &info, const QString &id) {
    for (const auto &format : info.formats) {
        if (format.id == id)
            return &format;
    }
    return nullptr;
}

const VideoStreamFormat *formatWithId(const ParsedVideoInfo &info, const std::optional<QString> &id) {
    return id ? formatWithId(info, *id) : nullptr;
}

const VideoQuality *qualityWithId(const QList<VideoQuality> &qualities, const QString &id) {
    for (const auto &quality : qualities) {
        if (quality.id == id)
            return &quality;
    }
    return nullptr;
}

// An answer from the handler is taken even if it is empty, without going back to the format's own
// address. Callers that need a usable address test for an empty one, as resolveInitialDelivery
// does.
QString playableUrl(const VideoStreamFormat &format, const VideoSiteHandler *handler) {
    if (handler) {
        if (auto url = handler->decryptStreamUrl(format))
            return *url;
    }
    return format.url;
}

std::optional<DownloadRequestProfile> buildProfile(const DownloadRequestProfileBuilder &builder, const QString &url,
                                                   const VideoStreamFormat *format) {
    if (!builder)
        return std::nullopt;
    return builder(url, format ? std::optional<VideoStreamFormat>(*format) : std::nullopt);
}

std::optional<VideoStreamFormat> copyOf(const VideoStreamFormat *format) {
    return format ? std::optional<VideoStreamFormat>(*format) : std::nullopt;
}

bool codecContains(const VideoStreamFormat &format, const char *needle) {
    return format.codec.contains(QLatin1String(needle));
}

} // namespace

QString pageUrlFromRawInput(const QString &rawInput) {
    // Whitespace, double quotes and angle brackets are not in the set and end the address, so a
    // title pasted around it is dropped; a full stop directly after it is in the set and stays.
    // Unicode properties let \w match letters of other scripts, which would otherwise cut an
    // unescaped address short.
    static const QRegularExpression kUrl(QStringLiteral("https?://[\\w\\-._~:/?#\\[\\]@!$&'()*+,;=%]+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    const auto match = kUrl.match(rawInput);
    if (match.hasMatch())
        return match.captured(0);
    return rawInput.trimmed();
}

std::optional<QString> resolveEffectiveAudioId(const std::optional<QString> &requestedAudioTrackId,
                                               const QString &requestFormat, const VideoQuality &quality,
                                               const ParsedVideoInfo &info) {
    QString track;
    // The track is settled first: an explicit request wins, else the track of the quality's own
    // audio format is used so that its sibling formats can compete.
    if (requestedAudioTrackId) {
        track = *requestedAudioTrackId;
    } else {
        if (!quality.audioFormatId)
            return std::nullopt;
        const VideoStreamFormat *audio = formatWithId(info, *quality.audioFormatId);
        // Without a known track there are no siblings to compare, so the quality's own format id
        // is kept, even if the page does not list that format.
        if (!audio || !audio->audioTrackId)
            return quality.audioFormatId;
        track = *audio->audioTrackId;
    }

    QList<const VideoStreamFormat *> candidates;
    for (const auto &format : info.formats) {
        if (format.hasAudio && !format.hasVideo && format.audioTrackId == track && !format.isDrc)
            candidates.append(&format);
    }
    if (candidates.isEmpty()) {
        // The page may offer the track as an option though no suitable audio-only format carries
        // it; the option then names the format to use.
        for (const auto &option : info.audioTracks) {
            if (option.id == track)
                return option.formatId;
        }
        return quality.audioFormatId;
    }

    // The codec preference comes before the bitrate: for webm, Opus at 128000 beats AAC at 192000.
    // Another container, such as mkv, keeps all candidates.
    QList<const VideoStreamFormat *> narrowed;
    for (const auto *format : candidates) {
        if (requestFormat == QLatin1String("mp4") || requestFormat == QLatin1String("m4a")) {
            if (codecContains(*format, "mp4a"))
                narrowed.append(format);
        } else if (requestFormat == QLatin1String("webm")) {
            if (codecContains(*format, "opus") || codecContains(*format, "vorbis"))
                narrowed.append(format);
        } else {
            narrowed.append(format);
        }
    }
    // The preference is soft: if no candidate has a fitting codec, the full list is used again,
    // which also keeps first() below from meeting an empty list.
    if (narrowed.isEmpty())
        narrowed = candidates;

    const VideoStreamFormat *best = narrowed.first();
    for (const auto *format : narrowed) {
        // Strictly greater, so among equal bitrates the earliest listed format wins.
        if (format->bitrate > best->bitrate)
            best = format;
    }
    return best->id;
}

const VideoStreamFormat *singleStreamFormat(const VideoQuality &quality, const std::optional<QString> &effectiveAudioId,
                                           const ParsedVideoInfo &info) {
    // A video quality, or one without an audio id, uses its own format. At height 0, an audio id
    // that the page does not list falls back to that format too.
    if (quality.height != 0 || !effectiveAudioId)
        return formatWithId(info, quality.videoFormatId);
    if (const VideoStreamFormat *audio = formatWithId(info, *effectiveAudioId))
        return audio;
    return formatWithId(info, quality.videoFormatId);
}

InitialDelivery resolveInitialDelivery(const QString &pageUrl, const VideoQuality &quality,
                                       const std::optional<QString> &effectiveAudioId, const ParsedVideoInfo &info,
                                       const VideoSiteHandler *handler) {
    const bool separate = handler && handler->capabilities().supportsSeparateAudioVideo && quality.height > 0 &&
                          effectiveAudioId && !effectiveAudioId->isEmpty();
    if (separate) {
        const VideoStreamFormat *video = formatWithId(info, quality.videoFormatId);
        const VideoStreamFormat *audio = formatWithId(info, *effectiveAudioId);
        // A video format that already contains sound is not paired with a second stream, even if
        // the site supports separate ones; it goes on to the single-stream path.
        if (video && audio && video->hasVideo && !video->hasAudio && audio->hasAudio) {
            const QString videoUrl = playableUrl(*video, handler);
            const QString audioUrl = playableUrl(*audio, handler);
            // One missing address is enough to give up the pair: the page address is handed on
            // instead, since a merge needs both streams.
            if (videoUrl.isEmpty() || audioUrl.isEmpty())
                return {pageUrl, quality.totalSize, false};
            const qint64 videoLength = video->contentLength.value_or(0);
            const qint64 audioLength = audio->contentLength.value_or(0);
            // Known lengths are added, so 50000000 and 4000000 give 54000000; an unknown one
            // counts as 0. The quality's own total is used when neither length is known.
            const qint64 size = videoLength > 0 || audioLength > 0 ? videoLength + audioLength : quality.totalSize;
            return {videoUrl, size, true};
        }
    }

    const VideoStreamFormat *stream = singleStreamFormat(quality, effectiveAudioId, info);
    if (!stream)
        return {pageUrl, quality.totalSize, false};
    const QString url = playableUrl(*stream, handler);
    if (url.isEmpty())
        return {pageUrl, quality.totalSize, false};
    return {url, stream->contentLength.value_or(quality.totalSize), false};
}

std::optional<QString> buildFragmentJson(const ParsedVideoInfo &info, const VideoQuality &quality,
                                         const std::optional<QString> &effectiveAudioId,
                                         const VideoSiteHandler *handler,
                                         const DownloadRequestProfileBuilder &requestProfileBuilder) {
    const auto sourceOf = [&](const VideoStreamFormat *format) -> std::optional<FragmentDownloadInfo> {
        if (!format || format->streamingProtocol == StreamingProtocol::progressive)
            return std::nullopt;
        return makeFragmentDownloadInfo(
            *format, buildProfile(requestProfileBuilder, playableUrl(*format, handler), format), false);
    };
    const VideoStreamFormat *video = formatWithId(info, quality.videoFormatId);
    const VideoStreamFormat *audio = formatWithId(info, effectiveAudioId);
    FragmentDownloadSources sources;
    // The first (or only) stream of the task: without a video stream of its own, the one stream
    // of an audio-only quality, which may be a playlist as well.
    sources.video = sourceOf(video ? video : audio);
    sources.audio = sourceOf(audio);
    return fragmentJsonText(sources);
}

std::optional<QString> audioCodecLabel(const std::optional<QString> &effectiveAudioId, const ParsedVideoInfo &info) {
    const VideoStreamFormat *format = formatWithId(info, effectiveAudioId);
    if (!format)
        return std::nullopt;
    QString label = format->codec;
    // This must come before the plain mp4a test, which also matches mp4a.69 and would label MP3 as
    // AAC. A codec that no test knows keeps its raw text.
    if (codecContains(*format, "mp4a.69"))
        label = QStringLiteral("MP3");
    else if (codecContains(*format, "mp4a"))
        label = QStringLiteral("AAC");
    else if (codecContains(*format, "opus"))
        label = QStringLiteral("Opus");
    else if (codecContains(*format, "vorbis"))
        label = QStringLiteral("Vorbis");
    else if (codecContains(*format, "mp3"))
        label = QStringLiteral("MP3");
    if (format->bitrate >= 1000)
        label += QStringLiteral(" %1kbps").arg(format->bitrate / 1000);
    return label;
}

std::optional<QString> videoCodecLabel(const VideoQuality &quality, const ParsedVideoInfo &info) {
    const VideoStreamFormat *format = formatWithId(info, quality.videoFormatId);
    if (!format)
        return std::nullopt;
    QString label = format->codec;
    // VP9 needs two tests further down because "vp09" does not contain "vp9".
    if (codecContains(*format, "avc1") || codecContains(*format, "h264"))
        label = QStringLiteral("H.264");
    else if (codecContains(*format, "hev1") || codecContains(*format, "hvc1"))
        label = QStringLiteral("H.265");
    else if (codecContains(*format, "vp9") || format->codec.startsWith(QLatin1String("vp09")))
        label = QStringLiteral("VP9");
    else if (codecContains(*format, "vp8"))
        label = QStringLiteral("VP8");
    else if (codecContains(*format, "av01"))
        label = QStringLiteral("AV1");
    // 2500000 gives "2.5Mbps" and 999000 gives "999kbps", so the larger unit must be tested first.
    if (format->bitrate >= 1000000)
        label += QString::asprintf(" %.1fMbps", format->bitrate / 1000000.0);
    else if (format->bitrate >= 1000)
        label += QStringLiteral(" %1kbps").arg(format->bitrate / 1000);
    return label;
}

std::optional<DownloadTaskCreationDraft> build(const DownloadTaskCreationRequest &request, const ParsedVideoInfo &info,
                                               const VideoSiteHandler *handler, const DownloadParsePolicy &parsePolicy,
                                               const DownloadRequestProfileBuilder &requestProfileBuilder) {
    const auto byContainer = info.qualitiesByContainer.constFind(request.format);
    const QList<VideoQuality> &qualities =
        byContainer != info.qualitiesByContainer.cend() ? *byContainer : info.qualities;
    const VideoQuality *chosen = qualityWithId(qualities, request.qualityId);
    if (!chosen)
        chosen = qualityWithId(info.qualities, request.qualityId);
    if (!chosen)
        return std::nullopt;
    const VideoQuality quality = *chosen;
    const VideoStreamFormat *videoFormat = formatWithId(info, quality.videoFormatId);
    // A video quality cannot go on without its format, while an audio-only one (height 0) may lack
    // it, as its stream can come from the audio id.
    if (quality.height > 0 && !videoFormat)
        return std::nullopt;

    // The default serves the codec preference and the recording container; the request's own
    // value, empty or not, is what the selection request stores.
    const QString requestedContainer = request.format.isEmpty() ? QStringLiteral("mp4") : request.format;

    DownloadTaskCreationDraft draft;
    draft.quality = quality;
    draft.parsePolicy = parsePolicy;
    draft.effectiveAudioId = resolveEffectiveAudioId(request.audioTrackId, requestedContainer, quality, info);

    const InitialDelivery delivery =
        resolveInitialDelivery(pageUrlFromRawInput(request.currentRawInput), quality, draft.effectiveAudioId, info,
                               handler);
    draft.initialUrl = delivery.url;
    draft.totalSize = delivery.totalSize;
    draft.willMergeVideoAudio = delivery.willMerge;
    draft.container = request.format;
    // The container is replaced for a single stream alone; a merged task keeps the requested one.
    if (!delivery.willMerge && DownloaderSelector::shouldUseExternalDownloader(delivery.url)) {
        // ffmpeg records such a stream in a container that survives being cut off, whatever the
        // preview offered: the file's name and the task's label say what the file is.
        const VideoStreamFormat *stream = singleStreamFormat(quality, draft.effectiveAudioId, info);
        draft.container = ExternalDownloadEngine::recordingContainer(stream ? stream->container : requestedContainer);
    }
    // The name takes its extension from the container, so it is built after the possible change
    // above.
    draft.fullFileName = FileNameRules::outputFileName(request.fileName, draft.container);

    if (request.subtitleId) {
        for (const auto *tracks : {&info.subtitles, &info.automaticCaptions}) {
            for (const auto &track : *tracks) {
                // The first match wins, with ordinary subtitles searched before automatic
                // captions. An id found in neither leaves the task without a subtitle and does not
                // fail it.
                if (!draft.selectedSubtitleTrack && track.id == *request.subtitleId)
                    draft.selectedSubtitleTrack = track;
            }
        }
    }

    const VideoStreamFormat *audioFormat = formatWithId(info, draft.effectiveAudioId);
    // The requested track is recorded as asked, even when the audio format came from a fallback
    // and belongs to another track.
    if (request.audioTrackId)
        draft.effectiveAudioTrackId = request.audioTrackId;
    else if (audioFormat)
        draft.effectiveAudioTrackId = audioFormat->audioTrackId;

    if (draft.selectedSubtitleTrack)
        draft.subtitleJson = compactJsonText(toJson(*draft.selectedSubtitleTrack));
    draft.fragmentJson = buildFragmentJson(info, quality, draft.effectiveAudioId, handler, requestProfileBuilder);
    draft.parsedInfoJson = toFullJson(info);

    draft.resolvedVideoFormat = copyOf(videoFormat);
    draft.resolvedAudioFormat = copyOf(audioFormat);
    if (draft.willMergeVideoAudio && audioFormat)
        draft.initialAudioUrl = playableUrl(*audioFormat, handler);

    // In an audio-only task the first address is normally that of the audio stream, so the profile
    // is built with the audio format to match it.
    const bool audioOnly = quality.height == 0 && audioFormat;
    draft.videoRequestProfile =
        buildProfile(requestProfileBuilder, draft.initialUrl, audioOnly ? audioFormat : videoFormat);
    if (draft.initialAudioUrl)
        draft.audioRequestProfile = buildProfile(requestProfileBuilder, *draft.initialAudioUrl, audioFormat);

    std::optional<DownloadSubtitleSelectionSnapshot> subtitleSnapshot;
    if (draft.selectedSubtitleTrack)
        subtitleSnapshot = makeSubtitleSelectionSnapshot(*draft.selectedSubtitleTrack);

    // The request keeps the asked container, while the resolved selection below keeps the final
    // one; the two can differ when a stream is recorded in another container.
    draft.selectionRequest.container = request.format;
    draft.selectionRequest.qualityId = request.qualityId;
    draft.selectionRequest.subtitle = subtitleSnapshot;
    draft.selectionRequest.audioTrackId = draft.effectiveAudioTrackId;
    draft.selectionRequest.outputFileName = draft.fullFileName;
    draft.selectionRequest.qualityLabel = quality.label;

    if (quality.height != 0 && videoFormat)
        draft.selectionResolved.video = makeResolvedFormatSnapshot(*videoFormat, draft.videoRequestProfile);
    if (audioFormat) {
        // An audio-only task fetches its sound through the first address, so its profile is in
        // videoRequestProfile and audioRequestProfile is empty.
        draft.selectionResolved.audio = makeResolvedFormatSnapshot(
            *audioFormat, quality.height != 0 ? draft.audioRequestProfile : draft.videoRequestProfile);
    }
    draft.selectionResolved.subtitle = subtitleSnapshot;
    draft.selectionResolved.finalContainer = draft.container;
    draft.selectionResolved.finalFileName = draft.fullFileName;

    draft.initialResumeState.mediaURL = draft.initialUrl;
    draft.initialResumeState.audioURL = draft.initialAudioUrl;
    draft.initialResumeState.totalBytes = draft.totalSize;
    draft.initialResumeState.mediaRequestProfile = draft.videoRequestProfile;
    draft.initialResumeState.audioRequestProfile = draft.audioRequestProfile;

    // Pending marks subtitle work that has not begun;
    // DownloadSubtitlePostprocessPlanner::shouldResume accepts this stage, so a task stopped
    // before that work can still take it up once its media path is known.
    draft.initialPostprocessState.stage =
        draft.selectedSubtitleTrack ? DownloadPostprocessStage::pending : DownloadPostprocessStage::none;
    draft.initialPostprocessState.track = subtitleSnapshot;

    draft.audioCodecLabel = audioCodecLabel(draft.effectiveAudioId, info);
    draft.videoCodecLabel = videoCodecLabel(quality, info);
    if (videoFormat && videoFormat->runtimeMetadata)
        draft.dbVideoClientId = videoFormat->runtimeMetadata->clientId;
    if (audioFormat && audioFormat->runtimeMetadata)
        draft.dbAudioClientId = audioFormat->runtimeMetadata->clientId;
    return draft;
}

} // namespace tarvio::DownloadTaskCreationPlanner
