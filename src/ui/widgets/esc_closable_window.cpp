/*
 * Gives a window closing by Esc, a signal on the way out and, when frameless, a border of its own.
 * Esc goes through close(), so it takes the same path as other closes: closing() first, deletion
 * afterwards.
 */
#include "ui/widgets/esc_closable_window.h"

#include "ui/widgets/ui_style.h"

#include <QKeyEvent>
#include <QPainter>

namespace tarvio::ui {

namespace {

bool isFrameless(const QWidget &window) { return window.windowFlags().testFlag(Qt::FramelessWindowHint); }

} // namespace

EscClosableWindow::EscClosableWindow(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
    setAttribute(Qt::WA_DeleteOnClose);
    // The content stays inside the edge.
    if (isFrameless(*this))
        setContentsMargins(1, 1, 1, 1);
}

void EscClosableWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void EscClosableWindow::closeEvent(QCloseEvent *event) {
    emit closing();
    QWidget::closeEvent(event);
}

void EscClosableWindow::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    if (!isFrameless(*this))
        return;
    // Looked up at each paint, so the edge follows the theme.
    QPainter painter(this);
    painter.setPen(QPen(UiStyle::withOpacity(UiStyle::label(), 0.3), 1));
    painter.setBrush(Qt::NoBrush);
    // An outline drawn with a one-pixel pen reaches one pixel past the rectangle at the right and
    // bottom, so without the -1 those two edges would be clipped.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace tarvio::ui
