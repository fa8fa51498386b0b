#pragma once

#include "engines/downloader.h"

#include <QList>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace tarvio::test {

// Collects what an engine reports, from any thread, and lets a test wait for it. A task's end is
// either a completion or a failure; `endCount` counts them, so a test can check that a task
// ended exactly once. The thread of every event is noted, so a test can check that none came on
// the main thread or on the thread that called the engine.
class RecordingEvents final : public DownloadEvents {
public:
    using End = std::variant<DownloadCompletion, EngineFailure>;

    void downloadProgress(const DownloadProgress &progress) override;
    void downloadRetrying(const DownloadRetry &retry) override;
    void downloadCompleted(const DownloadCompletion &completion) override;
    void downloadFailed(qint64 taskId, const EngineFailure &failure) override;

    // Waits until the task has ended (or the time ran out) and gives its first end.
    std::optional<End> waitForEnd(qint64 taskId, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The completion, or nothing when the task failed or has not ended within the time.
    std::optional<DownloadCompletion> waitForCompletion(qint64 taskId,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::optional<EngineFailure> waitForFailure(qint64 taskId,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until a progress report of the task says at least `bytes` were downloaded.
    bool waitForProgress(qint64 taskId, qint64 bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Waits until the task has reported a retry.
    bool waitForRetry(qint64 taskId, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    [[nodiscard]] int endCount(qint64 taskId) const;
    [[nodiscard]] bool hasEnded(qint64 taskId) const { return endCount(taskId) > 0; }
    [[nodiscard]] QList<DownloadProgress> progress(qint64 taskId) const;
    [[nodiscard]] QList<DownloadRetry> retries(qint64 taskId) const;
    // Reports of any kind that arrived for the task after its first end (there must be none).
    [[nodiscard]] int reportsAfterEnd(qint64 taskId) const;
    // Every event of every task (progress included) so far.
    [[nodiscard]] int totalEvents() const;
    // How many events came on `thread`, and on the main thread.
    [[nodiscard]] int eventsOn(std::thread::id thread) const;
    [[nodiscard]] int eventsOnMainThread() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<qint64, QList<End>> m_ends;
    std::map<qint64, QList<DownloadProgress>> m_progress;
    std::map<qint64, QList<DownloadRetry>> m_retries;
    std::map<qint64, int> m_afterEnd;
    int m_total = 0;
    std::map<std::thread::id, int> m_threads;
    int m_onMainThread = 0;

    // Under m_lock, for every event.
    void noteThread();
};

} // namespace tarvio::test
