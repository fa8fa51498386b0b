#pragma once

#include "manager/download_manager.h"

#include <QWidget>

class QAbstractItemModel;
class QLabel;
class QLineEdit;

namespace tarvio::ui {

class ActionButton;

// The panel beside the task list in which the five search filters are edited. Every keystroke
// writes the manager's filters, so the list follows at once; while a filter is set the panel
// shows how many tasks match (the rows of `filtered`). Search and close ask the screen to hide
// the panel, and the filters stay; clear empties all five at once.
class SearchFilterPanel final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 300;

    SearchFilterPanel(DownloadManager &manager, QAbstractItemModel &filtered, QWidget *parent = nullptr);

    // The inputs in order: URL, title, file name, author, site.
    [[nodiscard]] QList<QLineEdit *> fields() const { return m_fields; }
    [[nodiscard]] QLabel *countLabel() const { return m_count; }
    [[nodiscard]] ActionButton *searchButton() const { return m_searchButton; }
    [[nodiscard]] ActionButton *clearButton() const { return m_clearButton; }
    [[nodiscard]] ActionButton *closeButton() const { return m_closeButton; }
    // kWidth wide; the screen narrows it while it slides in and out.
    [[nodiscard]] QSize sizeHint() const override;

signals:
    // The search or the close button.
    void closeRequested();

private:
    // Fills the inputs from the manager's filters (without echoing them back) and the count.
    void refresh();

    DownloadManager &m_manager;
    QAbstractItemModel &m_filtered;
    QList<QLineEdit *> m_fields;
    QWidget *m_countRow;
    QLabel *m_count;
    ActionButton *m_searchButton;
    ActionButton *m_clearButton;
    ActionButton *m_closeButton;
};

} // namespace tarvio::ui
