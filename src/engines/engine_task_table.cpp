/*
 * Tracks runs of tasks and settles the race between a run ending by itself and being stopped. A
 * run enters through add(), does its work through spawn(), and loses its registration exactly
 * once, to a stop, a claim or an end; while its work is still going it then waits in m_leaving,
 * where the task's next run finds it. Locks nest in one order: the run's report lock, then m_lock,
 * then the run's m_endLock. An added run needs a main work item, because only that marks it ended
 * and frees a successor that waits for it.
 */
#include "engines/engine_task_table.h"

#include "platform/dispatch.h"

namespace tarvio {

void EngineRun::waitForPredecessor() {
    if (!m_predecessor)
        return;
    m_predecessor->waitUntilEnded();
    // Dropping the pointer frees the earlier run and lets the second call, made by spawn() after
    // the work, return at once.
    m_predecessor.reset();
}

void EngineRun::markEnded() {
    {
        std::lock_guard guard(m_endLock);
        m_ended = true;
    }
    m_endChanged.notify_all();
}

void EngineRun::waitUntilEnded() {
    std::unique_lock lock(m_endLock);
    // The predicate also covers a run that ended before the wait began, whose notification has
    // already passed.
    m_endChanged.wait(lock, [this] { return m_ended; });
}

EngineTaskTable::EngineTaskTable(DownloadEvents &events) : m_events(events) {}

EngineTaskTable::~EngineTaskTable() { waitUntilIdle(); }

bool EngineTaskTable::add(const std::shared_ptr<EngineRun> &run) {
    std::lock_guard guard(m_lock);
    if (m_running.contains(run->taskId))
        return false;
    // If A is stopped but still working when B is added, B follows A. If B is then stopped too, it
    // replaces A in m_leaving, and C follows B, which itself waits for A.
    if (const auto it = m_leaving.find(run->taskId); it != m_leaving.end())
        run->m_predecessor = it->second;
    m_running.emplace(run->taskId, run);
    return true;
}

// The report lock is taken only after m_lock is released: a reporting thread holds the first while
// it asks for the second, so nesting them the other way could deadlock. As the report lock is
// recursive, an event receiver may stop its own run from inside the callback.
std::shared_ptr<EngineRun> EngineTaskTable::stop(qint64 taskId, EngineRun::Stop kind) {
    std::shared_ptr<EngineRun> run;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_running.find(taskId);
        if (it == m_running.end())
            return nullptr;
        run = it->second;
        run->m_stop = kind;
        leave(it);
    }
    run->cancellation.cancel();
    // An event of this run that is being reported right now finishes before we return; every
    // later one sees the stop and is dropped.
    std::lock_guard reportGuard(run->m_reportLock);
    return run;
}

std::vector<std::shared_ptr<EngineRun>> EngineTaskTable::stopAll() {
    std::vector<std::shared_ptr<EngineRun>> stopped;
    // taskIds() returns a copy, so stop() can erase entries during the loop. A run that ended
    // since the copy gives null and is skipped; one added since is not stopped.
    for (qint64 id : taskIds()) {
        if (auto run = stop(id, EngineRun::Stop::cancel))
            stopped.push_back(std::move(run));
    }
    return stopped;
}

bool EngineTaskTable::contains(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    return m_running.contains(taskId);
}

std::shared_ptr<EngineRun> EngineTaskTable::find(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    const auto it = m_running.find(taskId);
    return it == m_running.end() ? nullptr : it->second;
}

std::vector<qint64> EngineTaskTable::taskIds() const {
    std::lock_guard guard(m_lock);
    std::vector<qint64> ids;
    ids.reserve(m_running.size());
    for (const auto &[id, run] : m_running)
        ids.push_back(id);
    return ids;
}

bool EngineTaskTable::takeOut(const std::shared_ptr<EngineRun> &run) {
    std::lock_guard guard(m_lock);
    const auto it = m_running.find(run->taskId);
    // Comparing the run as well as the id keeps a late call from an old run from removing the
    // task's newer run.
    if (it == m_running.end() || it->second != run)
        return false;
    leave(it);
    return true;
}

void EngineTaskTable::leave(std::map<qint64, std::shared_ptr<EngineRun>>::iterator it) {
    // The copy keeps the run alive and reachable, since erasing invalidates the iterator.
    const std::shared_ptr<EngineRun> run = it->second;
    m_running.erase(it);
    // Its work may still be writing the task's files: the next run of the task waits for it.
    std::lock_guard endGuard(run->m_endLock);
    // A run that has already ended is past the cleanup in spawn(), so an entry made for it now
    // would linger.
    if (!run->m_ended)
        m_leaving[run->taskId] = run;
}

bool EngineTaskTable::claimEnd(const std::shared_ptr<EngineRun> &run) {
    std::lock_guard reportGuard(run->m_reportLock);
    // A claim moves the right to end the run from the table into m_endClaimed. From here progress
    // and retries are dropped too, as the run is no longer registered.
    if (run->m_endClaimed || !takeOut(run))
        return false;
    run->m_endClaimed = true;
    return true;
}

bool EngineTaskTable::endNow(const std::shared_ptr<EngineRun> &run) {
    // The claim is used up here, so a second complete() or fail() finds neither claim nor
    // registration and returns false.
    if (run->m_endClaimed) {
        run->m_endClaimed = false;
        return true;
    }
    return takeOut(run);
}

bool EngineTaskTable::complete(const std::shared_ptr<EngineRun> &run, const QString &filePath,
                               const QString &sha256) {
    std::lock_guard reportGuard(run->m_reportLock);
    if (!endNow(run))
        return false;
    // Reported under the report lock, so a stop that still found the run cannot return midway
    // through an event; m_lock is already free, so the receiver may query the table.
    m_events.downloadCompleted({run->taskId, filePath, sha256});
    return true;
}

bool EngineTaskTable::fail(const std::shared_ptr<EngineRun> &run, const EngineFailure &failure) {
    std::lock_guard reportGuard(run->m_reportLock);
    if (!endNow(run))
        return false;
    m_events.downloadFailed(run->taskId, failure);
    return true;
}

bool EngineTaskTable::release(const std::shared_ptr<EngineRun> &run) {
    std::lock_guard reportGuard(run->m_reportLock);
    return endNow(run);
}

bool EngineTaskTable::isReporting(const std::shared_ptr<EngineRun> &run) const {
    if (run->stopKind() != EngineRun::Stop::none)
        return false;
    std::lock_guard guard(m_lock);
    const auto it = m_running.find(run->taskId);
    return it != m_running.end() && it->second == run;
}

void EngineTaskTable::progress(const std::shared_ptr<EngineRun> &run, DownloadProgress progress) {
    std::lock_guard reportGuard(run->m_reportLock);
    if (!isReporting(run))
        return;
    // Whatever id the engine filled in is overwritten.
    progress.taskId = run->taskId;
    m_events.downloadProgress(progress);
}

void EngineTaskTable::retrying(const std::shared_ptr<EngineRun> &run, DownloadRetry retry) {
    std::lock_guard reportGuard(run->m_reportLock);
    if (!isReporting(run))
        return;
    retry.taskId = run->taskId;
    m_events.downloadRetrying(retry);
}

// The count rises before the dispatch, so a waitUntilIdle() right after this call already sees the
// item.
void EngineTaskTable::spawn(std::function<void()> work, std::shared_ptr<EngineRun> run) {
    {
        std::lock_guard guard(m_workLock);
        ++m_workItems;
    }
    platform::dispatchGlobal([this, work = std::move(work), run = std::move(run)]() mutable {
        work();
        // Destroys what the work captured while the item still counts, so those destructors run
        // before waitUntilIdle() can return.
        work = nullptr;
        if (run) {
            // A run counts as ended only once the run it followed has: a later start waits for
            // the run stopped last, and through it for every one before.
            run->waitForPredecessor();
            {
                // Under the table's lock, so that a stop sees either a run still going (and
                // keeps it as the predecessor of the next one) or an ended run, never one that
                // ends between the two.
                std::lock_guard guard(m_lock);
                // The entry may already belong to a later run of the same task, which must stay.
                const auto it = m_leaving.find(run->taskId);
                if (it != m_leaving.end() && it->second == run)
                    m_leaving.erase(it);
                run->markEnded();
            }
            // Released before workDone(), because once the count reaches 0 the table may be
            // destroyed.
            run.reset();
        }
        workDone();
    });
}

void EngineTaskTable::workDone() {
    // Notifying under the lock keeps a waiting destructor from finishing, and the condition
    // variable alive, until the notification is done.
    std::lock_guard guard(m_workLock);
    if (--m_workItems == 0)
        m_idle.notify_all();
}

bool EngineTaskTable::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_workLock);
    return m_idle.wait_for(lock, timeout, [this] { return m_workItems == 0; });
}

// Must not be called from a spawned work item: that item is itself counted, so the wait would
// never end.
void EngineTaskTable::waitUntilIdle() {
    std::unique_lock lock(m_workLock);
    m_idle.wait(lock, [this] { return m_workItems == 0; });
}

} // namespace tarvio
