/*
 * Shows a TorrentFileTree to Qt's item views as a model with one column. Each index carries its
 * node number as internal id, so moving between rows, parents and children is plain arithmetic on
 * the tree's layout. Ticks change in the tree first; the model then announces the rows whose check
 * state may differ and emits ticksChanged() last.
 */
#include "ui/sheets/torrent_file_tree_model.h"

#include <vector>

namespace tarvio::ui {

TorrentFileTreeModel::TorrentFileTreeModel(QObject *parent) : QAbstractItemModel(parent) {}

void TorrentFileTreeModel::setTree(TorrentFileTree tree) {
    // Indexes into the old tree hold node numbers that mean nothing in the new one, so the views
    // are told to drop them around the swap.
    beginResetModel();
    m_tree = std::move(tree);
    endResetModel();
    emit ticksChanged();
}

QModelIndex TorrentFileTreeModel::indexOfNode(int node) const {
    if (node < 0 || node >= m_tree.nodeCount())
        return {};
    return createIndex(m_tree.node(node).row, 0, quintptr(node));
}

QModelIndex TorrentFileTreeModel::index(int row, int column, const QModelIndex &parent) const {
    if (column != 0 || row < 0)
        return {};
    // Top-level nodes come first in the tree, so there the row is also the node number.
    if (!parent.isValid())
        return row < m_tree.topLevelCount() ? createIndex(row, 0, quintptr(row)) : QModelIndex();
    const auto &folder = m_tree.node(nodeOf(parent));
    if (row >= folder.childCount)
        return {};
    // Siblings are adjacent: row 2 of a folder whose first child is node 5 is node 7. A file has
    // no children, so the check above rejects every row.
    return createIndex(row, 0, quintptr(folder.firstChild + row));
}

QModelIndex TorrentFileTreeModel::parent(const QModelIndex &child) const {
    if (!child.isValid())
        return {};
    // A top-level node has parent -1, which indexOfNode() turns into the invalid index that Qt
    // takes as the root.
    return indexOfNode(m_tree.node(nodeOf(child)).parent);
}

int TorrentFileTreeModel::rowCount(const QModelIndex &parent) const {
    if (!parent.isValid())
        return m_tree.topLevelCount();
    // By Qt's convention only column 0 has children.
    return parent.column() == 0 ? m_tree.node(nodeOf(parent)).childCount : 0;
}

int TorrentFileTreeModel::columnCount(const QModelIndex &) const { return 1; }

bool TorrentFileTreeModel::hasChildren(const QModelIndex &parent) const { return rowCount(parent) > 0; }

QVariant TorrentFileTreeModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid())
        return {};
    const int at = nodeOf(index);
    const auto &node = m_tree.node(at);
    switch (role) {
    case Qt::DisplayRole:
        return node.name;
    case Qt::ToolTipRole:
        return m_tree.path(at);
    case Qt::CheckStateRole:
        switch (m_tree.tickOf(at)) {
        case TorrentFileTree::Tick::all:
            return Qt::Checked;
        case TorrentFileTree::Tick::partial:
            return Qt::PartiallyChecked;
        case TorrentFileTree::Tick::none:
            return Qt::Unchecked;
        }
        return {};
    case bytesRole:
        return node.bytes;
    case fileIndexRole:
        return node.isFolder() ? 0 : node.fileIndex;
    case fileCountRole:
        return node.fileCount;
    case isFolderRole:
        return node.isFolder();
    default:
        return {};
    }
}

// The value passed in is not used: the tree derives the new state from the present one, so a
// partly ticked folder becomes fully ticked.
bool TorrentFileTreeModel::setData(const QModelIndex &index, const QVariant &, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole)
        return false;
    toggle(index);
    return true;
}

Qt::ItemFlags TorrentFileTreeModel::flags(const QModelIndex &index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

void TorrentFileTreeModel::toggle(const QModelIndex &index) {
    if (!index.isValid())
        return;
    const int at = nodeOf(index);
    m_tree.toggle(at);
    // Emitted after the tree has changed, since views may read the new state during the signal.
    emit dataChanged(index, index, {Qt::CheckStateRole});
    if (m_tree.node(at).isFolder())
        announceSubtree(at);
    announceAncestors(at);
    emit ticksChanged();
}

void TorrentFileTreeModel::setAllTicked(bool ticked) {
    m_tree.setAllTicked(ticked);
    // An empty tree has no first or last row to name.
    if (m_tree.topLevelCount() > 0)
        emit dataChanged(index(0, 0), index(m_tree.topLevelCount() - 1, 0), {Qt::CheckStateRole});
    for (int top = 0; top < m_tree.topLevelCount(); ++top) {
        if (m_tree.node(top).isFolder())
            announceSubtree(top);
    }
    emit ticksChanged();
}

void TorrentFileTreeModel::announceSubtree(int node) {
    std::vector<int> folders{node};
    while (!folders.empty()) {
        // The reference points into the tree, not into the stack, so it outlives the pop_back()
        // below.
        const auto &folder = m_tree.node(folders.back());
        const int at = folders.back();
        folders.pop_back();
        const QModelIndex parent = indexOfNode(at);
        // A dataChanged() range must lie under one parent, so each folder announces its own
        // children. The last row is valid because a folder has at least one child.
        emit dataChanged(index(0, 0, parent), index(folder.childCount - 1, 0, parent), {Qt::CheckStateRole});
        for (int child = folder.firstChild; child < folder.firstChild + folder.childCount; ++child) {
            if (m_tree.node(child).isFolder())
                folders.push_back(child);
        }
    }
}

void TorrentFileTreeModel::announceAncestors(int node) {
    // A folder's check state depends on the files below it, so one tick can change every folder
    // above.
    for (int parent = m_tree.node(node).parent; parent >= 0; parent = m_tree.node(parent).parent) {
        const QModelIndex row = indexOfNode(parent);
        emit dataChanged(row, row, {Qt::CheckStateRole});
    }
}

} // namespace tarvio::ui
