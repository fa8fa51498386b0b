#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvio::platform {

// Posts `fn` to the Qt main thread's event loop (the application's QCoreApplication). Safe from
// any thread; runs in posting order. Without a QCoreApplication the call is dropped and logged.
void dispatchMain(std::function<void()> fn);

// Runs `fn` on the process-wide pool for blocking work. The pool grows as needed, so blocking
// calls (HTTP, child processes) never starve each other.
void dispatchGlobal(std::function<void()> fn);

// True on the thread that runs the Qt event loop of the QCoreApplication.
bool isMainThread();

// One worker thread, FIFO. `async` queues; `sync` queues and waits, and runs inline when called
// from the queue's own thread (so a nested sync cannot deadlock). The destructor runs what is
// queued, then joins.
class SerialQueue {
public:
    explicit SerialQueue(QString label);
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void async(std::function<void()> fn);
    void sync(const std::function<void()> &fn);
    // As sync(), but `fn` runs on the calling thread while the queue, having reached it in
    // order, waits and runs nothing else. For long work whose memory stays with the caller: it
    // is taken from the caller's own heap, not the queue thread's. `fn` must not use the queue.
    void syncOnCaller(const std::function<void()> &fn);
    [[nodiscard]] bool isCurrent() const;
    [[nodiscard]] const QString &label() const { return m_label; }

private:
    void run();

    QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

// A dispatch group: count work in with add(), out with done(), wait for zero.
class WaitGroup {
public:
    void add(int n = 1);
    void done();
    void wait();
    // False when the deadline passed first.
    bool waitFor(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
};

// Calls `fn` on `queue` every `interval` until stopped. stop() is safe from any thread, also
// from inside `fn`, and after it returns `fn` is not called again (unless stop() was called from
// inside `fn` itself, where the current call simply finishes).
class RepeatingTimer {
public:
    RepeatingTimer(SerialQueue &queue, std::chrono::milliseconds interval, std::function<void()> fn);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer &) = delete;
    RepeatingTimer &operator=(const RepeatingTimer &) = delete;

    void start();
    void stop();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tarvio::platform
