#pragma once

#include <QDialog>
#include <QPointer>

namespace tarvio::ui {

// A sheet of the main window: a window-modal dialog over it, opened with open() so no nested
// event loop runs, holding one content widget that can be swapped while it is up. When the
// user closes it (Esc, the window's close button) it announces dismissed(); the owner then
// clears the state that showed it. Hiding it from the owner's side announces nothing.
//
// Each time it is presented, and each time its content changes while it is up, the sheet is
// centred over the main window, raised, activated and gives the keyboard to its content (the
// content's focus proxy when it names one, else the content itself), so that the content's
// Return and Esc work without a click. A push button of the content that has the keyboard takes
// Return (and Enter) as a click, as in every desktop dialog; anywhere else Return is the
// content's own default action, never a button the dialog would pick as its default by itself.
// When the sheet goes, the main window is activated again.
class SheetDialog final : public QDialog {
    Q_OBJECT

public:
    explicit SheetDialog(QWidget *parent);

    // Replaces the content (the previous one is deleted) and sizes the sheet to it.
    void setContent(QWidget *content);
    [[nodiscard]] QWidget *content() const { return m_content; }
    // Shows the sheet (when hidden) or hides it (when shown), announcing nothing.
    void present(bool shown);

signals:
    void dismissed();

public slots:
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Centres the sheet, at the size of its content, over the main window.
    void placeOverMainWindow();
    void takeKeyboard();
    // Takes the keyboard back when the sheet is up without it, and nothing stands over it.
    void reclaimKeyboard();
    void returnActivationToMainWindow();

    QPointer<QWidget> m_content;
    bool m_hidingQuietly = false;
};

} // namespace tarvio::ui
