#pragma once

#include <QFrame>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tarvio::ui {

// The rounded container that groups the rows of a settings pane: control background, radius
// 10, a thin separator outline. It adds no padding; rows pad themselves, and addRow() puts a
// divider indented by 16 on the left between two rows.
class SettingsCard final : public QFrame {
    Q_OBJECT

public:
    explicit SettingsCard(QWidget *parent = nullptr);

    // Appends `row` (reparented to the card), after a divider when the card has rows already.
    void addRow(QWidget *row);
    // Appends `widget` with no divider before it (a part that draws its own, or none).
    void addBareRow(QWidget *widget);
    [[nodiscard]] int rowCount() const { return m_rows; }

    // A row of the panes: a title (13, medium) above a description (12, secondary) on the left,
    // `control` at the right edge, padded by 16 all round. An empty description leaves one line.
    static QWidget *labelledRow(const QString &title, const QString &description, QWidget *control,
                                QWidget *parent = nullptr);

private:
    QVBoxLayout *m_column;
    int m_rows = 0;
};

// A pane's page: a vertical scroll area whose column (spacing 20, padded by 30) holds cards.
class SettingsPage final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPage(QWidget *parent = nullptr);
    void addCard(QWidget *card);
    // Scrolls so that `child` (a widget inside the page) is in view.
    void ensureVisible(QWidget *child);

private:
    QScrollArea *m_scroll;
    QVBoxLayout *m_column;
};

} // namespace tarvio::ui
