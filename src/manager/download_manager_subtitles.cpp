// A task's subtitle track, the stored progress of its subtitle work, and that work finished on
// its own path when post-processing stopped half-way (a quit, a crash, a pause).
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "engines/download_request_headers.h"
#include "manager/download_subtitle_postprocess_planner.h"
#include "manager/download_subtitle_postprocess_resume_coordinator.h"
#include "manager/download_task_persistence_adapter.h"
#include "manager/task_failure_reasons.h"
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

// Builds the progress record that the steps below store. The track goes in as a selection
// snapshot, and the subtitle path stays empty while no file is on disk to name;
// processSubtitleAfterDownload later reads that path to decide whether the embed step can run
// alone.
DownloadPostprocessState stateOf(DownloadPostprocessStage stage, const QString &filePath,
                                 const std::optional<QString> &subtitlePath, const SubtitleTrack &track) {
    DownloadPostprocessState state;
    state.stage = stage;
    state.filePath = filePath;
    state.subtitlePath = subtitlePath;
    state.track = makeSubtitleSelectionSnapshot(track);
    return state;
}

} // namespace

// Parses the task's page again to get a current subtitle track, then hands control back through
// the callbacks. Each way through the outcome handler ends in either markFailed or
// continuePostprocess, so the task is not left waiting once the parse has answered.
void DownloadSubtitlePostprocessResumeCoordinator::refreshSubtitleTrack(const DownloadTaskRecord &record,
                                                                         const QString &filePath,
                                                                         const VideoSiteHandlerPtr &handler,
                                                                         const CookieMap &cookies, Callbacks callbacks) {
    handler->parseVideo(
        record.rawInput, cookies, record.parsePolicy(),
        [record, filePath, handler, callbacks = std::move(callbacks)](ParsedVideoOutcome outcome) {
            // The callbacks reach into the manager's items and runs, so the outcome is moved to
            // the main thread before the first of them is called.
            platform::dispatchMain([record, filePath, handler, callbacks, outcome = std::move(outcome)] {
                if (!outcome) {
                    callbacks.markFailed(TaskFailureReasons::refreshFailed(outcome.error()));
                    return;
                }
                // A match alone is not enough: the page may still offer the video but no longer
                // the chosen subtitle, and both cases fail with the same reason.
                const auto match = callbacks.resolveStoredSelection(*outcome, record);
                if (!match || !match->subtitleTrack) {
                    callbacks.markFailed(TaskFailureReasons::subtitleTrackGone());
                    return;
                }
                // The new track must be stored before continuePostprocess runs, because
                // processSubtitleAfterDownload takes the track from the run and would otherwise
                // work with the old one.
                callbacks.persistSubtitleTrack(match->subtitleTrack);
                callbacks.persistResolvedSelection(*match, handler);
                callbacks.continuePostprocess(filePath);
            });
        });
}

// Keeps the run's copy and the stored JSON of the track in step. Passing no track clears both, and
// a task without a run is accepted in that case.
void DownloadManager::persistSubtitleTrack(qint64 taskId, const std::optional<SubtitleTrack> &track) {
    if (!track) {
        if (TaskRun *run = m_runs.find(taskId))
            run->subtitle.reset();
        (void)m_services.taskStore->updateSubtitleJson(taskId, std::nullopt);
        return;
    }
    m_runs.of(taskId).subtitle = *track;
    (void)m_services.taskStore->updateSubtitleJson(taskId, compactJsonText(toJson(*track)));
}

void DownloadManager::persistPostprocessState(qint64 taskId, const DownloadPostprocessState &state) {
    (void)m_services.taskStore->updatePostprocessStateJson(taskId, toJsonText(state));
}

// Picks up subtitle work that was cut short. The planner decides whether there is anything to
// resume; after that the task either goes straight to processSubtitleAfterDownload or first has
// its page parsed again for a new subtitle address. Without a draft nothing is touched.
void DownloadManager::resumeSubtitlePostprocessIfNeeded(qint64 taskId, const DownloadTaskRecord &record) {
    // The planner gets the file check as a function and the run's track next to the record, so it
    // needs no access to the manager.
    const auto draft = DownloadSubtitlePostprocessPlanner::makeResumeDraft(
        record, m_runs.get(taskId, &TaskRun::subtitle),
        [](const QString &path) { return QFileInfo::exists(path); });
    if (!draft)
        return;
    // The item is put back into its working state before any work starts. If the task is no longer
    // in the list this returns false and the resume ends here.
    if (!applySubtitlePostprocessResumeShell(taskId, draft->track))
        return;
    logLine(QStringLiteral("[Tarvio] taskId=%1 恢复字幕后处理 refresh=%2")
                .arg(taskId)
                .arg(draft->needsFreshSubtitleURL ? 1 : 0));
    if (!draft->needsFreshSubtitleURL) {
        processSubtitleAfterDownload(taskId, draft->filePath);
        return;
    }

    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(record.siteName);
    // The shell above already shows the task as downloading, so a site without a handler must be
    // marked as failed here or the item would stay in that state.
    if (!handler) {
        markSubtitlePostprocessResumeFailed(taskId, {QStringLiteral("error.unsupportedSite"), {}});
        return;
    }
    // The parse can answer after the manager is gone, so the callbacks hold a weak pointer to its
    // alive token and not the manager itself.
    const std::weak_ptr<DownloadManager *> alive = m_alive;
    // Wraps an action so that it receives the manager as its first argument, followed by the
    // callback's own arguments. Once the token has expired the call does nothing.
    const auto withManager = [alive](auto action) {
        return [alive, action](auto &&...arguments) {
            if (const auto manager = alive.lock())
                action(**manager, std::forward<decltype(arguments)>(arguments)...);
        };
    };
    DownloadSubtitlePostprocessResumeCoordinator::Callbacks callbacks;
    // This one is a static function and needs no manager, so it is not wrapped.
    callbacks.resolveStoredSelection = &DownloadManager::resolveStoredSelection;
    callbacks.persistSubtitleTrack = withManager([taskId](DownloadManager &self, const std::optional<SubtitleTrack> &track) {
        self.persistSubtitleTrack(taskId, track);
    });
    // The record is copied into the callback, since the reference passed to this method need not
    // live until the parse answers.
    callbacks.persistResolvedSelection = withManager(
        [taskId, record](DownloadManager &self, const DownloadResolvedMatch &match, const VideoSiteHandlerPtr &site) {
            // The site name and page address come from the stored record, while the address and
            // format of each profile are supplied by the code that calls the builder.
            const DownloadTaskPersistenceAdapter::RequestProfileBuilder profiles =
                [&self, siteName = record.siteName, pageUrl = record.rawInput](
                    const QString &url, const std::optional<VideoStreamFormat> &format) {
                    return self.buildRequestProfile(siteName, pageUrl, url, format);
                };
            (void)self.m_services.taskStore->updateSelectionResolvedJson(
                taskId, toJsonText(DownloadTaskPersistenceAdapter::makeResolvedSelection(record, match, site.get(), profiles)));
        });
    // By now the refreshed track is in the run, so this call finds it there before it would look
    // at the record.
    callbacks.continuePostprocess = withManager([taskId](DownloadManager &self, const QString &filePath) {
        self.processSubtitleAfterDownload(taskId, filePath);
    });
    callbacks.markFailed = withManager([taskId](DownloadManager &self, const TaskFailureReason &reason) {
        self.markSubtitlePostprocessResumeFailed(taskId, reason);
    });
    DownloadSubtitlePostprocessResumeCoordinator::refreshSubtitleTrack(
        record, draft->filePath, handler, m_services.cookieStore->getCookies(record.siteName), std::move(callbacks));
}

// Makes the item and the run look as they do in the middle of subtitle work. Returns false, with
// nothing changed, when the task has no item in the list.
bool DownloadManager::applySubtitlePostprocessResumeShell(qint64 taskId, const std::optional<SubtitleTrack> &track) {
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    if (itemId == m_taskIdToUUID.cend() || !m_items.item(*itemId))
        return false;
    m_items.update(*itemId, [](DownloadItem &item) {
        item.state = DownloadState::downloading;
        // Only subtitle work is left, so the bar stays full, and the old speed and remaining time
        // are cleared to keep stale figures out of the row.
        item.progress = 1.0;
        item.speed.reset();
        item.remainingTime.reset();
    });
    scheduleChanged();
    TaskRun &run = m_runs.of(taskId);
    // Set here already, because a page refresh can take a while before
    // processSubtitleAfterDownload sets it itself.
    run.postprocessActive = true;
    (void)m_services.taskStore->updateStatus(taskId, rawValue(DownloadState::downloading));
    // A missing track leaves the run's present one alone; it does not clear it.
    if (track)
        run.subtitle = *track;
    return true;
}

// The failure is logged even when the task has left the list, but only a task that still has an
// item is marked.
void DownloadManager::markSubtitlePostprocessResumeFailed(qint64 taskId, const TaskFailureReason &reason) {
    logLine(QStringLiteral("[Tarvio] taskId=%1 字幕后处理恢复失败: %2").arg(taskId).arg(reason.text()));
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    if (itemId == m_taskIdToUUID.cend())
        return;
    markItemFailed(taskId, *itemId, reason);
}

// Chooses how the subtitle work goes on: no track completes the task, a subtitle file already on
// disk goes to the embed step, and anything else starts with the subtitle download. A task whose
// record or item is gone is dropped silently.
void DownloadManager::processSubtitleAfterDownload(qint64 taskId, const QString &filePath) {
    const auto record = fetchRecord(taskId);
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    if (!record || itemId == m_taskIdToUUID.cend())
        return;
    TaskRun &run = m_runs.of(taskId);
    // The run's track comes first because a refresh puts the new one there; the stored JSON serves
    // when the run has none, as after a restart.
    std::optional<SubtitleTrack> track = run.subtitle ? run.subtitle : decodeSubtitleTrack(record->subtitleJson);

    // Each pass gets a new number, which makes results of earlier passes stale. A worker started
    // under 4 finds 5 after a second call, and its result is discarded.
    const quint64 generation = ++run.generation;
    if (!track) {
        // Nothing to fetch or embed: the task completes as it is, with the hash read on a worker.
        run.postprocessActive = false;
        (void)m_services.taskStore->updatePostprocessStateJson(taskId, std::nullopt);
        platform::dispatchGlobal([alive = std::weak_ptr(m_alive), taskId, generation, filePath,
                                  expectedFileName = record->fileName] {
            // A file that can't be hashed gives an empty hash, and the task is still completed.
            const QString hash = platform::sha256File(filePath).value_or(QString());
            platform::dispatchMain([alive, taskId, generation, filePath, expectedFileName, hash] {
                const auto manager = alive.lock();
                if (!manager || (*manager)->m_runs.get(taskId, &TaskRun::generation) != generation)
                    return;
                (*manager)->finalizeCompletedTask(taskId, filePath, hash, expectedFileName);
                (*manager)->scheduleDownloads();
            });
        });
        return;
    }

    // Written back because the track may have come from the record, and later passes look in the
    // run first.
    run.subtitle = *track;
    run.postprocessActive = true;
    const auto state = record->postprocessState();
    // The recorded path counts only while its file exists. If the file was deleted in the
    // meantime, the subtitle is downloaded again.
    if (state && state->subtitlePath && QFileInfo::exists(*state->subtitlePath)) {
        executeSubtitlePostprocessAction(taskId, *itemId, *record,
                                         DownloadSubtitleEmbedPlan{filePath, *state->subtitlePath, *track});
        return;
    }
    // The subtitle is saved beside the media under the same base name: for /v/talk.part1.mp4 the
    // folder is /v and the name talk.part1, as only the last suffix is cut.
    const QFileInfo media(filePath);
    executeSubtitlePostprocessAction(taskId, *itemId, *record,
                                     DownloadSubtitleDownloadPlan{filePath, media.path(), media.completeBaseName(), *track});
}

// Runs the chosen plan. An embed plan goes directly to runSubtitleEmbedStep; a download plan
// fetches the file on a worker, returns to the main thread and then enters the same embed step.
void DownloadManager::executeSubtitlePostprocessAction(qint64 taskId, const QUuid &itemId, const DownloadTaskRecord &record,
                                                       const DownloadSubtitlePostprocessAction &action) {
    if (const auto *embed = std::get_if<DownloadSubtitleEmbedPlan>(&action)) {
        runSubtitleEmbedStep(taskId, itemId, record.fileName, *embed);
        return;
    }
    const auto &plan = std::get<DownloadSubtitleDownloadPlan>(action);
    logLine(QStringLiteral("[Tarvio] 开始处理字幕: taskId=%1 lang=%2").arg(taskId).arg(plan.track.languageCode));
    (void)m_services.taskStore->updateTaskStage(taskId, DownloadTaskStage::subtitleDownloading);
    // Stored before the worker starts and without a subtitle path, so work interrupted here begins
    // again with the download and not with the embed.
    persistPostprocessState(taskId, stateOf(DownloadPostprocessStage::downloadingSubtitle, plan.filePath, std::nullopt, plan.track));
    // With no transfer speed to show, the speed field carries the status text.
    m_items.update(itemId, [](DownloadItem &item) { item.speed = L(QStringLiteral("status.subtitleProcessing")); });
    scheduleChanged();

    // Read and not raised: the number belongs to the pass that processSubtitleAfterDownload
    // opened, and both steps of that pass check against it.
    const quint64 generation = m_runs.get(taskId, &TaskRun::generation);
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(record.siteName);
    const ProxyConfig proxy(m_services.settings, m_services.secrets);
    // The worker takes copies and the weak alive token, never the manager itself, because the
    // manager may be destroyed while the download runs.
    platform::dispatchGlobal([alive = std::weak_ptr(m_alive), taskId, itemId, generation, handler, proxy,
                              cookies = m_services.cookieStore, plan, expectedFileName = record.fileName] {
        const std::optional<QString> subtitlePath =
            handler ? DownloadPostprocessPipeline::downloadSubtitle(cookies.get(), proxy, plan.track, *handler,
                                                                   plan.outputDir, plan.baseName)
                    : std::nullopt;
        platform::dispatchMain([alive, taskId, itemId, generation, handler, plan, expectedFileName, subtitlePath] {
            const auto manager = alive.lock();
            if (!manager)
                return;
            DownloadManager &self = **manager;
            // Removed, paused or started again meanwhile: this result is stale.
            if (!self.m_runs.isPostprocessingIn(taskId, generation)) {
                if (subtitlePath)
                    QFile::remove(*subtitlePath);
                return;
            }
            // Tested before the path, since a missing handler also leaves the path empty and would
            // be reported as a failed download.
            if (!handler) {
                self.markItemFailed(taskId, itemId, {QStringLiteral("error.unsupportedSite"), {}});
                self.scheduleDownloads();
                return;
            }
            if (!subtitlePath) {
                // The failed state keeps the track but names no subtitle file, so a later pass
                // downloads it again.
                self.persistPostprocessState(
                    taskId, stateOf(DownloadPostprocessStage::failed, plan.filePath, std::nullopt, plan.track));
                self.markItemFailed(taskId, itemId, {QStringLiteral("failure.subtitleDownload"), {}});
                self.scheduleDownloads();
                return;
            }
            self.runSubtitleEmbedStep(taskId, itemId, expectedFileName,
                                      DownloadSubtitleEmbedPlan{plan.filePath, *subtitlePath, plan.track});
        });
    });
}

// Embeds the subtitle file into the media on a worker, then completes or fails the task on the
// main thread. It is reached after a fresh download and also directly, when an earlier pass left
// its subtitle file behind.
void DownloadManager::runSubtitleEmbedStep(qint64 taskId, const QUuid &itemId, const QString &expectedFileName,
                                           const DownloadSubtitleEmbedPlan &plan) {
    (void)m_services.taskStore->updateTaskStage(taskId, DownloadTaskStage::subtitleEmbedding);
    // The subtitle path is now part of the stored state, which lets an interrupted embed be
    // repeated without another download.
    persistPostprocessState(taskId,
                            stateOf(DownloadPostprocessStage::embeddingSubtitle, plan.filePath, plan.subtitlePath, plan.track));
    m_items.update(itemId, [](DownloadItem &item) { item.speed = L(QStringLiteral("status.subtitleProcessing")); });
    scheduleChanged();

    const quint64 generation = m_runs.get(taskId, &TaskRun::generation);
    platform::dispatchGlobal([alive = std::weak_ptr(m_alive), taskId, itemId, generation, tools = m_services.tools, plan,
                              expectedFileName] {
        logLine(QStringLiteral("[Tarvio] 字幕文件已保存: %1").arg(plan.subtitlePath));
        const bool embedded = DownloadPostprocessPipeline::embedSubtitle(
            *tools, plan.filePath, plan.subtitlePath, plan.track.languageCode, plan.track.languageName);
        // The hash is taken after the embed so that it covers the file with its subtitle; a failed
        // embed skips the read.
        const QString hash = embedded ? platform::sha256File(plan.filePath).value_or(QString()) : QString();
        platform::dispatchMain([alive, taskId, itemId, generation, plan, expectedFileName, embedded, hash] {
            const auto manager = alive.lock();
            if (!manager)
                return;
            DownloadManager &self = **manager;
            // A stale result leaves the subtitle file in place here, because its path is in the
            // stored state and a later pass can use it.
            if (!self.m_runs.isPostprocessingIn(taskId, generation))
                return;
            if (!embedded) {
                // Keeps the subtitle path, so another pass can go straight to the embed step as
                // long as the file exists.
                self.persistPostprocessState(
                    taskId, stateOf(DownloadPostprocessStage::failed, plan.filePath, plan.subtitlePath, plan.track));
                self.markItemFailed(taskId, itemId, {QStringLiteral("failure.subtitleEmbed"), {}});
                self.scheduleDownloads();
                return;
            }
            // The separate file is removed only once its content is inside the media; the
            // completed state below therefore carries no subtitle path.
            QFile::remove(plan.subtitlePath);
            logLine(QStringLiteral("[Tarvio] 字幕已嵌入，已清理外挂文件: %1").arg(plan.subtitlePath));
            self.persistPostprocessState(
                taskId, stateOf(DownloadPostprocessStage::completed, plan.filePath, std::nullopt, plan.track));
            self.finalizeCompletedTask(taskId, plan.filePath, hash, expectedFileName);
            // The run is looked up again after finalizing, and may be absent, so no reference from
            // before that call is used.
            if (TaskRun *run = self.m_runs.find(taskId))
                run->subtitle.reset();
            logLine(QStringLiteral("[Tarvio] 字幕嵌入完成: taskId=%1 embedded=1").arg(taskId));
            if (self.m_settings.showNotifications)
                self.m_notifications.sendNotification(self.m_settings.showNotifications, L(QStringLiteral("notification.complete")),
                                                      plan.filePath);
            self.scheduleDownloads();
        });
    });
}

} // namespace tarvio
