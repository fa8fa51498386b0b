// A task's run up to its engine and while it downloads.
//
// A start checks and stores what it must before one phase of the task goes to the engine
// chooser and then to the engine it names. A choice that has to fetch a playlist or manifest is
// made on a worker; it comes back to the main thread and is used only while the run it was made
// for is still the task's current one.
//
// Engine progress on the main thread: the list row of the task, and the resume state the store
// keeps for a restart. Rows are updated per report; the store writes of all tasks are gathered
// and made once a second in one transaction, so that many running tasks cost the main thread
// one short write a second.
#include "manager/run/task_runner.h"

#include "engines/direct_http_task_planner.h"
#include "manager/finish/task_finisher.h"
#include "manager/planners/media_request_profile.h"
#include "manager/planners/start_plan.h"
#include "manager/records/task_failure_reasons.h"
#include "manager/state/download_manager_options.h"
#include "manager/state/engine_registry.h"
#include "torrent/aria2c_proxy_options.h"
#include "engines/download_task_progress.h"
#include "manager/planners/download_resume_state_assembler.h"
#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "manager/planners/task_failure_rules.h"
#include "manager/records/torrent_task.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "postprocess/media_file_paths.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/download_resume_state.h"
#include "storage/proxy_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <variant>
#include <vector>

namespace tarvio {
namespace {

using platform::logLine;

constexpr auto kProgressFlushInterval = std::chrono::seconds(1);

// True when the file holds at least `expectedSize` bytes; an unknown expected size (0) or a
// missing file never counts as complete.
bool isComplete(const QString &path, qint64 expectedSize) {
    const QFileInfo file(path);
    return expectedSize > 0 && file.exists() && file.size() >= expectedSize;
}

// Why `folder` cannot take downloads, in the system's words; nothing when it exists (or was made
// now, with its parents) and a file can be created in it.
std::optional<QString> downloadFolderProblem(const QString &folder) {
    if (folder.trimmed().isEmpty())
        return QString::fromLocal8Bit(std::strerror(ENOENT));
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdString()), error);
    if (error)
        return QString::fromLocal8Bit(error.message().c_str());
    if (!QFileInfo(folder).isDir())
        return QString::fromLocal8Bit(std::strerror(ENOTDIR));
    // The permission bits do not tell (a read-only mount, or root): a file made and removed does.
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/.tarvio-write-check-") +
                                               QString::number(QCoreApplication::applicationPid()));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            ::unlink(probe.constData());
            return std::nullopt;
        }
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    ::close(fd);
    ::unlink(probe.constData());
    return std::nullopt;
}

} // namespace

TaskRunner::TaskRunner(TaskRunContext &context, EngineRegistry &engines, TaskFinisher &finisher)
    : m_context(context), m_engines(engines), m_finisher(finisher) {
    m_context.tasks.listen(this);
}

// Work still out on workers finds no runner from now on, nor do the tasks' runs; a queued
// scheduler run and the flush timer go with their objects.
TaskRunner::~TaskRunner() {
    m_context.tasks.listen(nullptr);
    m_alive.reset();
}

void TaskRunner::taskNeedsNextPhase(DispatchRequest next) { dispatchDownloadExecution(std::move(next)); }

void TaskRunner::slotFreed(bool soon) {
    if (soon)
        scheduleDownloadsSoon();
    else
        scheduleDownloads();
}

DownloadTaskStage TaskRunner::currentMainTaskStage(qint64 taskId) const {
    return downloadTaskStage(m_context.tasks.get(taskId, &TaskRun::phase));
}

// MARK: - The queue

void TaskRunner::scheduleDownloads() {
    const auto &list = m_context.items.items();
    const qsizetype active = std::count_if(list.cbegin(), list.cend(), [&](const DownloadItem &item) {
        return item.state == DownloadState::downloading && !(item.dbId && m_context.tasks.isPostprocessActive(*item.dbId));
    });
    const qsizetype waiting = std::count_if(list.cbegin(), list.cend(),
                                            [](const DownloadItem &item) { return item.state == DownloadState::waiting; });
    const qsizetype freeSlots = qsizetype(m_context.options.maxRunningDownloads) - active;
    logLine(QStringLiteral("[Tarvio] scheduleDownloads: active=%1 waiting=%2 freeSlots=%3").arg(active).arg(waiting).arg(freeSlots));
    if (freeSlots < 1)
        return;
    // Chosen before the first start: starts made in the loop do not change the choice.
    QList<DownloadItem> chosen;
    for (const DownloadItem &item : list) {
        if (chosen.size() >= freeSlots)
            break;
        if (item.state == DownloadState::waiting)
            chosen.append(item);
    }
    for (const DownloadItem &item : chosen) {
        // A start may end at once (a refused plan) and hand its slot on; skip what is no
        // longer waiting by then.
        const DownloadItem *current = m_context.items.item(item.id);
        if (current && current->state == DownloadState::waiting)
            startItemDownload(item);
    }
}


// MARK: - A start

void TaskRunner::startItemDownload(const DownloadItem &item) {
    if (!item.dbId) {
        logLine(QStringLiteral("[Tarvio] startItemDownload: no dbId"));
        return;
    }
    if (!m_context.items.item(item.id)) {
        logLine(QStringLiteral("[Tarvio] startItemDownload: item not found"));
        return;
    }
    std::optional<DownloadTaskRecord> record;
    const StartFacts facts = gatherStartFacts(item, record);
    applyStart(item, planStart(facts), std::move(record));
}

StartFacts TaskRunner::gatherStartFacts(const DownloadItem &item, std::optional<DownloadTaskRecord> &record) const {
    StartFacts facts;
    facts.taskId = *item.dbId;
    const TaskRun &run = m_context.tasks.of(facts.taskId).run;
    // Paused inside post-processing and started again before the stopped run has let go of the
    // task's files (its ffmpeg is ending): nothing else counts until that run's end.
    facts.stoppedPostprocessHoldsFiles = run.postprocess != nullptr;
    if (facts.stoppedPostprocessHoldsFiles)
        return facts;
    record = m_context.fetchRecord(facts.taskId);
    facts.url = item.url;
    facts.fileName = item.fileName;
    facts.fileSize = record ? record->fileSize : 0;
    // The folder the task was made for: a paused task resumes from its files there, and its
    // finished file goes there, whatever the folder setting says now.
    facts.downloadFolder = m_context.folderOf(record);
    facts.subtitleWorkToResume = record && DownloadSubtitlePostprocessPlanner::shouldResume(*record);
    // Every file of a task goes to its download folder: it is made when it is missing (a new
    // machine, or a folder removed since it was chosen).
    facts.downloadFolderProblem = downloadFolderProblem(facts.downloadFolder);
    if (record && record->taskStage == rawValue(DownloadTaskStage::postProcessing) && record->filePath &&
        QFileInfo(*record->filePath).isFile())
        facts.postprocessedFileInPlace = *record->filePath;
    facts.mergeInfo = run.mergeInfo;
    facts.phase = run.phase;
    if (const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr)
        facts.streamUrlExpired = handler->isStreamUrlExpired(item.url) ||
                                 (facts.mergeInfo && handler->isStreamUrlExpired(facts.mergeInfo->audioUrl));
    facts.torrent = isTorrentTask(record, item.url);
    if (facts.mergeInfo) {
        facts.videoStreamComplete = isComplete(facts.mergeInfo->videoTmpPath, facts.mergeInfo->videoSize);
        facts.audioStreamComplete = isComplete(facts.mergeInfo->audioTmpPath, facts.mergeInfo->audioSize);
    }
    return facts;
}

void TaskRunner::applyStart(const DownloadItem &item, const StartPlan &plan, std::optional<DownloadTaskRecord> record) {
    const qint64 taskId = *item.dbId;
    Task &task = m_context.tasks.of(taskId);
    TaskRun &run = task.run;
    DatabaseManager &store = *m_context.services.taskStore;
    if (std::holds_alternative<StartWhenPostprocessEnds>(plan)) {
        logLine(QStringLiteral("[Tarvio] taskId=%1 等待已停止的后处理结束").arg(taskId));
        run.startWhenPostprocessEnds = true;
        return;
    }
    clearFailureReason(taskId, item.id);
    if (std::holds_alternative<ResumeSubtitleWork>(plan)) {
        m_finisher.resumeSubtitlePostprocessIfNeeded(taskId, *record);
        return;
    }

    // A new run: results of work still out for an earlier run of the task no longer apply.
    const quint64 generation = ++run.generation;
    task.transition({.state = DownloadState::downloading});
    if (const auto *folder = std::get_if<FailOnDownloadFolder>(&plan)) {
        markItemFailed(taskId, TaskFailureReasons::downloadFolder(m_context.folderOf(record), folder->problem));
        return;
    }
    if (const auto *again = std::get_if<PostprocessAgain>(&plan)) {
        // Downloading the file again would leave the first copy beside the second.
        logLine(QStringLiteral("[Tarvio] taskId=%1 后处理曾中断，重新后处理 %2").arg(taskId).arg(again->filePath));
        for (const QString &leftover : MediaFilePaths::workingFilesOf(again->filePath))
            MediaFilePaths::removeQuietly(leftover);
        m_finisher.handleMediaOutputReady(taskId, again->filePath, record->md5.value_or(QString()), record->fileName);
        return;
    }
    const std::optional<MergeInfo> mergeInfo = run.mergeInfo;
    if (!mergeInfo)
        task.transition({.stage = DownloadTaskStage::downloadingVideo});
    if (std::holds_alternative<RefreshExpiredUrl>(plan)) {
        // The task stays downloading while its page is parsed again.
        refreshExpiredUrlAndDownload(taskId, item.id);
        return;
    }

    const qint64 speedLimit = m_context.settings.speedLimitBytesPerSec();
    const auto rawLimit = m_context.services.settings->value(QStringLiteral("speedLimit"));
    logLine(QStringLiteral("[Tarvio] startItemDownload 限速: UI='%1' -> %2 B/s; UserDefaults 原始=%3")
                .arg(m_context.settings.speedLimit)
                .arg(speedLimit)
                .arg(rawLimit ? (rawLimit->isString() ? rawLimit->toString() : QString::number(rawLimit->toDouble()))
                              : QStringLiteral("nil")));

    if (std::holds_alternative<ResumeMerge>(plan)) {
        // Recorded as merging: should the merge fail, the next start merges again.
        if (run.phase != MediaPhase::merging)
            m_context.updateMergePhase(taskId, MediaPhase::merging);
        m_finisher.executeMergedPostProcess(taskId, item.id, *mergeInfo);
        return;
    }
    const DownloadStream &download = std::get<DownloadStream>(plan);
    if (download.recordPhase)
        m_context.updateMergePhase(taskId, *download.recordPhase);
    if (download.clearResumeState) {
        (void)store.clearResumeState(taskId);
        run.dropPendingResumeState();
        record = m_context.fetchRecord(taskId);
    }
    if (download.storeDirectStage)
        task.transition({.stage = DownloadTaskStage::downloadingVideo});
    run.finalOutputPath = download.finalOutputPath;
    startStream(item, download, std::move(record), generation, speedLimit);
}

void TaskRunner::startStream(const DownloadItem &item, const DownloadStream &download,
                             std::optional<DownloadTaskRecord> record, quint64 generation, qint64 speedLimit) {
    const qint64 taskId = *item.dbId;
    const TaskRun &run = m_context.tasks.of(taskId).run;
    const std::optional<MergeInfo> &mergeInfo = run.mergeInfo;
    using Stream = DownloadStream::Stream;
    static const char *const kStreamNames[] = {"DIRECT", "VIDEO phase", "AUDIO phase"};
    logLine(QStringLiteral("[Tarvio] startItemDownload: taskId=%1 [%2], size=%3")
                .arg(taskId)
                .arg(QLatin1String(kStreamNames[int(download.stream)]))
                .arg(download.size));

    // A stored partial download the site says no longer fits this stream starts over.
    const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr;
    if (record && handler && record->progressJson) {
        if (const auto stored = decodeTaskProgress(*record->progressJson)) {
            if (handler->shouldClearMismatchedResumeState(download.url, stored->totalSize, download.size)) {
                logLine(QStringLiteral("[Tarvio] 预检清除不匹配断点 storedTotal=%1 expect=%2")
                            .arg(stored->totalSize)
                            .arg(download.size));
                (void)m_context.services.taskStore->clearResumeState(taskId);
                m_context.tasks.of(taskId).run.dropPendingResumeState();
                record = m_context.fetchRecord(taskId);
            }
        }
    }

    DispatchRequest request;
    request.phase.taskId = taskId;
    request.phase.downloadUrl = download.url;
    request.phase.outputPath = download.outputPath;
    if (download.finalOutputPath)
        request.phase.container = QFileInfo(*download.finalOutputPath).suffix();
    request.phase.downloadSize = download.size;
    const auto audioProfile = [&] {
        return mergeInfo->audioRequestProfile ? mergeInfo->audioRequestProfile
                                              : directRequestProfileOf(record, true, mergeInfo->audioUrl);
    };
    switch (download.stream) {
    case Stream::whole:
        request.phase.requestProfile = directRequestProfileOf(record, false, item.url);
        break;
    case Stream::video:
        request.phase.requestProfile = mergeInfo->videoRequestProfile
                                           ? mergeInfo->videoRequestProfile
                                           : directRequestProfileOf(record, false, item.url);
        break;
    case Stream::audio:
        request.phase.requestProfile = audioProfile();
        break;
    }
    request.phase.fragmentInfo = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio
                                     ? run.audioFragments
                                     : run.videoFragments;
    request.phase.speedLimit = speedLimit;
    // The video of a task whose audio comes apart: should it turn out to be a live stream, its
    // audio is recorded at the same time (PhasePlans::fragmentPlan).
    if (download.stream == Stream::video && run.audioFragments) {
        request.phase.audio = EnginePhase::Companion{
            mergeInfo->audioTmpPath, audioProfile(), run.audioFragments};
    }
    request.record = std::move(record);
    request.generation = generation;
    dispatchDownloadExecution(std::move(request));
}

void TaskRunner::dispatchDownloadExecution(DispatchRequest request) {
    const qint64 taskId = request.phase.taskId;

    // A fragment download stopped earlier resumes from its stored position.
    if (request.record) {
        if (const auto resume = request.record->resumeState()) {
            // Only the position of the stream this phase writes: the finished video stream of a
            // split task must not get its partial files back when the audio stream starts.
            const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
            const auto &position = audioPhase ? resume->audioFragment : resume->videoFragment;
            if (position && position->outputPath == request.phase.outputPath) {
                if (const auto plan = DownloadResumeStateAssembler::buildFragmentSidecarPlan(
                        *position, QFileInfo::exists(position->outputPath + QStringLiteral(".part")),
                        QFileInfo::exists(position->outputPath + QStringLiteral(".ytdl"))))
                    DownloadResumeStateAssembler::applyFragmentSidecarPlan(*plan);
            }
        }
    }

    EnginePhase phase = request.phase;
    phase.torrent = isTorrentTask(request.record, phase.downloadUrl);
    phase.connections = m_context.settings.maxConnections;
    phase.aria2Wanted = m_context.settings.useAria2c;
    phase.downloadFolder = m_context.folderOf(request.record);
    if (request.record)
        phase.progressJson = request.record->progressJson;
    ManifestSource source{ProxyConfig(m_context.services.settings, m_context.services.secrets),
                          m_context.services.cookieStore, {}};
    phase.proxyBarsAria2 = !aria2ProxyOptions(source.proxy.proxyDictionary());
    // What only an engine knows: whether aria2c is there, the limits of a manifest read now.
    m_engines.prepare(phase, source);

    EngineCandidates candidates = m_engines.candidates(phase);
    if (!candidates.readsNetwork()) {
        startChosenEngine(request, candidates.choose(phase, source));
        return;
    }
    // The playlist or manifest is fetched on a worker; the task waits in its slot meanwhile.
    ++m_choicesInFlight;
    platform::dispatchGlobal([alive = m_alive.weak(), candidates = std::move(candidates), request = std::move(request),
                              phase = std::move(phase), source = std::move(source)]() mutable {
        auto chosen = candidates.choose(phase, source);
        platform::dispatchMain([alive, request = std::move(request), chosen = std::move(chosen)]() mutable {
            TaskRunner *const runner = alive.get();
            if (!runner)
                return;
            TaskRunner &self = *runner;
            --self.m_choicesInFlight;
            // Paused, removed or started again while the playlist was fetched: this run is over.
            if (!self.m_context.isCurrentRun(request.phase.taskId, request.generation)) {
                logLine(QStringLiteral("[FragDL] 播放列表返回时任务已不在此次运行: taskId=%1").arg(request.phase.taskId));
                return;
            }
            self.startChosenEngine(request, std::move(chosen));
        });
    });
}

void TaskRunner::rememberFragmentInfo(qint64 taskId, const std::optional<FragmentDownloadInfo> &info,
                                      const std::optional<FragmentDownloadInfo> &audioAlongside) {
    if (!info && !audioAlongside)
        return;
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    TaskRun &run = m_context.tasks.of(taskId).run;
    if (info)
        (audioPhase ? run.audioFragments : run.videoFragments) = *info;
    if (audioAlongside)
        run.audioFragments = *audioAlongside;
    (void)m_context.services.taskStore->updateFragmentJson(taskId,
                                                   fragmentJsonText(FragmentDownloadSources{run.videoFragments, run.audioFragments}));
}

void TaskRunner::startChosenEngine(const DispatchRequest &request,
                                   std::expected<EngineChoice, EngineFailure> chosen) {
    const qint64 taskId = request.phase.taskId;
    if (!chosen) {
        logLine(QStringLiteral("[Tarvio] 无法为任务选定引擎: taskId=%1 %2").arg(taskId).arg(chosen.error().message));
        markItemFailed(taskId, TaskFailureRules::decide(chosen.error()).reason);
        return;
    }
    EngineChoice &choice = *chosen;
    rememberFragmentInfo(taskId, choice.liveInfo, choice.audioLiveInfo);
    const auto *fragments = std::get_if<FragmentPlan>(&choice.plan);
    m_context.tasks.of(taskId).run.recordsAudioAlongside = fragments && !fragments->alongside.isEmpty();
    if (std::holds_alternative<ProgressiveDownloadPlan>(choice.plan)) {
        const DownloadResumeState state =
            buildProgressiveResumeState(taskId, request.phase.downloadUrl, request.phase.downloadSize, request.record);
        m_context.tasks.of(taskId).run.dropPendingResumeState();
        (void)m_context.services.taskStore->updateResumeStateJson(taskId, toJsonText(state));
    }
    EngineRegistration *engine = m_engines.find(choice.engine);
    if (!engine) {
        markItemFailed(taskId, {QStringLiteral("failure.unsupportedPlan"), {choice.engine}});
        return;
    }
    // Its pause, cancel and quit go to this engine from now on.
    Task &task = m_context.tasks.of(taskId);
    task.engine = choice.engine;
    task.record = request.record;

    task.transition({.stage = currentMainTaskStage(taskId)});
    const auto started = engine->start(taskId, choice.plan, choice.speedLimit);
    if (started)
        return;
    logLine(QStringLiteral("[Tarvio] 引擎拒绝启动: taskId=%1 %2").arg(taskId).arg(started.error().message));
    // A run of the task goes on on that engine; its end arrives as usual.
    if (started.error().reason == StartRefused::Reason::alreadyRunning)
        return;
    markItemFailed(taskId, {QStringLiteral("failure.unsupportedPlan"), {started.error().message}});
}

DownloadResumeState TaskRunner::buildProgressiveResumeState(qint64 taskId, const std::optional<QString> &url,
                                                            qint64 totalBytes,
                                                            const std::optional<DownloadTaskRecord> &record) const {
    const std::optional<MergeInfo> mergeInfo = m_context.tasks.get(taskId, &TaskRun::mergeInfo);
    const bool isSplit = mergeInfo.has_value();
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    const auto row = [&]() -> const std::optional<DownloadTaskRecord> & { return record; };

    DownloadResumeState state;
    state.mediaURL = url;
    if (isSplit)
        state.audioURL = mergeInfo->audioUrl;
    const auto &list = m_context.items.items();
    const auto item = std::find_if(list.cbegin(), list.cend(), [&](const DownloadItem &entry) { return entry.dbId == taskId; });
    if (item != list.cend())
        state.downloadedBytes = item->downloadedBytes;
    else if (row())
        state.downloadedBytes = row()->downloadedSize;
    state.totalBytes = totalBytes;
    // The engine keeps its chunk table in the row; the resume state carries it along.
    state.progressJSON = record ? record->progressJson : std::nullopt;
    if (isSplit) {
        const MergeInfo &info = *mergeInfo;
        state.mediaRequestProfile = audioPhase ? (info.audioRequestProfile ? info.audioRequestProfile : info.videoRequestProfile)
                                               : (info.videoRequestProfile ? info.videoRequestProfile : info.audioRequestProfile);
        state.audioRequestProfile = info.audioRequestProfile;
    } else {
        const QString mediaUrl = url ? *url : (row() ? row()->url : QString());
        state.mediaRequestProfile = directRequestProfileOf(row(), audioPhase, mediaUrl);
    }
    if (!state.audioRequestProfile && row()) {
        if (const auto resolved = row()->selectionResolved(); resolved && resolved->audio)
            state.audioRequestProfile = resolved->audio->requestProfile;
    }
    return state;
}

void TaskRunner::handleEngineProgress(const EngineRegistration &engine, const DownloadProgress &progress) {
    const qint64 taskId = progress.taskId;
    // Temporary ids of magnets not yet stored, and tasks without a row in the list, show nothing.
    const auto itemId = m_context.tasks.itemIdOf(taskId);
    if (taskId < 1 || !itemId)
        return;

    Task &task = m_context.tasks.of(taskId);
    TaskRun &run = task.run;
    const EngineTraits traits = engine.traits();
    const std::optional<MergeInfo> mergeInfo = !traits.reportsWholeTask ? run.mergeInfo : std::nullopt;
    const bool isSplit = mergeInfo.has_value();
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    qint64 total = progress.totalBytes;
    qint64 downloaded = progress.downloadedBytes;
    if (isSplit && audioPhase) {
        // Both streams advance one bar: the audio comes after the whole video, whose size is
        // known by now (on disk when the page did not say it).
        const qint64 videoBytes =
            mergeInfo->videoSize > 0 ? mergeInfo->videoSize : QFileInfo(mergeInfo->videoTmpPath).size();
        const qint64 audioBytes = mergeInfo->audioSize > 0 ? mergeInfo->audioSize : progress.totalBytes;
        total = audioBytes > 0 ? videoBytes + audioBytes : 0;
        downloaded = videoBytes + progress.downloadedBytes;
    } else if (isSplit && mergeInfo->videoSize + mergeInfo->audioSize > 0) {
        // The video's share of the bar, when the sizes are known (else the video alone).
        total = mergeInfo->videoSize + mergeInfo->audioSize;
    }

    QString url;
    const bool found = m_context.items.update(*itemId, [&](DownloadItem &item) {
        // Bytes arrive again: the attempt the row waited for works.
        if (item.retry && progress.downloadedBytes > item.retry->fromBytes)
            item.retry.reset();
        item.progress = total >= 1 ? double(downloaded) / double(total) : 0.0;
        // No speed while the transfer waits to try again: nothing moves.
        item.activity = item.retry ? RowActivity::none : RowActivity::transfer;
        item.bytesPerSecond = progress.bytesPerSecond;
        item.downloadedBytes = downloaded;
        // An engine that only estimates the total leaves the size known so far when it has none.
        if (!traits.estimatesTotal || total > 0)
            item.totalBytes = total;
        if (!item.retry && progress.bytesPerSecond > 0 && total > downloaded)
            item.secondsLeft = (total - downloaded) / progress.bytesPerSecond;
        else
            item.secondsLeft.reset();
        url = item.url;
    });
    if (!found)
        return;
    m_context.changed();

    // The engine says which record its reports feed.
    // Nothing here reads the store: what the reports need of the row is the task's own copy.
    struct Keeper final : ResumeKeeper {
        TaskRunner &runner;
        Task &task;
        TaskRun &run;
        const std::optional<MergeInfo> &mergeInfo;
        bool audioPhase;
        const QString &url;
        Keeper(TaskRunner &runner, Task &task, const std::optional<MergeInfo> &mergeInfo, bool audioPhase,
               const QString &url)
            : runner(runner), task(task), run(task.run), mergeInfo(mergeInfo), audioPhase(audioPhase), url(url) {}

        void keepPlainDownload(const DownloadProgress &progress) override {
            const QString mediaUrl = mergeInfo && audioPhase ? mergeInfo->audioUrl : url;
            run.pendingResumeState.reset();
            run.pendingPlainResume = TaskRun::PlainResume{mediaUrl, progress.totalBytes};
        }
        void keepFragmentPosition(const DownloadProgress &progress) override {
            // Video and audio recorded together report their bytes as one: no single stream's
            // position could be told from them (the partial files' own records still are).
            if (run.recordsAudioAlongside)
                return;
            QString outputPath;
            // The file the engine writes (its ".part"/".ytdl" pair lies beside it).
            if (mergeInfo)
                outputPath = audioPhase ? mergeInfo->audioTmpPath : mergeInfo->videoTmpPath;
            else
                outputPath = workingFilePath(runner.m_context.folderOf(runner.recordOf(task)), task.id());
            runner.persistFragmentResumeState(task, progress, outputPath);
        }
        void keepDownloadedSize(qint64 bytes) override { run.pendingDownloadedSize = bytes; }
    } keeper(*this, task, mergeInfo, audioPhase, url);
    engine.keepResumeState(progress, keeper);

    if (!m_progressFlushTimer) {
        m_progressFlushTimer = std::make_unique<QTimer>();
        m_progressFlushTimer->setSingleShot(true);
        m_progressFlushTimer->setInterval(kProgressFlushInterval);
        QObject::connect(m_progressFlushTimer.get(), &QTimer::timeout, &m_queuedCalls, [this] { flushPendingProgress(); });
    }
    if (!m_progressFlushTimer->isActive() && run.hasPendingProgress())
        m_progressFlushTimer->start();
}

void TaskRunner::handleEngineRetry(const DownloadRetry &retry) {
    const auto itemId = m_context.tasks.itemIdOf(retry.taskId);
    if (retry.taskId < 1 || !itemId)
        return;
    const DownloadItem *item = m_context.items.item(*itemId);
    // A report that crossed a pause or the end of the run on its way here.
    if (!item || item->state != DownloadState::downloading)
        return;
    m_context.items.update(*itemId, [&](DownloadItem &changed) {
        changed.retry = TaskRetry{retry.attempt, retry.attempts, TaskFailureRules::retryReason(retry.failure),
                                  retry.downloadedBytes};
        changed.activity = RowActivity::none;
        changed.secondsLeft.reset();
    });
    m_context.changed();
}

const std::optional<DownloadTaskRecord> &TaskRunner::recordOf(Task &task) const {
    // A task whose engine was started before any phase of this session (aria2 resuming a
    // stored download) has no copy yet: its row is read once.
    if (!task.record)
        task.record = m_context.fetchRecord(task.id());
    return task.record;
}

void TaskRunner::persistFragmentResumeState(Task &task, const DownloadProgress &progress, const QString &outputPath) {
    const qint64 taskId = task.id();
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    const std::optional<DownloadTaskRecord> &record = recordOf(task);
    TaskRun &run = task.run;
    const MergeInfo *info = run.mergeInfo ? &*run.mergeInfo : nullptr;

    DownloadResumeState state;
    const DownloadItem *item = m_context.items.itemOfTask(taskId);
    if (item) {
        state.totalBytes = item->totalBytes;
        state.mediaURL = item->url;
    } else if (progress.totalBytes > 0) {
        state.totalBytes = progress.totalBytes;
    } else if (record) {
        state.totalBytes = record->fileSize;
    }
    if (info)
        state.audioURL = info->audioUrl;
    const auto resolved = record ? record->selectionResolved() : std::nullopt;
    if (audioPhase) {
        state.mediaRequestProfile = info ? (info->audioRequestProfile ? info->audioRequestProfile : info->videoRequestProfile)
                                         : std::nullopt;
    } else {
        state.mediaRequestProfile = info && info->videoRequestProfile ? info->videoRequestProfile
                                    : resolved && resolved->video     ? resolved->video->requestProfile
                                                                      : std::nullopt;
    }
    state.audioRequestProfile = info && info->audioRequestProfile ? info->audioRequestProfile
                                : resolved && resolved->audio     ? resolved->audio->requestProfile
                                                                  : std::nullopt;
    state.downloadedBytes = progress.downloadedBytes;
    const DownloadFragmentResumeState position{progress.fragmentIndex.value_or(0), progress.downloadedBytes, outputPath};
    if (audioPhase)
        state.audioFragment = position;
    else
        state.videoFragment = position;
    run.pendingPlainResume.reset();
    run.pendingResumeState = toJsonText(state);
}

void TaskRunner::flushPendingProgress() {
    std::vector<std::pair<qint64, TaskRun *>> pending;
    m_context.tasks.forEach([&](Task &task) {
        if (task.run.hasPendingProgress())
            pending.emplace_back(task.id(), &task.run);
    });
    if (pending.empty())
        return;
    // A plain download's resume state carries the chunk table its engine keeps in the row: read
    // now, once for the second gone by.
    for (const auto &[taskId, run] : pending) {
        if (const auto plain = std::exchange(run->pendingPlainResume, std::nullopt))
            run->pendingResumeState =
                toJsonText(buildProgressiveResumeState(taskId, plain->url, plain->totalBytes, m_context.fetchRecord(taskId)));
    }
    DatabaseManager &store = *m_context.services.taskStore;
    const bool batched = store.beginBatch().has_value();
    for (const auto &[taskId, run] : pending) {
        if (run->pendingResumeState)
            (void)store.updateResumeStateJson(taskId, *run->pendingResumeState);
        if (run->pendingDownloadedSize)
            (void)store.updateProgress(taskId, *run->pendingDownloadedSize, std::nullopt);
        run->dropPendingProgress();
    }
    if (batched)
        (void)store.commitBatch();
}

} // namespace tarvio
