/*
 * Tracks one run from waiting through executing to ended, with one lock over state, token and
 * waiting actions. Actions run after the lock is released, so they may call back into the run.
 */
#include "postprocess/post_process_run.h"

#include <utility>

namespace tarvio {

void PostProcessRun::cancel() {
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard guard(m_lock);
        if (m_state == State::ended)
            return;
        // Cancelled under the lock, so begin() either sees it or has already moved on to
        // executing; then the actions wait for end().
        m_cancellation.cancel();
        // A waiting run will never begin now: it can touch nothing from here on.
        if (m_state == State::waiting)
            settled = std::exchange(m_onSettled, {});
    }
    for (const auto &action : settled)
        action();
}

bool PostProcessRun::isSettled() const {
    std::lock_guard guard(m_lock);
    return m_state == State::ended || (m_state == State::waiting && m_cancellation.isCancelled());
}

void PostProcessRun::whenSettled(std::function<void()> action) {
    {
        std::lock_guard guard(m_lock);
        // Repeats isSettled(), whose lock is not recursive. Test and append share one lock, so
        // end() cannot slip between and strand the action.
        const bool settled = m_state == State::ended || (m_state == State::waiting && m_cancellation.isCancelled());
        if (!settled) {
            m_onSettled.push_back(std::move(action));
            return;
        }
    }
    action();
}

bool PostProcessRun::begin() {
    std::lock_guard guard(m_lock);
    if (m_cancellation.isCancelled()) {
        m_state = State::ended;
        return false;
    }
    m_state = State::executing;
    return true;
}

void PostProcessRun::end() {
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard guard(m_lock);
        m_state = State::ended;
        settled = std::exchange(m_onSettled, {});
    }
    for (const auto &action : settled)
        action();
}

} // namespace tarvio
