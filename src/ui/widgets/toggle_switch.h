#pragma once

#include <QAbstractButton>

namespace tarvio::ui {

// A checkable on/off switch drawn as a rounded track with a round knob (accent colour when on).
// It has no text of its own; the row that holds it gives it an accessible name. The focus ring
// shows only while the focus came from the keyboard, not when a window opens with the switch
// as its first control. Clicking it or
// pressing Space flips it and emits toggled(); setChecked() from code emits toggled() too, as
// every QAbstractButton does (callers block signals when they mirror a value).
class ToggleSwitch final : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &position) const override;
    void focusInEvent(QFocusEvent *event) override;

private:
    bool m_keyboardFocus = false;
};

} // namespace tarvio::ui
