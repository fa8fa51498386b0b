/*
 * Closes itself on Esc and deletes itself once closed, so it must live on the heap; closing() goes
 * out first, while the widget is still whole.
 */
#include "ui/esc_closable_window.h"

#include <QKeyEvent>

namespace tarvio::ui {

EscClosableWindow::EscClosableWindow(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
    setAttribute(Qt::WA_DeleteOnClose);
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

} // namespace tarvio::ui
