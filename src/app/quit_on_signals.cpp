#include "app/quit_on_signals.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/signal_source.h"

#include <QCoreApplication>

#include <atomic>
#include <csignal>

namespace tarvio {

struct QuitOnSignals::State {
    std::function<void()> beforeQuit;
    std::atomic<bool> quitting = false;
};

QuitOnSignals::QuitOnSignals(std::function<void()> beforeQuit) : m_state(std::make_shared<State>()) {
    m_state->beforeQuit = std::move(beforeQuit);
    // The signal handlers run on the pool; the quit itself runs on the main thread, where the
    // application's state lives. The state is held weakly: a signal after the object is gone
    // does nothing.
    const auto onSignal = [weak = std::weak_ptr<State>(m_state)](int signal) {
        const auto state = weak.lock();
        if (!state || state->quitting.exchange(true))
            return;
        platform::logLine(QStringLiteral("[Tarvio] 收到信号 %1，暂停任务后退出").arg(signal));
        platform::dispatchMain([weak] {
            const auto state = weak.lock();
            if (!state)
                return;
            if (state->beforeQuit)
                state->beforeQuit();
            QCoreApplication::exit(0);
        });
    };
    m_interrupt = std::make_unique<platform::SignalSource>(SIGINT, [onSignal] { onSignal(SIGINT); });
    m_terminate = std::make_unique<platform::SignalSource>(SIGTERM, [onSignal] { onSignal(SIGTERM); });
}

QuitOnSignals::~QuitOnSignals() = default;

} // namespace tarvio
