#include "platform/chunked_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarvio::platform {
namespace {

// Every index is worked on exactly once, in ranges that start on the calling thread, on no more
// threads than asked for, and on the calling thread alone when there is too little work.
TEST(ForEachChunk, CoversEveryIndexOnceWithinTheThreadBound) {
    const struct {
        qsizetype count;
        qsizetype minPerThread;
        int maxThreads;
        bool callerAlone;
    } cases[] = {
        {0, 10, 4, true}, {1, 10, 4, true}, {19, 10, 4, true}, {20, 10, 4, false},
        {10'007, 100, 3, false}, {10'007, 100, 1, true}, {5, 0, 8, false},
    };
    for (const auto &c : cases) {
        std::vector<std::atomic<int>> visits(size_t(c.count));
        std::mutex lock;
        std::set<std::thread::id> threads;
        std::thread::id firstRangeThread;
        forEachChunk(c.count, c.minPerThread, c.maxThreads, [&](qsizetype begin, qsizetype end) {
            {
                std::lock_guard guard(lock);
                threads.insert(std::this_thread::get_id());
                if (begin == 0)
                    firstRangeThread = std::this_thread::get_id();
            }
            for (qsizetype i = begin; i < end; ++i)
                ++visits[size_t(i)];
        });
        for (qsizetype i = 0; i < c.count; ++i)
            ASSERT_EQ(visits[size_t(i)].load(), 1) << c.count << " index " << i;
        EXPECT_LE(threads.size(), size_t(std::max(c.maxThreads, 1))) << c.count;
        if (c.count > 0) {
            EXPECT_EQ(firstRangeThread, std::this_thread::get_id()) << c.count;
        }
        if (c.callerAlone) {
            EXPECT_LE(threads.size(), 1u) << c.count;
        }
    }
}

} // namespace
} // namespace tarvio::platform
