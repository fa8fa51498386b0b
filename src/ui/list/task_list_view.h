#pragma once

#include "manager/download_manager.h"
#include "ui/list/task_row_delegate.h"

#include <QListView>
#include <QUuid>

#include <optional>

namespace tarvio::ui {

class TaskFilterModel;
class ThumbnailLoader;

// The task list: one painted row per task of the filter model, with the row buttons, their
// tooltips, the context menu and the selection rules. The selection lives in the manager
// (selectedItems); the list keeps only its anchor, the position of the last click that did not
// select a range. Row actions are announced through actionRequested(); the screen turns them
// into manager calls. Main thread only.
class TaskListView final : public QListView {
    Q_OBJECT

public:
    // `thumbnails` (the window's loader of remote thumbnails) must outlive the list.
    TaskListView(DownloadManager &manager, TaskFilterModel &model, ThumbnailLoader &thumbnails, QWidget *parent = nullptr);

    // One click on the row at `position`: control or meta toggles the row and makes it the
    // anchor; shift with an anchor selects the range between them (replacing the selection,
    // keeping the anchor); anything else selects the row alone and makes it the anchor.
    void handleRowClick(int position, Qt::KeyboardModifiers modifiers);
    [[nodiscard]] std::optional<int> anchor() const { return m_anchor; }
    [[nodiscard]] TaskRowDelegate &rowDelegate() { return *m_delegate; }
    // The task shown at `position`; null outside the list.
    [[nodiscard]] const DownloadItem *itemAt(int position) const;

signals:
    void actionRequested(RowAction action, const QUuid &id);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void updateHover(const QPoint &point);

    DownloadManager &m_manager;
    TaskFilterModel &m_model;
    TaskRowDelegate *m_delegate;
    std::optional<int> m_anchor;
};

} // namespace tarvio::ui
