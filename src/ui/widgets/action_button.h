#pragma once

#include <QColor>
#include <QPushButton>
#include <QString>

#include <optional>

namespace tarvio::ui {

// The labelled button of the main actions: a symbol before the title, either filled with a
// colour (white label, no outline) or bordered (transparent, a thin separator outline, the
// text colour). The whole rounded rectangle takes the click. The caller passes texts already
// localised.
class ActionButton final : public QPushButton {
    Q_OBJECT

public:
    struct Style {
        // Filled with this colour; bordered without one.
        std::optional<QColor> fill;
        static Style filled(QColor color) { return Style{color}; }
        static Style bordered() { return Style{}; }
    };

    ActionButton(const QString &title, const QString &symbol, Style style, QWidget *parent = nullptr);

    // A colour for the icon and title in place of the style's own (the toolbar's search button
    // while a filter is set); nothing restores the style's colour.
    void setTint(std::optional<QColor> tint);
    [[nodiscard]] std::optional<QColor> tint() const { return m_tint; }
    [[nodiscard]] const Style &buttonStyle() const { return m_style; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void restyle();

    QString m_symbol;
    Style m_style;
    std::optional<QColor> m_tint;
    bool m_restyling = false;
};

} // namespace tarvio::ui
