#include "engines/write_gather.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <thread>
#include <vector>

namespace tarvio {
namespace {

// Writes land in order, each whole: what the writes received, joined, is what was pushed, and no
// write is larger than the buffer unless it is one block that alone fills it.
TEST(WriteGather, WritesEveryByteInOrderInBoundedBlocks) {
    struct Case {
        const char *name;
        qint64 capacity;
        std::vector<qint64> blocks;
        std::vector<qint64> writes;  // the sizes the writes get, the flush at the end included
    } cases[] = {
        {"small blocks gathered up to the buffer", 10, {4, 4, 4, 4, 4}, {8, 8, 4}},
        {"a block that fills the buffer exactly", 8, {3, 5, 2}, {8, 2}},
        {"a large block after held bytes goes out alone", 8, {3, 20, 1}, {3, 20, 1}},
        {"a large block first", 8, {9, 1}, {9, 1}},
        {"nothing held at the end", 4, {2, 2}, {4}},
        {"empty blocks", 4, {0, 3, 0}, {3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteGather gather(c.capacity, std::chrono::hours(1));
        QByteArray pushed;
        QByteArray written;
        std::vector<qint64> writes;
        const auto write = [&](const char *data, qint64 size) {
            written.append(data, size);
            writes.push_back(size);
            return true;
        };
        char next = 'a';
        for (const qint64 size : c.blocks) {
            QByteArray block(size, Qt::Uninitialized);
            for (char &byte : block)
                byte = next++;
            pushed += block;
            ASSERT_TRUE(gather.push(block.constData(), size, write));
        }
        EXPECT_EQ(gather.held(), pushed.size() - written.size());
        ASSERT_TRUE(gather.flush(write));
        EXPECT_EQ(gather.held(), 0);
        EXPECT_EQ(written, pushed);
        EXPECT_EQ(writes, c.writes);
    }
}

// A slow transfer still reaches the disk: bytes held longer than the hold time go out with the
// next block that arrives.
TEST(WriteGather, HeldBytesGoOutOnceTheHoldTimeHasPassed) {
    WriteGather gather(1 << 20, std::chrono::milliseconds(20));
    qint64 written = 0;
    const auto write = [&](const char *, qint64 size) {
        written += size;
        return true;
    };
    const char bytes[3] = {1, 2, 3};
    ASSERT_TRUE(gather.push(bytes, 1, write));
    EXPECT_EQ(written, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_TRUE(gather.push(bytes + 1, 2, write));
    EXPECT_EQ(written, 3);
    EXPECT_EQ(gather.held(), 0);
}

// A failed write is reported, and its bytes are neither held nor written again.
TEST(WriteGather, AFailedWriteIsReportedAndDropsItsBytes) {
    WriteGather gather(4, std::chrono::hours(1));
    int calls = 0;
    const auto failing = [&](const char *, qint64) {
        ++calls;
        return false;
    };
    const char bytes[6] = {};
    ASSERT_TRUE(gather.push(bytes, 3, failing));
    EXPECT_FALSE(gather.push(bytes, 3, failing));  // the 3 held bytes must go first, and fail
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gather.held(), 0);
    EXPECT_TRUE(gather.flush(failing));  // nothing left to write
    EXPECT_EQ(calls, 1);
    gather.push(bytes, 2, failing);
    gather.drop();
    EXPECT_EQ(gather.held(), 0);
    EXPECT_TRUE(gather.flush(failing));
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace tarvio
