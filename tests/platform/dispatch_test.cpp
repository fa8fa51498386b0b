#include "platform/dispatch.h"

#include "support/wait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

TEST(SerialQueue, RunsJobsInOrderOnOneThreadOfItsOwn) {
    SerialQueue queue(QStringLiteral("test.fifo"));
    std::vector<int> order;  // touched only on the queue
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 500; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            EXPECT_TRUE(queue.isCurrent());
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(order[i], i);
    for (const auto &id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, SyncFromInsideRunsInlineAndSyncWaitsForTheJob) {
    SerialQueue queue(QStringLiteral("test.nested"));
    std::vector<QString> steps;
    queue.sync([&] {
        steps.push_back(QStringLiteral("outer"));
        queue.sync([&] { steps.push_back(QStringLiteral("inner")); });  // would deadlock if queued
        steps.push_back(QStringLiteral("after"));
    });
    EXPECT_EQ(steps, (std::vector<QString>{QStringLiteral("outer"), QStringLiteral("inner"), QStringLiteral("after")}));

    // Jobs queued before a sync from another thread have run when it returns.
    std::atomic<int> count{0};
    for (int i = 0; i < 50; ++i)
        queue.async([&] { ++count; });
    queue.sync([] {});
    EXPECT_EQ(count.load(), 50);
}

// syncOnCaller runs its work on the calling thread in the queue's order: after every job
// queued before it, before every job queued after it (from any thread), and with the queue
// running nothing meanwhile, also when the work throws.
TEST(SerialQueue, SyncOnCallerRunsOnTheCallerInTheQueuesTurn) {
    SerialQueue queue(QStringLiteral("test.caller"));
    std::vector<int> order;  // the queue's jobs and the caller's work never run at once
    std::mutex orderMutex;
    const auto note = [&](int step) {
        std::lock_guard lock(orderMutex);
        order.push_back(step);
    };
    for (int i = 0; i < 20; ++i)
        queue.async([&, i] { note(i); });
    std::thread later;
    std::atomic<bool> overlapped{false};
    std::atomic<bool> inside{false};
    queue.syncOnCaller([&] {
        EXPECT_FALSE(queue.isCurrent());
        inside = true;
        note(100);
        // Queued while the caller holds the turn: it waits for the turn to end.
        later = std::thread([&] {
            queue.async([&] {
                if (inside)
                    overlapped = true;
                note(200);
            });
        });
        later.join();
        std::this_thread::sleep_for(20ms);
        note(101);
        inside = false;
    });
    queue.sync([] {});
    EXPECT_FALSE(overlapped.load());
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(i);
    expected.insert(expected.end(), {100, 101, 200});
    EXPECT_EQ(order, expected);

    EXPECT_THROW(queue.syncOnCaller([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    std::atomic<bool> ran{false};
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran.load());
    // From inside the queue it runs inline.
    queue.sync([&] { queue.syncOnCaller([&] { EXPECT_TRUE(queue.isCurrent()); }); });
}

TEST(SerialQueue, DestructorRunsWhatIsQueued) {
    std::atomic<int> count{0};
    {
        SerialQueue queue(QStringLiteral("test.drain"));
        // The first job is slow, so the others are still queued when the destructor starts.
        queue.async([&] {
            std::this_thread::sleep_for(50ms);
            ++count;
        });
        for (int i = 0; i < 100; ++i)
            queue.async([&] { ++count; });
    }
    EXPECT_EQ(count.load(), 101);
}

TEST(WaitGroup, WaitsForEveryDoneAndTimesOutWhileOneIsMissing) {
    WaitGroup group;
    EXPECT_TRUE(group.waitFor(0ms));  // nothing counted in

    std::atomic<int> finished{0};
    constexpr int kJobs = 20;
    group.add(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        dispatchGlobal([&] {
            ++finished;
            group.done();
        });
    }
    group.wait();
    EXPECT_EQ(finished.load(), kJobs);

    group.add();
    EXPECT_FALSE(group.waitFor(30ms));
    std::thread late([&] { group.done(); });
    EXPECT_TRUE(group.waitFor(10s));
    late.join();
}

TEST(DispatchGlobal, GrowsSoThatBlockingJobsRunTogether) {
    // Each job blocks until all of them are running at once; a pool that did not grow would
    // leave some queued and the rendezvous would time out.
    constexpr int kJobs = 24;
    // A worker left idle by an earlier job must not take the whole burst on its own.
    WaitGroup earlier;
    earlier.add(1);
    dispatchGlobal([&] { earlier.done(); });
    ASSERT_TRUE(earlier.waitFor(30s));
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> metEveryone{0};
    WaitGroup group;
    group.add(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        dispatchGlobal([&] {
            {
                std::unique_lock lock(mutex);
                ++arrived;
                cv.notify_all();
                if (cv.wait_for(lock, 20s, [&] { return arrived == kJobs; }))
                    ++metEveryone;
            }
            group.done();
        });
    }
    ASSERT_TRUE(group.waitFor(30s));
    EXPECT_EQ(metEveryone.load(), kJobs);
}

TEST(DispatchMain, RunsOnTheMainThreadInPostingOrder) {
    ASSERT_TRUE(isMainThread());
    std::vector<int> order;  // touched only on the main thread
    std::atomic<int> wrongThread{0};
    std::thread poster([&] {
        EXPECT_FALSE(isMainThread());
        for (int i = 0; i < 100; ++i) {
            dispatchMain([&, i] {
                if (!isMainThread() || QThread::currentThread() != QCoreApplication::instance()->thread())
                    ++wrongThread;
                order.push_back(i);
            });
        }
    });
    poster.join();
    ASSERT_TRUE(waitUntil([&] { return order.size() == 100; }));
    EXPECT_EQ(wrongThread.load(), 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

class RepeatingTimerTest : public ::testing::Test {
protected:
    // Waits (with a deadline) for the tick count to reach `n`.
    bool waitForTicks(int n, std::chrono::milliseconds timeout = 10s) {
        return waitUntil([&] { return ticks.load() >= n; }, timeout);
    }
    // Whether the count is still `n` once a probe timer with `interval`, started now on the same
    // queue, has ticked three times there: a timer still running would have put a tick of its
    // own on the queue within each of those intervals, and the probe's last tick comes after it.
    bool staysAt(int n, std::chrono::milliseconds interval) {
        std::atomic<int> probed{0};
        RepeatingTimer probe(queue, interval, [&] { ++probed; });
        probe.start();
        const bool probeTicked = waitUntil([&] { return probed.load() >= 3; });
        probe.stop();
        EXPECT_TRUE(probeTicked);
        return ticks.load() == n;
    }

    SerialQueue queue{QStringLiteral("test.timer")};
    std::atomic<int> ticks{0};
};

TEST_F(RepeatingTimerTest, TicksOnItsQueueUntilStoppedFromAnotherThread) {
    std::atomic<int> offQueue{0};
    RepeatingTimer timer(queue, 5ms, [&] {
        if (!queue.isCurrent())
            ++offQueue;
        ++ticks;
    });
    timer.start();
    ASSERT_TRUE(waitForTicks(3));
    std::thread stopper([&] { timer.stop(); });
    stopper.join();
    const int atStop = ticks.load();
    EXPECT_TRUE(staysAt(atStop, 5ms));
    EXPECT_EQ(offQueue.load(), 0);

    // A stopped timer starts again.
    timer.start();
    EXPECT_TRUE(waitForTicks(atStop + 2));
    timer.stop();
    EXPECT_TRUE(staysAt(ticks.load(), 5ms));
}

TEST_F(RepeatingTimerTest, StopFromInsideTheCallbackEndsTheTicks) {
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(queue, 2ms, [&] {
        if (++ticks == 3)
            timer->stop();
    });
    timer->start();
    ASSERT_TRUE(waitForTicks(3));
    EXPECT_TRUE(staysAt(3, 2ms));
    queue.sync([&] { timer.reset(); });
}

// Once the timer is gone its callback is gone too: nothing is left that could call it.
TEST_F(RepeatingTimerTest, DestroyingTheTimerStopsIt) {
    const auto sentinel = std::make_shared<int>(0);
    {
        RepeatingTimer timer(queue, 2ms, [&, held = sentinel] {
            (void)held;
            ++ticks;
        });
        timer.start();
        ASSERT_TRUE(waitForTicks(2));
    }
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_TRUE(staysAt(ticks.load(), 2ms));
}

} // namespace
} // namespace tarvio::platform
