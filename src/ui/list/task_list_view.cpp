/*
 * Turns mouse input on the task rows into selection changes and action requests, with Qt's own
 * selection switched off. The selection is a set of ids held by the manager: clicks change it
 * there, the change signal repaints the viewport, and the delegate asks about each id through a
 * callback. Button presses and menu choices leave as actionRequested with the task's id. The
 * delegate also holds the hover state, which this view updates.
 */
#include "ui/list/task_list_view.h"

#include "ui/list/task_filter_model.h"
#include "ui/widgets/ui_style.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

namespace tarvio::ui {

TaskListView::TaskListView(DownloadManager &manager, TaskFilterModel &model, ThumbnailLoader &thumbnails, QWidget *parent)
    : QListView(parent), m_manager(manager), m_model(model),
      m_delegate(new TaskRowDelegate(
          thumbnails, [&manager](const QUuid &id) { return manager.selectedItems().contains(id); }, this)) {
    setModel(&model);
    setItemDelegate(m_delegate);
    // Lets the view measure one row and use its size for the others, which holds only while the
    // delegate gives every row the same height.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events arrive only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::NoFocus);
    // The background is painted by paintEvent().
    viewport()->setAutoFillBackground(false);
    // Repaints the whole viewport, since a new selection can affect rows anywhere in it.
    connect(&manager, &DownloadManager::selectedItemsChanged, viewport(), qOverload<>(&QWidget::update));
    connect(m_delegate, &TaskRowDelegate::thumbnailLoaded, viewport(), qOverload<>(&QWidget::update));
    connect(m_delegate, &TaskRowDelegate::animationFrame, viewport(), qOverload<>(&QWidget::update));
}

void TaskListView::paintEvent(QPaintEvent *event) {
    // Below the last row the list shows the window's background, as the rows do, in the theme in
    // force now: the palette a new list inherits from its window still has the old theme's
    // colours until the window hears of the new one.
    {
        // The inner block destroys this painter before the base class opens its own; a widget can
        // have only one active painter at a time.
        QPainter painter(viewport());
        painter.fillRect(event->rect(), UiStyle::windowBackground());
    }
    QListView::paintEvent(event);
}

const DownloadItem *TaskListView::itemAt(int position) const { return m_model.itemAt(position); }

// Ctrl or Meta toggles one task, Shift selects a range from the anchor, and a plain click selects
// the task alone. Ctrl is tested first, so it wins when Shift is held as well.
void TaskListView::handleRowClick(int position, Qt::KeyboardModifiers modifiers) {
    const DownloadItem *item = itemAt(position);
    if (!item)
        return;
    if (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) {
        QSet<QUuid> selection = m_manager.selectedItems();
        // remove() returns false if the id was not in the set, which makes this a toggle.
        if (!selection.remove(item->id))
            selection.insert(item->id);
        m_manager.setSelectedItems(std::move(selection));
        m_anchor = position;
        return;
    }
    // Without an anchor a Shift click falls through and acts as a plain one.
    if ((modifiers & Qt::ShiftModifier) && m_anchor) {
        // The anchor stays where it is, and the range replaces the old selection: with the anchor
        // at 5, a click on 2 selects 2 to 5, and a further one on 8 selects 5 to 8.
        const int low = std::min(*m_anchor, position);
        const int high = std::max(*m_anchor, position);
        QSet<QUuid> selection;
        // The anchor is a row number from an earlier click, and the list may have become shorter
        // since, so the row count limits the loop too.
        for (int i = low; i <= high && i < m_model.rowCount(); ++i) {
            if (const DownloadItem *inRange = itemAt(i))
                selection.insert(inRange->id);
        }
        m_manager.setSelectedItems(std::move(selection));
        return;
    }
    m_manager.setSelectedItems(QSet<QUuid>{item->id});
    m_anchor = position;
}

void TaskListView::mousePressEvent(QMouseEvent *event) {
    // Rows take clicks themselves; the view's own selection and drag handling stay out.
    const QModelIndex index = indexAt(event->position().toPoint());
    // Other buttons end here without changing the selection; the context menu arrives as an event
    // of its own.
    if (!index.isValid() || event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    const DownloadItem *item = itemAt(index.row());
    if (!item)
        return;
    // Buttons are tested before the row, so pressing one leaves the selection as it was.
    if (const auto action = TaskRowDelegate::buttonAt(visualRect(index), *item, event->position().toPoint())) {
        emit actionRequested(*action, item->id);
        event->accept();
        return;
    }
    handleRowClick(index.row(), event->modifiers());
    event->accept();
}

void TaskListView::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }

void TaskListView::mouseDoubleClickEvent(QMouseEvent *event) {
    // The second press of a double click is one more click.
    mousePressEvent(event);
}

void TaskListView::mouseMoveEvent(QMouseEvent *event) {
    updateHover(event->position().toPoint());
    event->accept();
}

void TaskListView::leaveEvent(QEvent *event) {
    // This point lies outside the viewport, so updateHover() takes it as no row.
    updateHover(QPoint(-1, -1));
    QListView::leaveEvent(event);
}

void TaskListView::updateHover(const QPoint &point) {
    // Read before setHover() replaces it, so the row being left can be repainted. The row under
    // the pointer is repainted even if it is the same one, because the pointer may have moved on
    // to one of its buttons.
    const QModelIndex previous = m_delegate->hoveredIndex();
    const QModelIndex index = viewport()->rect().contains(point) ? indexAt(point) : QModelIndex();
    m_delegate->setHover(index, point);
    if (previous.isValid())
        viewport()->update(visualRect(previous));
    if (index.isValid())
        viewport()->update(visualRect(index));
    if (index.isValid())
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
}

bool TaskListView::viewportEvent(QEvent *event) {
    // A button's tooltip comes first, and elsewhere on a failed row the reason is shown. Returning
    // true keeps the base class from looking for a tooltip of its own.
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = indexAt(help->pos());
        const DownloadItem *item = index.isValid() ? itemAt(index.row()) : nullptr;
        const auto action = item ? TaskRowDelegate::buttonAt(visualRect(index), *item, help->pos()) : std::nullopt;
        const auto reason = item && !action ? TaskRowDelegate::failureText(*item) : std::nullopt;
        if (action)
            QToolTip::showText(help->globalPos(), TaskRowDelegate::tooltip(*action), viewport());
        else if (reason)
            QToolTip::showText(help->globalPos(), *reason, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QListView::viewportEvent(event);
}

void TaskListView::contextMenuEvent(QContextMenuEvent *event) {
    const QModelIndex index = indexAt(event->pos());
    const DownloadItem *item = index.isValid() ? itemAt(index.row()) : nullptr;
    if (!item)
        return;
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Copied because the menu stays open after this method returns, and the item pointer may no
    // longer be valid when an entry is chosen.
    const QUuid id = item->id;
    for (const auto &entry : TaskRowDelegate::contextMenu(*item)) {
        // An empty entry stands for a separator.
        if (!entry) {
            menu->addSeparator();
            continue;
        }
        const RowAction action = *entry;
        const QColor tint = action == RowAction::remove ? UiStyle::red() : QColor();
        QAction *menuAction = menu->addAction(UiStyle::symbolIcon(TaskRowDelegate::menuSymbol(action), tint),
                                              TaskRowDelegate::menuTitle(action));
        connect(menuAction, &QAction::triggered, this, [this, action, id] { emit actionRequested(action, id); });
    }
    menu->popup(event->globalPos());
}

} // namespace tarvio::ui
