#include "platform/cancellation_token.h"

namespace tarvio::platform {

void CancellationToken::cancel() {
    {
        // Under the lock, so a sleeper between its check and its wait cannot miss the wake-up.
        std::lock_guard guard(m_lock);
        m_cancelled.store(true, std::memory_order_release);
    }
    m_wake.notify_all();
}

bool CancellationToken::sleepFor(std::chrono::milliseconds duration) const {
    if (duration.count() <= 0)
        return !isCancelled();
    std::unique_lock lock(m_lock);
    return !m_wake.wait_for(lock, duration, [this] { return isCancelled(); });
}

} // namespace tarvio::platform
