#pragma once

#include <functional>
#include <memory>

namespace tarvio::platform {

// Runs `handler` whenever the process receives `signal`, in place of the signal's default
// action. The signal handler itself only notes the signal; `handler` runs afterwards on the
// process-wide pool (dispatchGlobal), so it may block, lock and log. Several sources may watch
// one signal; each of their handlers runs once per delivery (deliveries that arrive together
// may be merged into one).
//
// Thread-safe. The destructor stops watching; once the last source of a signal is gone the
// disposition that was in place before the first one is restored. A handler already running
// finishes on its own.
class SignalSource {
public:
    SignalSource(int signal, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource &) = delete;
    SignalSource &operator=(const SignalSource &) = delete;

    [[nodiscard]] int signal() const { return m_signal; }

private:
    const int m_signal;
    unsigned long long m_id = 0;
};

} // namespace tarvio::platform
