// The progress ring's percentage and arc: truncation, the clamp to [0, 1], and values that
// are not finite numbers.
#include "ui/progress_ring.h"

#include <QImage>
#include <QPainter>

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

TEST(ProgressRingTest, ColourFollowsState) {
    EXPECT_NE(ProgressRing::color(DownloadState::downloading), ProgressRing::color(DownloadState::completed));
    EXPECT_NE(ProgressRing::color(DownloadState::waiting), ProgressRing::color(DownloadState::failed));
    EXPECT_NE(ProgressRing::color(DownloadState::paused), ProgressRing::color(DownloadState::downloading));
}

} // namespace
} // namespace tarvio::ui
