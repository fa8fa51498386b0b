// The download queue: how many waiting tasks start, which, and what a start checks and stores
// before one phase of the task goes to an engine.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "engines/download_task_progress.h"
#include "manager/download_subtitle_postprocess_planner.h"
#include "manager/torrent_task.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "postprocess/media_file_paths.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "storage/localization.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <algorithm>
#include <variant>

namespace tarvio {
namespace {

using platform::logLine;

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

// What a start does: download one phase now, or only merge what both streams left on disk.
struct ExecutionPlan {
    QString outputPath;
    std::optional<QString> finalOutputPath;
    qint64 downloadSize = 0;
    QString downloadUrl;
    std::optional<DownloadRequestProfile> requestProfile;
    MediaPhase phase = MediaPhase::video;
    std::optional<MediaPhase> mergePhaseUpdate;
    bool shouldClearResumeState = false;
    bool shouldPersistDirectStage = false;
};
struct ResumeMerge {};
using ExecutionAction = std::variant<ExecutionPlan, ResumeMerge>;

} // namespace

DownloadTaskStage DownloadManager::currentMainTaskStage(qint64 taskId) const {
    return downloadTaskStage(m_runs.get(taskId, &TaskRun::phase));
}

std::optional<DownloadTaskRecord> DownloadManager::fetchRecord(qint64 taskId) const {
    const auto row = m_services.taskStore->fetchTask(taskId);
    if (!row) {
        logLine(QStringLiteral("[Tarvio] 读取任务失败: taskId=%1 error=%2").arg(taskId).arg(row.error().description()));
        return std::nullopt;
    }
    return *row;
}

bool DownloadManager::isCurrentRun(qint64 taskId, quint64 generation) const {
    if (m_runs.get(taskId, &TaskRun::generation) != generation)
        return false;
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    if (itemId == m_taskIdToUUID.cend())
        return false;
    const auto &list = items();
    return std::any_of(list.cbegin(), list.cend(), [&](const DownloadItem &item) {
        return item.id == *itemId && item.state == DownloadState::downloading;
    });
}

void DownloadManager::scheduleDownloads() {
    const auto &list = items();
    const qsizetype active = std::count_if(list.cbegin(), list.cend(), [&](const DownloadItem &item) {
        return item.state == DownloadState::downloading && !(item.dbId && m_runs.isPostprocessActive(*item.dbId));
    });
    const qsizetype waiting = std::count_if(list.cbegin(), list.cend(),
                                            [](const DownloadItem &item) { return item.state == DownloadState::waiting; });
    const qsizetype freeSlots = qsizetype(m_options->maxRunningDownloads) - active;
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
        const DownloadItem *current = m_items.item(item.id);
        if (current && current->state == DownloadState::waiting)
            startItemDownload(item);
    }
}

void DownloadManager::startItemDownload(const DownloadItem &item) {
    if (!item.dbId) {
        logLine(QStringLiteral("[Tarvio] startItemDownload: no dbId"));
        return;
    }
    const qint64 taskId = *item.dbId;
    const auto &list = items();
    const auto found = std::find_if(list.cbegin(), list.cend(), [&](const DownloadItem &entry) { return entry.id == item.id; });
    if (found == list.cend()) {
        logLine(QStringLiteral("[Tarvio] startItemDownload: item not found"));
        return;
    }
    // Paused inside post-processing and started again before that run ended: the run is taken
    // back rather than a second one queued over the same files.
    TaskRun &run = m_runs.of(taskId);
    if (run.postprocessRun) {
        run.generation = *run.postprocessRun;
        run.postprocessActive = true;
        clearFailureReason(taskId, item.id);
        m_items.update(item.id, [](DownloadItem &entry) {
            entry.state = DownloadState::downloading;
            entry.progress = 1.0;
            entry.speed = L(QStringLiteral("status.postProcessing"));
        });
        (void)m_services.taskStore->updateStatus(taskId, rawValue(DownloadState::downloading));
        scheduleChanged();
        return;
    }
    std::optional<DownloadTaskRecord> record = fetchRecord(taskId);
    clearFailureReason(taskId, item.id);
    if (record && DownloadSubtitlePostprocessPlanner::shouldResume(*record)) {
        resumeSubtitlePostprocessIfNeeded(taskId, *record);
        return;
    }

    // A new run: results of work still out for an earlier run of the task no longer apply.
    const quint64 generation = ++run.generation;
    m_items.update(item.id, [](DownloadItem &entry) { entry.state = DownloadState::downloading; });
    // Every file of a task goes to the download folder: it is made when it is missing (a new
    // machine, or a folder removed since it was chosen); one that cannot be made or written fails
    // the task with the folder and the cause.
    if (const auto problem = downloadFolderProblem(m_settings.downloadPath)) {
        markItemFailed(taskId, item.id, TaskFailureReasons::downloadFolder(m_settings.downloadPath, *problem));
        return;
    }
    // Stopped inside post-processing (a quit or a crash) with its file already in place: the
    // post-processing runs again on that file. Downloading it again would leave the first copy
    // beside the second.
    if (record && !run.merge && record->taskStage == rawValue(DownloadTaskStage::postProcessing) &&
        record->filePath && QFileInfo(*record->filePath).isFile()) {
        logLine(QStringLiteral("[Tarvio] taskId=%1 后处理曾中断，重新后处理 %2").arg(taskId).arg(*record->filePath));
        (void)m_services.taskStore->updateStatus(taskId, QStringLiteral("downloading"));
        for (const QString &leftover : MediaFilePaths::workingFilesOf(*record->filePath))
            MediaFilePaths::removeQuietly(leftover);
        handleMediaOutputReady(taskId, *record->filePath, record->md5.value_or(QString()), record->fileName);
        return;
    }
    scheduleChanged();
    (void)m_services.taskStore->updateStatus(taskId, QStringLiteral("downloading"));
    const std::optional<AudioInfo> merge = run.merge;
    const bool isSplit = merge.has_value();
    if (!isSplit)
        (void)m_services.taskStore->updateTaskStage(taskId, DownloadTaskStage::downloadingVideo);

    const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr;
    // An expired stream address is not tried: the page is parsed again and the task starts with
    // the fresh one (it stays downloading meanwhile).
    if (handler &&
        (handler->isStreamUrlExpired(item.url) || (isSplit && handler->isStreamUrlExpired(merge->audioUrl)))) {
        refreshExpiredUrlAndDownload(taskId, item.id);
        return;
    }

    const qint64 speedLimit = speedLimitBytesPerSecForDownloads();
    const auto rawLimit = m_services.settings->value(QStringLiteral("speedLimit"));
    logLine(QStringLiteral("[Tarvio] startItemDownload 限速: UI='%1' -> %2 B/s; UserDefaults 原始=%3")
                .arg(m_settings.speedLimit)
                .arg(speedLimit)
                .arg(rawLimit ? (rawLimit->isString() ? rawLimit->toString() : QString::number(rawLimit->toDouble()))
                              : QStringLiteral("nil")));

    // The decision: a torrent goes to aria2 into the download folder as it is; a single stream
    // into a hidden temporary file promoted at the end; a split task by its phase and the
    // temporary files on disk.
    ExecutionAction action;
    if (!isSplit) {
        ExecutionPlan plan;
        if (isTorrentTask(record, item.url)) {
            plan.outputPath = m_settings.downloadPath;
        } else {
            plan.outputPath = m_settings.downloadPath + QStringLiteral("/.") + QString::number(taskId) + QStringLiteral(".dl");
            plan.finalOutputPath = pathInDownloadFolder(item.fileName);
        }
        plan.downloadSize = record ? record->fileSize : 0;
        plan.downloadUrl = item.url;
        plan.requestProfile = directRequestProfile(record, false, item.url);
        plan.shouldPersistDirectStage = true;
        action = plan;
    } else {
        const AudioInfo &info = *merge;
        const std::optional<MediaPhase> phase = run.phase;
        auto audioPlan = [&](bool firstAudioStart) {
            ExecutionPlan plan;
            plan.outputPath = info.audioTmpPath;
            plan.downloadSize = info.audioSize;
            plan.downloadUrl = info.audioUrl;
            plan.requestProfile = info.audioRequestProfile ? info.audioRequestProfile
                                                           : directRequestProfile(record, true, info.audioUrl);
            plan.phase = MediaPhase::audio;
            if (firstAudioStart) {
                plan.mergePhaseUpdate = MediaPhase::audio;
                plan.shouldClearResumeState = true;
            }
            return plan;
        };
        if (phase == MediaPhase::merging) {
            action = ResumeMerge{};
        } else if (phase == MediaPhase::audio) {
            if (isComplete(info.audioTmpPath, info.audioSize))
                action = ResumeMerge{};
            else
                action = audioPlan(false);
        } else if (isComplete(info.videoTmpPath, info.videoSize)) {
            action = audioPlan(true);
        } else {
            ExecutionPlan plan;
            plan.outputPath = info.videoTmpPath;
            plan.downloadSize = info.videoSize;
            plan.downloadUrl = item.url;
            plan.requestProfile = info.videoRequestProfile ? info.videoRequestProfile
                                                           : directRequestProfile(record, false, item.url);
            if (!phase)
                plan.mergePhaseUpdate = MediaPhase::video;
            action = plan;
        }
    }

    if (std::holds_alternative<ResumeMerge>(action)) {
        // Recorded as merging: should the merge fail, the next start merges again.
        if (run.phase != MediaPhase::merging)
            updateMergePhase(taskId, MediaPhase::merging);
        executeMergedPostProcess(taskId, item.id, *merge, false);
        return;
    }
    const ExecutionPlan plan = std::get<ExecutionPlan>(action);
    if (plan.mergePhaseUpdate)
        updateMergePhase(taskId, *plan.mergePhaseUpdate);
    if (plan.shouldClearResumeState) {
        (void)m_services.taskStore->clearResumeState(taskId);
        run.pendingResumeState.reset();
        record = fetchRecord(taskId);
    }
    if (plan.shouldPersistDirectStage)
        (void)m_services.taskStore->updateTaskStage(taskId, DownloadTaskStage::downloadingVideo);
    run.finalOutputPath = plan.finalOutputPath;

    if (plan.phase == MediaPhase::audio)
        logLine(QStringLiteral("[Tarvio] startItemDownload: taskId=%1 [AUDIO phase], size=%2").arg(taskId).arg(plan.downloadSize));
    else if (isSplit)
        logLine(QStringLiteral("[Tarvio] startItemDownload: taskId=%1 [VIDEO phase], size=%2").arg(taskId).arg(plan.downloadSize));
    else
        logLine(QStringLiteral("[Tarvio] startItemDownload: taskId=%1 [DIRECT], size=%2").arg(taskId).arg(plan.downloadSize));

    // A stored partial download the site says no longer fits this stream starts over.
    if (record && handler && record->progressJson) {
        if (const auto stored = decodeTaskProgress(*record->progressJson)) {
            if (handler->shouldClearMismatchedResumeState(plan.downloadUrl, stored->totalSize, plan.downloadSize)) {
                logLine(QStringLiteral("[Tarvio] 预检清除不匹配断点 storedTotal=%1 expect=%2")
                            .arg(stored->totalSize)
                            .arg(plan.downloadSize));
                (void)m_services.taskStore->clearResumeState(taskId);
                run.pendingResumeState.reset();
                record = fetchRecord(taskId);
            }
        }
    }

    std::optional<FragmentDownloadInfo> fragmentInfo;
    if (currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio)
        fragmentInfo = audioFragmentInfo(taskId);
    else
        fragmentInfo = this->fragmentInfo(taskId);

    DispatchRequest request;
    request.phase.taskId = taskId;
    request.phase.downloadUrl = plan.downloadUrl;
    request.phase.outputPath = plan.outputPath;
    request.phase.downloadSize = plan.downloadSize;
    request.phase.requestProfile = plan.requestProfile;
    request.phase.fragmentInfo = fragmentInfo;
    request.phase.speedLimit = speedLimit;
    request.record = record;
    request.generation = generation;
    dispatchDownloadExecution(std::move(request));
}

} // namespace tarvio
