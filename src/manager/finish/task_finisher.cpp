// What follows a finished download: the audio stream of a split task, the merge, or the move of
// the temporary file to its final name; then post-processing and the completed task.
//
// A finished file replaces a file the user already has only when the user agreed to it for
// that very path; otherwise it takes the first free name "name (1).ext", "name (2).ext", ...
// A replacement is one rename over the old file, once the new one is complete. A merge that
// fails keeps the task's merge record, so the next start merges again instead of downloading
// one stream alone. Torrent files stay where aria2 put them. The SHA-256 of a post-processed file is computed on a worker; its result is
// used only while the task is still in the post-processing it came from.
#include "manager/finish/task_finisher.h"

#include "manager/planners/media_request_profile.h"

#include "engines/direct_http_task_planner.h"
#include "manager/records/persisted_parsed_info_snapshot.h"
#include "manager/records/task_failure_reasons.h"
#include "manager/records/torrent_task.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/tool_locator.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/media_stream_info.h"
#include "postprocess/xattr_metadata_pp.h"
#include "storage/database_manager.h"
#include "storage/localization.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <utility>

namespace tarvio {
namespace {

using platform::freePathFor;
using platform::logLine;

QString lastComponent(const QString &path) { return QFileInfo(path).fileName(); }

// The file name without its extension.
QString baseNameOf(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

PostProcessOrchestrator::PostProcessOptions fixedOptions() {
    PostProcessOrchestrator::PostProcessOptions options;
    options.embedMetadata = true;
    options.embedThumbnail = false;
    options.embedChapters = true;
    options.sponsorBlockMode = SponsorBlockMode::disabled;
    options.extractAudioOnly = false;
    options.fixupContainer = true;
    return options;
}

} // namespace

TaskFinisher::TaskFinisher(TaskRunContext &context, PostProcessOrchestrator &postProcessor)
    : m_context(context), m_postProcessor(postProcessor) {}

TaskFinisher::~TaskFinisher() {
    // Results that arrive from now on find no finisher.
    m_alive.reset();
}

void TaskFinisher::handleMainDownloadCompletion(qint64 taskId, const QString &filePath, const QString &sha256,
                                                bool isFragmentCompletion) {
    // The run is over: progress gathered for it is no longer worth writing, and a retry it
    // showed is done.
    TaskRun &run = m_context.tasks.of(taskId).run;
    run.dropPendingProgress();
    m_context.endRetry(taskId);

    QString expectedFileName;
    if (const DownloadItem *item = m_context.items.itemOfTask(taskId))
        expectedFileName = item->fileName;
    else if (const auto record = m_context.fetchRecord(taskId))
        expectedFileName = record->fileName;
    else
        expectedFileName = lastComponent(filePath);

    if (run.mergeInfo) {
        const MergeInfo info = *run.mergeInfo;
        const MediaPhase phase = run.phase.value_or(info.phase);
        const QString prefix = isFragmentCompletion ? QStringLiteral("[FragDL] ") : QStringLiteral("[Tarvio] ");
        // Recorded together (a live stream), the video's end brings the audio with it.
        const bool both = phase == MediaPhase::audio || (phase == MediaPhase::video && run.recordsAudioAlongside);
        run.recordsAudioAlongside = false;
        if (!both && phase == MediaPhase::video) {
            logLine(prefix + QStringLiteral("视频下载完成，开始下载音频..."));
            startPlannedAudioDownload(taskId, info.audioUrl, info.audioSize, info.audioTmpPath,
                                      m_context.tasks.get(taskId, &TaskRun::audioFragments));
            return;
        }
        if (both) {
            logLine(prefix + QStringLiteral("音频下载完成，开始合并..."));
            const QUuid itemId = m_context.tasks.itemIdOf(taskId).value_or(QUuid::createUuid());
            m_context.updateMergePhase(taskId, MediaPhase::merging);
            executeMergedPostProcess(taskId, itemId, *run.mergeInfo);
            return;
        }
    }

    if (isFragmentCompletion)
        run.videoFragments.reset();
    // A new file: whatever subtitle work an earlier one had done is not in it.
    if (const auto record = m_context.fetchRecord(taskId);
        record && record->postprocessState() && record->postprocessState()->stage == DownloadPostprocessStage::completed)
        (void)m_context.services.taskStore->updatePostprocessStateJson(taskId, std::nullopt);
    const QString finalPath = promoteDownloadTempToFinal(taskId, filePath);
    handleMediaOutputReady(taskId, finalPath, sha256, expectedFileName);
    m_context.tasks.slotFreed();
}

void TaskFinisher::startPlannedAudioDownload(qint64 taskId, const QString &audioUrl, qint64 audioSize,
                                             const QString &outputPath,
                                             const std::optional<FragmentDownloadInfo> &fragmentInfo) {
    if (const auto itemId = m_context.tasks.itemIdOf(taskId); itemId) {
        m_context.items.update(*itemId, [](DownloadItem &item) { item.activity = RowActivity::none; });
        m_context.changed();
    }
    m_context.updateMergePhase(taskId, MediaPhase::audio);
    const auto record = m_context.fetchRecord(taskId);
    const TaskRun &run = m_context.tasks.of(taskId).run;
    EnginePhase phase;
    phase.taskId = taskId;
    phase.downloadUrl = audioUrl;
    phase.outputPath = outputPath;
    phase.downloadSize = audioSize;
    phase.requestProfile = run.mergeInfo && run.mergeInfo->audioRequestProfile
                               ? run.mergeInfo->audioRequestProfile
                               : directRequestProfileOf(record, true, audioUrl);
    phase.fragmentInfo = fragmentInfo;
    phase.speedLimit = m_context.settings.speedLimitBytesPerSec();
    m_context.tasks.needsNextPhase({std::move(phase), record, run.generation});
}

QString TaskFinisher::promoteDownloadTempToFinal(qint64 taskId, const QString &tempPath) {
    TaskRun &run = m_context.tasks.of(taskId).run;
    if (!run.finalOutputPath)
        return tempPath;
    const QString wanted = *run.finalOutputPath;
    // Consumed in every case: a second completion does not move the file again.
    run.finalOutputPath.reset();
    if (wanted == tempPath)
        return tempPath;
    const QString finalPath = finalPathFor(taskId, wanted);
    if (finalPath != wanted)
        logLine(QStringLiteral("[Tarvio] 下载%1 目标已存在，改用 %2").arg(taskId).arg(lastComponent(finalPath)));
    if (const auto moved = MediaFilePaths::replaceFile(tempPath, finalPath); !moved) {
        logLine(QStringLiteral("[Tarvio] 下载%1 重命名失败: %2").arg(taskId).arg(moved.error()));
        return tempPath;
    }
    logLine(QStringLiteral("[Tarvio] 下载%1 临时文件 → %2").arg(taskId).arg(lastComponent(finalPath)));
    return finalPath;
}

QString TaskFinisher::finalPathFor(qint64 taskId, const QString &wanted) const {
    const auto record = m_context.fetchRecord(taskId);
    const std::optional<ReplacedFile> replaced = record ? record->replacedFile() : std::nullopt;
    const QFileInfo existing(wanted);
    // Still the very file the user agreed to replace: not one that took its place, or that
    // changed, since.
    if (replaced && MediaFilePaths::samePath(replaced->path, wanted) && existing.isFile() && !existing.isSymLink() &&
        existing.size() == replaced->size && existing.lastModified().toMSecsSinceEpoch() == replaced->modifiedMsecs) {
        logLine(QStringLiteral("[Tarvio] 下载%1 按用户确认替换 %2").arg(taskId).arg(lastComponent(wanted)));
        return wanted;
    }
    return freePathFor(wanted);
}

void TaskFinisher::handleMediaOutputReady(qint64 taskId, const QString &filePath, const QString &hash,
                                          const QString &expectedFileName) {
    const auto record = m_context.fetchRecord(taskId);
    if (!record) {
        finalizeCompletedTask(taskId, filePath, hash, expectedFileName, Notify::no);
        return;
    }
    // A direct file stays byte for byte as the server gave it (its hash is the source's), and a
    // torrent's files as the torrent gave them (rewritten, they would no longer match its pieces
    // and could not be seeded): no media step rewrites them, and the hash is not read a second
    // time. They only get the attributes that say what they are.
    const bool torrent = isTorrentTask(record, record->url);
    if (record->siteName == QLatin1String(DirectHTTPDownloadProfileBuilder::kSourceSite) || torrent) {
        // A torrent made every file chosen of it, not only the one it is named after: its size
        // is theirs together, as stored when the files were chosen.
        const std::optional<qint64> madeSize =
            torrent && record->fileSize > 0 ? std::optional(record->fileSize) : std::nullopt;
        PostProcessContext attributes;
        attributes.filePath = filePath;
        attributes.title = record->title;
        attributes.author = record->author;
        attributes.siteKey = record->siteName;
        (void)XAttrMetadataPP().run(attributes);
        if (!hash.isEmpty()) {
            finalizeCompletedTask(taskId, filePath, hash, expectedFileName, Notify::yes, madeSize);
            return;
        }
        // A start that found the file already in place has no hash of it yet: read off the main
        // thread, used only while the task is still in this run.
        const quint64 generation = m_context.tasks.get(taskId, &TaskRun::generation);
        platform::dispatchGlobal([alive = m_alive.weak(), taskId, generation, filePath, expectedFileName,
                                  madeSize] {
            const QString computed = platform::sha256File(filePath).value_or(QString());
            platform::dispatchMain([alive, taskId, generation, filePath, expectedFileName, computed, madeSize] {
                TaskFinisher *const finisher = alive.get();
                if (!finisher || !finisher->m_context.isCurrentRun(taskId, generation))
                    return;
                finisher->finalizeCompletedTask(taskId, filePath, computed, expectedFileName, Notify::yes, madeSize);
                finisher->m_context.tasks.slotFreed();
            });
        });
        return;
    }
    PostProcessOrchestrator::Plan plan;
    plan.taskInfo = buildPostProcessTaskInfo(taskId, record, expectedFileName, filePath);
    plan.mediaInput = PostProcessOrchestrator::SingleInput{filePath};
    const QUuid itemId = m_context.tasks.itemIdOf(taskId).value_or(QUuid::createUuid());
    const bool withSubtitle = plan.taskInfo.subtitleTrack.has_value();
    executePostProcessPlan(taskId, itemId, plan, expectedFileName,
                           withSubtitle ? DownloadTaskStage::subtitleDownloading : DownloadTaskStage::postProcessing,
                           withSubtitle ? RowActivity::subtitleProcessing : RowActivity::postProcessing,
                           std::pair(filePath, hash), {});
}

void TaskFinisher::executeMergedPostProcess(qint64 taskId, const QUuid &itemId, const MergeInfo &mergeInfo) {
    const QString expectedFileName = lastComponent(mergeInfo.finalPath);
    // The merge writes to a working file, which takes a free final name once everything is done
    // (handlePostProcessResult): a file already at the final name stays the user's.
    const QString outputPath = mergeWorkingPath(taskId, mergeInfo.finalPath);
    for (const QString &leftover : MediaFilePaths::workingFilesOf(outputPath))
        MediaFilePaths::removeQuietly(leftover);
    // A merge that succeeded before a later step failed has used up its inputs: the steps after
    // the merge run again over the merged file. With both inputs on disk, a cut-off merge is
    // redone from them.
    const bool merged = (!QFileInfo(mergeInfo.videoTmpPath).isFile() || !QFileInfo(mergeInfo.audioTmpPath).isFile()) &&
                        QFileInfo(outputPath).isFile();
    if (!merged)
        MediaFilePaths::removeQuietly(outputPath);
    const auto record = m_context.fetchRecord(taskId);
    PostProcessOrchestrator::Plan plan;
    plan.taskInfo = buildPostProcessTaskInfo(taskId, record, expectedFileName, outputPath);
    if (merged) {
        logLine(QStringLiteral("[Tarvio] taskId=%1 合并已完成，继续后处理 %2").arg(taskId).arg(outputPath));
        plan.mediaInput = PostProcessOrchestrator::SingleInput{outputPath};
    } else {
        plan.mediaInput =
            PostProcessOrchestrator::SplitInput{mergeInfo.videoTmpPath, mergeInfo.audioTmpPath, outputPath};
    }

    auto cleanup = [alive = m_alive.weak(), taskId](bool succeeded) {
        TaskFinisher *const finisher = alive.get();
        if (!finisher)
            return;
        TaskFinisher &self = *finisher;
        // A failed merge keeps its record (phase "merging" and both temporary files): the next
        // start merges again rather than finishing with one stream.
        if (!succeeded)
            return;
        if (TaskRun *run = self.m_context.tasks.runOf(taskId)) {
            run->dropMerge();
            run->videoFragments.reset();
            run->audioFragments.reset();
        }
        (void)self.m_context.services.taskStore->updateMergeInfo(taskId, std::nullopt);
    };
    executePostProcessPlan(taskId, itemId, plan, expectedFileName,
                           merged ? DownloadTaskStage::postProcessing : DownloadTaskStage::merging,
                           merged ? RowActivity::postProcessing : RowActivity::merging,
                           std::nullopt, std::move(cleanup));
}

void TaskFinisher::executePostProcessPlan(qint64 taskId, const QUuid &itemId, const PostProcessOrchestrator::Plan &plan,
                                          const QString &expectedFileName, DownloadTaskStage initialStage,
                                          RowActivity activity,
                                          const std::optional<std::pair<QString, QString>> &initialArtifact,
                                          std::function<void(bool succeeded)> cleanup) {
    Task &task = m_context.tasks.of(taskId);
    TaskRun &run = task.run;
    run.postprocessActive = true;
    task.transition({.state = DownloadState::downloading,
                     .stage = initialStage,
                     .stateToStore = false,
                     .row =
                         [&](DownloadItem &item) {
                             item.progress = 1.0;
                             item.activity = activity;
                             item.secondsLeft.reset();
                             item.downloadedBytes = item.totalBytes;
                             // The row names the file being worked on (a taken name gave it a free one).
                             if (initialArtifact)
                                 item.fileName = lastComponent(initialArtifact->first);
                         },
                     .record =
                         [&](DatabaseManager &store) {
                             if (!initialArtifact)
                                 return;
                             const QString name = lastComponent(initialArtifact->first);
                             (void)store.updateMediaArtifact(taskId, initialArtifact->first, initialArtifact->second,
                                                             name != expectedFileName ? std::optional(name) : std::nullopt);
                         }});
    m_context.changed();

    const quint64 generation = run.generation;
    const std::shared_ptr<PostProcessRun> stopper = startStoppableWork(taskId);
    const AliveGuard<TaskFinisher>::Weak alive = m_alive.weak();
    m_postProcessor.execute(
        plan,
        [alive](qint64 stageTaskId, DownloadTaskStage stage) {
            platform::dispatchMain([alive, stageTaskId, stage] {
                if (TaskFinisher *const finisher = alive.get())
                    finisher->m_context.tasks.of(stageTaskId).transition({.stage = stage});
            });
        },
        [alive, taskId, itemId, generation, expectedFileName, cleanup = std::move(cleanup),
         stopper](const PostProcessOrchestrator::Result &result) {
            platform::dispatchMain([alive, taskId, itemId, generation, expectedFileName, cleanup, result,
                                    stopper] {
                if (TaskFinisher *const finisher = alive.get())
                    finisher->handlePostProcessResult(taskId, itemId, generation, expectedFileName, result,
                                                        cleanup, stopper);
            });
        },
        stopper);
}

std::shared_ptr<PostProcessRun> TaskFinisher::startStoppableWork(qint64 taskId) {
    auto stopper = std::make_shared<PostProcessRun>();
    m_context.tasks.of(taskId).run.postprocess = stopper;
    return stopper;
}

bool TaskFinisher::endStoppableWork(qint64 taskId, const std::shared_ptr<PostProcessRun> &stopper) {
    TaskRun *run = m_context.tasks.runOf(taskId);
    const bool current = run && run->postprocess == stopper;
    if (current)
        run->postprocess.reset();
    if (!stopper->isCancelled())
        return true;
    // Stopped by a pause, a removal or a quit, which decided what becomes of the task.
    logLine(QStringLiteral("[Tarvio] taskId=%1 后处理已停止").arg(taskId));
    if (current && std::exchange(run->startWhenPostprocessEnds, false))
        m_context.tasks.slotFreed();
    return false;
}

void TaskFinisher::keepMergedFile(qint64 taskId, const QString &filePath) {
    const TaskRun *run = m_context.tasks.runOf(taskId);
    const std::optional<MergeInfo> mergeInfo = run ? run->mergeInfo : std::nullopt;
    // The merge may have succeeded before a later step failed or was stopped, and its inputs are
    // gone by now: the merged file is kept where the next start looks for it, and the steps
    // after the merge run again over it.
    if (!mergeInfo || filePath.isEmpty() || MediaFilePaths::samePath(filePath, mergeInfo->videoTmpPath) ||
        MediaFilePaths::samePath(filePath, mergeInfo->audioTmpPath) || !QFileInfo(filePath).isFile())
        return;
    const QString working = mergeWorkingPath(taskId, mergeInfo->finalPath);
    if (MediaFilePaths::samePath(filePath, working))
        return;
    if (const auto moved = MediaFilePaths::replaceFile(filePath, working); !moved)
        logLine(QStringLiteral("[Tarvio] taskId=%1 保留合并文件失败: %2").arg(taskId).arg(moved.error()));
}

void TaskFinisher::handlePostProcessResult(qint64 taskId, const QUuid &itemId, quint64 generation,
                                           const QString &expectedFileName,
                                           const PostProcessOrchestrator::Result &result,
                                           const std::function<void(bool)> &cleanup,
                                           const std::shared_ptr<PostProcessRun> &stopper) {
    // A merge the stopped run had finished is kept (a removed task has no files left).
    if (stopper->isCancelled() && cleanup && m_context.tasks.get(taskId, &TaskRun::postprocess) == stopper)
        keepMergedFile(taskId, result.filePath);
    if (!endStoppableWork(taskId, stopper))
        return;
    // Started again while it ran: a later run decides what becomes of the task.
    TaskRun *run = m_context.tasks.runOf(taskId);
    if (!m_context.tasks.isPostprocessingIn(taskId, generation)) {
        logLine(QStringLiteral("[Tarvio] taskId=%1 后处理结果已过期，忽略 (success=%2)").arg(taskId).arg(result.success));
        return;
    }
    if (!result.success) {
        run->postprocessActive = false;
        if (cleanup) {
            keepMergedFile(taskId, result.filePath);
            cleanup(false);
        }
        const QString raw = result.error ? result.error->description() : QString();
        logLine(QStringLiteral("[Tarvio] taskId=%1 后处理失败: %2").arg(taskId).arg(raw));
        // The stage stays: a start goes on from the file in place instead of downloading again.
        m_context.failTask(taskId, TaskFailureReasons::postProcessing(raw), true);
        m_context.tasks.slotFreed();
        return;
    }
    for (const QString &line : result.logs)
        logLine(QStringLiteral("[Tarvio] PP: %1").arg(line));
    if (cleanup)
        cleanup(true);
    run->subtitle.reset();

    // A merged file leaves its working name for a free final one.
    QString filePath = result.filePath;
    if (MediaFilePaths::samePath(filePath, mergeWorkingPath(taskId, QFileInfo(filePath).path() + QLatin1Char('/') + expectedFileName))) {
        const QString finalPath = finalPathFor(taskId, QFileInfo(filePath).path() + QLatin1Char('/') + expectedFileName);
        if (const auto moved = MediaFilePaths::replaceFile(filePath, finalPath); moved)
            filePath = finalPath;
        else
            logLine(QStringLiteral("[Tarvio] taskId=%1 合并文件改名失败: %2").arg(taskId).arg(moved.error()));
    }

    // Media from a page must be media: a file that is empty, or in which ffmpeg finds no stream
    // (a playlist or an error page saved in its place), fails the task.
    const auto record = m_context.fetchRecord(taskId);
    const bool checkMedia = record && record->siteName != QLatin1String("direct_http") &&
                            !isTorrentTask(record, record->url) && m_context.services.tools->find(QStringLiteral("ffmpeg"));

    // The hash of the finished file is read on a worker; the task stays in post-processing
    // (holding no download slot) until it comes back.
    platform::dispatchGlobal([alive = m_alive.weak(), tools = m_context.services.tools, taskId, itemId, generation,
                              filePath, expectedFileName, checkMedia] {
        std::optional<TaskFailureReason> notMedia;
        std::optional<double> duration;
        if (checkMedia) {
            const QFileInfo file(filePath);
            const auto streams = file.size() > 0 ? DownloadPostprocessPipeline::probeMediaStreams(*tools, filePath)
                                                 : std::nullopt;
            if (file.size() <= 0)
                notMedia = TaskFailureReasons::emptyFile(file.fileName());
            else if (!streams || (streams->count(QStringLiteral("video")) == 0 && streams->count(QStringLiteral("audio")) == 0))
                notMedia = TaskFailureReasons::notMedia(file.fileName());
            else
                duration = streams->durationSec;
        }
        const QString hash = notMedia ? QString() : platform::sha256File(filePath).value_or(QString());
        platform::dispatchMain([alive, taskId, itemId, generation, filePath, expectedFileName, hash, notMedia, duration] {
            TaskFinisher *const finisher = alive.get();
            if (!finisher)
                return;
            TaskFinisher &self = *finisher;
            // Removed, or started again, while the file was read: this result is stale.
            if (!self.m_context.tasks.isPostprocessingIn(taskId, generation)) {
                logLine(QStringLiteral("[Tarvio] taskId=%1 校验返回时任务已变化，忽略").arg(taskId));
                return;
            }
            if (notMedia) {
                logLine(QStringLiteral("[Tarvio] taskId=%1 下载结果不是媒体文件: %2").arg(taskId).arg(filePath));
                // What is on disk is not what was asked for: the next start downloads anew.
                MediaFilePaths::removeQuietly(filePath);
                (void)self.m_context.services.taskStore->clearResumeState(taskId);
                self.m_context.failTask(taskId, *notMedia, false);
                return;
            }
            // A page that did not say how long its media is (a bare stream) gets the length of
            // the file that was made.
            if (duration && *duration >= 1.0) {
                const DownloadItem *item = self.m_context.items.item(itemId);
                if (item && item->durationSeconds.value_or(0) < 1) {
                    const int seconds = int(std::lround(*duration));
                    self.m_context.items.update(itemId,
                                                [seconds](DownloadItem &changed) { changed.durationSeconds = seconds; });
                    (void)self.m_context.services.taskStore->updateDuration(taskId, seconds);
                }
            }
            self.finalizeCompletedTask(taskId, filePath, hash, expectedFileName, Notify::yes);
            self.m_context.tasks.slotFreed();
        });
    });
}

void TaskFinisher::finalizeCompletedTask(qint64 taskId, const QString &filePath, const QString &hash,
                                         const QString &expectedFileName, Notify notify, std::optional<qint64> madeSize) {
    const QString name = lastComponent(filePath);
    const bool renamed = name != expectedFileName;
    // The size of what was made is kept: a stream's size is often unknown until it is done, and
    // a restart shows the row as it was.
    const QFileInfo file(filePath);
    if (!madeSize && file.isFile())
        madeSize = file.size();
    Task &task = m_context.tasks.of(taskId);
    const auto record = [&](DatabaseManager &store) {
        (void)store.updatePostprocessStateJson(taskId, std::nullopt);
        (void)store.clearResumeState(taskId);
        // (the status too)
        (void)store.updateCompletion(taskId, filePath, hash, renamed ? std::optional(name) : std::nullopt, madeSize);
    };
    const auto row = [&](DownloadItem &item) {
        item.progress = 1.0;
        item.activity = RowActivity::none;
        item.secondsLeft.reset();
        item.downloadedBytes = item.totalBytes;
        item.fileName = name;
        if (madeSize) {
            item.totalBytes = *madeSize;
            item.downloadedBytes = *madeSize;
        }
    };
    std::optional<std::pair<QString, QString>> notice;
    if (notify == Notify::yes)
        notice = std::pair(L(QStringLiteral("notification.complete")), filePath);
    if (!task.transition({.state = DownloadState::completed,
                          .stage = DownloadTaskStage::completed,
                          .stateToStore = false,
                          .row = row,
                          .record = record,
                          .notice = notice})) {
        logLine(QStringLiteral("[Tarvio] taskId=%1 任务已结束，忽略完成").arg(taskId));
        return;
    }
    task.run.endRun();
    m_context.changed();
}

PostProcessOrchestrator::TaskInfo TaskFinisher::buildPostProcessTaskInfo(qint64 taskId,
                                                                         const std::optional<DownloadTaskRecord> &record,
                                                                         const QString &expectedFileName,
                                                                         const QString &outputPath) const {
    PostProcessOrchestrator::TaskInfo info;
    info.taskId = taskId;
    info.outputDir = QFileInfo(outputPath).path();
    info.baseName = baseNameOf(expectedFileName);
    info.options = fixedOptions();
    const std::optional<SubtitleTrack> subtitle = m_context.tasks.get(taskId, &TaskRun::subtitle);

    if (!record) {
        const DownloadItem *item = m_context.items.itemOfTask(taskId);
        info.siteName = item && item->siteName && !item->siteName->isEmpty() ? *item->siteName : QStringLiteral("generic");
        info.title = baseNameOf(expectedFileName);
        info.durationMs = item ? qint64(item->durationSeconds.value_or(0)) * 1000 : 0;
        info.thumbnailUrl = item ? item->thumbnailUrl : std::nullopt;
        if (subtitle)
            info.subtitleTrack = subtitle;
        return info;
    }

    const auto snapshot = decodePersistedParsedInfo(record->parsedInfoJson);
    info.siteName = record->siteName;
    info.videoId = snapshot ? snapshot->videoId : QString();
    info.title = snapshot ? snapshot->title : record->title;
    info.author = snapshot ? snapshot->author : record->author;
    info.durationMs = (snapshot ? snapshot->duration : record->duration) * 1000;
    info.thumbnailUrl = snapshot && snapshot->thumbnailUrl ? snapshot->thumbnailUrl : record->thumbnailUrl;
    if (snapshot)
        info.chapters = snapshot->chapters;
    // A file whose subtitle is already in (a run stopped after embedding it) does not get it twice.
    const auto state = record->postprocessState();
    if (state && state->stage == DownloadPostprocessStage::completed && state->filePath &&
        MediaFilePaths::samePath(*state->filePath, outputPath))
        return info;
    if (subtitle) {
        info.subtitleTrack = subtitle;
    } else if (const auto stored = decodeSubtitleTrack(record->subtitleJson)) {
        info.subtitleTrack = stored;
    } else if (snapshot && record->selectedSubtitle) {
        for (const QList<SubtitleTrack> *tracks : {&snapshot->subtitles, &snapshot->automaticCaptions}) {
            const auto match = std::find_if(tracks->cbegin(), tracks->cend(), [&](const SubtitleTrack &track) {
                return track.id == *record->selectedSubtitle;
            });
            if (match != tracks->cend()) {
                info.subtitleTrack = *match;
                break;
            }
        }
    }
    return info;
}

} // namespace tarvio
