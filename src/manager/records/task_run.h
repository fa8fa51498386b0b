#pragma once

#include "manager/records/merge_info.h"
#include "manager/records/fragment_download_info.h"
#include "postprocess/post_process_run.h"
#include "sites/subtitle_track.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

namespace tarvio {

// What the manager holds of one task beyond its row: the media parts it is made of (kept from
// its creation, a fresh parse or the launch restore, and stored with it as well) and the state
// of its current run. Everything a task leaves in memory lives here, so removing a task is one
// erase.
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
    // The id of the engine the task was last started on: its pause, cancel and quit go there.
    std::optional<QString> engine;
    // The engine records the task's video and audio at the same time (a live stream whose
    // halves come apart): its completion brings both.
    bool recordsAudioAlongside = false;
    // Where the finished media of this run was moved (before post-processing names it).
    std::optional<QString> finalOutputPath;
    // Progress gathered since the last flush: the resume state (its JSON text, or none to clear
    // it) and the downloaded size; written once a second in one transaction.
    std::optional<std::optional<QString>> pendingResumeState;
    std::optional<qint64> pendingDownloadedSize;

    // The run is over (paused, failed, finished): progress gathered for it is not worth writing.
    void dropPendingProgress() {
        pendingResumeState.reset();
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

// The runs by task id. The fragment sources of a stored task are read from the store when its
// entry is first asked for: a launch with thousands of tasks does not read or decode lists that
// only a start needs.
class TaskRuns {
public:
    // The task's entry, made empty when it has none.
    TaskRun &of(qint64 taskId) {
        TaskRun &run = m_runs[taskId];
        readStoredFragments(taskId, run);
        return run;
    }
    [[nodiscard]] TaskRun *find(qint64 taskId) { return std::as_const(*this).findRun(taskId); }
    [[nodiscard]] const TaskRun *find(qint64 taskId) const { return findRun(taskId); }
    // A field of the task's entry, or nothing without one.
    template <typename Field>
    [[nodiscard]] auto get(qint64 taskId, Field TaskRun::*field) const -> Field {
        const TaskRun *run = find(taskId);
        return run ? run->*field : Field{};
    }
    [[nodiscard]] bool isPostprocessActive(qint64 taskId) const {
        const TaskRun *run = find(taskId);
        return run && run->postprocessActive;
    }
    // The task is in post-processing in the run `generation` (not stopped or started again since).
    [[nodiscard]] bool isPostprocessingIn(qint64 taskId, quint64 generation) const {
        const TaskRun *run = find(taskId);
        return run && run->generation == generation && run->postprocessActive;
    }
    // How a stored task's fragment sources are read (their JSON text in the store).
    void readStoredFragmentsWith(std::function<std::optional<QString>(qint64 taskId)> reader) {
        m_readStoredFragments = std::move(reader);
    }
    // The task has fragment sources in the store: they are read into its entry when it is first
    // asked for. Text that does not decode is no sources.
    void restoreStoredFragments(qint64 taskId) { m_storedFragments.insert(taskId); }
    // The task is gone: everything held for it goes.
    void drop(qint64 taskId) {
        m_runs.erase(taskId);
        m_storedFragments.erase(taskId);
    }
    void clear() {
        m_runs.clear();
        m_storedFragments.clear();
    }
    // Every entry that has been asked for. A stored task's sources not yet read hold no run.
    void forEach(const std::function<void(qint64, TaskRun &)> &visit) {
        for (auto &[taskId, run] : m_runs) {
            readStoredFragments(taskId, run);
            visit(taskId, run);
        }
    }

private:
    TaskRun *findRun(qint64 taskId) const {
        auto it = m_runs.find(taskId);
        if (it == m_runs.end()) {
            if (!m_storedFragments.contains(taskId))
                return nullptr;
            it = m_runs.try_emplace(taskId).first;
        }
        readStoredFragments(taskId, it->second);
        return &it->second;
    }
    void readStoredFragments(qint64 taskId, TaskRun &run) const {
        if (m_storedFragments.empty() || m_storedFragments.erase(taskId) == 0 || !m_readStoredFragments)
            return;
        if (const auto sources = fragmentDownloadSourcesFromJsonText(m_readStoredFragments(taskId))) {
            if (sources->video)
                run.videoFragments = sources->video;
            if (sources->audio)
                run.audioFragments = sources->audio;
        }
    }

    // Read on first use, also through the const look-ups: to a caller the sources were there all along.
    mutable std::map<qint64, TaskRun> m_runs;
    mutable std::unordered_set<qint64> m_storedFragments;
    std::function<std::optional<QString>(qint64)> m_readStoredFragments;
};

} // namespace tarvio
