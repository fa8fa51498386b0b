#pragma once

#include "manager/common/alive_guard.h"
#include "manager/records/merge_info.h"
#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "manager/records/engine_phase.h"
#include "manager/task/task_run_context.h"
#include "postprocess/post_process_orchestrator.h"
#include "sites/download_selection_resolver.h"
#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"
#include "sites/video_site_handler.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarvio {

// Takes a task from its finished download to a filed, completed task: the audio stream of a
// split task after its video, the merge, the move of the temporary file to its final name,
// post-processing, the subtitle work (also when it resumes after a quit, a crash or a pause),
// the checks of the finished file and the completed row.
//
// The runner hands it each task whose media is on disk. It does not know the runner: the audio
// phase of a split task, the failures it meets and the slots it frees go to the tasks' table,
// which the queue listens to.
//
// Owned by the manager, made once its engines, its context and the runner exist; main thread
// only. Work
// done on workers and on the post-processor's queue comes back to the main thread and is
// dropped once the finisher is gone, or when the task has been stopped or started again since
// (its run's generation).
class TaskFinisher {
public:
    // `context` and `postProcessor` must outlive the finisher.
    TaskFinisher(TaskRunContext &context, PostProcessOrchestrator &postProcessor);
    ~TaskFinisher();
    TaskFinisher(const TaskFinisher &) = delete;
    TaskFinisher &operator=(const TaskFinisher &) = delete;

    // --- Completion and post-processing (task_finisher.cpp) ---

    // An engine finished the task's current stream at `filePath`: a split task's video goes on
    // to its audio and its audio to the merge; anything else takes its final name and goes to
    // post-processing, and the scheduler runs.
    void handleMainDownloadCompletion(qint64 taskId, const QString &filePath, const QString &sha256,
                                      bool isFragmentCompletion);
    // The task's media is on disk at `filePath`: a direct file or a torrent's files only get
    // their attributes and complete (their hash read on a worker when `hash` is empty); any
    // other media is post-processed (with its subtitle when it has one) and checked before the
    // task completes. Without a row the task completes as it is.
    void handleMediaOutputReady(qint64 taskId, const QString &filePath, const QString &hash,
                                const QString &expectedFileName);
    // Merges the two streams of a split task and post-processes the result; when an earlier
    // merge already used up its inputs, post-processes the merged file again. A failed merge
    // keeps the task's merge record and fails the task with its stage kept.
    void executeMergedPostProcess(qint64 taskId, const QUuid &itemId, const MergeInfo &mergeInfo);

    // --- Subtitle work (task_finisher_subtitles.cpp) ---

    // Finishes the subtitle work of a task that stopped inside it: fetched again when its file
    // is gone (after a fresh parse when its address is stale), embedded, and the task finalised.
    void resumeSubtitlePostprocessIfNeeded(qint64 taskId, const DownloadTaskRecord &record);
    // Shows the task as downloading at 100 % inside post-processing; false, changing nothing,
    // when the task has no row in the list.
    bool applySubtitlePostprocessResumeShell(qint64 taskId, const std::optional<SubtitleTrack> &track);
    // Fails the task whose subtitle work could not go on; nothing when it has no row in the list.
    void markSubtitlePostprocessResumeFailed(qint64 taskId, const TaskFailureReason &reason);
    // The subtitle work for the media file at `filePath`: the download (skipped when the stored
    // state names a subtitle file on disk) and the embedding; without a track the task completes.
    void processSubtitleAfterDownload(qint64 taskId, const QString &filePath);
    // Runs `action`: the subtitle's download on a worker and then its embedding, or the
    // embedding alone. A step that fails stores the failed state and fails the task.
    void executeSubtitlePostprocessAction(qint64 taskId, const QUuid &itemId, const DownloadTaskRecord &record,
                                          const DownloadSubtitlePostprocessAction &action);
    // Muxes the subtitle into the media on a worker; once it is in, the subtitle file goes and
    // the task completes. A run that is stale by then changes nothing.
    void runSubtitleEmbedStep(qint64 taskId, const QUuid &itemId, const QString &expectedFileName,
                              const DownloadSubtitleEmbedPlan &plan);
    // The subtitle of the media at `filePath` is in (or there is none): the other steps of
    // post-processing run over it, and the task completes as after an uninterrupted run.
    void postProcessAfterSubtitle(qint64 taskId, const QUuid &itemId, const QString &filePath,
                                  const QString &expectedFileName);
    // Resumes the subtitle work of the rows, as read at launch, that stopped inside it.
    void recoverPostprocessTasksAfterLaunch(const QList<DownloadTaskRecord> &records);
    // Stores how far the task's subtitle work got.
    void persistPostprocessState(qint64 taskId, const DownloadPostprocessState &state);

private:
    // The page of a task whose subtitle address went stale was parsed again: the track found
    // in it is stored (with the resolved selection) and the subtitle work goes on with
    // `filePath`; a failed parse or a match without a track fails the task.
    void continueWithRefreshedSubtitleTrack(qint64 taskId, const DownloadTaskRecord &record, const QString &filePath,
                                            const VideoSiteHandlerPtr &handler, const ParsedVideoOutcome &outcome);
    // Starts the audio stream of a split task whose video is done.
    void startPlannedAudioDownload(qint64 taskId, const QString &audioUrl, qint64 audioSize, const QString &outputPath,
                                   const std::optional<FragmentDownloadInfo> &fragmentInfo);
    // Where a finished file meant for `wanted` goes: `wanted` itself when it is free or still
    // holds the file the user agreed the task's file replaces, else the first free name beside it.
    [[nodiscard]] QString finalPathFor(qint64 taskId, const QString &wanted) const;
    // Moves the finished temporary file to its name at the run's final path (finalPathFor) and
    // gives where the file now is; the temporary path when the run has no final path or the
    // move fails.
    QString promoteDownloadTempToFinal(qint64 taskId, const QString &tempPath);
    // Shows the task in post-processing, stores its stage (and `initialArtifact`, the file and
    // its hash, when given) and runs `plan`; `cleanup` hears whether it succeeded.
    void executePostProcessPlan(qint64 taskId, const QUuid &itemId, const PostProcessOrchestrator::Plan &plan,
                                const QString &expectedFileName, DownloadTaskStage initialStage,
                                RowActivity activity, const std::optional<std::pair<QString, QString>> &initialArtifact,
                                std::function<void(bool succeeded)> cleanup);
    // A run that was stopped, or is stale (the task was paused, removed or started again), does
    // not change the task (a stopped merge keeps what it merged); a failed run fails the task
    // with its stage kept; a successful one is checked as media and hashed on a worker, then the
    // task completes. `stopper` is what the run was scheduled with.
    void handlePostProcessResult(qint64 taskId, const QUuid &itemId, quint64 generation, const QString &expectedFileName,
                                 const PostProcessOrchestrator::Result &result, const std::function<void(bool)> &cleanup,
                                 const std::shared_ptr<PostProcessRun> &stopper);
    // Post-processing work for the task that a pause, a removal or a quit stops through what is
    // returned (TaskRun::postprocess); it is begun and ended where the work runs.
    std::shared_ptr<PostProcessRun> startStoppableWork(qint64 taskId);
    // The end of that work, back on the main thread: the task lets go of it. False when it was
    // stopped: its result then changes nothing, and a start that waited for it goes on.
    bool endStoppableWork(qint64 taskId, const std::shared_ptr<PostProcessRun> &stopper);
    // Moves a split task's merged file that a run left at `filePath` (not one of its inputs) to
    // the working name the next start looks for; nothing for a task without a merge record.
    void keepMergedFile(qint64 taskId, const QString &filePath);
    [[nodiscard]] PostProcessOrchestrator::TaskInfo buildPostProcessTaskInfo(qint64 taskId,
                                                                              const std::optional<DownloadTaskRecord> &record,
                                                                              const QString &expectedFileName,
                                                                              const QString &outputPath) const;
    // Whether the desktop hears that the file is done (when the user wants to be told).
    enum class Notify { no, yes };
    // Files the task as completed with `filePath` and `hash`, in the store and in the list, with
    // the size of what was made: `madeSize` when given, else the size of the file. A task that
    // has ended already is left as it is.
    void finalizeCompletedTask(qint64 taskId, const QString &filePath, const QString &hash,
                               const QString &expectedFileName, Notify notify,
                               std::optional<qint64> madeSize = std::nullopt);

    TaskRunContext &m_context;
    PostProcessOrchestrator &m_postProcessor;
    // Work on workers holds it weakly.
    AliveGuard<TaskFinisher> m_alive{this};
};

} // namespace tarvio
