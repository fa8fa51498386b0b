#pragma once

#include "manager/records/merge_info.h"
#include "manager/state/download_items_model.h"
#include "manager/state/download_notification_coordinator.h"
#include "manager/state/manager_settings.h"
#include "manager/task/task.h"
#include "storage/core_services.h"

#include "sites/subtitle_track.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QHash>
#include <QUuid>

#include <functional>
#include <optional>

namespace tarvio {

struct DownloadManagerOptions;

// What the parts of the manager that carry tasks share with the manager that owns them: its
// services and start options, the user's settings, the task list, each task's row identity and
// run, and the notices. Every reference outlives the parts it is handed to; main thread only.
//
// Beside them, what every part reads and writes of a task the same way: its stored row, whether
// a run is still its current one, its files' place, and the records kept with its run and in its
// row at once (the merge record, the subtitle track).
struct TaskRunContext {
    const CoreServices &services;
    const DownloadManagerOptions &options;
    const ManagerSettings &settings;
    DownloadItemsModel &items;
    // Each task: its row identity, its parts and run, its engine.
    TaskTable &tasks;
    DownloadNotificationCoordinator &notifications;
    // Announces, coalesced, that published state changed.
    std::function<void()> changed;

    // The task's row; nothing (logged) when the store cannot read it.
    [[nodiscard]] std::optional<DownloadTaskRecord> fetchRecord(qint64 taskId) const;
    // True while `generation` is the task's current run and its item still downloads.
    [[nodiscard]] bool isCurrentRun(qint64 taskId, quint64 generation) const;
    // `fileName` in `folder`, cleaned to one path component first: no path the manager makes can
    // lead out of the folder, whatever a remote title or a stored row holds.
    [[nodiscard]] static QString pathInFolder(const QString &folder, const QString &fileName);
    // The same in the download folder a new task is made for (the folder setting).
    [[nodiscard]] QString pathInDownloadFolder(const QString &fileName) const;
    // The download folder a stored task belongs to (taskFolder()); the folder setting for a task
    // without a row.
    [[nodiscard]] QString folderOf(const std::optional<DownloadTaskRecord> &record) const;

    // Fails the task for good: shown (and kept) with `reason`, and the user is told. Its stored
    // stage stays where it is when `keepStage`, so that a start goes on from the step that
    // failed (a post-processing step over a file already in place). A task that has ended
    // already (Task::transition) is left as it is. Its slot goes to the queue once the current
    // call has returned.
    void failTask(qint64 taskId, const TaskFailureReason &reason, bool keepStage = false) const;
    // The engine finished the task's transfer: a retry the row showed is over.
    void endRetry(qint64 taskId) const;

    // Stores the task's merge record.
    void persistMergeInfo(qint64 taskId, const MergeInfo &info) const;
    // Records the phase (in the run, and in the merge record which is stored again) and stores
    // the stage it stands for.
    void updateMergePhase(qint64 taskId, MediaPhase phase) const;
    // Puts a stored task's merge record back in its run.
    void restoreMergeInfo(qint64 taskId, const MergeInfo &info) const;
    // Keeps the subtitle track in the run and in the row; none removes both.
    void persistSubtitleTrack(qint64 taskId, const std::optional<SubtitleTrack> &track) const;
};

} // namespace tarvio
