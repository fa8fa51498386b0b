// Byte counts and rates as the window writes them: the unit changes at 1 MiB and 1 GiB, the
// decimals with the unit, and counts that are 0, negative or not known.
#include "ui/widgets/byte_text.h"

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

TEST(ByteText, BytesSizesAndRates) {
    const struct {
        qint64 count;
        const char *bytes;
        const char *size;
        const char *rate;
    } cases[] = {
        {0, "0 KB", "-", "0 KB/s"},
        {-2048, "-2 KB", "-", "-2 KB/s"},
        {1'536, "2 KB", "2 KB", "2 KB/s"},
        {1'048'575, "1024 KB", "1024 KB", "1024 KB/s"},
        {1'048'576, "1.0 MB", "1.0 MB", "1.0 MB/s"},
        {1'258'291, "1.2 MB", "1.2 MB", "1.2 MB/s"},
        {1'073'741'823, "1024.0 MB", "1024.0 MB", "1024.0 MB/s"},
        {1'073'741'824, "1.0 GB", "1.0 GB", "1024.0 MB/s"},
        {5'000'000'000, "4.7 GB", "4.7 GB", "4768.4 MB/s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(ByteText::bytes(c.count), QLatin1String(c.bytes));
        EXPECT_EQ(ByteText::size(c.count), QLatin1String(c.size));
        EXPECT_EQ(ByteText::rate(c.count), QLatin1String(c.rate));
    }
}

} // namespace
} // namespace tarvio::ui
