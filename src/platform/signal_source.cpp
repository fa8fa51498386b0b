/*
 * Turns asynchronous signals into ordinary callbacks. The first source of a signal installs
 * `noteSignal`, which pushes one byte into a pipe; a detached thread blocks on the other end,
 * looks the number up in the shared `Registry` and passes copies of the handlers to
 * `dispatchGlobal`. Constructors, destructors and the reader all meet on the registry's mutex,
 * while the signal handler touches only the atomic descriptor.
 */
#include "platform/signal_source.h"

#include "platform/dispatch.h"
#include "platform/log.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio::platform {
namespace {

// The signal handler writes the signal's number into a pipe (the one thing it may safely do);
// one thread reads the pipe and hands the work to the pool.
std::atomic<int> g_pipeWrite{-1};

extern "C" void noteSignal(int signal) {
    const int savedErrno = errno;
    const int fd = g_pipeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    // The interrupted code may be between a failed call and its own look at errno, so the write
    // above must not alter it.
    errno = savedErrno;
}

struct Registry {
    std::mutex mutex;
    std::map<int, std::map<unsigned long long, std::function<void()>>> handlers;
    std::map<int, struct sigaction> previous;
    // Ids start at 1 because an `m_id` of 0 marks a source that never registered.
    unsigned long long nextId = 1;
    bool readerStarted = false;

    static Registry &instance() {
        static Registry *registry = new Registry;  // never destroyed: the reader outlives main
        return *registry;
    }

    // Under `mutex`.
    bool ensureReader() {
        if (readerStarted)
            return true;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            logLine(QStringLiteral("[Tarvio] 无法创建信号管道: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        // Published after the write end is non-blocking, so a full pipe makes the handler's write
        // fail and not stall the interrupted thread.
        g_pipeWrite.store(fds[1]);
        readerStarted = true;
        std::thread([this, fd = fds[0]] { read(fd); }).detach();
        return true;
    }

    void read(int fd) {
        for (;;) {
            unsigned char buffer[64];
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            // Repeats within one read collapse and the order becomes numeric: bytes 15, 15, 1 run
            // the handlers of 1, then those of 15, once each.
            const std::set<int> delivered(buffer, buffer + count);
            for (const int signal : delivered) {
                std::vector<std::function<void()>> toRun;
                {
                    // Held only while copying, so dispatching does not hold up constructors or
                    // destructors. A handler copied here is still dispatched if its source goes
                    // away in between.
                    std::lock_guard lock(mutex);
                    const auto it = handlers.find(signal);
                    if (it == handlers.end())
                        continue;
                    for (const auto &[id, handler] : it->second)
                        toRun.push_back(handler);
                }
                for (auto &handler : toRun)
                    dispatchGlobal(std::move(handler));
            }
        }
    }
};

} // namespace

SignalSource::SignalSource(int signal, std::function<void()> handler) : m_signal(signal) {
    Registry &registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    // The pipe comes before `sigaction`; otherwise a signal would be swallowed with nowhere to
    // note it.
    if (!registry.ensureReader())
        return;
    auto &handlers = registry.handlers[signal];
    if (handlers.empty()) {
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        if (::sigaction(signal, &action, &previous) != 0) {
            logLine(QStringLiteral("[Tarvio] 无法安装信号 %1 的处理: %2")
                        .arg(signal)
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
            // An entry must exist only while `noteSignal` is installed, since the next source
            // takes an empty one as its cue to install it.
            registry.handlers.erase(signal);
            return;
        }
        registry.previous[signal] = previous;
    }
    m_id = registry.nextId++;
    // A signal that arrived since `sigaction` is not missed: the reader waits for the mutex and
    // then finds this handler.
    handlers.emplace(m_id, std::move(handler));
}

SignalSource::~SignalSource() {
    if (m_id == 0)
        return;
    Registry &registry = Registry::instance();
    std::lock_guard lock(registry.mutex);
    auto it = registry.handlers.find(m_signal);
    if (it == registry.handlers.end())
        return;
    it->second.erase(m_id);
    if (!it->second.empty())
        return;
    // A byte still in the pipe now finds no entry, and the reader skips it.
    registry.handlers.erase(it);
    const auto previous = registry.previous.find(m_signal);
    if (previous != registry.previous.end()) {
        ::sigaction(m_signal, &previous->second, nullptr);
        registry.previous.erase(previous);
    }
}

} // namespace tarvio::platform
