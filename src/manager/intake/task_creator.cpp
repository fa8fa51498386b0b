// Task creation and launch restore: from a preview's choices, or a stored row, to a list item,
// the task's row identity and the parts of its run.
#include "manager/intake/task_creator.h"

#include "engines/direct_http_task_planner.h"
#include "manager/planners/download_item_builder.h"
#include "manager/planners/download_persisted_task_load.h"
#include "manager/planners/download_task_creation_planner.h"
#include "sites/download_task_creation_request.h"
#include "manager/planners/parse_policy_builder.h"
#include "manager/planners/media_request_profile.h"
#include "manager/records/task_folder.h"
#include "manager/run/task_runner.h"
#include "manager/state/new_task_refusals.h"
#include "manager/task/task_run_context.h"
#include "platform/chunked_work.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "sites/download_planner.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"
#include "sites/file_name_rules.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <thread>
#include <vector>

namespace tarvio {
namespace {

using platform::logLine;

// The cover of the page: the most preferred thumbnail, the larger on a tie, the earlier on a
// full tie; the page's single thumbnail URL when it lists none.
std::optional<QString> chosenThumbnailUrl(const ParsedVideoInfo &info) {
    if (info.thumbnails.isEmpty())
        return info.thumbnailUrl;
    auto area = [](const ThumbnailInfo &t) { return qint64(t.width.value_or(0)) * qint64(t.height.value_or(0)); };
    const auto best = std::min_element(info.thumbnails.cbegin(), info.thumbnails.cend(),
                                       [&](const ThumbnailInfo &a, const ThumbnailInfo &b) {
                                           if (a.preference != b.preference)
                                               return a.preference > b.preference;
                                           return area(a) > area(b);
                                       });
    return best->url;
}

template <typename Record>
std::optional<QString> jsonText(const Record &record) {
    return toJsonText(record);
}


// How many stored rows a launch reads before decoding them, and how it spreads them over threads.
constexpr size_t kLaunchBatchRows = 2048;
constexpr qsizetype kLaunchRowsPerThread = 256;
constexpr int kLaunchThreads = 4;

// What every stored row of a launch is read against.
struct LaunchRowSettings {
    bool autoStart = false;
    QString downloadPath;
    QString directQualityLabel;
};

// One stored row as the launch takes it: its list row, the correction its stored state needs and
// the parts of its run.
struct LaunchRow {
    DownloadItem item;
    std::optional<StoredTaskCorrection> correction;
    std::optional<MergeInfo> mergeInfo;
    std::optional<SubtitleTrack> subtitleTrack;
    // The task's fragment lists stay in the store until it is first used.
    bool hasStoredFragments = false;
    // The row of a task whose subtitle work stopped half-way.
    std::optional<DownloadTaskRecord> postprocessRecord;
};

// Decodes one stored row; safe to run on several threads at once over different rows.
LaunchRow launchRow(DownloadTaskRecord &&record, const LaunchRowSettings &settings, const QUuid &itemId) {
    const auto selections = DownloadPersistedTaskSelections::decode(record);
    const DownloadPersistedTaskLoadPlan plan = DownloadPersistedTaskLoadPlanner::plan(record, selections, settings.autoStart);
    // Fragment lists are read from the store when the task is first used.
    DownloadPersistedTaskLoadPlan withoutFragments = plan;
    withoutFragments.shouldRestoreFragmentInfo = false;
    DownloadPersistedTaskLoadHydrationOutcome outcome = DownloadPersistedTaskLoadHydration::hydrate(
        record, selections, withoutFragments, itemId, settings.directQualityLabel);
    LaunchRow row{std::move(outcome.item), std::nullopt, std::move(outcome.mergeInfo), std::move(outcome.subtitleTrack),
                  plan.shouldRestoreFragmentInfo && record.fragmentJson.has_value(), std::nullopt};
    // A row that already holds its correction (a task that fails its load on every launch) is not
    // written again.
    StoredTaskCorrection correction{record.id, std::nullopt, std::nullopt, std::nullopt};
    if (plan.statusToPersist && record.status != rawValue(*plan.statusToPersist))
        correction.status = plan.statusToPersist;
    if (plan.stageToPersist && record.taskStage != rawValue(*plan.stageToPersist))
        correction.stage = plan.stageToPersist;
    // An unfinished row stored before the download folder was kept with the task gets it now: the
    // folder its paths show, or (nothing here) the folder setting, which its files were started
    // in unless it changed before this launch. A later change then leaves them in place.
    if (record.downloadState() != DownloadState::completed && !record.downloadFolder())
        correction.folder = recordedTaskFolder(record).value_or(settings.downloadPath);
    if (correction.status || correction.stage || correction.folder)
        row.correction = std::move(correction);
    if (plan.shouldTrackPostprocessTask)
        row.postprocessRecord = std::move(record);
    return row;
}

} // namespace

TaskCreator::TaskCreator(TaskRunContext &context, TaskRunner &runner, NewTaskRefusals &refusals, QObject *parent)
    : QObject(parent), m_context(context), m_runner(runner), m_refusals(refusals) {}

TaskCreator::~TaskCreator() { m_alive.reset(); }

qint64 TaskCreator::insertTaskOrReport(const DownloadTaskRecord &values) {
    const auto inserted = m_context.services.taskStore->insertTask(values);
    if (inserted)
        return *inserted;
    logLine(QStringLiteral("[Tarvio] 任务创建失败: title=%1 error=%2").arg(values.title, inserted.error().description()));
    m_refusals.report(inserted.error().message);
    return 0;
}

bool TaskCreator::enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                             const QString &rawInput) {
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(info.siteName);
    const DownloadParsePolicy parsePolicy =
        buildParsePolicy(info.siteName, info.pageUrl, m_context.settings.preferredClientHint);
    const DownloadRequestProfileBuilder profileBuilder =
        [siteName = info.siteName, pageUrl = info.pageUrl](
            const QString &url, const std::optional<VideoStreamFormat> &format) -> std::optional<DownloadRequestProfile> {
        return buildRequestProfile(siteName, pageUrl, url, format);
    };
    const auto draft = DownloadTaskCreationPlanner::build(request, info, handler.get(), parsePolicy, profileBuilder);
    if (!draft)
        return false;

    // The quality as the user chose it: its label (a single stream of unknown height is "Video"
    // or "Audio" by what it carries) and the formats it takes.
    QStringList formatIds{draft->quality.videoFormatId, draft->quality.audioFormatId.value_or(QString())};
    formatIds.removeAll(QString());
    const QString formats = formatIds.join(u'+');
    logLine(QStringLiteral("[Tarvio] startDownloadFromPreview: site=%1 quality=%2 formats=%3 audioTrack=%4 merge=%5 "
                           "urlPrefix=%6")
                .arg(info.siteName, draft->quality.label, formats,
                     request.audioTrackId.value_or(QStringLiteral("auto")),
                     QString::number(draft->willMergeVideoAudio ? 1 : 0), draft->initialUrl.left(48)));

    const QString fullFileName = FileNameRules::cleanedFileName(draft->fullFileName);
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
    values.selectedFormat = draft->container;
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
    // The replacement the user confirmed holds for the file now at this name only.
    std::optional<ReplacedFile> replaced;
    if (request.replaceExisting) {
        const QFileInfo existing(m_context.pathInDownloadFolder(fullFileName));
        if (existing.isFile())
            replaced = ReplacedFile{existing.absoluteFilePath(), existing.size(), existing.lastModified().toMSecsSinceEpoch()};
    }
    // The task's files stay in this folder, should the setting change before it finishes.
    values.extraJson = newTaskExtraJson(m_context.settings.downloadPath, replaced);

    const qint64 taskId = insertTaskOrReport(values);
    if (taskId <= 0)
        return false;
    const QUuid itemId = QUuid::createUuid();
    m_context.tasks.add(taskId, itemId);

    // Where the streams come from, so that the engines (and a later launch) can fetch them.
    const VideoStreamFormat *videoFormat = draft->resolvedVideoFormat ? &*draft->resolvedVideoFormat : nullptr;
    const VideoStreamFormat *audioFormat = draft->resolvedAudioFormat ? &*draft->resolvedAudioFormat : nullptr;
    if (!draft->willMergeVideoAudio) {
        // The one stream: an audio-only quality has no video format, and its stream may be a
        // playlist as much as a video's is.
        const VideoStreamFormat *stream = videoFormat ? videoFormat : audioFormat;
        if (stream && stream->streamingProtocol != StreamingProtocol::progressive)
            m_context.tasks.of(taskId).run.videoFragments = makeFragmentDownloadInfo(*stream, draft->videoRequestProfile, info.isLive);
    } else if (draft->quality.height > 0 && draft->effectiveAudioId && videoFormat && audioFormat) {
        const QString prefix = itemId.toString(QUuid::WithoutBraces).toUpper().left(8);
        const QString tmpStem = m_context.settings.downloadPath + QStringLiteral("/.") + QString::number(taskId) + QLatin1Char('_') + prefix;
        MergeInfo mergeInfo;
        mergeInfo.audioUrl =
            (handler ? handler->decryptStreamUrl(*audioFormat) : std::nullopt).value_or(audioFormat->url);
        mergeInfo.audioSize = audioFormat->contentLength.value_or(0);
        mergeInfo.videoSize = videoFormat->contentLength.value_or(0);
        mergeInfo.videoTmpPath = tmpStem + QStringLiteral("_v.tmp");
        mergeInfo.audioTmpPath = tmpStem + QStringLiteral("_a.tmp");
        mergeInfo.finalPath = m_context.pathInDownloadFolder(fullFileName);
        mergeInfo.phase = MediaPhase::video;
        mergeInfo.videoFormatId = draft->quality.videoFormatId;
        mergeInfo.audioFormatId = draft->effectiveAudioId;
        mergeInfo.videoRequestProfile = draft->videoRequestProfile;
        mergeInfo.audioRequestProfile = draft->audioRequestProfile;
        m_context.tasks.of(taskId).run.mergeInfo = mergeInfo;
        m_context.tasks.of(taskId).run.phase = MediaPhase::video;
        m_context.persistMergeInfo(taskId, mergeInfo);
        if (videoFormat->streamingProtocol != StreamingProtocol::progressive)
            m_context.tasks.of(taskId).run.videoFragments = makeFragmentDownloadInfo(*videoFormat, draft->videoRequestProfile, info.isLive);
        if (audioFormat->streamingProtocol != StreamingProtocol::progressive)
            m_context.tasks.of(taskId).run.audioFragments = makeFragmentDownloadInfo(*audioFormat, draft->audioRequestProfile, info.isLive);
    }

    if (draft->selectedSubtitleTrack) {
        m_context.tasks.of(taskId).run.subtitle = *draft->selectedSubtitleTrack;
        logLine(QStringLiteral("[Tarvio] 保存字幕信息: taskId=%1 sub=%2 lang=%3")
                    .arg(QString::number(taskId), draft->selectedSubtitleTrack->id,
                         draft->selectedSubtitleTrack->languageCode));
    }

    const std::optional<QString> thumbnailUrl = chosenThumbnailUrl(info);
    values.id = taskId;
    DownloadItem item = DownloadItemBuilder::build(values, draft->selectionRequest, draft->selectionResolved, itemId,
                                                   m_context.services.now(), DownloadState::waiting, 0.0);
    // The row shows the page's best picture at once; the stored address is the page's own.
    item.thumbnailUrl = thumbnailUrl;
    m_context.items.insertAtTop(std::move(item));
    m_context.changed();

    if (thumbnailUrl && !thumbnailUrl->isEmpty()) {
        const QString stem = QFileInfo(fullFileName).completeBaseName();
        fetchThumbnailInBackground(taskId, itemId, *thumbnailUrl, m_context.pathInDownloadFolder(stem + QStringLiteral(".jpg")));
    }

    m_runner.scheduleDownloads();
    return true;
}

bool TaskCreator::addHTTPFileTask(const DirectHTTPFileMetadata &metadata, const DirectHTTPTaskCreationDraft &draft) {
    DownloadParsePolicy policy;
    policy.siteKey = QStringLiteral("direct_http");
    policy.mode = DownloadParseMode::standard;
    DownloadPostprocessState postprocess;
    postprocess.stage = DownloadPostprocessStage::none;

    const QString fullFileName = FileNameRules::cleanedFileName(draft.fullFileName);
    DownloadTaskRecord values;
    values.rawInput = metadata.originalURL;
    values.url = draft.initialUrl;
    values.siteName = QStringLiteral("direct_http");
    values.title = draft.title;
    values.author = metadata.sourceHost;
    values.duration = 0;
    values.metaJson = draft.metadataJson;
    values.fileName = fullFileName;
    values.fileSize = draft.fileSize;
    values.selectedFormat = metadata.fileExtension;
    values.selectedQuality = QStringLiteral("direct");
    values.taskStage = rawValue(DownloadTaskStage::waiting);
    values.parsePolicyJson = jsonText(policy);
    values.resumeStateJson = jsonText(draft.resumeState);
    values.postprocessStateJson = jsonText(postprocess);
    values.extraJson = newTaskExtraJson(m_context.settings.downloadPath, std::nullopt);

    const qint64 taskId = insertTaskOrReport(values);
    if (taskId <= 0)
        return false;
    const QUuid itemId = QUuid::createUuid();
    m_context.tasks.add(taskId, itemId);

    values.id = taskId;
    m_context.items.insertAtTop(DownloadItemBuilder::build(values, std::nullopt, std::nullopt, itemId,
                                                           m_context.services.now(), DownloadState::waiting, 0.0));
    m_context.changed();

    m_runner.scheduleDownloads();
    return true;
}

void TaskCreator::fetchThumbnailInBackground(qint64 taskId, const QUuid &itemId, const QString &url,
                                             const QString &targetPath) {
    const CoreServices &services = m_context.services;
    platform::dispatchGlobal([alive = m_alive.weak(), store = services.taskStore,
                              proxy = ProxyConfig(services.settings, services.secrets), tools = services.tools,
                              coverFormat = m_context.settings.defaultCoverFormat, taskId, itemId, url, targetPath] {
        const auto written = DownloadPostprocessPipeline::downloadThumbnail(proxy, *tools, url, targetPath, coverFormat);
        if (!written)
            return;
        (void)store->updateThumbnailPath(taskId, *written);
        platform::dispatchMain([alive, itemId, path = *written] {
            TaskCreator *const creator = alive.get();
            if (!creator)
                return;
            creator->m_context.items.update(itemId, [&](DownloadItem &item) { item.thumbnailPath = path; });
            creator->m_context.changed();
        });
    });
}

// MARK: - Launch restore

QList<DownloadTaskRecord> TaskCreator::loadTasksFromDatabase() {
    // The rows are read in batches, in the store's turn; each batch is decoded into list rows on
    // several threads (the stored selections and records are JSON, most of a launch's work) and
    // let go before the next is read: a launch with many tasks holds one batch at a time. What
    // the rows ask of the manager is gathered in list order and applied here afterwards.
    const LaunchRowSettings rowSettings{m_context.settings.autoStart, m_context.settings.downloadPath,
                                        L(QStringLiteral("directHTTP.qualityDirect"))};
    QList<DownloadItem> items;
    QList<QUuid> itemIds;
    std::vector<StoredTaskCorrection> corrections;
    std::vector<std::pair<qint64, MergeInfo>> merges;
    std::vector<std::pair<qint64, SubtitleTrack>> subtitles;
    std::vector<qint64> storedFragments;
    std::vector<qint64> postprocessing;
    QList<DownloadTaskRecord> subtitleWork;
    std::vector<DownloadTaskRecord> batch;
    // Empty slots until decoded: a list row made empty would take a fresh identity and the clock.
    std::vector<std::optional<LaunchRow>> decoded;
    const auto counted = [&](qint64 rows) {
        items.reserve(qsizetype(rows));
        itemIds = DownloadItem::newIds(qsizetype(rows));
    };
    const auto takeBatch = [&] {
        const qsizetype first = items.size();
        decoded.resize(batch.size());
        platform::forEachChunk(qsizetype(batch.size()), kLaunchRowsPerThread, kLaunchThreads,
                               [&](qsizetype begin, qsizetype end) {
                                   for (qsizetype i = begin; i < end; ++i) {
                                       // A row added after the count takes an identity of its own.
                                       const qsizetype at = first + i;
                                       const QUuid itemId = at < itemIds.size() ? itemIds[at] : QUuid::createUuid();
                                       decoded[size_t(i)].emplace(launchRow(std::move(batch[size_t(i)]), rowSettings, itemId));
                                   }
                               });
        for (std::optional<LaunchRow> &slot : decoded) {
            LaunchRow &row = *slot;
            const qint64 taskId = *row.item.dbId;
            if (row.correction)
                corrections.push_back(std::move(*row.correction));
            if (row.postprocessRecord) {
                postprocessing.push_back(taskId);
                subtitleWork.append(std::move(*row.postprocessRecord));
            }
            if (row.mergeInfo)
                merges.emplace_back(taskId, std::move(*row.mergeInfo));
            if (row.subtitleTrack)
                subtitles.emplace_back(taskId, std::move(*row.subtitleTrack));
            if (row.hasStoredFragments)
                storedFragments.push_back(taskId);
            items.append(std::move(row.item));
        }
        batch.clear();
        decoded.clear();
    };
    const auto read = m_context.services.taskStore->visitAllTasksForLaunch(counted, [&](DownloadTaskRecord &&record) {
        batch.push_back(std::move(record));
        if (batch.size() == kLaunchBatchRows)
            takeBatch();
    });
    if (read && !batch.empty())
        takeBatch();
    if (!read) {
        // Nothing is shown rather than a part of the list that the user might take for all of it.
        logLine(QStringLiteral("[DB] 任务读取失败: %1").arg(read.error().description()));
        emit storeUnreadable(read.error().message);
        return {};
    }

    // In one transaction, on the store's queue while the list is shown: whatever reads or writes
    // the store from now on finds them written.
    m_context.services.taskStore->correctTasks(std::move(corrections));
    m_context.tasks.reserve(items.size());
    for (const DownloadItem &item : std::as_const(items))
        m_context.tasks.add(*item.dbId, item.id);
    for (const qint64 taskId : postprocessing)
        m_context.tasks.of(taskId).run.postprocessActive = true;
    for (auto &[taskId, merge] : merges) {
        TaskRun &run = m_context.tasks.of(taskId).run;
        run.phase = merge.phase;
        run.mergeInfo = std::move(merge);
    }
    for (auto &[taskId, subtitle] : subtitles)
        m_context.tasks.of(taskId).run.subtitle = std::move(subtitle);
    if (!storedFragments.empty()) {
        m_context.tasks.readStoredFragmentsWith([store = m_context.services.taskStore](qint64 taskId) {
            const auto row = store->fetchTask(taskId);
            return row && *row ? (*row)->fragmentJson : std::nullopt;
        });
        for (const qint64 taskId : storedFragments)
            m_context.tasks.restoreStoredFragments(taskId);
    }
    // One line for the whole list: a line per task would cost a launch with many tasks more than
    // reading them.
    logLine(QStringLiteral("[DB] 恢复任务: tasks=%1 merge=%2 subtitle=%3 fragment=%4")
                .arg(QString::number(items.size()), QString::number(merges.size()),
                     QString::number(subtitles.size()), QString::number(storedFragments.size())));
    m_context.items.reset(std::move(items));
    m_context.changed();
    return subtitleWork;
}

} // namespace tarvio
