// The torrent file tree and its model: folders made from aria2's paths, folder ticks with their
// partial state, the totals, and the selection handed back.
#include "ui/sheets/torrent_file_tree.h"
#include "ui/sheets/torrent_file_tree_model.h"

#include "support/torrent_file_info.h"

#include <QSignalSpy>

#include <algorithm>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

using tarvio::test::torrentFile;

// aria2's order, with a folder ("a") whose files are not listed together.
QList<TorrentFileInfo> nestedFiles() {
    // File 2 sits between the files of "a", so a builder that opened a new folder at each change
    // of path would make "a" twice. The sizes are distinct multiples of ten, so a total tells
    // which files it holds: "a" has 10+30+40+50=130, "b" 30+50=80, everything 150.
    return {torrentFile(1, QStringLiteral("/dl/pack/a/x.bin"), 10), torrentFile(2, QStringLiteral("/dl/pack/z.bin"), 20),
            torrentFile(3, QStringLiteral("/dl/pack/a/b/y.bin"), 30), torrentFile(4, QStringLiteral("/dl/pack/a/w.bin"), 40),
            torrentFile(5, QStringLiteral("/dl/pack/a/b/v.bin"), 50)};
}

// A negative `parent` means the top level. Since a miss returns -1 as well, passing a failed
// lookup on as `parent` searches the top level again instead of failing.
int childNamed(const TorrentFileTree &tree, int parent, const QString &name) {
    // Siblings occupy consecutive node numbers: the top level starts at 0, a folder's children at
    // its firstChild. The loop relies on this and reads no sibling links.
    const int first = parent < 0 ? 0 : tree.node(parent).firstChild;
    const int count = parent < 0 ? tree.topLevelCount() : tree.node(parent).childCount;
    for (int child = first; child < first + count; ++child) {
        if (tree.node(child).name == name)
            return child;
    }
    return -1;
}

// The rows under `parent` as "name:count:bytes", in order, folders followed by their rows.
QStringList layout(const TorrentFileTree &tree, int parent = -1) {
    QStringList rows;
    const int first = parent < 0 ? 0 : tree.node(parent).firstChild;
    const int count = parent < 0 ? tree.topLevelCount() : tree.node(parent).childCount;
    for (int child = first; child < first + count; ++child) {
        const auto &node = tree.node(child);
        rows << QStringLiteral("%1:%2:%3").arg(node.name).arg(node.fileCount).arg(node.bytes);
        if (node.isFolder()) {
            // Each level of recursion puts two more spaces before the rows it gets back, so y.bin,
            // two folders down, ends up with four.
            for (const QString &below : layout(tree, child))
                rows << QStringLiteral("  ") + below;
        }
    }
    return rows;
}

// Each case compares the whole layout, then the state of a freshly built tree. The folder common
// to all files is left out of the rows, but path() still gives the full path.
TEST(TorrentFileTreeTest, FoldersComeFromThePathsBelowTheTorrentsOwnFolder) {
    struct Case {
        const char *name;
        QList<TorrentFileInfo> files;
        QStringList rows;
    };
    // "/dl/pack" is shared by the nested files and gives no row, while "/one" and "/two" share
    // nothing and both stay. The placeholder has no folder, so nothing is common there and "dl"
    // becomes a row; its doubled slash adds no folder without a name.
    const Case cases[] = {
        {"nested, first-seen order",
         nestedFiles(),
         {"a:4:130", "  x.bin:1:10", "  b:2:80", "    y.bin:1:30", "    v.bin:1:50", "  w.bin:1:40", "z.bin:1:20"}},
        {"one file", {torrentFile(1, QStringLiteral("/dl/movie.mkv"), 7)}, {"movie.mkv:1:7"}},
        {"no common folder",
         {torrentFile(1, QStringLiteral("/one/a.bin"), 1), torrentFile(2, QStringLiteral("/two/b.bin"), 2)},
         {"one:1:1", "  a.bin:1:1", "two:1:2", "  b.bin:1:2"}},
        {"a placeholder and doubled slashes",
         {torrentFile(1, QStringLiteral("[METADATA]abc"), 0), torrentFile(2, QStringLiteral("/dl//c.bin"), 3)},
         {"[METADATA]abc:1:0", "dl:1:3", "  c.bin:1:3"}},
        {"nothing", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TorrentFileTree tree = TorrentFileTree::build(c.files);
        EXPECT_EQ(layout(tree), c.rows);
        EXPECT_EQ(tree.fileCount(), c.files.size());
        // A new tree starts with everything ticked. This also holds for the empty list, where both
        // byte counts are equal at zero.
        EXPECT_TRUE(tree.allTicked());
        EXPECT_EQ(tree.tickedBytes(), tree.totalBytes());
        QList<int> every;
        for (const auto &info : c.files)
            every.append(info.fileIndex());
        // selection() is expected in ascending file index, not in tree order: the nested tree
        // shows 1, 3, 5, 4, 2 from top to bottom but hands back 1 to 5.
        std::sort(every.begin(), every.end());
        EXPECT_EQ(tree.selection(), every);
    }

    const TorrentFileTree tree = TorrentFileTree::build(nestedFiles());
    const int a = childNamed(tree, -1, QStringLiteral("a"));
    const int b = childNamed(tree, a, QStringLiteral("b"));
    // Folders have a path too, with the "/dl/pack" that the rows leave out.
    EXPECT_EQ(tree.path(b), QStringLiteral("/dl/pack/a/b"));
    EXPECT_EQ(tree.path(childNamed(tree, b, QStringLiteral("v.bin"))), QStringLiteral("/dl/pack/a/b/v.bin"));
    EXPECT_EQ(tree.node(childNamed(tree, b, QStringLiteral("v.bin"))).fileIndex, 5);
}

// The steps build on one another: each toggle starts from the ticks the previous one left, so
// moving or removing a step changes the expected values after it.
TEST(TorrentFileTreeTest, FolderTicksReachEveryFileBelowAndShowPartialState) {
    using Tick = TorrentFileTree::Tick;
    TorrentFileTree tree = TorrentFileTree::build(nestedFiles());
    const int a = childNamed(tree, -1, QStringLiteral("a"));
    const int b = childNamed(tree, a, QStringLiteral("b"));
    const int y = childNamed(tree, b, QStringLiteral("y.bin"));
    const int z = childNamed(tree, -1, QStringLiteral("z.bin"));

    // A fully ticked folder loses every tick, its sub-folders' too.
    tree.toggle(a);
    // Files 1, 3, 4 and 5 lie below "a", so only z.bin with its 20 bytes is left.
    EXPECT_EQ(tree.selection(), QList<int>{2});
    EXPECT_EQ(tree.tickedCount(), 1);
    EXPECT_EQ(tree.tickedBytes(), 20);
    EXPECT_EQ(tree.tickOf(a), Tick::none);
    EXPECT_EQ(tree.tickOf(b), Tick::none);

    // One file below: its folders show a partial tick, up to the top.
    tree.toggle(y);
    EXPECT_EQ(tree.tickOf(y), Tick::all);
    EXPECT_EQ(tree.tickOf(b), Tick::partial);
    EXPECT_EQ(tree.tickOf(a), Tick::partial);
    EXPECT_EQ(tree.selection(), (QList<int>{2, 3}));
    // 20 for z.bin and 30 for y.bin.
    EXPECT_EQ(tree.tickedBytes(), 50);

    // A partly ticked folder ticks all of its files.
    tree.toggle(a);
    EXPECT_EQ(tree.tickOf(a), Tick::all);
    EXPECT_EQ(tree.tickOf(b), Tick::all);
    EXPECT_TRUE(tree.allTicked());
    EXPECT_EQ(tree.tickedBytes(), 150);

    // Both are fully ticked here, so each toggle unticks: z.bin takes out file 2 and "b" files 3
    // and 5. "a" stays partial through x.bin and w.bin, although its sub-folder is now empty of
    // ticks.
    tree.toggle(z);
    tree.toggle(b);
    EXPECT_EQ(tree.selection(), (QList<int>{1, 4}));
    EXPECT_EQ(tree.tickOf(a), Tick::partial);
    tree.setAllTicked(false);
    EXPECT_EQ(tree.tickedCount(), 0);
    EXPECT_EQ(tree.tickOf(a), Tick::none);
    EXPECT_TRUE(tree.selection().isEmpty());
    tree.setAllTicked(true);
    EXPECT_EQ(tree.tickOf(b), Tick::all);
    EXPECT_EQ(tree.selection(), (QList<int>{1, 2, 3, 4, 5}));

    // Nothing to toggle out of range.
    tree.toggle(-1);
    // Node numbers run from 0, so nodeCount() is the first one past the end.
    tree.toggle(tree.nodeCount());
    EXPECT_TRUE(tree.allTicked());
}

// The indexes a, b and v are plain QModelIndex values kept through the whole test. That works
// because ticking changes data only; a new setTree() would call for fetching them again.
TEST(TorrentFileTreeModelTest, RowsFollowTheTreeAndATickTellsEveryRowItChanged) {
    TorrentFileTreeModel model;
    model.setTree(TorrentFileTree::build(nestedFiles()));
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex a = model.index(0, 0);
    EXPECT_EQ(a.data().toString(), QStringLiteral("a"));
    EXPECT_TRUE(a.data(TorrentFileTreeModel::isFolderRole).toBool());
    EXPECT_EQ(a.data(TorrentFileTreeModel::fileCountRole).toInt(), 4);
    EXPECT_EQ(a.data(TorrentFileTreeModel::bytesRole).toLongLong(), 130);
    ASSERT_EQ(model.rowCount(a), 3);
    // Rows below "a" are x.bin, b, w.bin, so row 1 is the sub-folder; below "b" they are y.bin,
    // v.bin, so row 1 is v.bin.
    const QModelIndex b = model.index(1, 0, a);
    // QModelIndex compares row, column, internal id and model, so parent() must rebuild exactly
    // the index that index() gave out.
    EXPECT_EQ(b.parent(), a);
    EXPECT_FALSE(a.parent().isValid());
    const QModelIndex v = model.index(1, 0, b);
    EXPECT_EQ(v.data().toString(), QStringLiteral("v.bin"));
    EXPECT_EQ(v.data(TorrentFileTreeModel::fileIndexRole).toInt(), 5);
    EXPECT_EQ(v.data(Qt::ToolTipRole).toString(), QStringLiteral("/dl/pack/a/b/v.bin"));
    EXPECT_EQ(model.indexOfFile(5), v);
    EXPECT_FALSE(model.indexOfFile(99).isValid());
    // "a" has rows 0 to 2, so row 3 is the first that must give an invalid index.
    EXPECT_FALSE(model.index(3, 0, a).isValid());
    EXPECT_EQ(model.rowCount(v), 0);

    // Unticking one file: it and every folder above it change, and the totals with them.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // dataChanged speaks of rows and may come several times for one tick; ticksChanged is expected
    // once per user action, however many rows changed.
    QSignalSpy ticks(&model, &TorrentFileTreeModel::ticksChanged);
    EXPECT_TRUE(model.setData(v, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(v.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(b.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
    EXPECT_EQ(a.data(Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
    EXPECT_EQ(ticks.count(), 1);
    // Gathers the first and last index of each reported range, so the check does not depend on how
    // many signals carry the changes or in which order.
    QSet<QModelIndex> told;
    for (const auto &arguments : changed)
        told << arguments.at(0).toModelIndex() << arguments.at(1).toModelIndex();
    EXPECT_TRUE(told.contains(v) && told.contains(b) && told.contains(a));

    // A folder's tick covers the rows below it.
    changed.clear();
    // "a" is partly ticked after v.bin was unticked, so this toggle ticks everything below it.
    model.toggle(a);
    EXPECT_EQ(model.index(0, 0, b).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    bool toldRowsOfB = false;
    for (const auto &arguments : changed) {
        const QModelIndex from = arguments.at(0).toModelIndex();
        const QModelIndex to = arguments.at(1).toModelIndex();
        // A dataChanged range covers rows of one parent only, so a signal for "a" does not reach
        // the rows inside "b". One signal must have "b" as its parent and span both rows, 0 to 1.
        toldRowsOfB |= from.parent() == b && from.row() == 0 && to.row() == 1;
    }
    EXPECT_TRUE(toldRowsOfB);
    EXPECT_EQ(model.tree().selection(), (QList<int>{1, 2, 3, 4, 5}));
}

} // namespace
} // namespace tarvio::ui
