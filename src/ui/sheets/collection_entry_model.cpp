/*
 * Serves a fixed list of plan items to a view: each role is read from the item on request, and
 * nothing is stored per row beyond the item itself.
 */
#include "ui/sheets/collection_entry_model.h"

namespace tarvio::ui {

CollectionEntryModel::CollectionEntryModel(QList<SiteCollectionPlanItem> items, QObject *parent)
    : QAbstractListModel(parent), m_items(std::move(items)) {}

int CollectionEntryModel::rowCount(const QModelIndex &parent) const {
    // The list is flat: a valid parent is an entry, and entries have no children.
    return parent.isValid() ? 0 : int(m_items.size());
}

QString CollectionEntryModel::symbol(bool supported) {
    return supported ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle");
}

QVariant CollectionEntryModel::data(const QModelIndex &index, int role) const {
    // The bounds are tested before m_items is indexed, because a caller may still hold an index
    // that fits no row.
    if (!index.isValid() || index.parent().isValid() || index.row() < 0 || index.row() >= m_items.size())
        return {};
    const SiteCollectionPlanItem &item = m_items[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return item.title;
    case Qt::ToolTipRole:
        return item.title + QLatin1Char('\n') + item.url;
    case UrlRole:
        return item.url;
    case SupportedRole:
        return item.isSupported;
    case SymbolRole:
        return symbol(item.isSupported);
    default:
        return {};
    }
}

} // namespace tarvio::ui
