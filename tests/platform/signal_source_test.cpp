/*
 * Raises SIGUSR2 in the test process itself to check that two sources on one signal both run their
 * handlers, and that the default disposition returns only when the second source is destroyed.
 */
#include "platform/signal_source.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// A null new action makes sigaction only report the current one, so asking changes nothing.
void (*currentHandler(int signal))(int) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

TEST(SignalSource, RunsEveryHandlerInPlaceOfTheDefaultAndRestoresItAfterTheLast) {
    ASSERT_EQ(currentHandler(SIGUSR2), SIG_DFL);
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    auto a = std::make_unique<SignalSource>(SIGUSR2, [&] { ++first; });
    auto b = std::make_unique<SignalSource>(SIGUSR2, [&] { ++second; });

    // With the default action still in place this would end the test process.
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return first.load() == 1 && second.load() == 1; }, 5s));

    a.reset();
    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_TRUE(waitUntil([&] { return second.load() == 2; }, 5s));
    // Read after the second handler's new run, with its count unchanged.
    EXPECT_EQ(first.load(), 1);
    EXPECT_NE(currentHandler(SIGUSR2), SIG_DFL);

    b.reset();
    EXPECT_EQ(currentHandler(SIGUSR2), SIG_DFL);
}

} // namespace
} // namespace tarvio::platform
