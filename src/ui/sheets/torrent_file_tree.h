#pragma once

#include "storage/torrent_file_info.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace tarvio::ui {

// The files of one torrent as a tree of folders, with the user's ticks. The folders that every
// file lies in (the download folder, and a multi-file torrent's own folder) are left out, so the
// top level holds what the torrent itself lays out. Children keep the order in which aria2 first
// lists them.
//
// Built once from aria2's list (any thread; a plain value, moved where it is shown), then read
// and ticked on one thread. Every operation but build() and selection() costs at most the size
// of the part of the tree it changes: ticking a folder visits its own files and folders, and the
// totals are kept as it goes.
class TorrentFileTree {
public:
    enum class Tick { none, partial, all };

    struct Node {
        QString name;           // the last path component
        int parent = -1;        // -1 at the top level
        int row = 0;            // position among its parent's children
        int firstChild = -1;    // children are stored one after another
        int childCount = 0;
        int firstFile = 0;      // its files are files [firstFile, firstFile + fileCount) in tree order
        int fileCount = 0;      // 1 for a file
        qint64 bytes = 0;       // its length, or its files' together
        int fileIndex = 0;      // aria2's 1-based index for a file; 0 for a folder
        int tickedFiles = 0;    // a folder's ticked files
        // A folder always holds something.
        [[nodiscard]] bool isFolder() const { return childCount > 0; }
    };

    TorrentFileTree() = default;
    // Every file ticked. A path that is empty after the common folders are left out is shown
    // under its last component; "[METADATA]" placeholders are listed like any other file.
    [[nodiscard]] static TorrentFileTree build(const QList<TorrentFileInfo> &files);

    [[nodiscard]] int nodeCount() const { return int(m_nodes.size()); }
    // The top-level nodes are nodes [0, topLevelCount()).
    [[nodiscard]] int topLevelCount() const { return m_topLevelCount; }
    [[nodiscard]] const Node &node(int index) const { return m_nodes[size_t(index)]; }
    // The node of a file's tree position (0 .. fileCount() - 1).
    [[nodiscard]] int nodeOfFile(int position) const { return m_fileNodes[size_t(position)]; }
    // The aria2 path of a node: a file's as given, a folder's as it lies below the download
    // folder.
    [[nodiscard]] QString path(int index) const;

    [[nodiscard]] int fileCount() const { return int(m_fileNodes.size()); }
    [[nodiscard]] qint64 totalBytes() const { return m_totalBytes; }
    [[nodiscard]] int tickedCount() const { return m_tickedCount; }
    [[nodiscard]] qint64 tickedBytes() const { return m_tickedBytes; }
    [[nodiscard]] bool allTicked() const { return m_tickedCount == fileCount(); }

    [[nodiscard]] Tick tickOf(int index) const;
    // A file flips; a folder with every file ticked loses every tick, any other folder ticks all
    // its files. Out-of-range indices change nothing.
    void toggle(int index);
    void setAllTicked(bool ticked);
    // The node of the file of aria2's `fileIndex`; -1 when no file has it.
    [[nodiscard]] int nodeOfFileIndex(int fileIndex) const;
    // The aria2 indices of the ticked files, ascending.
    [[nodiscard]] QList<int> selection() const;

private:
    void setFileTickedAt(int position, bool ticked);
    // Adds `delta` ticked files to the ancestors of `index` (not to itself).
    void addToAncestors(int index, int delta);

    std::vector<Node> m_nodes;
    std::vector<int> m_fileNodes;         // tree position -> node
    std::vector<std::uint8_t> m_ticked;   // tree position -> ticked
    std::vector<QString> m_paths;         // tree position -> aria2 path
    QString m_commonFolder;               // left out of every path, ends with "/" when not empty
    int m_topLevelCount = 0;
    qint64 m_totalBytes = 0;
    int m_tickedCount = 0;
    qint64 m_tickedBytes = 0;
};

} // namespace tarvio::ui
