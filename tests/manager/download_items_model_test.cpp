// The list model views read: rows change one by one, and a change of a row is that row's
// dataChanged, never a reset.
#include "manager/state/download_items_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

DownloadItem itemFor(qint64 taskId) {
    DownloadItem item;
    item.dbId = taskId;
    item.fileName = QStringLiteral("file-%1").arg(taskId);
    return item;
}

TEST(DownloadItemsModel, RowsChangeOneByOne) {
    DownloadItemsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.reset({itemFor(3), itemFor(2), itemFor(1)});
    model.insertAtTop(itemFor(4));
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.data(model.index(0, DownloadItemsModel::NameColumn)).toString(), QStringLiteral("file-4"));
    EXPECT_EQ(model.rowOfTask(2), 2);

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    const QUuid id = model.items()[2].id;
    ASSERT_TRUE(model.update(id, [](DownloadItem &item) { item.progress = 0.5; }));
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    // The whole row changed, every column of it.
    EXPECT_EQ(changes[0][0].toModelIndex(), model.index(2, 0));
    EXPECT_EQ(changes[0][1].toModelIndex(), model.index(2, DownloadItemsModel::ColumnCount - 1));
    EXPECT_DOUBLE_EQ(model.data(model.index(2, DownloadItemsModel::ProgressColumn)).toDouble(), 0.5);
    EXPECT_EQ(model.data(model.index(2, 0), DownloadItemsModel::ItemRole).value<DownloadItem>().progress, 0.5);

    EXPECT_FALSE(model.update(QUuid::createUuid(), [](DownloadItem &) {}));
    ASSERT_TRUE(model.remove(id));
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_FALSE(model.rowOfTask(2).has_value());
    EXPECT_EQ(resets.count(), 0);
}

// Each column holds its raw value for the window to format: counts in bytes and seconds, codes
// as numbers; a rate only while bytes move, a time left only while it is known.
TEST(DownloadItemsModel, ColumnsHoldRawValues) {
    DownloadItemsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    DownloadItem moving = itemFor(1);
    moving.url = QStringLiteral("https://media.test/a.mp4");
    moving.totalBytes = 5'000'000'000;
    moving.downloadedBytes = 1'250'000'000;
    moving.progress = 0.25;
    moving.state = DownloadState::downloading;
    moving.activity = RowActivity::transfer;
    moving.bytesPerSecond = 1'258'291;
    moving.secondsLeft = 2980;
    DownloadItem merging = itemFor(2);
    merging.state = DownloadState::downloading;
    merging.activity = RowActivity::merging;
    merging.bytesPerSecond = 99;  // left from the transfer: not a rate any more
    model.reset({moving, merging});
    ASSERT_EQ(model.columnCount(), DownloadItemsModel::ColumnCount);

    using M = DownloadItemsModel;
    const struct {
        int row;
        M::Column column;
        QVariant expected;
    } cases[] = {
        {0, M::NameColumn, QStringLiteral("file-1")},
        {0, M::UrlColumn, moving.url},
        {0, M::SizeColumn, qint64(5'000'000'000)},
        {0, M::DownloadedColumn, qint64(1'250'000'000)},
        {0, M::ProgressColumn, 0.25},
        {0, M::StateColumn, int(DownloadState::downloading)},
        {0, M::ActivityColumn, int(RowActivity::transfer)},
        {0, M::RateColumn, qint64(1'258'291)},
        {0, M::TimeLeftColumn, qint64(2980)},
        {0, M::CreatedColumn, moving.createdAt},
        {1, M::SizeColumn, qint64(0)},
        {1, M::ActivityColumn, int(RowActivity::merging)},
        {1, M::RateColumn, QVariant()},
        {1, M::TimeLeftColumn, QVariant()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(model.data(model.index(c.row, c.column)), c.expected) << c.row << " " << int(c.column);
}

} // namespace
} // namespace tarvio
