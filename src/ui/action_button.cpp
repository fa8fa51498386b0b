/*
 * A push button that draws itself through a style sheet and an icon built from its style, tint and
 * enabled state. Changes to any of these lead to restyle(), which derives the colours afresh, and
 * so does a palette change, as the label and separator colours come from UiStyle.
 */
#include "ui/action_button.h"

#include "ui/ui_style.h"

#include <QEvent>

namespace tarvio::ui {

ActionButton::ActionButton(const QString &title, const QString &symbol, Style style, QWidget *parent)
    : QPushButton(title, parent), m_symbol(symbol), m_style(std::move(style)) {
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(11, 11));
    restyle();
}

void ActionButton::setTint(std::optional<QColor> tint) {
    if (m_tint == tint)
        return;
    m_tint = std::move(tint);
    restyle();
}

void ActionButton::changeEvent(QEvent *event) {
    QPushButton::changeEvent(event);
    // Without the flag, the palette change caused by setStyleSheet would call restyle() again from
    // within itself.
    if (!m_restyling && (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange))
        restyle();
}

void ActionButton::restyle() {
    // Setting the style sheet announces a palette change of its own.
    m_restyling = true;
    // A tint wins over both defaults, and the fading for a disabled button comes last so that it
    // applies to a tint too.
    QColor foreground = m_style.fill ? QColor(Qt::white) : UiStyle::label();
    if (m_tint)
        foreground = *m_tint;
    if (!isEnabled())
        foreground = UiStyle::withOpacity(foreground, 0.5);
    const QString rgba = QStringLiteral("rgba(%1,%2,%3,%4)");
    auto css = [&](QColor c) { return rgba.arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF()); };
    QString sheet;
    if (m_style.fill) {
        QColor fill = *m_style.fill;
        if (!isEnabled())
            fill = UiStyle::withOpacity(fill, 0.45);
        sheet = QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:6px;"
                               "padding:6px 12px;font-size:12px;font-weight:500;}"
                               "QPushButton:pressed{background:%3;}")
                    .arg(css(fill), css(foreground), css(fill.darker(115)));
    } else {
        // The padding is 1px less than in the filled style to make room for the border, so both
        // kinds have the same size.
        sheet = QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:6px;"
                               "padding:5px 11px;font-size:12px;font-weight:500;}"
                               "QPushButton:pressed{background:%3;}")
                    .arg(css(foreground), css(UiStyle::separator()), css(UiStyle::separator()));
    }
    setStyleSheet(sheet);
    setIcon(UiStyle::symbolIcon(m_symbol, foreground));
    m_restyling = false;
}

} // namespace tarvio::ui
