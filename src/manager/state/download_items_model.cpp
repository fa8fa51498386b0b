/*
 * Holds the downloads in one list and presents them to Qt views as a flat table. Reads go through
 * data(), which gives one raw value or the whole item, while lookups scan the list for an item id
 * or a task id. Each change is announced through Qt's own row, reset or data signals first and
 * itemsChanged last, so a listener to the latter finds the list already updated. A change that
 * finds no row, or a clear of an empty list, emits nothing.
 */
#include "manager/state/download_items_model.h"

namespace tarvio {

DownloadItemsModel::DownloadItemsModel(QObject *parent) : QAbstractTableModel(parent) {}

int DownloadItemsModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a cell of the table, and cells have no children; only the root has rows.
    return parent.isValid() ? 0 : int(m_items.size());
}

int DownloadItemsModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant DownloadItemsModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_items.size())
        return {};
    const DownloadItem &item = m_items.at(index.row());
    if (role == ItemRole)
        return QVariant::fromValue(item);
    if (role != Qt::DisplayRole)
        return {};
    switch (Column(index.column())) {
    case NameColumn:
        return item.fileName;
    case UrlColumn:
        return item.url;
    case SizeColumn:
        return item.totalBytes;
    case DownloadedColumn:
        return item.downloadedBytes;
    case ProgressColumn:
        return item.progress;
    case StateColumn:
        return int(item.state);
    case ActivityColumn:
        return int(item.activity);
    case RateColumn:
        // The activity decides, not the number: outside a transfer the cell is null whatever
        // bytesPerSecond still holds.
        return item.activity == RowActivity::transfer ? QVariant(item.bytesPerSecond) : QVariant();
    case TimeLeftColumn:
        return item.secondsLeft ? QVariant(*item.secondsLeft) : QVariant();
    case CreatedColumn:
        return item.createdAt;
    case ColumnCount:
        break;
    }
    return {};
}

std::optional<int> DownloadItemsModel::rowOf(const QUuid &id) const {
    for (qsizetype row = 0; row < m_items.size(); ++row) {
        if (m_items.at(row).id == id)
            return int(row);
    }
    return std::nullopt;
}

std::optional<int> DownloadItemsModel::rowOfTask(qint64 taskId) const {
    for (qsizetype row = 0; row < m_items.size(); ++row) {
        if (m_items.at(row).dbId == taskId)
            return int(row);
    }
    return std::nullopt;
}

const DownloadItem *DownloadItemsModel::item(const QUuid &id) const {
    const auto row = rowOf(id);
    return row ? &m_items.at(*row) : nullptr;
}

const DownloadItem *DownloadItemsModel::itemOfTask(qint64 taskId) const {
    const auto row = rowOfTask(taskId);
    return row ? &m_items.at(*row) : nullptr;
}

void DownloadItemsModel::insertAtTop(DownloadItem item) {
    // Both bounds are inclusive, so 0 to 0 is one row. The other items move down by one, which
    // makes row numbers kept from before stale.
    beginInsertRows({}, 0, 0);
    m_items.prepend(std::move(item));
    endInsertRows();
    emit itemsChanged();
}

void DownloadItemsModel::reset(QList<DownloadItem> items) {
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
    emit itemsChanged();
}

bool DownloadItemsModel::update(const QUuid &id, const std::function<void(DownloadItem &)> &change) {
    const auto row = rowOf(id);
    if (!row)
        return false;
    // Non-const access detaches the list if it is shared, so a copy taken from items() earlier
    // keeps its old values.
    DownloadItem &item = m_items[*row];
    const DownloadState before = item.state;
    // `change` must not add or remove rows: the item reference and the row number are both used
    // again after it returns.
    change(item);
    // A retry belongs to the run that reported it: a row that leaves its state (the run ended,
    // or a new one began) no longer waits for it.
    if (item.state != before)
        item.retry.reset();
    // The whole row is announced, whichever fields changed and even if none did.
    emit dataChanged(index(*row, 0), index(*row, ColumnCount - 1));
    emit itemsChanged();
    return true;
}

bool DownloadItemsModel::remove(const QUuid &id) {
    const auto row = rowOf(id);
    if (!row)
        return false;
    beginRemoveRows({}, *row, *row);
    m_items.removeAt(*row);
    endRemoveRows();
    emit itemsChanged();
    return true;
}

void DownloadItemsModel::clear() {
    // Views drop their selection and scroll position on a reset, so an already empty list is left
    // without one.
    if (m_items.isEmpty())
        return;
    beginResetModel();
    m_items.clear();
    endResetModel();
    emit itemsChanged();
}

} // namespace tarvio
