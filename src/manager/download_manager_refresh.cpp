// A stored task after its page was parsed again: the user's choice found among the fresh
// formats, and everything that depends on stream URLs rewritten before the task waits again.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "manager/download_task_persistence_adapter.h"
#include "storage/json_object_reader.h"

namespace tarvio {

using DownloadTaskPersistenceAdapter::freshUrl;

// Matches a stored task against a new parse of its page and puts the new links in place of the
// old. applyFreshUrls drives it: resolveStoredSelection finds the formats, with pickQuality as the
// way in for tasks that hold only a quality id, then links and request profiles are built and
// checked. After that the store, the run and the list row are updated in turn, and the scheduler
// is called last, because it may start the task at once from what was written.
std::optional<VideoQuality> DownloadManager::pickQuality(const ParsedVideoInfo &info,
                                                         const std::optional<QString> &selectedQualityId) {
    if (info.qualities.isEmpty())
        return std::nullopt;
    if (selectedQualityId) {
        for (const VideoQuality &quality : info.qualities) {
            if (quality.id == *selectedQualityId)
                return quality;
        }
    }
    // Reached without a stored id, and also when the stored id is no longer offered: the first
    // quality then stands in, so only an empty list gives no result.
    return info.qualities.first();
}

std::optional<DownloadResolvedMatch> DownloadManager::resolveStoredSelection(const ParsedVideoInfo &info,
                                                                             const DownloadTaskRecord &record) {
    // The resolver's answer is final here. If it finds nothing, the lookup by quality id below is
    // not tried.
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
    // The first match wins, and info.subtitles is searched before info.automaticCaptions, so a
    // track id present in both gives the one from info.subtitles.
    if (record.selectedSubtitle) {
        for (const QList<SubtitleTrack> *tracks : {&info.subtitles, &info.automaticCaptions}) {
            for (const SubtitleTrack &track : *tracks) {
                if (!subtitle && track.id == *record.selectedSubtitle)
                    subtitle = track;
            }
        }
    }
    DownloadResolvedMatch match;
    match.subtitleTrack = subtitle;
    // Height 0 marks a quality without a picture. Its stream may be named by either id, the audio
    // one being preferred, and it is returned as audioFormat in both cases. With no audio id and a
    // video format of contentLength 5000, the match is that format, size 5000; without a
    // contentLength the quality's totalSize is used.
    if (quality->height == 0) {
        const auto stream = audioFormat ? audioFormat : videoFormat;
        if (!stream)
            return std::nullopt;
        match.audioFormat = stream;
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

void DownloadManager::applyFreshUrls(qint64 dbId, const QUuid &itemId, const ParsedVideoInfo &info,
                                     const VideoSiteHandlerPtr &handler) {
    const auto stored = m_services.taskStore->fetchTask(dbId);
    // Two layers are tested: the read itself may have failed, or it succeeded and found no row.
    // Both end the task in the same way.
    if (!stored || !stored->has_value()) {
        markItemFailed(dbId, itemId, {QStringLiteral("failure.taskRecordMissing"), {}});
        return;
    }
    const DownloadTaskRecord &record = **stored;
    const auto match = resolveStoredSelection(info, record);
    // A match that is not audio-only must carry a video format, which the dereference of
    // videoFormat below relies on.
    if (!match || (!match->isAudioOnly && !match->videoFormat)) {
        markItemFailed(dbId, itemId, {QStringLiteral("failure.formatGone"), {}});
        return;
    }
    const VideoStreamFormat mainFormat = match->isAudioOnly ? *match->audioFormat : *match->videoFormat;
    // Two streams are fetched only if the main format has no sound of its own and a separate audio
    // format was matched. A format with hasAudio set uses one link, even if audioFormat is filled.
    const bool shouldMerge = !match->isAudioOnly && !mainFormat.hasAudio && match->audioFormat.has_value();
    const VideoSiteHandler *site = handler.get();
    const QString refreshedUrl = freshUrl(mainFormat, site);
    if (refreshedUrl.isEmpty()) {
        markItemFailed(dbId, itemId, {QStringLiteral("failure.noFreshLink"), {}});
        return;
    }
    std::optional<QString> refreshedAudioUrl;
    if (shouldMerge) {
        refreshedAudioUrl = freshUrl(*match->audioFormat, site);
        // An empty string means no link was found. One missing link fails the whole task, since a
        // merge needs both streams.
        if (refreshedAudioUrl->isEmpty()) {
            markItemFailed(dbId, itemId, {QStringLiteral("failure.noFreshLink"), {}});
            return;
        }
    }
    const auto videoRequestProfile = buildRequestProfile(record.siteName, record.rawInput, refreshedUrl, mainFormat);
    const auto audioRequestProfile =
        shouldMerge ? buildRequestProfile(record.siteName, record.rawInput, *refreshedAudioUrl, match->audioFormat)
                    : std::nullopt;
    // Nothing is written before this point: every failure above leaves the task as it was.

    const DownloadTaskPersistenceAdapter::RequestProfileBuilder profileBuilder =
        [alive = std::weak_ptr(m_alive), siteName = record.siteName, pageUrl = record.rawInput](
            const QString &url, const std::optional<VideoStreamFormat> &format) -> std::optional<DownloadRequestProfile> {
        // The builder holds m_alive weakly, so a call made after it has been released returns no
        // profile instead of using the manager.
        const auto manager = alive.lock();
        if (!manager)
            return std::nullopt;
        return (*manager)->buildRequestProfile(siteName, pageUrl, url, format);
    };
    (void)m_services.taskStore->updateTaskUrl(dbId, refreshedUrl);
    (void)m_services.taskStore->updateSelectionResolvedJson(
        dbId, toJsonText(DownloadTaskPersistenceAdapter::makeResolvedSelection(record, *match, site, profileBuilder)));
    persistSubtitleTrack(dbId, match->subtitleTrack);

    const auto fragmentSource = [&](const VideoStreamFormat &format) -> std::optional<FragmentDownloadInfo> {
        // Progressive formats are fetched from a single link and have no fragment info; other
        // protocols get theirs with a profile built for the fresh link.
        if (format.streamingProtocol == StreamingProtocol::progressive)
            return std::nullopt;
        return makeFragmentDownloadInfo(format, profileBuilder(freshUrl(format, site), format), false);
    };
    FragmentDownloadSources sources{fragmentSource(mainFormat),
                                    shouldMerge ? fragmentSource(*match->audioFormat) : std::nullopt};
    TaskRun &run = m_runs.of(dbId);
    // Assigned even when empty, so fragment info with links from the earlier parse does not stay
    // behind when a format is now progressive.
    run.videoFragments = sources.video;
    run.audioFragments = sources.audio;
    (void)m_services.taskStore->updateFragmentJson(dbId, fragmentJsonText(sources));

    if (shouldMerge) {
        // An existing merge record is copied and edited, so fields not named here, such as its
        // phase, sizes and temporary paths, keep their values. Without a record none is created at
        // this point.
        if (run.merge) {
            AudioInfo info = *run.merge;
            info.audioUrl = *refreshedAudioUrl;
            info.videoFormatId = mainFormat.id;
            info.audioFormatId = match->audioFormat->id;
            info.videoRequestProfile = videoRequestProfile;
            info.audioRequestProfile = audioRequestProfile;
            run.merge = info;
            persistMergeInfo(dbId, info);
        }
    }

    const auto clientIdOf = [](const std::optional<VideoStreamFormat> &format) -> std::optional<QString> {
        if (!format || !format->runtimeMetadata)
            return std::nullopt;
        return format->runtimeMetadata->clientId;
    };
    // For an audio-only match the url is the audio stream's and videoClientId becomes empty,
    // because videoFormat is not set.
    const bool listed = m_items.update(itemId, [&](DownloadItem &item) {
        item.url = refreshedUrl;
        item.fileSize = formatFileSize(match->totalSize);
        item.totalBytes = match->totalSize;
        item.videoClientId = clientIdOf(match->videoFormat);
        item.audioClientId = clientIdOf(match->audioFormat);
        item.state = DownloadState::waiting;
    });
    // The stored status follows the list: it is set to waiting only if the row was found and
    // changed.
    if (listed) {
        (void)m_services.taskStore->updateStatus(dbId, rawValue(DownloadState::waiting));
        scheduleChanged();
    }
    // Must come after the row is set to waiting, as the scheduler picks only rows in that state.
    scheduleDownloads();
}

} // namespace tarvio
