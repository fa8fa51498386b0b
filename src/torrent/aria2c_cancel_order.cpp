/*
 * Keeps the set of cancels still under way, so that an add can wait for those asked before it:
 * lastAsked() gives the mark, waitFor() blocks on it and carriedOut() wakes the waiters.
 */
#include "torrent/aria2c_cancel_order.h"

#include "platform/cancellation_token.h"

#include <algorithm>
#include <chrono>

namespace tarvio {

namespace {

// The tokens have no way to wake this wait: it looks at them this often.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

} // namespace

Aria2cCancelOrder::Ticket Aria2cCancelOrder::ask() {
    std::lock_guard guard(m_lock);
    m_open.insert(++m_last);
    return m_last;
}

Aria2cCancelOrder::Ticket Aria2cCancelOrder::lastAsked() const {
    std::lock_guard guard(m_lock);
    return m_last;
}

void Aria2cCancelOrder::carriedOut(Ticket ticket) {
    {
        std::lock_guard guard(m_lock);
        if (m_open.erase(ticket) == 0)
            return;
    }
    m_changed.notify_all();
}

bool Aria2cCancelOrder::waitFor(Ticket mark, std::initializer_list<const platform::CancellationToken *> stops) const {
    const auto stopped = [&] {
        return std::any_of(stops.begin(), stops.end(),
                           [](const platform::CancellationToken *stop) { return stop && stop->isCancelled(); });
    };
    std::unique_lock lock(m_lock);
    // The set is sorted, so its first ticket is the oldest open one. With 3 and 5 open, a mark of
    // 4 waits for 3 only.
    while (!m_open.empty() && *m_open.begin() <= mark) {
        if (stopped())
            return false;
        m_changed.wait_for(lock, kStopCheck);
    }
    // Checked again, since a stop may have been cancelled while the last ticket closed.
    return !stopped();
}

} // namespace tarvio
