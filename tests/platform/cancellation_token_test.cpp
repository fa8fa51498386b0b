#include "platform/cancellation_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, SleepRunsItsTimeUnlessCancelledAndAnotherThreadWakesIt) {
    CancellationToken token;
    EXPECT_FALSE(token.isCancelled());
    EXPECT_TRUE(token.sleepFor(1ms));
    EXPECT_TRUE(token.sleepFor(0ms));

    // A sleeper that would wait for an hour returns as soon as another thread cancels.
    bool slept = true;
    std::thread sleeper([&] { slept = token.sleepFor(std::chrono::hours(1)); });
    token.cancel();
    sleeper.join();
    EXPECT_FALSE(slept);
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(token.flag().load());

    // Once cancelled it stays so, and every later sleep ends at once.
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_FALSE(token.sleepFor(std::chrono::hours(1)));
    EXPECT_FALSE(token.sleepFor(0ms));
}

} // namespace
} // namespace tarvio::platform
