#pragma once

#include "storage/download_item.h"

#include <QAbstractTableModel>
#include <QList>
#include <QUuid>

#include <functional>
#include <optional>

namespace tarvio {

// The task list that every view reads: the manager's items, newest first, one row each. Each
// column holds one raw value (a count, a code, a time), which the window formats in the
// interface language; ItemRole gives a whole row to a view that paints it at once. The manager
// changes the list through the operations below only, so that a view hears of each change as the
// row it concerns (a progress tick is one dataChanged of one row, never a reset).
//
// Rows are found by the item's identity or by its task id (a linear search, as the list is
// short next to the work each change stands for). Main thread only.
class DownloadItemsModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    // The value of each column under Qt::DisplayRole.
    enum Column {
        NameColumn,        // QString, the file name
        UrlColumn,         // QString
        SizeColumn,        // qint64, the total bytes as far as known, 0 when not known
        DownloadedColumn,  // qint64, the bytes so far
        ProgressColumn,    // double, 0 to 1
        StateColumn,       // int, a DownloadState
        ActivityColumn,    // int, a RowActivity
        RateColumn,        // qint64, bytes per second while transferring; null otherwise
        TimeLeftColumn,    // qint64, seconds; null while not known
        CreatedColumn,     // QDateTime, UTC
        ColumnCount,
    };
    enum Role {
        // The whole DownloadItem (a QVariant holding the record), in every column.
        ItemRole = Qt::UserRole + 1,
    };

    explicit DownloadItemsModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    [[nodiscard]] const QList<DownloadItem> &items() const { return m_items; }
    [[nodiscard]] std::optional<int> rowOf(const QUuid &id) const;
    [[nodiscard]] std::optional<int> rowOfTask(qint64 taskId) const;
    // Null when no row has the identity; the pointer is valid until the next change.
    [[nodiscard]] const DownloadItem *item(const QUuid &id) const;
    [[nodiscard]] const DownloadItem *itemOfTask(qint64 taskId) const;

    void insertAtTop(DownloadItem item);
    // Replaces the whole list (the launch load).
    void reset(QList<DownloadItem> items);
    // Runs `change` on the row with the identity and announces it; false when there is none. A
    // change of the row's state ends the retry the row showed.
    bool update(const QUuid &id, const std::function<void(DownloadItem &)> &change);
    bool remove(const QUuid &id);
    void clear();

signals:
    // After every change of any kind (a row's fields, rows added or removed).
    void itemsChanged();

private:
    QList<DownloadItem> m_items;
};

} // namespace tarvio

Q_DECLARE_METATYPE(tarvio::DownloadItem)
