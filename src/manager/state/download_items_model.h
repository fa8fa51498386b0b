#pragma once

#include "storage/download_item.h"

#include <QAbstractListModel>
#include <QList>
#include <QUuid>

#include <functional>
#include <optional>

namespace tarvio {

// The task list that every view reads: the manager's items, newest first, as a list model. The
// manager changes it through the operations below only, so that a view hears of each change as
// the row it concerns (a progress tick is one dataChanged of one row, never a reset).
//
// Rows are found by the item's identity or by its task id (a linear search, as the list is
// short next to the work each change stands for). Main thread only.
class DownloadItemsModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        // The whole DownloadItem (a QVariant holding the record).
        ItemRole = Qt::UserRole + 1,
        IdRole,        // QUuid
        TaskIdRole,    // qint64, 0 without a task id
        StateRole,     // int, a DownloadState
        ProgressRole,  // double, 0 to 1
    };

    explicit DownloadItemsModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    // DisplayRole: the file name.
    [[nodiscard]] QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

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
