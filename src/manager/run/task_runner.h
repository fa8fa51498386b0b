#pragma once

#include "manager/common/alive_guard.h"
#include "manager/records/merge_info.h"
#include "manager/planners/start_plan.h"
#include "manager/records/dispatch_request.h"
#include "manager/task/task_run_context.h"
#include "sites/download_selection_resolver.h"
#include "sites/parsed_video_info.h"
#include "sites/video_site_handler.h"
#include "storage/download_item.h"
#include "storage/download_request_profile.h"
#include "storage/download_resume_state.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tarvio {

class EngineRegistration;
class EngineRegistry;
class TaskFinisher;
struct DownloadProgress;
struct DownloadRetry;
struct EngineChoice;
struct EngineFailure;
struct FailureDecision;

// Carries a started task through its engine phases: the checks and store writes of a start,
// the choice of engine for each phase, the engines' progress (shown per report, stored once a
// second), and their failures (retried, refreshed from the page, or marked failed). A page
// parsed again for fresh stream addresses is applied here too.
//
// It also keeps the queue: it starts waiting tasks while download slots are free. What a start
// finds already downloaded (a merge it only lacks, a file to post-process again, subtitle work
// to finish) it hands to the finisher; the finisher does not call back, it tells the tasks'
// table that a task needs its next phase or freed its slot, and the runner listens there.
//
// Owned by the download manager, which hands it the shared task state and its engines;
// everything here lives on, and is called on, the main thread. Work sent to a worker (a playlist fetch, a page parse) comes back to the main thread
// and is dropped when the runner is gone by then.
class TaskRunner final : private TaskQueueListener {
public:
    // `context`, the engines (which the phases go to, owned by the manager) and the finisher must
    // outlive the runner. The runner listens to the tasks' runs (TaskQueueListener) while it lives.
    TaskRunner(TaskRunContext &context, EngineRegistry &engines, TaskFinisher &finisher);
    ~TaskRunner() override;
    TaskRunner(const TaskRunner &) = delete;
    TaskRunner &operator=(const TaskRunner &) = delete;

    // Tells work that comes back to the main thread whether the runner still exists.
    [[nodiscard]] AliveGuard<TaskRunner>::Weak alive() const { return m_alive.weak(); }

    // --- The queue (task_runner.cpp) ---

    // Starts waiting tasks, top of the list first, while fewer than the running limit download.
    void scheduleDownloads();

    // --- Starting a task (task_runner.cpp) ---

    // Starts one task: what it knows of the task decides what the start does (planStart()),
    // then the store writes before its download and one phase of it on the engine its kind and
    // plan call for (or the merge it only lacks). An item without a row id or no longer in the
    // list is ignored.
    void startItemDownload(const DownloadItem &item);
    // Asks the engine chooser for the phase's engine and plan (on a worker when it has to fetch a
    // playlist or manifest) and starts it.
    void dispatchDownloadExecution(DispatchRequest request);
    // Phases whose playlist or manifest is still being fetched: their engine is not chosen yet,
    // and their answer has not yet been used or dropped.
    [[nodiscard]] int choicesInFlight() const { return m_choicesInFlight; }
    // The stored stage of the task's current phase (downloadingVideo without a phase).
    [[nodiscard]] DownloadTaskStage currentMainTaskStage(qint64 taskId) const;

    // --- Progress (task_runner.cpp) ---

    // Shows one report of `engine` in the task's row and gathers the resume state the engine
    // keeps for the next flush; reports of tasks without a row in the list are ignored.
    void handleEngineProgress(const EngineRegistration &engine, const DownloadProgress &progress);
    // Shows in the task's row that its transfer waits to try again, and why, until bytes arrive
    // again (a progress report of more bytes than the retry's), the transfer finishes or the
    // row's state changes; reports of tasks without a downloading row are ignored.
    void handleEngineRetry(const DownloadRetry &retry);
    // Writes the resume states gathered since the last flush, in one store transaction.
    void flushPendingProgress();

    // --- Failures (task_runner_failure.cpp) ---

    // Retries a failed download when the decision says a retry may help, automatic retry is on
    // and retries are left (parsing the page again first where the site hands out fresh stream
    // addresses; a failure that needs a fresh address is not retried elsewhere); else fails it
    // with the decision's reason and tells the user.
    void handleDownloadFailure(qint64 taskId, const FailureDecision &decision);
    void refreshStreamAndRetry(qint64 taskId, int itemIndex);
    // Parses the page of a task whose stored stream address expired, then starts it afresh.
    void refreshExpiredUrlAndDownload(qint64 dbId, const QUuid &itemId);
    // Fails the task for good: shown (and kept) with `reason`, and the user is told. Its stored
    // stage stays where it is when `keepStage`, so that a start goes on from the step that
    // failed (a post-processing step over a file already in place). A task that has ended
    // already (Task::transition) is left as it is.
    void markItemFailed(qint64 dbId, const TaskFailureReason &reason, bool keepStage = false);
    // Forgets the reason of the task's last failure (it starts again).
    void clearFailureReason(qint64 taskId, const QUuid &itemId);
    // Runs the scheduler once the current call has returned (not at all once the runner is gone).
    void scheduleDownloadsSoon();

    // --- Fresh parse of a stored task (task_runner_failure.cpp) ---

    // Finds the task's stored choice among the fresh formats, rewrites its URL, resolved
    // selection, subtitle track, stream sources, merge record and list row, and queues it again;
    // a choice that cannot be found (or an empty fresh URL) fails the task and writes nothing else.
    void applyFreshUrls(qint64 dbId, const QUuid &itemId, const ParsedVideoInfo &info, const VideoSiteHandlerPtr &handler);

private:
    // What the tasks' runs tell the queue: the next phase goes to its engine, a freed slot to
    // the next waiting task.
    void taskNeedsNextPhase(DispatchRequest next) override;
    void slotFreed(bool soon) override;

    // What a start of the item knows: its run, its row (left in `record`) and what is on disk.
    [[nodiscard]] StartFacts gatherStartFacts(const DownloadItem &item, std::optional<DownloadTaskRecord> &record) const;
    // Carries out `plan` for the item: the writes of a new run, then the step it names.
    void applyStart(const DownloadItem &item, const StartPlan &plan, std::optional<DownloadTaskRecord> record);
    // Hands one stream of a started task to the engine chooser, within the run `generation`.
    void startStream(const DownloadItem &item, const DownloadStream &download, std::optional<DownloadTaskRecord> record,
                     quint64 generation, qint64 speedLimit);
    // Starts the chosen engine: keeps a live stream's record with the task, stores a plain
    // download's resume state and the task's stage first. A phase no engine can take fails the
    // task.
    void startChosenEngine(const DispatchRequest &request, std::expected<EngineChoice, EngineFailure> chosen);
    // Keeps (and stores) a stream record read at the start of a phase: `info` for the phase's
    // stream, `audioAlongside` for the audio recorded with it.
    void rememberFragmentInfo(qint64 taskId, const std::optional<FragmentDownloadInfo> &info,
                              const std::optional<FragmentDownloadInfo> &audioAlongside);
    // The resume state of a plain download of the task from `record` (the task's row).
    [[nodiscard]] DownloadResumeState buildProgressiveResumeState(qint64 taskId, const std::optional<QString> &url,
                                                                  qint64 totalBytes,
                                                                  const std::optional<DownloadTaskRecord> &record) const;
    // The task's copy of its row (Task::record), read from the store only when it has none.
    const std::optional<DownloadTaskRecord> &recordOf(Task &task) const;
    void persistFragmentResumeState(Task &task, const DownloadProgress &progress, const QString &outputPath);

    TaskRunContext &m_context;
    EngineRegistry &m_engines;
    TaskFinisher &m_finisher;
    // Work on workers and the engine relays hold it weakly.
    AliveGuard<TaskRunner> m_alive{this};
    // Receives the calls queued for the next turn of the event loop; they go with the runner.
    QObject m_queuedCalls;
    int m_choicesInFlight = 0;
    // Fires the progress flush a second after the first report that gathered something.
    std::unique_ptr<QTimer> m_progressFlushTimer;
};

} // namespace tarvio
