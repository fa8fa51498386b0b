#pragma once

#include "engines/downloader.h"
#include "platform/cancellation_token.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvio {

// One run of one task on an engine, from its start to its end. Engines derive the state of
// their runs from it. A resumed task gets a new run.
class EngineRun {
public:
    enum class Stop { none, pause, cancel };

    explicit EngineRun(qint64 taskId) : taskId(taskId) {}
    virtual ~EngineRun() = default;
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    const qint64 taskId;
    // Cancelled when the run is paused or cancelled (or the engine goes away); the run's
    // requests, sleeps and tools watch it.
    platform::CancellationToken cancellation;

    // How the run was stopped; none while it runs and when it ended by itself.
    [[nodiscard]] Stop stopKind() const { return m_stop.load(); }
    [[nodiscard]] bool isStopped() const { return cancellation.isCancelled(); }

    // Waits until the run of the same task that left the table just before this one was added
    // (stopped, or ending on its own) has ended, so that two runs never write the same files.
    // Returns at once when there was none.
    void waitForPredecessor();

private:
    friend class EngineTaskTable;

    void markEnded();
    void waitUntilEnded();

    std::atomic<Stop> m_stop{Stop::none};
    std::shared_ptr<EngineRun> m_predecessor;
    // Held while an event of this run is reported, and by a stop, so that no event of the run
    // follows a stop that returned.
    std::recursive_mutex m_reportLock;
    // Taken out by claimEnd and not ended yet (under m_reportLock).
    bool m_endClaimed = false;
    std::mutex m_endLock;
    std::condition_variable m_endChanged;
    bool m_ended = false;
};

// What every engine keeps the same way: the table of running tasks, the work items that run
// them, and the guard that lets each run end exactly once.
//
//   add          registers a run; refused while the task runs already.
//   stop         pause or cancel: takes the run out and cancels it. From its return on, no
//                event of that run is reported.
//   claimEnd     takes a run out before the last steps that decide its end (moving the output
//                into place, hashing it): a stop no longer finds it, and the claimer must end it.
//   complete,    the first of them for a run that is still registered (or claimed) takes it
//   fail         out and reports it; every later one, and every one after a stop, does nothing.
//   progress,    report while the run is registered.
//   retrying
//   spawn        runs work on the global pool and counts it; a run's main work item marks the
//                run ended when it and the run's own predecessor have returned (a later run of
//                the task waits for that, so the wait reaches back along every stopped run).
//
// Thread-safe. Events go to `events` on the thread that reports them (the engine's). The table
// must outlive every work item spawned through it: engines call stopAll() and waitUntilIdle()
// first thing in their destructor.
class EngineTaskTable {
public:
    explicit EngineTaskTable(DownloadEvents &events);
    ~EngineTaskTable();
    EngineTaskTable(const EngineTaskTable &) = delete;
    EngineTaskTable &operator=(const EngineTaskTable &) = delete;

    // False (and nothing changes) when a run of the task is registered. A run of the task that
    // left the table (stopped, or ending) and has not ended yet becomes the new run's
    // predecessor.
    [[nodiscard]] bool add(const std::shared_ptr<EngineRun> &run);
    // Takes the task's run out of the table, marks how it was stopped and cancels it; nothing
    // when no run of the task is registered (also when it has just ended).
    std::shared_ptr<EngineRun> stop(qint64 taskId, EngineRun::Stop kind);
    // stop(id, cancel) for every registered run.
    std::vector<std::shared_ptr<EngineRun>> stopAll();

    [[nodiscard]] bool contains(qint64 taskId) const;
    [[nodiscard]] std::shared_ptr<EngineRun> find(qint64 taskId) const;
    [[nodiscard]] std::vector<qint64> taskIds() const;

    // Claims the end of a run that is still registered: takes it out of the table, so that a
    // pause or cancel from now on finds nothing and returns false, and the run's end is decided
    // by the claimer, which must report it with complete() or fail(). False when the run was
    // stopped (or has ended) already.
    bool claimEnd(const std::shared_ptr<EngineRun> &run);
    // The end of a run. True when this call ended it (and the event was reported).
    bool complete(const std::shared_ptr<EngineRun> &run, const QString &filePath, const QString &sha256);
    bool fail(const std::shared_ptr<EngineRun> &run, const EngineFailure &failure);
    // Takes the run out without an event (a run that found its task's end reported elsewhere).
    // True when it was registered.
    bool release(const std::shared_ptr<EngineRun> &run);
    // Reported only while the run is registered; the task id is set from the run.
    void progress(const std::shared_ptr<EngineRun> &run, DownloadProgress progress);
    void retrying(const std::shared_ptr<EngineRun> &run, DownloadRetry retry);

    // Runs `work` on the global pool. With `run`, this is the run's main work item: the run
    // counts as ended when it returns. Whatever `work` holds is released before the count
    // drops, so a run's state never outlives waitUntilIdle().
    void spawn(std::function<void()> work, std::shared_ptr<EngineRun> run = nullptr);
    // Waits until every work item spawned through the table has returned; false when the time
    // ran out first.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    void waitUntilIdle();

private:
    bool takeOut(const std::shared_ptr<EngineRun> &run);
    // Under the run's report lock: whether the run is registered and not stopped.
    bool isReporting(const std::shared_ptr<EngineRun> &run) const;
    // Under m_lock: erases the entry and keeps the run as the predecessor of the task's next
    // run while its work item has not returned.
    void leave(std::map<qint64, std::shared_ptr<EngineRun>>::iterator it);
    // Under the run's report lock: takes a claimed run's claim, or the run out of the table.
    bool endNow(const std::shared_ptr<EngineRun> &run);
    void workDone();

    DownloadEvents &m_events;

    mutable std::mutex m_lock;  // guards the two maps
    std::map<qint64, std::shared_ptr<EngineRun>> m_running;
    // Runs out of the table (stopped, claimed or ended) whose main work item has not returned.
    std::map<qint64, std::shared_ptr<EngineRun>> m_leaving;

    std::mutex m_workLock;
    std::condition_variable m_idle;
    int m_workItems = 0;
};

} // namespace tarvio
