#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvio::platform {

// A flag that goes once from running to cancelled and never back: the one way a parse, a
// download, a post-processing run or an aria2 wait is told to stop. Any thread may cancel it,
// check it, sleep on it (the sleep ends early when it is cancelled) or hand it to
// HttpClient::perform, which ends a running request promptly once it is cancelled. Cancelling
// only raises the flag; the work notices it at its next check.
//
// Not copyable; share it through a std::shared_ptr when its owner and the work live apart.
class CancellationToken {
public:
    CancellationToken() = default;
    CancellationToken(const CancellationToken &) = delete;
    CancellationToken &operator=(const CancellationToken &) = delete;

    // Raises the flag and wakes every sleeper. Cancelling again does nothing.
    void cancel();
    [[nodiscard]] bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }

    // Sleeps for `duration` unless the token is or becomes cancelled first. True when the whole
    // time passed, false when it was cut short by a cancellation (at once when already
    // cancelled). A duration of zero or less only checks the flag.
    bool sleepFor(std::chrono::milliseconds duration) const;

    // The raw flag, for code that polls it in a tight loop (the HTTP transfer loop).
    [[nodiscard]] const std::atomic<bool> &flag() const { return m_cancelled; }

private:
    std::atomic<bool> m_cancelled{false};
    mutable std::mutex m_lock;
    mutable std::condition_variable m_wake;
};

} // namespace tarvio::platform
