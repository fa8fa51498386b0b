#pragma once

#include "manager/download_manager.h"

#include <QSortFilterProxyModel>

namespace tarvio::ui {

// The manager's items narrowed by its search filters, in list order: with no filter set every
// task; otherwise the tasks in which every non-empty filter text occurs, ignoring case, in its
// field (URL, title, file name, author, site name; a missing field is an empty text). Follows
// the manager's filters and items as they change. Main thread only.
class TaskFilterModel final : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit TaskFilterModel(DownloadManager &manager, QObject *parent = nullptr);

    [[nodiscard]] static bool matches(const SearchFilters &filters, const DownloadItem &item);
    // The task shown at `row`; null outside the list.
    [[nodiscard]] const DownloadItem *itemAt(int row) const;

protected:
    [[nodiscard]] bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    DownloadManager &m_manager;
};

} // namespace tarvio::ui
