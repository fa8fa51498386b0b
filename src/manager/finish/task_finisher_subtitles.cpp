// A task's subtitle track, the stored progress of its subtitle work, and that work finished on
// its own path when post-processing stopped half-way (a quit, a crash, a pause).
#include "manager/finish/task_finisher.h"

#include "manager/planners/download_persisted_task_load.h"
#include "manager/planners/download_task_persistence_adapter.h"
#include "manager/planners/media_request_profile.h"
#include "manager/planners/stored_selection.h"
#include "manager/records/task_failure_reasons.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "postprocess/embed_subtitle_pp.h"
#include "postprocess/subtitle_download_pp.h"
#include "sites/selection_snapshots.h"
#include "sites/site_parse_error.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/json_object_reader.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"

#include <QFile>
#include <QFileInfo>

namespace tarvio {
namespace {

using platform::logLine;

// Builds the record of progress that a later resume reads. `subtitlePath` is what counts most
// there: processSubtitleAfterDownload skips the download when it names a file on disk, so callers
// pass a path while such a file is kept and `nullopt` while there is none yet or once it has been
// deleted.
DownloadPostprocessState stateOf(DownloadPostprocessStage stage, const QString &filePath,
                                 const std::optional<QString> &subtitlePath, const SubtitleTrack &track) {
    DownloadPostprocessState state;
    state.stage = stage;
    state.filePath = filePath;
    state.subtitlePath = subtitlePath;
    // The state carries its own snapshot of the track, taken when the stage is stored.
    state.track = makeSubtitleSelectionSnapshot(track);
    return state;
}

} // namespace

// Hands the media to the general post-processing with the subtitle part taken out, so the subtitle
// is not fetched or embedded a second time. It serves both ends of the subtitle work: a finished
// embedding and a task without a track.
void TaskFinisher::postProcessAfterSubtitle(qint64 taskId, const QUuid &itemId, const QString &filePath,
                                            const QString &expectedFileName) {
    // The steps an uninterrupted run takes besides the subtitle's (metadata, chapters, container
    // repair, attributes) and its checks of the finished file: the same file either way.
    const auto record = m_context.fetchRecord(taskId);
    PostProcessOrchestrator::Plan plan;
    plan.taskInfo = buildPostProcessTaskInfo(taskId, record, expectedFileName, filePath);
    // Whatever track the row put into the task info is dropped here; otherwise the plan would
    // still carry a subtitle for a file that is already done with it.
    plan.taskInfo.subtitleTrack.reset();
    plan.mediaInput = PostProcessOrchestrator::SingleInput{filePath};
    // The run's own copy goes too. The run is looked up through a pointer because the task may
    // have none, and then there is nothing to clear.
    if (TaskRun *run = m_context.tasks.runOf(taskId))
        run->subtitle.reset();
    // The file is stored as the stage's artifact with an empty hash: none has been worked out at
    // this point, and the steps ahead may still change the bytes.
    executePostProcessPlan(taskId, itemId, plan, expectedFileName, DownloadTaskStage::postProcessing,
                           RowActivity::postProcessing, std::pair(filePath, QString()), {});
}

void TaskFinisher::recoverPostprocessTasksAfterLaunch(const QList<DownloadTaskRecord> &records) {
    // The launch's rows leave out what the resume reads (the parse policy among others): each
    // task that resumes is read whole.
    for (const DownloadTaskRecord &candidate :
         DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(records, m_context.settings.autoStart)) {
        // A row that can no longer be read is skipped, and the remaining candidates still get
        // their turn.
        if (const auto record = m_context.fetchRecord(candidate.id))
            resumeSubtitlePostprocessIfNeeded(record->id, *record);
    }
}

void TaskFinisher::persistPostprocessState(qint64 taskId, const DownloadPostprocessState &state) {
    (void)m_context.services.taskStore->updatePostprocessStateJson(taskId, toJsonText(state));
}

void TaskFinisher::resumeSubtitlePostprocessIfNeeded(qint64 taskId, const DownloadTaskRecord &record) {
    // The planner decides from the row, the run's track and the disk whether there is anything to
    // resume. It is given the file check as a function and answers with the media path, the track
    // and whether the address must be refreshed; no draft means the task is left alone.
    const auto draft = DownloadSubtitlePostprocessPlanner::makeResumeDraft(
        record, m_context.tasks.get(taskId, &TaskRun::subtitle),
        [](const QString &path) { return QFileInfo::exists(path); });
    if (!draft)
        return;
    // The list is brought into its resumed look before any parsing or fetching starts, and a task
    // without a list row stops here with nothing changed.
    if (!applySubtitlePostprocessResumeShell(taskId, draft->track))
        return;
    logLine(QStringLiteral("[Tarvio] taskId=%1 恢复字幕后处理 refresh=%2")
                .arg(taskId)
                .arg(draft->needsFreshSubtitleURL ? 1 : 0));
    // With an address that still serves, or none needed, no page is parsed and the work goes on at
    // once.
    if (!draft->needsFreshSubtitleURL) {
        processSubtitleAfterDownload(taskId, draft->filePath);
        return;
    }

    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(record.siteName);
    if (!handler) {
        markSubtitlePostprocessResumeFailed(taskId, {QStringLiteral("error.unsupportedSite"), {}});
        return;
    }
    // The stored address of the track no longer serves: the page is parsed again for it.
    handler->parseVideo(
        record.rawInput, m_context.services.cookieStore->getCookies(record.siteName), record.parsePolicy(),
        [alive = m_alive.weak(), taskId, record, filePath = draft->filePath, handler](ParsedVideoOutcome outcome) {
            // The outcome is carried to the main thread, where the tasks may be touched, and the
            // finisher is looked up only there, since it can go away while the page is being
            // parsed. The row and path travel as copies because the caller's are gone by then.
            platform::dispatchMain([alive, taskId, record, filePath, handler, outcome = std::move(outcome)] {
                if (TaskFinisher *const finisher = alive.get())
                    finisher->continueWithRefreshedSubtitleTrack(taskId, record, filePath, handler, outcome);
            });
        });
}

void TaskFinisher::continueWithRefreshedSubtitleTrack(qint64 taskId, const DownloadTaskRecord &record,
                                                       const QString &filePath, const VideoSiteHandlerPtr &handler,
                                                       const ParsedVideoOutcome &outcome) {
    if (!outcome) {
        markSubtitlePostprocessResumeFailed(taskId, TaskFailureReasons::refreshFailed(outcome.error()));
        return;
    }
    // Finds in the freshly parsed page what the user had chosen, going by the stored row. A match
    // that has lost its subtitle is treated like no match: without a track there is no address to
    // fetch from.
    const auto match = resolveStoredSelection(*outcome, record);
    if (!match || !match->subtitleTrack) {
        markSubtitlePostprocessResumeFailed(taskId, TaskFailureReasons::subtitleTrackGone());
        return;
    }
    // Stored before the work goes on, because processSubtitleAfterDownload is not passed a track:
    // it looks in the run and then in the row, which it reads again.
    m_context.persistSubtitleTrack(taskId, match->subtitleTrack);
    // Makes the request profile for a given address and format; the site and page are copied in,
    // so the builder does not lean on `record` staying around.
    const DownloadTaskPersistenceAdapter::RequestProfileBuilder profiles =
        [siteName = record.siteName, pageUrl = record.rawInput](const QString &url,
                                                                const std::optional<VideoStreamFormat> &format) {
            return buildRequestProfile(siteName, pageUrl, url, format);
        };
    (void)m_context.services.taskStore->updateSelectionResolvedJson(
        taskId, toJsonText(DownloadTaskPersistenceAdapter::makeResolvedSelection(record, *match, handler.get(), profiles)));
    processSubtitleAfterDownload(taskId, filePath);
}

bool TaskFinisher::applySubtitlePostprocessResumeShell(qint64 taskId, const std::optional<SubtitleTrack> &track) {
    // Both the task's item id and the row behind it must exist before anything is touched, which
    // is what lets a false result mean that nothing changed.
    const auto itemId = m_context.tasks.itemIdOf(taskId);
    if (!itemId || !m_context.items.item(*itemId))
        return false;
    Task &task = m_context.tasks.of(taskId);
    // The media is already complete, so progress is 1.0 (100 %) and the time left is cleared. The
    // activity starts as none; the download and embedding steps set it to subtitle processing when
    // they begin.
    task.transition({.state = DownloadState::downloading, .row = [](DownloadItem &item) {
                         item.progress = 1.0;
                         item.activity = RowActivity::none;
                         item.secondsLeft.reset();
                     }});
    m_context.changed();
    TaskRun &run = task.run;
    run.postprocessActive = true;
    // Without a track from the caller, the one the run may already hold stays.
    if (track)
        run.subtitle = *track;
    return true;
}

void TaskFinisher::markSubtitlePostprocessResumeFailed(qint64 taskId, const TaskFailureReason &reason) {
    logLine(QStringLiteral("[Tarvio] taskId=%1 字幕后处理恢复失败: %2").arg(taskId).arg(reason.text()));
    const auto itemId = m_context.tasks.itemIdOf(taskId);
    if (!itemId)
        return;
    m_context.failTask(taskId, reason, false);
}

// Chooses between three ways on: no track goes to the remaining steps, a subtitle file on disk
// goes to the embedding, anything else to the download.
void TaskFinisher::processSubtitleAfterDownload(qint64 taskId, const QString &filePath) {
    const auto record = m_context.fetchRecord(taskId);
    const auto itemId = m_context.tasks.itemIdOf(taskId);
    if (!record || !itemId)
        return;
    TaskRun &run = m_context.tasks.of(taskId).run;
    // The run's track wins over the stored one, which is decoded from the row only when the run
    // has none.
    std::optional<SubtitleTrack> track = run.subtitle ? run.subtitle : decodeSubtitleTrack(record->subtitleJson);

    // Starts a new generation, so results of earlier work no longer match. For example, a worker
    // that started under 4 comes back when the run is at 5, and isPostprocessingIn(taskId, 4) has
    // it dropped.
    ++run.generation;
    if (!track) {
        // Nothing to fetch or embed: the other steps finish the file.
        (void)m_context.services.taskStore->updatePostprocessStateJson(taskId, std::nullopt);
        postProcessAfterSubtitle(taskId, *itemId, filePath, record->fileName);
        return;
    }

    run.subtitle = *track;
    run.postprocessActive = true;
    const auto state = record->postprocessState();
    // A stored path alone is not enough, as the file may have been deleted since; when it is gone,
    // the subtitle is downloaded again.
    if (state && state->subtitlePath && QFileInfo::exists(*state->subtitlePath)) {
        executeSubtitlePostprocessAction(taskId, *itemId, *record,
                                         DownloadSubtitleEmbedPlan{filePath, *state->subtitlePath, *track});
        return;
    }
    // The subtitle is placed beside the media and named after it. For `/videos/talk.part1.mp4` the
    // folder is `/videos` and the base name `talk.part1`, since completeBaseName cuts only after
    // the last dot.
    const QFileInfo media(filePath);
    executeSubtitlePostprocessAction(taskId, *itemId, *record,
                                     DownloadSubtitleDownloadPlan{filePath, media.path(), media.completeBaseName(), *track});
}

void TaskFinisher::executeSubtitlePostprocessAction(qint64 taskId, const QUuid &itemId, const DownloadTaskRecord &record,
                                                    const DownloadSubtitlePostprocessAction &action) {
    if (const auto *embed = std::get_if<DownloadSubtitleEmbedPlan>(&action)) {
        runSubtitleEmbedStep(taskId, itemId, record.fileName, *embed);
        return;
    }
    const auto &plan = std::get<DownloadSubtitleDownloadPlan>(action);
    logLine(QStringLiteral("[Tarvio] 开始处理字幕: taskId=%1 lang=%2").arg(taskId).arg(plan.track.languageCode));
    // Stage and state are stored before the worker starts, so a quit during the download leaves a
    // row that says where to pick up. No subtitle path is given yet, which makes a resume fetch
    // the file again.
    m_context.tasks.of(taskId).transition({.stage = DownloadTaskStage::subtitleDownloading});
    persistPostprocessState(taskId, stateOf(DownloadPostprocessStage::downloadingSubtitle, plan.filePath, std::nullopt, plan.track));
    m_context.items.update(itemId, [](DownloadItem &item) { item.activity = RowActivity::subtitleProcessing; });
    m_context.changed();

    // Read on the main thread and carried along, to be compared with the run's value when the
    // result returns.
    const quint64 generation = m_context.tasks.get(taskId, &TaskRun::generation);
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(record.siteName);
    const ProxyConfig proxy(m_context.services.settings, m_context.services.secrets);
    const std::shared_ptr<PostProcessRun> stopper = startStoppableWork(taskId);
    platform::dispatchGlobal([alive = m_alive.weak(), taskId, itemId, generation, handler, proxy,
                              cookies = m_context.services.cookieStore, plan, expectedFileName = record.fileName,
                              stopper] {
        // Work stopped before its turn came ends here, without fetching anything or posting a
        // result.
        if (!stopper->begin())
            return;
        // A missing handler also gives no path; the main thread tells the two cases apart by
        // looking at the handler first.
        const std::optional<QString> subtitlePath =
            handler ? DownloadPostprocessPipeline::downloadSubtitle(cookies.get(), proxy, plan.track, *handler,
                                                                   plan.outputDir, plan.baseName,
                                                                   &stopper->cancellation())
                    : std::nullopt;
        stopper->end();
        platform::dispatchMain([alive, taskId, itemId, generation, handler, plan, expectedFileName, subtitlePath,
                                stopper] {
            TaskFinisher *const finisher = alive.get();
            if (!finisher)
                return;
            TaskFinisher &self = *finisher;
            // Removed, paused or started again meanwhile: this result is stale.
            if (!self.endStoppableWork(taskId, stopper) || !self.m_context.tasks.isPostprocessingIn(taskId, generation)) {
                // The stored state of this stage names no subtitle file, so a resume would not
                // find this one; it is deleted instead of being left beside the media.
                if (subtitlePath)
                    QFile::remove(*subtitlePath);
                return;
            }
            if (!handler) {
                self.m_context.failTask(taskId, {QStringLiteral("error.unsupportedSite"), {}}, false);
                self.m_context.tasks.slotFreed();
                return;
            }
            if (!subtitlePath) {
                // The failed state is stored without a path, so another attempt starts with the
                // download.
                self.persistPostprocessState(
                    taskId, stateOf(DownloadPostprocessStage::failed, plan.filePath, std::nullopt, plan.track));
                self.m_context.failTask(taskId, {QStringLiteral("failure.subtitleDownload"), {}}, false);
                self.m_context.tasks.slotFreed();
                return;
            }
            self.runSubtitleEmbedStep(taskId, itemId, expectedFileName,
                                      DownloadSubtitleEmbedPlan{plan.filePath, *subtitlePath, plan.track});
        });
    });
}

void TaskFinisher::runSubtitleEmbedStep(qint64 taskId, const QUuid &itemId, const QString &expectedFileName,
                                        const DownloadSubtitleEmbedPlan &plan) {
    // From here the stored state names the subtitle file, so a task interrupted during the
    // embedding can resume with it and skip the download.
    m_context.tasks.of(taskId).transition({.stage = DownloadTaskStage::subtitleEmbedding});
    persistPostprocessState(taskId,
                            stateOf(DownloadPostprocessStage::embeddingSubtitle, plan.filePath, plan.subtitlePath, plan.track));
    m_context.items.update(itemId, [](DownloadItem &item) { item.activity = RowActivity::subtitleProcessing; });
    m_context.changed();

    const quint64 generation = m_context.tasks.get(taskId, &TaskRun::generation);
    const std::shared_ptr<PostProcessRun> stopper = startStoppableWork(taskId);
    platform::dispatchGlobal([alive = m_alive.weak(), taskId, itemId, generation, tools = m_context.services.tools,
                              plan, expectedFileName, stopper] {
        if (!stopper->begin())
            return;
        logLine(QStringLiteral("[Tarvio] 字幕文件已保存: %1").arg(plan.subtitlePath));
        const bool embedded =
            DownloadPostprocessPipeline::embedSubtitle(*tools, plan.filePath, plan.subtitlePath, plan.track.languageCode,
                                                       plan.track.languageName, {&stopper->cancellation(), {}});
        stopper->end();
        platform::dispatchMain([alive, taskId, itemId, generation, plan, expectedFileName, embedded, stopper] {
            TaskFinisher *const finisher = alive.get();
            if (!finisher)
                return;
            TaskFinisher &self = *finisher;
            // Unlike after a stale download, the subtitle file stays on disk: the stored state
            // names it and a resume can embed it.
            if (!self.endStoppableWork(taskId, stopper) || !self.m_context.tasks.isPostprocessingIn(taskId, generation))
                return;
            if (!embedded) {
                // The path is kept in the failed state, so another attempt can go straight to the
                // embedding while the file exists.
                self.persistPostprocessState(
                    taskId, stateOf(DownloadPostprocessStage::failed, plan.filePath, plan.subtitlePath, plan.track));
                self.m_context.failTask(taskId, {QStringLiteral("failure.subtitleEmbed"), {}}, false);
                self.m_context.tasks.slotFreed();
                return;
            }
            // The separate file is deleted only after a successful embedding, when the media holds
            // its content; the completed state then names no subtitle path.
            QFile::remove(plan.subtitlePath);
            logLine(QStringLiteral("[Tarvio] 字幕已嵌入，已清理外挂文件: %1").arg(plan.subtitlePath));
            self.persistPostprocessState(
                taskId, stateOf(DownloadPostprocessStage::completed, plan.filePath, std::nullopt, plan.track));
            logLine(QStringLiteral("[Tarvio] 字幕嵌入完成: taskId=%1 embedded=1").arg(taskId));
            self.postProcessAfterSubtitle(taskId, itemId, plan.filePath, expectedFileName);
        });
    });
}

} // namespace tarvio
