#include "ui/widgets/text_elision.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

namespace tarvio::ui::TextElision {
namespace {

QStringList wrapped(const QString &text, const QFont &font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}

} // namespace

QString fitToLines(const QString &text, const QFont &font, int width, int maxLines, Qt::TextElideMode mode) {
    const QFontMetrics metrics(font);
    if (maxLines < 1 || width < metrics.averageCharWidth())
        return {};
    // Line breaks of the text itself count as spaces: the lines are the label's own.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList lines = wrapped(flat, font, width);
    if (lines.size() <= maxLines) {
        for (QString &line : lines)
            line = line.trimmed();
        return lines.join(QLatin1Char('\n'));
    }
    if (mode == Qt::ElideMiddle) {
        // Elide the whole text to the room of all lines, then shrink that room until the
        // wrapped result fits: wrapping loses a little at every line end.
        for (int room = width * maxLines; room > 0; room -= metrics.averageCharWidth()) {
            const QString shorter = metrics.elidedText(flat, Qt::ElideMiddle, room);
            QStringList fitted = wrapped(shorter, font, width);
            if (fitted.size() <= maxLines) {
                for (QString &line : fitted)
                    line = line.trimmed();
                return fitted.join(QLatin1Char('\n'));
            }
        }
        return metrics.elidedText(flat, Qt::ElideMiddle, width);
    }
    // The first lines whole; the last one takes the rest of the text, cut at its end.
    QStringList kept = lines.mid(0, maxLines - 1);
    qsizetype used = 0;
    for (const QString &line : kept)
        used += line.size();
    for (QString &line : kept)
        line = line.trimmed();
    kept.append(metrics.elidedText(flat.mid(used).trimmed(), Qt::ElideRight, width));
    return kept.join(QLatin1Char('\n'));
}

} // namespace tarvio::ui::TextElision
