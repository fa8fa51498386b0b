#pragma once

#include "storage/download_item.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

namespace tarvio::ui {

// The round progress indicator of a task row: a faint track, an arc from 12 o'clock clockwise
// over the done fraction, and the whole percentage in the middle, all in the state's colour.
// Stateless; the row delegate paints it.
class ProgressRing {
public:
    static constexpr int kSize = 48;

    // The fraction shown: clamped to [0, 1]; a value that is not a finite number counts as 0.
    [[nodiscard]] static double shownFraction(double progress);
    // "42%": the shown fraction times 100, truncated toward zero.
    [[nodiscard]] static QString percentText(double progress);
    [[nodiscard]] static QColor color(DownloadState state);
    // Paints the ring centred in `rect` (kSize square): the arc over `progress`, the text of
    // `textProgress` (the arc may be on its way while the text already shows where it goes;
    // without one, the text follows the arc).
    static void paint(QPainter &painter, const QRectF &rect, double progress, DownloadState state,
                      std::optional<double> textProgress = std::nullopt);
};

} // namespace tarvio::ui
