/*
 * Paints a download's progress as a ring with a percentage, through static functions that keep
 * nothing between calls. The arc and the text both go through the same clamping, so a bad progress
 * value cannot reach the geometry or the number conversion.
 */
#include "ui/widgets/progress_ring.h"

#include "ui/widgets/ui_style.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tarvio::ui {
namespace {

constexpr double kLineWidth = 4.0;

} // namespace

double ProgressRing::shownFraction(double progress) {
    // Clamping alone would let NaN through to the integer cast; infinity also counts as 0, not as
    // 1.
    if (!std::isfinite(progress))
        return 0.0;
    return std::clamp(progress, 0.0, 1.0);
}

QString ProgressRing::percentText(double progress) {
    // Truncating keeps 0.999 at "99%", so "100%" appears only for a full fraction.
    return QString::number(static_cast<qint64>(shownFraction(progress) * 100.0)) + QLatin1Char('%');
}

QColor ProgressRing::color(DownloadState state) {
    switch (state) {
    case DownloadState::downloading:
        return UiStyle::blue();
    case DownloadState::paused:
        return UiStyle::gray();
    case DownloadState::completed:
        return UiStyle::green();
    case DownloadState::waiting:
        return UiStyle::orange();
    case DownloadState::failed:
        return UiStyle::red();
    }
    return UiStyle::gray();
}

void ProgressRing::paint(QPainter &painter, const QRectF &rect, double progress, DownloadState state,
                         std::optional<double> textProgress) {
    const QColor stateColor = color(state);
    const double fraction = shownFraction(progress);
    const QRectF square(rect.center().x() - kSize / 2.0, rect.center().y() - kSize / 2.0, kSize, kSize);
    // The pen straddles its path: a 44 pixel circle with a 4 pixel line just fills the 48 pixel
    // square.
    const QRectF circle = square.adjusted(kLineWidth / 2, kLineWidth / 2, -kLineWidth / 2, -kLineWidth / 2);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(UiStyle::withOpacity(stateColor, 0.15), kLineWidth, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(circle);
    // With round caps, an arc of no length would still leave a dot at the top.
    if (fraction > 0.0) {
        painter.setPen(QPen(stateColor, kLineWidth, Qt::SolidLine, Qt::RoundCap));
        // Qt's angles run counter-clockwise from 3 o'clock in 1/16 degree: start at 12 o'clock
        // and sweep clockwise (negative).
        painter.drawArc(circle, 90 * 16, -qRound(fraction * 360.0 * 16));
    }
    painter.setPen(stateColor);
    painter.setFont(UiStyle::font(12, QFont::DemiBold));
    painter.drawText(square, Qt::AlignCenter, percentText(textProgress.value_or(progress)));
    painter.restore();
}

} // namespace tarvio::ui
