/*
 * Applies the changes that several steps of a task share to up to three places: the stored row
 * through services.taskStore, the run in memory through tasks, and the list item through items.
 * Failures and stage changes go through Task::transition, which can refuse a failure. Changes of
 * merge phase or subtitle track reach both run and store, while restoring a merge record fills the
 * run alone.
 */
#include "manager/task/task_run_context.h"

#include "manager/planners/download_task_creation_planner.h"
#include "manager/records/task_folder.h"
#include "platform/log.h"
#include "storage/database_manager.h"
#include "storage/json_object_reader.h"
#include "storage/localization.h"
#include "sites/file_name_rules.h"

#include <algorithm>

namespace tarvio {

using platform::logLine;

std::optional<DownloadTaskRecord> TaskRunContext::fetchRecord(qint64 taskId) const {
    const auto row = services.taskStore->fetchTask(taskId);
    if (!row) {
        logLine(QStringLiteral("[Tarvio] 读取任务失败: taskId=%1 error=%2").arg(taskId).arg(row.error().description()));
        return std::nullopt;
    }
    return *row;
}

bool TaskRunContext::isCurrentRun(qint64 taskId, quint64 generation) const {
    // The generation is compared as well as the state because a restarted task is downloading
    // again: with run 4 current, a late callback carrying 3 must get false although the item's
    // state would pass.
    if (tasks.get(taskId, &TaskRun::generation) != generation)
        return false;
    const auto itemId = tasks.itemIdOf(taskId);
    if (!itemId)
        return false;
    const auto &list = items.items();
    // An item that is no longer in the list matches nothing, so its run does not count as current.
    return std::any_of(list.cbegin(), list.cend(), [&](const DownloadItem &item) {
        return item.id == *itemId && item.state == DownloadState::downloading;
    });
}

QString TaskRunContext::pathInFolder(const QString &folder, const QString &fileName) {
    return folder + QLatin1Char('/') + FileNameRules::cleanedFileName(fileName);
}

QString TaskRunContext::pathInDownloadFolder(const QString &fileName) const {
    return pathInFolder(settings.downloadPath, fileName);
}

QString TaskRunContext::folderOf(const std::optional<DownloadTaskRecord> &record) const {
    return record ? taskFolder(*record, settings.downloadPath) : settings.downloadPath;
}

void TaskRunContext::failTask(qint64 taskId, const TaskFailureReason &reason, bool keepStage) const {
    // What the log keeps: what the user reads, and what the failing part said itself.
    const QString logged =
        reason.technical.isEmpty() ? reason.text() : reason.text() + QStringLiteral(" [") + reason.technical + u']';
    Task &task = tasks.of(taskId);
    // A nullopt stage leaves the stored one alone. The row change clears the activity and the
    // remaining time, which would otherwise linger on a failed row.
    const bool ended = task.transition({.state = DownloadState::failed,
                                        .stage = keepStage ? std::nullopt : std::optional(DownloadTaskStage::failed),
                                        .failure = reason,
                                        .row = [](DownloadItem &item) {
                                            item.activity = RowActivity::none;
                                            item.secondsLeft.reset();
                                        },
                                        .notice = std::pair(L(QStringLiteral("notification.failed")), reason.text())});
    // Returning here keeps a late second failure from ending the run and freeing the slot again.
    if (!ended) {
        logLine(QStringLiteral("[Tarvio] 任务已结束，忽略失败: taskId=%1 reason=%2").arg(QString::number(taskId), logged));
        return;
    }
    logLine(QStringLiteral("[Tarvio] 下载失败: taskId=%1 reason=%2").arg(QString::number(taskId), logged));
    task.run.endRun();
    changed();
    tasks.slotFreedSoon();
}

void TaskRunContext::endRetry(qint64 taskId) const {
    const auto itemId = tasks.itemIdOf(taskId);
    if (!itemId)
        return;
    // Looking before updating spares the list an update and the listeners an announcement when no
    // retry is shown.
    const DownloadItem *item = items.item(*itemId);
    if (!item || !item->retry)
        return;
    items.update(*itemId, [](DownloadItem &changed) { changed.retry.reset(); });
    changed();
}

void TaskRunContext::persistMergeInfo(qint64 taskId, const MergeInfo &info) const {
    (void)services.taskStore->updateMergeInfo(taskId, toJsonText(info));
}

void TaskRunContext::updateMergePhase(qint64 taskId, MediaPhase phase) const {
    TaskRun &run = tasks.of(taskId).run;
    run.phase = phase;
    // The phase in the run and in its merge record must agree, since a restore takes the run's
    // phase from the record. Without a record, only the run's phase and the stage change.
    if (run.mergeInfo) {
        run.mergeInfo->phase = phase;
        persistMergeInfo(taskId, *run.mergeInfo);
    }
    tasks.of(taskId).transition({.stage = downloadTaskStage(phase)});
}

void TaskRunContext::restoreMergeInfo(qint64 taskId, const MergeInfo &info) const {
    tasks.of(taskId).run.mergeInfo = info;
    tasks.of(taskId).run.phase = info.phase;
    logLine(QStringLiteral("[Tarvio] 恢复合并信息: taskId=%1 phase=%2 vSize=%3 aSize=%4")
                .arg(QString::number(taskId), rawValue(info.phase), QString::number(info.videoSize),
                     QString::number(info.audioSize)));
}

void TaskRunContext::persistSubtitleTrack(qint64 taskId, const std::optional<SubtitleTrack> &track) const {
    if (!track) {
        // The run may be absent here; the row's track is cleared all the same.
        if (TaskRun *run = tasks.runOf(taskId))
            run->subtitle.reset();
        (void)services.taskStore->updateSubtitleJson(taskId, std::nullopt);
        return;
    }
    tasks.of(taskId).run.subtitle = *track;
    (void)services.taskStore->updateSubtitleJson(taskId, compactJsonText(toJson(*track)));
}

} // namespace tarvio
