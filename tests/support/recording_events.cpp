/*
 * Records engine reports per task under one mutex and wakes waiting tests through one condition
 * variable. Each callback notes its thread, counts the report as late if the task has already
 * ended, stores it, and then notifies once the lock is released. The wait methods test the stored
 * records, so a report that came before the wait began still satisfies it.
 */
#include "support/recording_events.h"

#include "platform/dispatch.h"

namespace tarvio::test {

void RecordingEvents::downloadProgress(const DownloadProgress &progress) {
    {
        std::lock_guard guard(m_lock);
        noteThread();
        // Judged by the recorded ends, so a progress report is late as soon as one completion or
        // failure is stored.
        if (m_ends.contains(progress.taskId))
            ++m_afterEnd[progress.taskId];
        m_progress[progress.taskId].append(progress);
    }
    // Notified outside the lock, so a woken waiter does not run straight into a mutex still held
    // here.
    m_changed.notify_all();
}

void RecordingEvents::downloadRetrying(const DownloadRetry &retry) {
    {
        std::lock_guard guard(m_lock);
        noteThread();
        if (m_ends.contains(retry.taskId))
            ++m_afterEnd[retry.taskId];
        m_retries[retry.taskId].append(retry);
    }
    m_changed.notify_all();
}

void RecordingEvents::downloadCompleted(const DownloadCompletion &completion) {
    {
        std::lock_guard guard(m_lock);
        noteThread();
        // Checked before the append below, or the first end would count itself as late. With a
        // completion followed by a failure, endCount gives 2 and reportsAfterEnd gives 1.
        if (m_ends.contains(completion.taskId))
            ++m_afterEnd[completion.taskId];
        m_ends[completion.taskId].append(completion);
    }
    m_changed.notify_all();
}

void RecordingEvents::downloadFailed(qint64 taskId, const EngineFailure &failure) {
    {
        std::lock_guard guard(m_lock);
        noteThread();
        if (m_ends.contains(taskId))
            ++m_afterEnd[taskId];
        // Failures share the list with completions, which keeps the order in which a task's ends
        // arrived.
        m_ends[taskId].append(failure);
    }
    m_changed.notify_all();
}

std::optional<RecordingEvents::End> RecordingEvents::waitForEnd(qint64 taskId, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    // The predicate is checked before sleeping and after each wake-up, so an earlier end returns
    // at once and events of other tasks only lead to another check.
    if (!m_changed.wait_for(lock, timeout, [&] { return m_ends.contains(taskId); }))
        return std::nullopt;
    // An entry in m_ends is created only together with an append, so the list has a first element
    // here.
    return m_ends.at(taskId).first();
}

std::optional<DownloadCompletion> RecordingEvents::waitForCompletion(qint64 taskId, std::chrono::milliseconds timeout) {
    const auto end = waitForEnd(taskId, timeout);
    // A task that failed returns nothing as soon as it fails, without using up the timeout;
    // waitForFailure does the same for a completed one.
    if (!end || !std::holds_alternative<DownloadCompletion>(*end))
        return std::nullopt;
    return std::get<DownloadCompletion>(*end);
}

std::optional<EngineFailure> RecordingEvents::waitForFailure(qint64 taskId, std::chrono::milliseconds timeout) {
    const auto end = waitForEnd(taskId, timeout);
    if (!end || !std::holds_alternative<EngineFailure>(*end))
        return std::nullopt;
    return std::get<EngineFailure>(*end);
}

bool RecordingEvents::waitForProgress(qint64 taskId, qint64 bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] {
        const auto it = m_progress.find(taskId);
        if (it == m_progress.end())
            return false;
        // Looks through all reports and not just the latest, so a count that later drops still
        // satisfies the wait.
        for (const DownloadProgress &report : it->second) {
            if (report.downloadedBytes >= bytes)
                return true;
        }
        return false;
    });
}

bool RecordingEvents::waitForRetry(qint64 taskId, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_retries.contains(taskId); });
}

QList<DownloadRetry> RecordingEvents::retries(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    // find() instead of operator[], which would insert an entry and cannot be used in a const
    // method.
    const auto it = m_retries.find(taskId);
    return it == m_retries.end() ? QList<DownloadRetry>{} : it->second;
}

int RecordingEvents::endCount(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    const auto it = m_ends.find(taskId);
    return it == m_ends.end() ? 0 : int(it->second.size());
}

QList<DownloadProgress> RecordingEvents::progress(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    const auto it = m_progress.find(taskId);
    if (it == m_progress.end())
        return {};
    // A copy of its own, never one that shares the recorded list: an implicitly shared list is
    // released outside the lock while the engine's thread appends to the original.
    return QList<DownloadProgress>(it->second.cbegin(), it->second.cend());
}

int RecordingEvents::reportsAfterEnd(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    const auto it = m_afterEnd.find(taskId);
    return it == m_afterEnd.end() ? 0 : it->second;
}

void RecordingEvents::noteThread() {
    // The total is kept apart from the per-thread counts, so a test can compare it with eventsOn()
    // or eventsOnMainThread().
    ++m_total;
    ++m_threads[std::this_thread::get_id()];
    if (platform::isMainThread())
        ++m_onMainThread;
}

int RecordingEvents::eventsOn(std::thread::id thread) const {
    std::lock_guard guard(m_lock);
    // A thread that delivered nothing has no entry and gives 0.
    const auto it = m_threads.find(thread);
    return it == m_threads.end() ? 0 : it->second;
}

int RecordingEvents::eventsOnMainThread() const {
    std::lock_guard guard(m_lock);
    return m_onMainThread;
}

int RecordingEvents::totalEvents() const {
    std::lock_guard guard(m_lock);
    return m_total;
}

} // namespace tarvio::test
