#include "ui/widgets/action_button.h"

#include "ui/widgets/ui_style.h"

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
    if (!m_restyling && (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange))
        restyle();
}

void ActionButton::restyle() {
    // Setting the style sheet announces a palette change of its own.
    m_restyling = true;
    QColor foreground = m_style.fill ? QColor(Qt::white) : UiStyle::label();
    if (m_tint)
        foreground = *m_tint;
    // A disabled button loses its colour in either theme: a faint neutral fill (or the outline
    // alone) and dimmed text, so a green Add without a link never reads as ready.
    if (!isEnabled())
        foreground = UiStyle::tertiaryLabel();
    QString sheet;
    if (m_style.fill) {
        const QColor fill = isEnabled() ? *m_style.fill : UiStyle::withOpacity(UiStyle::label(), 0.08);
        sheet = QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:6px;"
                               "padding:6px 12px;font-size:12px;font-weight:500;}"
                               "QPushButton:pressed{background:%3;}"
                               "QPushButton:focus{border:2px solid %4;padding:4px 10px;}")
                    .arg(UiStyle::css(fill), UiStyle::css(foreground), UiStyle::css(fill.darker(115)),
                         UiStyle::css(UiStyle::focusRing()));
    } else {
        sheet = QStringLiteral("QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:6px;"
                               "padding:5px 11px;font-size:12px;font-weight:500;}"
                               "QPushButton:pressed{background:%3;}"
                               "QPushButton:focus{border:2px solid %4;padding:4px 10px;}")
                    .arg(UiStyle::css(foreground), UiStyle::css(UiStyle::separator()), UiStyle::css(UiStyle::separator()),
                         UiStyle::css(UiStyle::focusRing()));
    }
    setStyleSheet(sheet);
    // The icon is drawn in the text's colour in every mode: Qt's own disabled rendering of a
    // coloured pixmap would keep its hue.
    const QIcon drawn = UiStyle::symbolIcon(m_symbol, foreground);
    QIcon icon;
    for (const QSize &size : drawn.availableSizes()) {
        const QPixmap pixmap = drawn.pixmap(size);
        icon.addPixmap(pixmap, QIcon::Normal);
        icon.addPixmap(pixmap, QIcon::Disabled);
    }
    setIcon(icon);
    m_restyling = false;
}

} // namespace tarvio::ui
