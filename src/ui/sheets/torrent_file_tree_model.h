#pragma once

#include "ui/sheets/torrent_file_tree.h"

#include <QAbstractItemModel>

namespace tarvio::ui {

// A torrent's files for a tree view: one column, a folder's rows below it. Qt::DisplayRole is
// the name, Qt::CheckStateRole the tick (a folder with some of its files ticked is partly
// checked), Qt::ToolTipRole the path; the roles below give the rest. Setting Qt::CheckStateRole
// toggles (see TorrentFileTree::toggle) and tells every row whose tick changed.
//
// Owns its tree; main thread only. Only the rows a view asks for cost anything.
class TorrentFileTreeModel final : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Role {
        bytesRole = Qt::UserRole + 1,  // qint64: the file's length, or a folder's files' together
        fileIndexRole,                 // int: aria2's index of a file, 0 for a folder
        fileCountRole,                 // int: 1 for a file, a folder's files
        isFolderRole,                  // bool
    };

    explicit TorrentFileTreeModel(QObject *parent = nullptr);

    // Replaces the tree (a reset).
    void setTree(TorrentFileTree tree);
    [[nodiscard]] const TorrentFileTree &tree() const { return m_tree; }
    // What the row ticks do, told to the views.
    void toggle(const QModelIndex &index);
    void setAllTicked(bool ticked);
    // The row of a tree node; of the file of aria2's `fileIndex` (invalid when none has it).
    [[nodiscard]] QModelIndex indexOfNode(int node) const;
    [[nodiscard]] QModelIndex indexOfFile(int fileIndex) const { return indexOfNode(m_tree.nodeOfFileIndex(fileIndex)); }

    [[nodiscard]] QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    [[nodiscard]] QModelIndex parent(const QModelIndex &child) const override;
    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] bool hasChildren(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex &index) const override;

signals:
    // Some tick changed (the totals with it).
    void ticksChanged();

private:
    [[nodiscard]] int nodeOf(const QModelIndex &index) const { return int(index.internalId()); }
    // Tells the views that the rows below `node` (all its descendants) and its ancestors
    // changed.
    void announceSubtree(int node);
    void announceAncestors(int node);

    TorrentFileTree m_tree;
};

} // namespace tarvio::ui
