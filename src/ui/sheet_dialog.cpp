#include "ui/sheet_dialog.h"

#include <QVBoxLayout>

namespace tarvio::ui {

SheetDialog::SheetDialog(QWidget *parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void SheetDialog::setContent(QWidget *content) {
    if (m_content == content)
        return;
    if (m_content) {
        // Gone from view at once: the widget itself goes only when the event loop next runs, and
        // until then it must not show (or be clicked) under the new content.
        m_content->hide();
        layout()->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_content = content;
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
}

void SheetDialog::present(bool shown) {
    if (shown == isVisible())
        return;
    if (shown) {
        // Titled after the main window, centred over it.
        if (parentWidget())
            setWindowTitle(parentWidget()->window()->windowTitle());
        open();
        return;
    }
    m_hidingQuietly = true;
    QDialog::reject();
    m_hidingQuietly = false;
}

void SheetDialog::reject() {
    QDialog::reject();
    if (!m_hidingQuietly)
        emit dismissed();
}

} // namespace tarvio::ui
