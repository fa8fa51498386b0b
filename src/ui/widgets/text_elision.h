#pragma once

#include <QFont>
#include <QString>
#include <Qt>

namespace tarvio::ui {

// Fits a text into a few lines of a given width for a label that shows it: the text is wrapped
// at word boundaries where it can and anywhere where it must (addresses and paths have no
// spaces), and what does not fit is replaced by one ellipsis, at the end (Qt::ElideRight) or in
// the middle (Qt::ElideMiddle). The lines are joined by "\n". A width below one character or
// `maxLines` below 1 gives the empty text. Main thread only (font metrics).
namespace TextElision {

[[nodiscard]] QString fitToLines(const QString &text, const QFont &font, int width, int maxLines, Qt::TextElideMode mode);

} // namespace TextElision
} // namespace tarvio::ui
