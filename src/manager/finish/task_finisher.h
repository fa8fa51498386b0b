#pragma once

#include "manager/records/merge_info.h"
#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "manager/records/engine_phase.h"
#include "manager/state/task_run_context.h"
#include "postprocess/post_process_orchestrator.h"
#include "sites/download_selection_resolver.h"
#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"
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
// Owned by the manager, made once its engines and its context exist; main thread only. Work
// done on workers and on the post-processor's queue comes back to the main thread and is
// dropped once the finisher is gone, or when the task has been stopped or started again since
// (its run's generation).
class TaskFinisher {
public:
    // What the finisher asks of the manager and of the other parts that carry tasks. Each is
    // set, and called on the main thread only.
    struct Hooks {
        // The task's row; nothing (and a log line) when the store cannot give it.
        std::function<std::optional<DownloadTaskRecord>(qint64 taskId)> fetchRecord;
        // True while `generation` is the task's current run and its item still downloads.
        std::function<bool(qint64 taskId, quint64 generation)> isCurrentRun;
        // Fails the task for good with `reason`; its stored stage stays when `keepStage`.
        std::function<void(qint64 taskId, const QUuid &itemId, const TaskFailureReason &reason, bool keepStage)>
            markItemFailed;
        // Starts waiting tasks while download slots are free.
        std::function<void()> scheduleDownloads;
        // Records the phase of a split task and stores the stage it stands for.
        std::function<void(qint64 taskId, MediaPhase phase)> updateMergePhase;
        // Starts one phase of a task on the engine chosen for it, within the run `generation`.
        std::function<void(EnginePhase phase, std::optional<DownloadTaskRecord> record, quint64 generation)>
            dispatchDownloadExecution;
        // The request profile of a stream the task downloads directly (its audio stream with
        // `preferAudio`).
        std::function<std::optional<DownloadRequestProfile>(const std::optional<DownloadTaskRecord> &record,
                                                            bool preferAudio, const QString &downloadUrl)>
            directRequestProfile;
        // The site handler's request profile for a stream of the page, or a generic one.
        std::function<std::optional<DownloadRequestProfile>(const QString &siteName, const QString &pageUrl,
                                                            const QString &url,
                                                            const std::optional<VideoStreamFormat> &format)>
            buildRequestProfile;
        // The task's stored choice among the formats of a fresh parse of its page.
        std::function<std::optional<DownloadResolvedMatch>(const ParsedVideoInfo &info, const DownloadTaskRecord &record)>
            resolveStoredSelection;
    };

    // `context` and `postProcessor` must outlive the finisher.
    TaskFinisher(TaskRunContext &context, PostProcessOrchestrator &postProcessor, Hooks hooks);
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
    void executeMergedPostProcess(qint64 taskId, const QUuid &itemId, const AudioInfo &merge, bool notifyOnFailure);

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
    // Keeps the track in memory and in the row; none removes both.
    void persistSubtitleTrack(qint64 taskId, const std::optional<SubtitleTrack> &track);
    // Stores how far the task's subtitle work got.
    void persistPostprocessState(qint64 taskId, const DownloadPostprocessState &state);

private:
    // Starts the audio stream of a split task whose video is done.
    void startPlannedAudioDownload(qint64 taskId, const QString &audioUrl, qint64 audioSize, const QString &outputPath,
                                   const std::optional<FragmentDownloadInfo> &fragmentInfo);
    // Moves the finished temporary file to the first free name at the run's final path and
    // gives where the file now is; the temporary path when the run has no final path or the
    // move fails.
    QString promoteDownloadTempToFinal(qint64 taskId, const QString &tempPath);
    // Shows the task in post-processing, stores its stage (and `initialArtifact`, the file and
    // its hash, when given) and runs `plan`; `cleanup` hears whether it succeeded.
    void executePostProcessPlan(qint64 taskId, const QUuid &itemId, const PostProcessOrchestrator::Plan &plan,
                                const QString &expectedFileName, DownloadTaskStage initialStage,
                                const QString &statusText, const std::optional<std::pair<QString, QString>> &initialArtifact,
                                bool notifyOnFailure, std::function<void(bool succeeded)> cleanup);
    // A run that was stopped, or is stale (the task was paused, removed or started again), does
    // not change the task (a stopped merge keeps what it merged); a failed run fails the task
    // with its stage kept; a successful one is checked as media and hashed on a worker, then the
    // task completes. `stopper` is what the run was scheduled with.
    void handlePostProcessResult(qint64 taskId, const QUuid &itemId, quint64 generation, const QString &expectedFileName,
                                 const PostProcessOrchestrator::Result &result, bool notifyOnFailure,
                                 const std::function<void(bool)> &cleanup, const std::shared_ptr<PostProcessRun> &stopper);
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
    // Files the task as completed with `filePath` and `hash`, in the store and in the list, with
    // the size of what was made: `madeSize` when given, else the size of the file.
    void finalizeCompletedTask(qint64 taskId, const QString &filePath, const QString &hash,
                               const QString &expectedFileName, std::optional<qint64> madeSize = std::nullopt);

    TaskRunContext &m_context;
    PostProcessOrchestrator &m_postProcessor;
    const Hooks m_hooks;
    // Points at this finisher until its destructor begins; work on workers holds it weakly.
    std::shared_ptr<TaskFinisher *> m_alive;
};

} // namespace tarvio
