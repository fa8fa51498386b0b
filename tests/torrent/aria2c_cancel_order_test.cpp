// The order of cancels and adds on its own: what an add waits for, and what ends its wait.
#include "torrent/aria2c_cancel_order.h"

#include "platform/cancellation_token.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

TEST(Aria2cCancelOrderTest, AnAddWaitsOnlyForTheCancelsAskedBeforeIt) {
    Aria2cCancelOrder order;
    platform::CancellationToken stop;
    EXPECT_EQ(order.lastAsked(), 0u);
    EXPECT_TRUE(order.waitFor(order.lastAsked(), {&stop}));

    const auto first = order.ask();
    const auto mark = order.lastAsked();
    const auto later = order.ask();
    EXPECT_EQ(mark, first);
    EXPECT_GT(later, first);

    // The earlier cancel is still open: the add waits until its run is stopped.
    platform::CancellationToken stopped;
    stopped.cancel();
    EXPECT_FALSE(order.waitFor(mark, {&stop, &stopped}));

    // Once it is carried out the add goes on, whatever became of the later one; a ticket carried
    // out twice, or none, changes nothing.
    order.carriedOut(first);
    order.carriedOut(first);
    order.carriedOut(0);
    EXPECT_TRUE(order.waitFor(mark, {&stop}));
    EXPECT_FALSE(order.waitFor(later, {&stopped}));
    order.carriedOut(later);
    EXPECT_TRUE(order.waitFor(later, {&stop}));
    // A stopped run adds nothing, even with nothing to wait for.
    EXPECT_FALSE(order.waitFor(later, {&stopped}));
}

} // namespace
} // namespace tarvio
