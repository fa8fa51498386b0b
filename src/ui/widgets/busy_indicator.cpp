/*
 * Draws a spinner that its own child timer turns for as long as the widget exists: a tick every 80
 * ms adds 30 degrees and asks for a repaint, so 12 ticks (960 ms) make a full turn.
 */
#include "ui/widgets/busy_indicator.h"

#include "ui/widgets/ui_style.h"

#include <QPainter>
#include <QTimer>

namespace tarvio::ui {

BusyIndicator::BusyIndicator(int size, QWidget *parent) : QWidget(parent) {
    setFixedSize(size, size);
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
    timer->start(80);
}

void BusyIndicator::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = width() / 8.0;
    const QRectF circle = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    painter.setPen(QPen(UiStyle::withOpacity(UiStyle::label(), 0.15), pen));
    painter.drawEllipse(circle);
    painter.setPen(QPen(UiStyle::secondaryLabel(), pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs counter-clockwise in 1/16 degree, so the negated start angle makes the arc
    // run clockwise.
    painter.drawArc(circle, -m_angle * 16, 100 * 16);
}

} // namespace tarvio::ui
