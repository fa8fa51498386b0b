#include "platform/dispatch.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QMetaObject>
#include <QThread>

#include <memory>
#include <vector>

namespace tarvio::platform {
namespace {

// A pool that grows when every worker is busy, so blocking work never waits for other blocking
// work. Idle workers linger for a while and then end.
class GlobalPool {
public:
    static GlobalPool &instance() {
        static GlobalPool *pool = new GlobalPool;  // never destroyed: workers may outlive main
        return *pool;
    }

    void post(std::function<void()> fn) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        // A woken worker stays counted as idle until it takes a job, so several posts in a row
        // may find the same idle worker: wake one only while every queued job has an idle
        // worker of its own, otherwise start another.
        if (m_jobs.size() <= static_cast<std::size_t>(m_idle)) {
            m_cv.notify_one();
            return;
        }
        std::thread([this] { work(); }).detach();
    }

private:
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_jobs.empty()) {
                ++m_idle;
                const bool woke = m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return !m_jobs.empty(); });
                --m_idle;
                if (!woke)
                    return;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    int m_idle = 0;
};

thread_local const SerialQueue *t_currentQueue = nullptr;

// Work posted to the main thread. The functions travel through our own locked queue and only a
// wake-up call goes through Qt's event queue, so every hand-over is ordered by a lock that the
// thread checkers see (Qt's internal locks are invisible to them).
class MainQueue : public QObject {
    Q_OBJECT
public:
    static MainQueue *instance(QCoreApplication *app) {
        static std::mutex mutex;
        static MainQueue *queue = nullptr;
        std::lock_guard lock(mutex);
        if (!queue) {
            queue = new MainQueue;  // lives as long as the process
            queue->moveToThread(app->thread());
        }
        return queue;
    }

    void post(std::function<void()> fn) {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(fn));
            wake = !m_wakePending;
            m_wakePending = true;
        }
        if (wake)
            QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
    }

    // Runs what was queued before this call, in order; later posts wake it again.
    Q_INVOKABLE void drain() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(m_mutex);
            jobs.swap(m_jobs);
            m_wakePending = false;
        }
        for (auto &job : jobs)
            job();
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_wakePending = false;
};

} // namespace

void dispatchMain(std::function<void()> fn) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        logLine(QStringLiteral("[Tarvio] dispatchMain without an application object; dropped"));
        return;
    }
    MainQueue::instance(app)->post(std::move(fn));
}

void dispatchGlobal(std::function<void()> fn) { GlobalPool::instance().post(std::move(fn)); }

bool isMainThread() {
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

SerialQueue::SerialQueue(QString label) : m_label(std::move(label)), m_thread([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(fn));
    }
    m_cv.notify_one();
}

void SerialQueue::sync(const std::function<void()> &fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        fn();
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

void SerialQueue::syncOnCaller(const std::function<void()> &fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    // Shared with the queue's job, which may still be waking when this call has returned.
    struct Turn {
        std::mutex mutex;
        std::condition_variable cv;
        bool held = false;
        bool released = false;
    };
    const auto turn = std::make_shared<Turn>();
    async([turn] {
        std::unique_lock lock(turn->mutex);
        turn->held = true;
        turn->cv.notify_all();
        turn->cv.wait(lock, [&] { return turn->released; });
    });
    {
        std::unique_lock lock(turn->mutex);
        turn->cv.wait(lock, [&] { return turn->held; });
    }
    // The queue waits until fn has returned, also when it throws.
    const auto release = qScopeGuard([&] {
        std::lock_guard lock(turn->mutex);
        turn->released = true;
        turn->cv.notify_all();
    });
    fn();
}

bool SerialQueue::isCurrent() const { return t_currentQueue == this; }

void SerialQueue::run() {
    t_currentQueue = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;  // stopping, and everything queued has run
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

void WaitGroup::add(int n) {
    std::lock_guard lock(m_mutex);
    m_count += n;
}

void WaitGroup::done() {
    std::lock_guard lock(m_mutex);
    if (--m_count <= 0) {
        m_count = 0;
        m_cv.notify_all();
    }
}

void WaitGroup::wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_count == 0; });
}

bool WaitGroup::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_count == 0; });
}

struct RepeatingTimer::State {
    SerialQueue *queue = nullptr;
    std::chrono::milliseconds interval{1000};
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool running = false;
    quint64 generation = 0;  // a stop or restart invalidates ticks of earlier generations
    std::thread ticker;
};

RepeatingTimer::RepeatingTimer(SerialQueue &queue, std::chrono::milliseconds interval, std::function<void()> fn)
    : m_state(std::make_shared<State>()) {
    m_state->queue = &queue;
    m_state->interval = interval;
    m_state->fn = std::move(fn);
}

RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::start() {
    stop();
    std::lock_guard lock(m_state->mutex);
    m_state->running = true;
    const quint64 generation = ++m_state->generation;
    std::weak_ptr<State> weak = m_state;
    m_state->ticker = std::thread([weak, generation] {
        for (;;) {
            auto state = weak.lock();
            if (!state)
                return;
            std::unique_lock lock(state->mutex);
            const auto interval = state->interval;
            if (state->cv.wait_for(lock, interval, [&] { return state->generation != generation; }))
                return;
            SerialQueue *queue = state->queue;
            lock.unlock();
            queue->async([weak, generation] {
                auto s = weak.lock();
                if (!s)
                    return;
                {
                    std::lock_guard guard(s->mutex);
                    if (s->generation != generation)
                        return;
                }
                s->fn();
            });
        }
    });
}

void RepeatingTimer::stop() {
    std::thread ticker;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        m_state->running = false;
        ticker = std::move(m_state->ticker);
    }
    m_state->cv.notify_all();
    if (ticker.joinable()) {
        if (ticker.get_id() == std::this_thread::get_id())
            ticker.detach();
        else
            ticker.join();
    }
    // A tick already queued checks the generation under the lock before calling fn. A tick
    // that is running right now finishes; wait for it unless we are that tick.
    if (!m_state->queue->isCurrent())
        m_state->queue->sync([] {});
}

} // namespace tarvio::platform

#include "dispatch.moc"
