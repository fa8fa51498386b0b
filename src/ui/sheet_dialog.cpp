#include "ui/sheet_dialog.h"

#include <QPushButton>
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
    if (!content)
        return;
    content->setParent(this);
    // Return is the sheet's default action, never whichever button happens to have the focus
    // (nor one the dialog would pick as its default by itself).
    for (QPushButton *button : content->findChildren<QPushButton *>())
        button->setAutoDefault(false);
    layout()->addWidget(content);
    content->show();
    // The sheet takes the content's size now, so that it can be placed at that size.
    layout()->activate();
    if (isVisible()) {
        placeOverMainWindow();
        takeKeyboard();
    }
}

void SheetDialog::present(bool shown) {
    if (shown == isVisible())
        return;
    if (shown) {
        // Titled after the main window, centred over it.
        if (parentWidget())
            setWindowTitle(parentWidget()->window()->windowTitle());
        placeOverMainWindow();
        open();
        takeKeyboard();
        return;
    }
    m_hidingQuietly = true;
    QDialog::reject();
    m_hidingQuietly = false;
    returnActivationToMainWindow();
}

void SheetDialog::reject() {
    QDialog::reject();
    if (!m_hidingQuietly) {
        returnActivationToMainWindow();
        emit dismissed();
    }
}

void SheetDialog::placeOverMainWindow() {
    const QWidget *main = parentWidget() ? parentWidget()->window() : nullptr;
    if (!main)
        return;
    layout()->activate();
    // The inner rectangles are centred on each other: the window manager's frames around both
    // are alike, and the frame of a sheet not yet on screen is not known. Placing it explicitly
    // also keeps a window manager from putting it where it places new windows.
    QRect placed(QPoint(), size());
    placed.moveCenter(main->geometry().center());
    setGeometry(placed);
}

void SheetDialog::takeKeyboard() {
    raise();
    activateWindow();
    // Until the window is active this only names the widget that gets the keyboard then.
    if (m_content)
        m_content->setFocus(Qt::ActiveWindowFocusReason);
}

void SheetDialog::returnActivationToMainWindow() {
    if (QWidget *main = parentWidget() ? parentWidget()->window() : nullptr; main && main->isVisible())
        main->activateWindow();
}

} // namespace tarvio::ui
