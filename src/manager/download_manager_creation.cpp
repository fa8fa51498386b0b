// Task creation: from a preview's choices to a stored row, a list item and the per-task records.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "engines/direct_http_task_planner.h"
#include "manager/download_task_creation_planner.h"
#include "manager/download_task_creation_request.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"

#include <QFileInfo>

#include <algorithm>

namespace tarvio {
namespace {

using platform::logLine;

// Goes into the profiles buildRequestProfile() assembles itself, for a site without a handler; a
// profile that comes from a handler does not pass through here.
const QString kDefaultUserAgent = QStringLiteral(
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36");

// The cover of the page: the most preferred thumbnail, the larger on a tie, the earlier on a
// full tie; the page's single thumbnail URL when it lists none.
std::optional<QString> chosenThumbnailUrl(const ParsedVideoInfo &info) {
    if (info.thumbnails.isEmpty())
        return info.thumbnailUrl;
    // A missing width or height counts as 0, so a thumbnail without dimensions loses a tie to one
    // that has them. Both factors are widened before the multiplication, so the product cannot
    // overflow an int.
    auto area = [](const ThumbnailInfo &t) { return qint64(t.width.value_or(0)) * qint64(t.height.value_or(0)); };
    // The comparison is reversed, so the smallest element is the best one, and min_element returns
    // the first among equals. With preferences 1 (640x360), 2 (320x180) and 2 (1280x720), the
    // first drops out on preference and the third beats the second by 921600 to 57600.
    const auto best = std::min_element(info.thumbnails.cbegin(), info.thumbnails.cend(),
                                       [&](const ThumbnailInfo &a, const ThumbnailInfo &b) {
                                           if (a.preference != b.preference)
                                               return a.preference > b.preference;
                                           return area(a) > area(b);
                                       });
    // The early return for an empty list is what makes this dereference valid.
    return best->url;
}

template <typename Record>
std::optional<QString> jsonText(const Record &record) {
    return toJsonText(record);
}

} // namespace

// Joins text only and touches no disk: the folder is taken as the settings hold it, and just the
// file name is cleaned.
QString DownloadManager::pathInDownloadFolder(const QString &fileName) const {
    return m_settings.downloadPath + QLatin1Char('/') + DownloadTaskCreationPlanner::cleanedFileName(fileName);
}

// Returns the id of the new row, or 0 after logging and announcing the refusal. Callers treat an
// id of 0 or less as a stop and must create nothing for the task in memory, or the list would show
// an item with no row behind it.
qint64 DownloadManager::insertTaskOrReport(const DownloadTaskRecord &values) {
    const auto inserted = m_services.taskStore->insertTask(values);
    if (inserted)
        return *inserted;
    logLine(QStringLiteral("[Tarvio] 任务创建失败: title=%1 error=%2").arg(values.title, inserted.error().description()));
    emit taskCreationFailed(L(QStringLiteral("error.taskNotSaved")).arg(inserted.error().message));
    return 0;
}

// Plans the task, stores its row, fills its run records, shows its item and then asks for a start.
// The row comes first because its id is the key of what follows. When the planner or the store
// refuses, it returns without adding an item; the collection import detects this by comparing the
// list's size before and after the call, so the item has to be inserted before this method
// returns.
void DownloadManager::enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                                 const QString &rawInput) {
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(info.siteName);
    const DownloadParsePolicy parsePolicy = buildParsePolicy(info.siteName, info.pageUrl);
    // Holds the manager weakly and the site and page by value, so a copy of this builder stays
    // usable after the call and yields no profile once the manager is gone.
    const DownloadRequestProfileBuilder profileBuilder =
        [alive = std::weak_ptr(m_alive), siteName = info.siteName, pageUrl = info.pageUrl](
            const QString &url, const std::optional<VideoStreamFormat> &format) -> std::optional<DownloadRequestProfile> {
        const auto manager = alive.lock();
        if (!manager)
            return std::nullopt;
        return (*manager)->buildRequestProfile(siteName, pageUrl, url, format);
    };
    const auto draft = DownloadTaskCreationPlanner::build(request, info, handler.get(), parsePolicy, profileBuilder);
    if (!draft)
        return;

    logLine(QStringLiteral("[Tarvio] startDownloadFromPreview: site=%1 quality=%2 audioTrack=%3 merge=%4 urlPrefix=%5")
                .arg(info.siteName, request.qualityId, request.audioTrackId.value_or(QStringLiteral("auto")),
                     QString::number(draft->willMergeVideoAudio ? 1 : 0), draft->initialUrl.left(48)));

    // This one cleaned name goes into the row, the list item and the final path of a merge, so the
    // three agree.
    const QString fullFileName = DownloadTaskCreationPlanner::cleanedFileName(draft->fullFileName);
    DownloadTaskRecord values;
    values.rawInput = rawInput;
    values.url = draft->initialUrl;
    values.siteName = info.siteName;
    values.title = info.title;
    values.author = info.author;
    values.duration = info.duration;
    values.thumbnailUrl = info.thumbnailUrl;
    values.metaJson = info.metaJson;
    values.fileName = fullFileName;
    values.fileSize = draft->totalSize;
    values.selectedFormat = request.format;
    values.selectedQuality = request.qualityId;
    values.selectedSubtitle = request.subtitleId;
    values.selectedAudioTrack = draft->effectiveAudioTrackId;
    values.selectedAudioCodec = draft->audioCodecLabel;
    values.selectedVideoCodec = draft->videoCodecLabel;
    values.videoClientId = draft->dbVideoClientId;
    values.audioClientId = draft->dbAudioClientId;
    values.subtitleJson = draft->subtitleJson;
    values.fragmentJson = draft->fragmentJson;
    values.parsedInfoJson = draft->parsedInfoJson;
    values.taskStage = rawValue(DownloadTaskStage::waiting);
    values.selectionRequestJson = jsonText(draft->selectionRequest);
    values.selectionResolvedJson = jsonText(draft->selectionResolved);
    values.parsePolicyJson = jsonText(draft->parsePolicy);
    values.resumeStateJson = jsonText(draft->initialResumeState);
    values.postprocessStateJson = jsonText(draft->initialPostprocessState);

    // Needs the complete record: the JSON texts above are snapshots of the draft, taken before the
    // row is written.
    const qint64 taskId = insertTaskOrReport(values);
    if (taskId <= 0)
        return;
    const QUuid itemId = QUuid::createUuid();
    // Ties the row's number to the list's identifier, which is created fresh here and is not among
    // the values just stored.
    m_taskIdToUUID.insert(taskId, itemId);

    // Where the streams come from, so that the engines (and a later launch) can fetch them.
    const VideoStreamFormat *videoFormat = draft->resolvedVideoFormat ? &*draft->resolvedVideoFormat : nullptr;
    // Both pointers refer into the draft, so they are valid within this call only; what the run
    // keeps is built from them or copied.
    const VideoStreamFormat *audioFormat = draft->resolvedAudioFormat ? &*draft->resolvedAudioFormat : nullptr;
    // A task without a merge needs at most fragment information for its one stream. A merge record
    // needs a height above 0, an audio id and both formats.
    if (!draft->willMergeVideoAudio) {
        // The one stream: an audio-only quality has no video format, and its stream may be a
        // playlist as much as a video's is.
        const VideoStreamFormat *stream = videoFormat ? videoFormat : audioFormat;
        // The single stream uses the video slot even when it is audio: for an audio-only playlist
        // videoFormat is null, stream becomes audioFormat, and its segments still go into
        // videoFragments. A progressive stream gets no entry.
        if (stream && stream->streamingProtocol != StreamingProtocol::progressive)
            m_runs.of(taskId).videoFragments = makeFragmentDownloadInfo(*stream, draft->videoRequestProfile, info.isLive);
    } else if (draft->quality.height > 0 && draft->effectiveAudioId && videoFormat && audioFormat) {
        // The braces are left out so that the eight characters are all hex digits. Task 42 with an
        // identifier starting 3f2a91bc gets the stem ".42_3F2A91BC", hence ".42_3F2A91BC_v.tmp"
        // and ".42_3F2A91BC_a.tmp" in the download folder, which keeps the parts of different
        // tasks apart.
        const QString prefix = itemId.toString(QUuid::WithoutBraces).toUpper().left(8);
        const QString tmpStem = m_settings.downloadPath + QStringLiteral("/.") + QString::number(taskId) + QLatin1Char('_') + prefix;
        AudioInfo merge;
        // The handler's decrypted address wins; without a handler, or when it returns nothing, the
        // format's own address is used.
        merge.audioUrl = (handler ? handler->decryptStreamUrl(*audioFormat) : std::nullopt).value_or(audioFormat->url);
        // A length the page did not give is recorded as 0, so 0 here can mean unknown and not just
        // empty.
        merge.audioSize = audioFormat->contentLength.value_or(0);
        merge.videoSize = videoFormat->contentLength.value_or(0);
        merge.videoTmpPath = tmpStem + QStringLiteral("_v.tmp");
        merge.audioTmpPath = tmpStem + QStringLiteral("_a.tmp");
        merge.finalPath = pathInDownloadFolder(fullFileName);
        merge.phase = MediaPhase::video;
        merge.videoFormatId = draft->quality.videoFormatId;
        merge.audioFormatId = draft->effectiveAudioId;
        merge.videoRequestProfile = draft->videoRequestProfile;
        merge.audioRequestProfile = draft->audioRequestProfile;
        m_runs.of(taskId).merge = merge;
        // The phase is held twice, in the merge record and in the run, and both start with video.
        m_runs.of(taskId).phase = MediaPhase::video;
        // Comes after the last field is set: the run already holds its own copy, so a later change
        // to this local would reach neither the run nor the stored record.
        persistMergeInfo(taskId, merge);
        // The two streams are checked separately, since one may be segmented while the other is a
        // plain file; only the segmented one gets fragment information.
        if (videoFormat->streamingProtocol != StreamingProtocol::progressive)
            m_runs.of(taskId).videoFragments = makeFragmentDownloadInfo(*videoFormat, draft->videoRequestProfile, info.isLive);
        if (audioFormat->streamingProtocol != StreamingProtocol::progressive)
            m_runs.of(taskId).audioFragments = makeFragmentDownloadInfo(*audioFormat, draft->audioRequestProfile, info.isLive);
    }

    if (draft->selectedSubtitleTrack) {
        m_runs.of(taskId).subtitle = *draft->selectedSubtitleTrack;
        logLine(QStringLiteral("[Tarvio] 保存字幕信息: taskId=%1 sub=%2 lang=%3")
                    .arg(QString::number(taskId), draft->selectedSubtitleTrack->id,
                         draft->selectedSubtitleTrack->languageCode));
    }

    const std::optional<QString> thumbnailUrl = chosenThumbnailUrl(info);
    DownloadItem item;
    item.id = itemId;
    item.fileName = fullFileName;
    item.url = draft->initialUrl;
    item.fileSize = formatFileSize(draft->totalSize);
    item.state = DownloadState::waiting;
    item.dbId = taskId;
    item.videoFormat = request.format.toUpper();
    item.qualityLabel = draft->quality.label;
    item.durationSeconds = info.duration;
    item.siteName = info.siteName;
    item.videoCodec = draft->videoCodecLabel;
    item.audioCodec = draft->audioCodecLabel;
    item.thumbnailUrl = thumbnailUrl;
    item.videoClientId = draft->dbVideoClientId;
    item.audioClientId = draft->dbAudioClientId;
    item.createdAt = m_services.now();
    item.title = info.title;
    item.author = info.author;
    // By now the id mapping and the run records exist, so whoever reacts to the new item can look
    // up its task.
    m_items.insertAtTop(std::move(item));
    scheduleChanged();

    // The cover is named after the media file with only the last suffix dropped: "clip.part1.mp4"
    // gives "clip.part1.jpg".
    if (thumbnailUrl && !thumbnailUrl->isEmpty()) {
        const QString stem = QFileInfo(fullFileName).completeBaseName();
        fetchThumbnailInBackground(taskId, itemId, *thumbnailUrl, pathInDownloadFolder(stem + QStringLiteral(".jpg")));
    }

    // Asked for only after the records and the item are in place, so a task that starts at once
    // finds them complete.
    scheduleDownloads();
    // Clears the preview only if it shows the page just enqueued, so an import adding other pages
    // leaves an open preview alone. If the caller passed the preview itself as info, that
    // reference dies with the reset, so nothing may read info afterwards.
    if (m_parsedVideoInfo && m_parsedVideoInfo->pageUrl == info.pageUrl) {
        m_parsedVideoInfo.reset();
        announce(&DownloadManager::previewChanged);
    }
}

// The counterpart of enqueueDownloadFromRequest() for a plain file: same order of row, mapping,
// item and start, but with no handler, merge, subtitle or cover, so no run record is filled.
void DownloadManager::startHTTPFileDownloadFromPreview(const QString &fileName) {
    if (!m_parsedHTTPFileInfo)
        return;
    // A copy, so the values below do not depend on the preview state, which closing the sheet may
    // affect and the end of this method resets.
    const DirectHTTPFileMetadata metadata = *m_parsedHTTPFileInfo;
    const auto draft = DirectHTTPTaskCreationPlanner::build(metadata, fileName);
    if (!draft)
        return;
    // Closed only once the plan exists; a file name the planner rejects leaves the sheet open.
    setShowPreviewSheet(false);

    // No handler is asked for a policy here, so a standard one is written, along with a
    // post-processing state of none.
    DownloadParsePolicy policy;
    policy.siteKey = QStringLiteral("direct_http");
    policy.mode = DownloadParseMode::standard;
    DownloadPostprocessState postprocess;
    postprocess.stage = DownloadPostprocessStage::none;

    const QString fullFileName = DownloadTaskCreationPlanner::cleanedFileName(draft->fullFileName);
    DownloadTaskRecord values;
    values.rawInput = metadata.originalURL;
    values.url = draft->initialUrl;
    values.siteName = QStringLiteral("direct_http");
    values.title = draft->title;
    values.author = metadata.sourceHost;
    values.duration = 0;
    values.metaJson = draft->metadataJson;
    values.fileName = fullFileName;
    values.fileSize = draft->fileSize;
    values.selectedFormat = metadata.fileExtension;
    // The row stores this fixed key, while the item below shows a localized label, so a change of
    // language does not alter stored data.
    values.selectedQuality = QStringLiteral("direct");
    values.taskStage = rawValue(DownloadTaskStage::waiting);
    values.parsePolicyJson = jsonText(policy);
    values.resumeStateJson = jsonText(draft->resumeState);
    values.postprocessStateJson = jsonText(postprocess);

    const qint64 taskId = insertTaskOrReport(values);
    if (taskId <= 0)
        return;
    const QUuid itemId = QUuid::createUuid();
    m_taskIdToUUID.insert(taskId, itemId);

    DownloadItem item;
    item.id = itemId;
    item.fileName = fullFileName;
    item.url = draft->initialUrl;
    item.fileSize = formatFileSize(draft->fileSize);
    item.state = DownloadState::waiting;
    item.dbId = taskId;
    item.videoFormat = metadata.fileExtension.toUpper();
    item.qualityLabel = L(QStringLiteral("directHTTP.qualityDirect"));
    item.siteName = QStringLiteral("direct_http");
    item.createdAt = m_services.now();
    item.title = draft->title;
    item.author = metadata.sourceHost;
    m_items.insertAtTop(std::move(item));
    scheduleChanged();

    // Reached only after the row was stored; when the store refuses, the file's metadata stays in
    // place.
    m_parsedHTTPFileInfo.reset();
    m_parseError.reset();
    announce(&DownloadManager::previewChanged);
    announce(&DownloadManager::parseErrorChanged);
    scheduleDownloads();
}

// A handler's answer is final: if it returns no profile, the generic one below is not tried. The
// generic profile needs a non-empty address.
std::optional<DownloadRequestProfile> DownloadManager::buildRequestProfile(const QString &siteName, const QString &pageUrl,
                                                                           const QString &url,
                                                                           const std::optional<VideoStreamFormat> &format) const {
    if (const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(siteName))
        return handler->buildMediaRequestProfile(pageUrl, url, format);
    if (url.isEmpty())
        return std::nullopt;
    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = siteName;
    // Without a format the stream counts as progressive, that is, a single file and not a
    // playlist.
    profile.streamingProtocolRaw = rawValue(format ? format->streamingProtocol : StreamingProtocol::progressive);
    profile.httpHeaders = format && format->httpHeaders ? *format->httpHeaders : QMap<QString, QString>{};
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = kDefaultUserAgent;
    // The context is set only when format, metadata and context are all present; otherwise it
    // stays unset.
    if (format && format->runtimeMetadata && format->runtimeMetadata->siteContext)
        profile.siteContext = SiteRequestContext{format->runtimeMetadata->siteContext};
    return profile;
}

// Settings and proxy are read on the calling thread and captured by value, so the background job
// does not touch the manager. A failed fetch ends silently and leaves the task without a cover.
void DownloadManager::fetchThumbnailInBackground(qint64 taskId, const QUuid &itemId, const QString &url,
                                                 const QString &targetPath) {
    platform::dispatchGlobal([alive = std::weak_ptr(m_alive), store = m_services.taskStore,
                              proxy = ProxyConfig(m_services.settings, m_services.secrets), tools = m_services.tools,
                              coverFormat = m_settings.defaultCoverFormat, taskId, itemId, url, targetPath] {
        // The path this returns, not the requested targetPath, is what gets stored and shown. The
        // row is updated from the background thread and does not need the manager to be alive.
        const auto written = DownloadPostprocessPipeline::downloadThumbnail(proxy, *tools, url, targetPath, coverFormat);
        if (!written)
            return;
        (void)store->updateThumbnailPath(taskId, *written);
        // The list belongs to the main thread, hence the hop. The item is found by its identifier
        // because its position may have changed during the fetch.
        platform::dispatchMain([alive, itemId, path = *written] {
            const auto manager = alive.lock();
            if (!manager)
                return;
            (*manager)->m_items.update(itemId, [&](DownloadItem &item) { item.thumbnailPath = path; });
            (*manager)->scheduleChanged();
        });
    });
}

// Setting an equal value announces nothing, so views are not refreshed without a change.
void DownloadManager::setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info) {
    if (m_parsedHTTPFileInfo == info)
        return;
    m_parsedHTTPFileInfo = std::move(info);
    announce(&DownloadManager::previewChanged);
}

} // namespace tarvio
