#include "manager/state/download_items_model.h"

namespace tarvio {

DownloadItemsModel::DownloadItemsModel(QObject *parent) : QAbstractListModel(parent) {}

int DownloadItemsModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant DownloadItemsModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_items.size())
        return {};
    const DownloadItem &item = m_items.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return item.fileName;
    case ItemRole:
        return QVariant::fromValue(item);
    case IdRole:
        return item.id;
    case TaskIdRole:
        return item.dbId.value_or(0);
    case StateRole:
        return int(item.state);
    case ProgressRole:
        return item.progress;
    default:
        return {};
    }
}

QHash<int, QByteArray> DownloadItemsModel::roleNames() const {
    return {{Qt::DisplayRole, "fileName"},
            {ItemRole, "item"},
            {IdRole, "itemId"},
            {TaskIdRole, "taskId"},
            {StateRole, "state"},
            {ProgressRole, "progress"}};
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
    DownloadItem &item = m_items[*row];
    const DownloadState before = item.state;
    change(item);
    // A retry belongs to the run that reported it: a row that leaves its state (the run ended,
    // or a new one began) no longer waits for it.
    if (item.state != before)
        item.retry.reset();
    const QModelIndex changed = index(*row);
    emit dataChanged(changed, changed);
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
    if (m_items.isEmpty())
        return;
    beginResetModel();
    m_items.clear();
    endResetModel();
    emit itemsChanged();
}

} // namespace tarvio
