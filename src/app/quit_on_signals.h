#pragma once

#include <functional>
#include <memory>

namespace tarvio {

namespace platform {
class SignalSource;
}

// Turns SIGINT and SIGTERM into an orderly quit: on the first of them, `beforeQuit` runs once
// on the main thread (the application pauses its running tasks there, so that each leaves the
// record a later start resumes from, and stops the aria2c daemon), then the event loop is left
// with status 0. Signals that arrive while quitting are ignored. The application owns the only
// such handler; no engine installs one.
//
// Make it on the main thread once the event loop's application object exists.
class QuitOnSignals {
public:
    explicit QuitOnSignals(std::function<void()> beforeQuit);
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals &) = delete;
    QuitOnSignals &operator=(const QuitOnSignals &) = delete;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<platform::SignalSource> m_interrupt;
    std::unique_ptr<platform::SignalSource> m_terminate;
};

} // namespace tarvio
