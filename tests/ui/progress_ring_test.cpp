// The progress ring's percentage and arc: truncation, the clamp to [0, 1], and values that
// are not finite numbers.
#include "ui/widgets/progress_ring.h"

#include "support/wait.h"
#include "ui/list/task_row_delegate.h"
#include "ui/list/thumbnail_loader.h"

#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>

namespace tarvio::ui {
namespace {

TEST(ProgressRingTest, PercentTextTruncatesAndClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double progress;
        const char *text;
        double shown;
    } cases[] = {
        {0.0, "0%", 0.0},      {0.424, "42%", 0.424}, {0.999, "99%", 0.999}, {1.0, "100%", 1.0},
        {1.7, "100%", 1.0},    {-0.3, "0%", 0.0},     {nan, "0%", 0.0},      {inf, "0%", 0.0},
        {-inf, "0%", 0.0},     {1e300, "100%", 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(ProgressRing::percentText(c.progress), QString::fromLatin1(c.text));
        EXPECT_EQ(ProgressRing::shownFraction(c.progress), c.shown);
    }
}

// A ring painted for a value that is not a number draws the empty track and "0%", the same as
// a ring at 0.
TEST(ProgressRingTest, NotANumberPaintsAsZero) {
    auto render = [](double progress) {
        QImage image(ProgressRing::kSize, ProgressRing::kSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        ProgressRing::paint(painter, QRectF(0, 0, ProgressRing::kSize, ProgressRing::kSize), progress,
                            DownloadState::downloading);
        return image;
    };
    const QImage zero = render(0.0);
    EXPECT_EQ(render(std::numeric_limits<double>::quiet_NaN()), zero);
    EXPECT_EQ(render(std::numeric_limits<double>::infinity()), zero);
    EXPECT_NE(render(0.5), zero);
}

// A change of progress moves the ring there over a short time, starting from where it stood; a
// row seen for the first time shows its progress at once.
TEST(ProgressRingTest, RingMovesToANewProgress) {
    CoreServices services;
    ThumbnailLoader thumbnails(services);
    TaskRowDelegate delegate(thumbnails, {});
    DownloadItem item;
    item.progress = 0.2;
    EXPECT_EQ(delegate.shownProgress(item), 0.2);
    item.progress = 0.6;
    const double start = delegate.shownProgress(item);
    EXPECT_GE(start, 0.2);
    EXPECT_LT(start, 0.6);
    QSignalSpy frames(&delegate, &TaskRowDelegate::animationFrame);
    ASSERT_TRUE(tarvio::test::waitUntil([&] { return delegate.shownProgress(item) == 0.6; }));
    EXPECT_GT(frames.count(), 0);
    // Not a number counts as 0, also on the way.
    item.progress = std::numeric_limits<double>::quiet_NaN();
    const double moving = delegate.shownProgress(item);
    EXPECT_TRUE(moving >= 0.0 && moving <= 0.6);
    ASSERT_TRUE(tarvio::test::waitUntil([&] { return delegate.shownProgress(item) == 0.0; }));
}

TEST(ProgressRingTest, ColourFollowsState) {
    EXPECT_NE(ProgressRing::color(DownloadState::downloading), ProgressRing::color(DownloadState::completed));
    EXPECT_NE(ProgressRing::color(DownloadState::waiting), ProgressRing::color(DownloadState::failed));
    EXPECT_NE(ProgressRing::color(DownloadState::paused), ProgressRing::color(DownloadState::downloading));
}

} // namespace
} // namespace tarvio::ui
