/*
 * Narrows the manager's items by reading its filters and items directly instead of asking the
 * source model for data. A filter change makes filterAcceptsRow() run again, and itemAt() leads
 * from a visible row back to its item. Both rely on a source row being the same number as the
 * position in items().
 */
#include "ui/list/task_filter_model.h"

namespace tarvio::ui {
namespace {

bool contains(const QString &field, const QString &filter) {
    return filter.isEmpty() || field.contains(filter, Qt::CaseInsensitive);
}

} // namespace

TaskFilterModel::TaskFilterModel(DownloadManager &manager, QObject *parent)
    : QSortFilterProxyModel(parent), m_manager(manager) {
    setSourceModel(manager.itemsModel());
    // Tests a row again when its data changes, so a task can appear once its title arrives.
    setDynamicSortFilter(true);
    connect(&manager, &DownloadManager::searchFiltersChanged, this, [this] { invalidateRowsFilter(); });
}

bool TaskFilterModel::matches(const SearchFilters &filters, const DownloadItem &item) {
    if (!filters.isActive())
        return true;
    return contains(item.url, filters.url) && contains(item.title.value_or(QString()), filters.title) &&
           contains(item.fileName, filters.fileName) && contains(item.author.value_or(QString()), filters.author) &&
           contains(item.siteName.value_or(QString()), filters.site);
}

const DownloadItem *TaskFilterModel::itemAt(int row) const {
    if (row < 0 || row >= rowCount())
        return nullptr;
    // Row 2 on screen may be item 7 of the manager. The pointer leads into the manager's list, so
    // use it before that list changes.
    const QModelIndex source = mapToSource(index(row, 0));
    const auto &items = m_manager.items();
    return source.row() < items.size() ? &items[source.row()] : nullptr;
}

bool TaskFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const {
    const SearchFilters &filters = m_manager.searchFilters();
    if (!filters.isActive())
        return true;
    const auto &items = m_manager.items();
    return sourceRow < items.size() && matches(filters, items[sourceRow]);
}

} // namespace tarvio::ui
