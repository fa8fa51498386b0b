/*
 * Turns a flat list of files into a folder tree stored in flat vectors, and keeps tick counts and
 * sizes current as files are ticked. build() drafts the folders by name, lays the drafts out as
 * nodes, sums sizes upwards and then gives each file a position, so that a folder's files form one
 * range of positions. Ticks are stored per position, while a folder holds only a count of them.
 * Any change to a tick therefore has to update the folder counts and the totals along with it.
 */
#include "ui/sheets/torrent_file_tree.h"

#include <QHash>
#include <QStringView>

#include <algorithm>

namespace tarvio::ui {
namespace {

// The folder part of a path, with its closing "/"; empty when it has none.
QString folderOf(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

// A node while the tree is being put together.
struct Draft {
    QString name;
    std::vector<int> children;
    QHash<QString, int> folders;  // child folders by name
    int file = -1;                // position in aria2's list, for a file
};

} // namespace

TorrentFileTree TorrentFileTree::build(const QList<TorrentFileInfo> &files) {
    TorrentFileTree tree;
    if (files.isEmpty())
        return tree;

    // Starts from the first file's folder and shortens it until every path begins with it. With
    // "d/T/a/1" and "d/T/b/2", "d/T/a/" becomes "d/T/". The closing "/" matters: "d/T/a/" does not
    // match "d/T/ab/3".
    QString common = folderOf(files.first().path);
    for (const auto &file : files) {
        while (!common.isEmpty() && !file.path.startsWith(common)) {
            // Without dropping the closing "/" first, folderOf() would return the same string and
            // the loop would not end.
            common.chop(1);
            common = folderOf(common);
        }
    }
    tree.m_commonFolder = common;

    // Draft 0 stands for the top level.
    std::vector<Draft> drafts(1);
    for (int i = 0; i < files.size(); ++i) {
        const QString &path = files[i].path;
        int at = 0;
        QStringView rest = QStringView(path).mid(common.size());
        QStringView name;
        while (true) {
            const qsizetype slash = rest.indexOf(QLatin1Char('/'));
            if (slash < 0) {
                name = rest;
                break;
            }
            const QStringView part = rest.left(slash);
            rest = rest.mid(slash + 1);
            // A doubled or leading "/" gives an empty part, which makes no folder.
            if (part.isEmpty())
                continue;
            const QString folder = part.toString();
            // Folders are found through indices, not references, because push_back() below may
            // move the drafts.
            int child = drafts[size_t(at)].folders.value(folder, -1);
            if (child < 0) {
                child = int(drafts.size());
                drafts[size_t(at)].folders.insert(folder, child);
                drafts[size_t(at)].children.push_back(child);
                drafts.push_back(Draft{folder, {}, {}, -1});
            }
            at = child;
        }
        const int leaf = int(drafts.size());
        drafts[size_t(at)].children.push_back(leaf);
        // Each list entry gets its own draft, so a repeated path shows twice. A path ending in "/"
        // leaves no name, and the whole path stands in for it.
        drafts.push_back(Draft{name.isEmpty() ? path : name.toString(), {}, {}, i});
    }

    // Breadth first, so that every node's children lie one after another.
    std::vector<int> draftOf;
    draftOf.reserve(drafts.size());
    tree.m_nodes.reserve(drafts.size());
    // Appends the nodes of one draft's children and returns where they start. It moves the names
    // out of the drafts, so it may run only once per draft; draftOf grows in step with the nodes.
    const auto appendChildren = [&](int draft, int parent) {
        const int first = int(tree.m_nodes.size());
        const auto &children = drafts[size_t(draft)].children;
        for (size_t row = 0; row < children.size(); ++row) {
            Draft &child = drafts[size_t(children[row])];
            Node node;
            node.name = std::move(child.name);
            node.parent = parent;
            node.row = int(row);
            if (child.file >= 0) {
                node.fileIndex = files[child.file].fileIndex();
                node.bytes = files[child.file].fileLength();
                node.fileCount = 1;
            }
            tree.m_nodes.push_back(std::move(node));
            draftOf.push_back(children[row]);
        }
        return first;
    };
    appendChildren(0, -1);
    tree.m_topLevelCount = int(tree.m_nodes.size());
    // The loop also visits the nodes it appends, so the size is read afresh on every pass.
    for (size_t at = 0; at < tree.m_nodes.size(); ++at) {
        const int draft = draftOf[at];
        // Folders are drafted only on the way to a file, so a draft without children is a file.
        if (drafts[size_t(draft)].children.empty())
            continue;
        const int first = appendChildren(draft, int(at));
        tree.m_nodes[at].firstChild = first;
        tree.m_nodes[at].childCount = int(drafts[size_t(draft)].children.size());
        drafts[size_t(draft)].folders.clear();
    }

    // Children lie after their parent: sizes add up from the back.
    for (size_t at = tree.m_nodes.size(); at-- > 0;) {
        // By the time a node is reached, everything below it has been added to it, so its totals
        // are final when passed to its parent.
        Node &node = tree.m_nodes[at];
        if (node.parent < 0)
            continue;
        Node &parent = tree.m_nodes[size_t(node.parent)];
        parent.fileCount += node.fileCount;
        parent.bytes += node.bytes;
    }

    // Depth first, so that every folder's files lie one after another.
    tree.m_fileNodes.reserve(size_t(files.size()));
    tree.m_paths.reserve(size_t(files.size()));
    std::vector<int> stack;
    // Pushed last to first, so that popping the stack yields the rows in their listed order.
    for (int top = tree.m_topLevelCount; top-- > 0;)
        stack.push_back(top);
    while (!stack.empty()) {
        const int at = stack.back();
        stack.pop_back();
        Node &node = tree.m_nodes[size_t(at)];
        // The number of files placed so far is the position the next file gets. If folder "a" with
        // two files comes before file "b", "a" starts at 0 and "b" at 2.
        node.firstFile = int(tree.m_fileNodes.size());
        if (node.isFolder()) {
            for (int child = node.firstChild + node.childCount; child-- > node.firstChild;)
                stack.push_back(child);
            continue;
        }
        tree.m_fileNodes.push_back(at);
        tree.m_paths.push_back(files[drafts[size_t(draftOf[size_t(at)])].file].path);
        tree.m_totalBytes += node.bytes;
    }
    tree.m_ticked.assign(tree.m_fileNodes.size(), 0);
    // Must come last: it copies the file counts and total size worked out above.
    tree.setAllTicked(true);
    return tree;
}

QString TorrentFileTree::path(int index) const {
    const Node &node = m_nodes[size_t(index)];
    if (!node.isFolder())
        return m_paths[size_t(node.firstFile)];
    // Built from the folder upwards: "sub" inside "a" with the common folder "d/T/" gives
    // "d/T/a/sub".
    QString path = node.name;
    for (int parent = node.parent; parent >= 0; parent = m_nodes[size_t(parent)].parent)
        path = m_nodes[size_t(parent)].name + QLatin1Char('/') + path;
    return m_commonFolder + path;
}

TorrentFileTree::Tick TorrentFileTree::tickOf(int index) const {
    const Node &node = m_nodes[size_t(index)];
    if (!node.isFolder())
        return m_ticked[size_t(node.firstFile)] ? Tick::all : Tick::none;
    if (node.tickedFiles == 0)
        return Tick::none;
    return node.tickedFiles == node.fileCount ? Tick::all : Tick::partial;
}

void TorrentFileTree::toggle(int index) {
    if (index < 0 || index >= nodeCount())
        return;
    const Node &node = m_nodes[size_t(index)];
    if (!node.isFolder()) {
        setFileTickedAt(node.firstFile, !m_ticked[size_t(node.firstFile)]);
        return;
    }
    // The state to reach: with 2 of 3 files ticked this is true, and the third gets its tick, so
    // delta is 1.
    const bool ticked = node.tickedFiles != node.fileCount;
    int delta = 0;
    for (int position = node.firstFile; position < node.firstFile + node.fileCount; ++position) {
        // Files already in that state are skipped, so delta and the byte total count real changes
        // only.
        if (bool(m_ticked[size_t(position)]) == ticked)
            continue;
        m_ticked[size_t(position)] = ticked;
        const qint64 bytes = m_nodes[size_t(m_fileNodes[size_t(position)])].bytes;
        m_tickedBytes += ticked ? bytes : -bytes;
        delta += ticked ? 1 : -1;
    }
    // This folder and those inside it are now wholly ticked or wholly empty, so their counts are
    // set outright. Only the ancestors need the difference.
    std::vector<int> folders{index};
    while (!folders.empty()) {
        Node &folder = m_nodes[size_t(folders.back())];
        folders.pop_back();
        folder.tickedFiles = ticked ? folder.fileCount : 0;
        for (int child = folder.firstChild; child < folder.firstChild + folder.childCount; ++child) {
            if (m_nodes[size_t(child)].isFolder())
                folders.push_back(child);
        }
    }
    m_tickedCount += delta;
    addToAncestors(index, delta);
}

void TorrentFileTree::setAllTicked(bool ticked) {
    std::fill(m_ticked.begin(), m_ticked.end(), std::uint8_t(ticked));
    for (Node &node : m_nodes) {
        if (node.isFolder())
            node.tickedFiles = ticked ? node.fileCount : 0;
    }
    m_tickedCount = ticked ? fileCount() : 0;
    m_tickedBytes = ticked ? m_totalBytes : 0;
}

int TorrentFileTree::nodeOfFileIndex(int fileIndex) const {
    // A linear search in tree order; if an index occurs twice, the first match wins.
    for (const int node : m_fileNodes) {
        if (m_nodes[size_t(node)].fileIndex == fileIndex)
            return node;
    }
    return -1;
}

QList<int> TorrentFileTree::selection() const {
    QList<int> chosen;
    chosen.reserve(m_tickedCount);
    for (int position = 0; position < fileCount(); ++position) {
        if (m_ticked[size_t(position)])
            chosen.append(m_nodes[size_t(m_fileNodes[size_t(position)])].fileIndex);
    }
    // Tree order groups files by folder and can differ from aria2's. With files 1 and 3 in one
    // folder and 2 in the next, the loop collects 1, 3, 2.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

void TorrentFileTree::setFileTickedAt(int position, bool ticked) {
    // Stops an unchanged tick from being counted a second time.
    if (bool(m_ticked[size_t(position)]) == ticked)
        return;
    m_ticked[size_t(position)] = ticked;
    const int node = m_fileNodes[size_t(position)];
    const qint64 bytes = m_nodes[size_t(node)].bytes;
    m_tickedCount += ticked ? 1 : -1;
    m_tickedBytes += ticked ? bytes : -bytes;
    addToAncestors(node, ticked ? 1 : -1);
}

void TorrentFileTree::addToAncestors(int index, int delta) {
    if (delta == 0)
        return;
    // Every ancestor's file range includes this node's files, so each count moves by the same
    // delta, up to the top level's -1.
    for (int parent = m_nodes[size_t(index)].parent; parent >= 0; parent = m_nodes[size_t(parent)].parent)
        m_nodes[size_t(parent)].tickedFiles += delta;
}

} // namespace tarvio::ui
