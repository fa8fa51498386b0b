#pragma once

#include "support/wait.h"

#include <chrono>
#include <memory>

namespace tarvio::test {

// Shows that a callback can no longer be called: the callback carries the token from take(),
// and once whoever held the callback has let it go, the token is released. A check that a
// callback came exactly once waits for that release instead of for a time.
class CallbackLifetime {
public:
    // For the callback's capture; once only.
    [[nodiscard]] std::shared_ptr<const void> take() { return std::move(m_held); }
    // True once every copy of the callback is gone.
    [[nodiscard]] bool waitReleased(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitUntil([this] { return m_watched.expired(); }, timeout);
    }

private:
    std::shared_ptr<const void> m_held = std::make_shared<int>(0);
    std::weak_ptr<const void> m_watched = m_held;
};

} // namespace tarvio::test
