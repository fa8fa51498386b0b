#pragma once

#include "manager/records/merge_info.h"
#include "manager/records/fragment_download_info.h"
#include "postprocess/post_process_run.h"
#include "sites/subtitle_track.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

// The media parts a task is made of (kept from its creation, a fresh parse or the launch
// restore, and stored with it as well) and the state of its current run.
struct TaskRun {
    // --- The task's parts ---

    // The merge record of a task whose video and audio are fetched apart.
    std::optional<MergeInfo> mergeInfo;
    // The step such a task is in (also without a merge record: the stored stage it stands for).
    std::optional<MediaPhase> phase;
    std::optional<SubtitleTrack> subtitle;
    // The fragment sources of its video (or only) stream and of its audio stream.
    std::optional<FragmentDownloadInfo> videoFragments;
    std::optional<FragmentDownloadInfo> audioFragments;

    // --- Its current run ---

    // Counts the task's starts: work done on a worker for one run is dropped when the task has
    // been started again, or stopped, by the time it comes back.
    quint64 generation = 0;
    // The task is inside post-processing (its download slot is free).
    bool postprocessActive = false;
    // The post-processing run out for the task (waiting for its turn or executing), from its
    // start until its end has reached the main thread. A pause, a removal and a quit stop it; a
    // start waits until a stopped run has let go of the task's files.
    std::shared_ptr<PostProcessRun> postprocess;
    // A start came while a stopped post-processing run still held the task's files: the end of
    // that run runs the scheduler.
    bool startWhenPostprocessEnds = false;
    // The engine records the task's video and audio at the same time (a live stream whose
    // halves come apart): its completion brings both.
    bool recordsAudioAlongside = false;
    // Where the finished media of this run was moved (before post-processing names it).
    std::optional<QString> finalOutputPath;
    // Progress gathered since the last flush: the resume state (its JSON text, or none to clear
    // it) and the downloaded size; written once a second in one transaction.
    std::optional<std::optional<QString>> pendingResumeState;
    std::optional<qint64> pendingDownloadedSize;
    // A plain download's resume state is made at the flush, from the row as it stands then (the
    // engine keeps its chunk table there): the address of the stream and its size.
    struct PlainResume {
        QString url;
        qint64 totalBytes = 0;
    };
    std::optional<PlainResume> pendingPlainResume;

    [[nodiscard]] bool hasPendingProgress() const {
        return pendingResumeState || pendingPlainResume || pendingDownloadedSize;
    }
    // The resume state gathered is no longer the task's (a new one was stored, or none).
    void dropPendingResumeState() {
        pendingResumeState.reset();
        pendingPlainResume.reset();
    }
    // The run is over (paused, failed, finished): progress gathered for it is not worth writing.
    void dropPendingProgress() {
        dropPendingResumeState();
        pendingDownloadedSize.reset();
    }
    // The run ended for good (failed or completed): what it held goes, its parts stay with the
    // task for its next start. Work still out for it is told apart by its generation.
    void endRun() {
        postprocessActive = false;
        recordsAudioAlongside = false;
        finalOutputPath.reset();
        dropPendingProgress();
    }
    // Stops the task's post-processing: the run out for it is cancelled (its result, when it
    // comes, changes nothing) and the task is no longer inside post-processing. Results of work
    // still out for the current run are told stale by the new generation.
    void stopPostprocess() {
        if (!postprocessActive && !postprocess)
            return;
        ++generation;
        postprocessActive = false;
        if (!postprocess)
            return;
        postprocess->cancel();
        // One that had not begun will never touch a file: a start need not wait for it.
        if (postprocess->isSettled())
            postprocess.reset();
    }
    // The task's split into video and audio is over (merged, or it starts again whole).
    void dropMerge() {
        mergeInfo.reset();
        phase.reset();
    }
};

} // namespace tarvio
