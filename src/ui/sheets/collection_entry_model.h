#pragma once

#include "sites/site_collection_plan.h"

#include <QAbstractListModel>
#include <QList>

namespace tarvio::ui {

// The entries of a collection plan as a list model, one row per plan item in plan order; only
// the rows a view shows are ever asked for, so a list of hundreds of thousands of entries costs
// no more than its items. Read-only. Main thread only.
//
// Roles: Qt::DisplayRole the title, Qt::ToolTipRole the title and the URL on two lines, UrlRole
// the URL, SupportedRole whether the entry can be imported, SymbolRole the name of its mark
// ("checkmark.circle.fill" or "xmark.circle"). Invalid or out-of-range indexes give an invalid
// QVariant.
class CollectionEntryModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { UrlRole = Qt::UserRole + 1, SupportedRole, SymbolRole };

    explicit CollectionEntryModel(QList<SiteCollectionPlanItem> items, QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The mark of an entry that can (or cannot) be imported.
    [[nodiscard]] static QString symbol(bool supported);

private:
    QList<SiteCollectionPlanItem> m_items;
};

} // namespace tarvio::ui
