#include "engines/engine_task_table.h"

#include "support/recording_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using Stop = EngineRun::Stop;

TEST(EngineTaskTable, ARunEndsOnceAndNothingFollowsItsEnd) {
    test::RecordingEvents events;
    EngineTaskTable table(events);

    auto first = std::make_shared<EngineRun>(1);
    ASSERT_TRUE(table.add(first));
    EXPECT_FALSE(table.add(std::make_shared<EngineRun>(1)));  // the task runs already
    table.progress(first, {.downloadedBytes = 10});
    EXPECT_TRUE(table.complete(first, QStringLiteral("/out"), QStringLiteral("abc")));
    EXPECT_FALSE(table.fail(first, {EngineFailure::Code::network, QStringLiteral("late")}));
    EXPECT_FALSE(table.complete(first, QStringLiteral("/out"), QStringLiteral("abc")));
    table.progress(first, {.downloadedBytes = 20});
    EXPECT_EQ(table.stop(1, Stop::pause), nullptr);  // ended: nothing to pause
    EXPECT_EQ(events.endCount(1), 1);
    EXPECT_EQ(events.progress(1).size(), 1);
    EXPECT_EQ(events.reportsAfterEnd(1), 0);
    EXPECT_EQ(events.waitForCompletion(1, 0ms), (DownloadCompletion{1, QStringLiteral("/out"), QStringLiteral("abc")}));

    // A stopped run is cancelled and reports nothing more; a new run of the task may start.
    auto second = std::make_shared<EngineRun>(2);
    ASSERT_TRUE(table.add(second));
    const auto stopped = table.stop(2, Stop::cancel);
    EXPECT_EQ(stopped, second);
    EXPECT_TRUE(second->isStopped());
    EXPECT_EQ(second->stopKind(), Stop::cancel);
    table.progress(second, {.downloadedBytes = 5});
    EXPECT_FALSE(table.fail(second, {EngineFailure::Code::network, QStringLiteral("cancelled")}));
    EXPECT_EQ(events.endCount(2), 0);
    EXPECT_TRUE(events.progress(2).isEmpty());
    EXPECT_TRUE(table.add(std::make_shared<EngineRun>(2)));
    EXPECT_EQ(table.stop(99, Stop::pause), nullptr);
}

// Pause and the run's own end race from two threads many times over: exactly one of them wins,
// and the task ends exactly when the end won.
TEST(EngineTaskTable, StopAndEndRaceSoThatExactlyOneWins) {
    test::RecordingEvents events;
    EngineTaskTable table(events);
    constexpr int kRuns = 400;
    std::atomic<int> stops = 0;
    std::atomic<int> ends = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto run = std::make_shared<EngineRun>(i);
        ASSERT_TRUE(table.add(run));
        std::latch go(2);
        std::thread stopper([&] {
            go.arrive_and_wait();
            if (table.stop(i, Stop::pause))
                ++stops;
        });
        std::thread ender([&] {
            go.arrive_and_wait();
            table.progress(run, {.downloadedBytes = 1});
            if (i % 2 ? table.complete(run, QStringLiteral("/f"), QString()) : table.fail(run, {}))
                ++ends;
        });
        stopper.join();
        ender.join();
    }
    EXPECT_EQ(stops + ends, kRuns);
    int ended = 0;
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_LE(events.endCount(i), 1);
        ended += events.endCount(i);
        EXPECT_EQ(events.reportsAfterEnd(i), 0);
    }
    EXPECT_EQ(ended, ends.load());
}

TEST(EngineTaskTable, ANewRunWaitsForTheStoppedRunOfItsTask) {
    test::RecordingEvents events;
    EngineTaskTable table(events);
    std::latch release(1);
    std::atomic<bool> firstDone = false;

    auto first = std::make_shared<EngineRun>(7);
    ASSERT_TRUE(table.add(first));
    table.spawn(
        [&] {
            release.wait();
            firstDone = true;
        },
        first);
    ASSERT_EQ(table.stop(7, Stop::pause), first);

    auto second = std::make_shared<EngineRun>(7);
    ASSERT_TRUE(table.add(second));
    std::atomic<bool> sawFirstDone = false;
    table.spawn(
        [&, second] {
            second->waitForPredecessor();
            sawFirstDone = firstDone.load();
            table.complete(second, QStringLiteral("/f"), QString());
        },
        second);
    EXPECT_FALSE(table.waitUntilIdle(0ms));  // both wait: the first for its release, which has not come
    release.count_down();
    EXPECT_TRUE(table.waitUntilIdle(30s));
    EXPECT_TRUE(sawFirstDone);
    EXPECT_EQ(events.endCount(7), 1);

    // A chain: the first run of a task is paused, the second is stopped before its work ran;
    // the third still waits for the first, through the second.
    std::latch releaseChain(1);
    std::atomic<bool> chainFirstDone = false;
    auto a = std::make_shared<EngineRun>(9);
    ASSERT_TRUE(table.add(a));
    table.spawn(
        [&] {
            releaseChain.wait();
            chainFirstDone = true;
        },
        a);
    table.stop(9, Stop::pause);
    auto b = std::make_shared<EngineRun>(9);
    ASSERT_TRUE(table.add(b));
    table.stop(9, Stop::cancel);
    table.spawn([] {}, b);  // returns at once, but b ends only with a
    auto c = std::make_shared<EngineRun>(9);
    ASSERT_TRUE(table.add(c));
    std::atomic<bool> cSawFirstDone = false;
    table.spawn(
        [&, c] {
            c->waitForPredecessor();
            cSawFirstDone = chainFirstDone.load();
            table.complete(c, QStringLiteral("/f"), QString());
        },
        c);
    releaseChain.count_down();
    EXPECT_TRUE(table.waitUntilIdle(30s));
    EXPECT_TRUE(cSawFirstDone);

    // A run with no stopped predecessor does not wait.
    auto third = std::make_shared<EngineRun>(8);
    ASSERT_TRUE(table.add(third));
    third->waitForPredecessor();
}

// A run that has claimed its end can no longer be paused, ends with the claimer's report, and
// a new run of the task waits until its work has returned.
TEST(EngineTaskTable, AClaimedEndCannotBeStoppedAndIsReportedOnce) {
    test::RecordingEvents events;
    EngineTaskTable table(events);
    auto run = std::make_shared<EngineRun>(3);
    ASSERT_TRUE(table.add(run));
    std::latch finishing(1);
    std::latch release(1);
    table.spawn(
        [&] {
            ASSERT_TRUE(table.claimEnd(run));
            EXPECT_FALSE(table.claimEnd(run));
            finishing.count_down();
            release.wait();  // moving the output into place
            EXPECT_TRUE(table.complete(run, QStringLiteral("/done"), QStringLiteral("ff")));
        },
        run);
    finishing.wait();
    EXPECT_EQ(table.stop(3, Stop::pause), nullptr);
    EXPECT_FALSE(run->isStopped());
    EXPECT_TRUE(table.taskIds().empty());
    auto next = std::make_shared<EngineRun>(3);
    ASSERT_TRUE(table.add(next));
    std::atomic<bool> sawEnd = false;
    table.spawn(
        [&, next] {
            next->waitForPredecessor();
            sawEnd = events.hasEnded(3);
            table.release(next);
        },
        next);
    release.count_down();
    EXPECT_TRUE(table.waitUntilIdle(30s));
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(events.endCount(3), 1);
    EXPECT_FALSE(table.fail(run, {}));
}

} // namespace
} // namespace tarvio
