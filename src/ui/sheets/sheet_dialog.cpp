#include "ui/sheets/sheet_dialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvio::ui {

SheetDialog::SheetDialog(QWidget *parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Buttons of the content made after it was set are seen too.
    qApp->installEventFilter(this);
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
    // The dialog never picks a default button by itself: Return goes to the focused button or
    // to the content.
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

bool SheetDialog::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    // The window below cannot take keys while the sheet is up: the window manager activated it
    // anyway (it came on screen after the sheet, as at the application's start, or it was
    // clicked), so the keyboard goes back to the sheet.
    if (type == QEvent::WindowActivate && isVisible() && parentWidget() && watched == parentWidget()->window()) {
        QTimer::singleShot(0, this, &SheetDialog::reclaimKeyboard);
        return QDialog::eventFilter(watched, event);
    }
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *button = qobject_cast<QPushButton *>(watched);
    const auto *key = static_cast<QKeyEvent *>(event);
    const bool returnKey = (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (!button || !returnKey || button->window() != this || !button->hasFocus())
        return QDialog::eventFilter(watched, event);
    // Accepting the override keeps the content's Return shortcut from taking the key.
    event->accept();
    if (type == QEvent::KeyPress && button->isEnabled())
        button->click();
    return true;
}

void SheetDialog::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // A sheet opened while the application starts may be shown before the main window is on
    // screen, when the window manager does not yet hand it the keyboard: ask again once the
    // window system has caught up.
    QTimer::singleShot(0, this, &SheetDialog::reclaimKeyboard);
}

void SheetDialog::reclaimKeyboard() {
    // Not from an alert or a menu that stands over the sheet.
    if (isVisible() && !isActiveWindow() && QApplication::activeModalWidget() == this && !QApplication::activePopupWidget())
        takeKeyboard();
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
