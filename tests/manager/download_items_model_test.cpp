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
    EXPECT_EQ(model.data(model.index(0)).toString(), QStringLiteral("file-4"));
    EXPECT_EQ(model.rowOfTask(2), 2);

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    const QUuid id = model.items()[2].id;
    ASSERT_TRUE(model.update(id, [](DownloadItem &item) { item.progress = 0.5; }));
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].toModelIndex().row(), 2);
    EXPECT_EQ(changes[0][1].toModelIndex().row(), 2);
    EXPECT_DOUBLE_EQ(model.data(model.index(2), DownloadItemsModel::ProgressRole).toDouble(), 0.5);
    EXPECT_EQ(model.data(model.index(2), DownloadItemsModel::ItemRole).value<DownloadItem>().progress, 0.5);

    EXPECT_FALSE(model.update(QUuid::createUuid(), [](DownloadItem &) {}));
    ASSERT_TRUE(model.remove(id));
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_FALSE(model.rowOfTask(2).has_value());
    EXPECT_EQ(resets.count(), 0);
}

} // namespace
} // namespace tarvio
