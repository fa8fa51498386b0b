/*
 * Paints an on/off switch by hand and leaves clicks, keys and the checked state to
 * QAbstractButton. The painting reads the checked, enabled and focus states afresh each time. The
 * one state kept here is how the focus arrived, which decides whether the ring is drawn.
 */
#include "ui/widgets/toggle_switch.h"

#include "ui/widgets/ui_style.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

namespace tarvio::ui {
namespace {

constexpr int kTrackWidth = 38;
constexpr int kTrackHeight = 22;
constexpr int kKnobInset = 2;

} // namespace

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The track plus one pixel on each side, 40 by 24, which the fixed size policy then holds.
QSize ToggleSwitch::sizeHint() const { return QSize(kTrackWidth + 2, kTrackHeight + 2); }

bool ToggleSwitch::hitButton(const QPoint &position) const { return rect().contains(position); }

void ToggleSwitch::focusInEvent(QFocusEvent *event) {
    // Decided anew at each focus gain, so a click or a window activation clears what an earlier
    // Tab had set.
    m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                      event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One pixel of room around the track for the focus ring.
    const QRectF track(1, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    QColor fill = isChecked() ? UiStyle::blue() : UiStyle::withOpacity(UiStyle::label(), 0.16);
    if (!isEnabled())
        fill = UiStyle::withOpacity(fill, 0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);

    const qreal knob = kTrackHeight - 2 * kKnobInset;
    // With the track from 1 to 39 and an 18 pixel knob, the left edge is at 3 when off and at 19
    // when on.
    const qreal x = isChecked() ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
    const QRectF knobRect(x, track.top() + kKnobInset, knob, knob);
    painter.setBrush(QColor(0, 0, 0, 40));
    // The shadow goes down first, so that only its lower rim shows under the knob.
    painter.drawEllipse(knobRect.translated(0, 0.6));
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
    painter.drawEllipse(knobRect);

    if (hasFocus() && m_keyboardFocus) {
        QPen ring(UiStyle::withOpacity(UiStyle::blue(), 0.5));
        ring.setWidthF(2);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), kTrackHeight / 2.0 + 1, kTrackHeight / 2.0 + 1);
    }
}

} // namespace tarvio::ui
