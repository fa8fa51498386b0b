// A task's state changes in one place: its stored row, its list row and the notice move together,
// and a run ends (fails or completes) once.
#include "manager/task/task.h"

#include "manager/state/download_items_model.h"
#include "storage/database_manager.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Each test starts with one task in the database and one list row for it, but with the two not yet
// joined in the task table. A test that wants transitions to reach the row calls add first.
class TaskTransitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a database without a folder.
        ASSERT_TRUE(m_dir.isValid());
        DownloadTaskRecord values;
        values.rawInput = QStringLiteral("https://example.test/watch?v=1");
        values.url = QStringLiteral("https://media.example.test/1.mp4");
        values.siteName = QStringLiteral("direct_http");
        values.fileName = QStringLiteral("one.mp4");
        m_taskId = m_store.insertTask(values).value();
        DownloadItem item;
        item.dbId = m_taskId;
        item.state = DownloadState::downloading;
        item.activity = RowActivity::transfer;
        item.bytesPerSecond = 1 << 20;
        // The row has its own id from construction. It is kept because row() finds the item by
        // this id and not by the task's database id.
        m_itemId = item.id;
        m_items.insertAtTop(item);
    }

    // Fetches the task again at each call, so a check sees what a transition wrote and not an
    // earlier copy.
    DownloadTaskRecord stored() { return m_store.fetchTask(m_taskId).value().value(); }
    const DownloadItem &row() { return *m_items.item(m_itemId); }

    // Declared before the store, which needs its path; members are destroyed in reverse order, so
    // the store is gone before the folder is removed.
    QTemporaryDir m_dir;
    DatabaseManager m_store{m_dir.filePath(QStringLiteral("tasks.db"))};
    DownloadItemsModel m_items;
    qint64 m_taskId = 0;
    QUuid m_itemId;
    int m_changes = 0;
    // Holds the notice bodies in the order they were sent; the titles are dropped.
    QStringList m_notices;
    // Declared last because it holds pointers to the store and the model, and callbacks that write
    // to the members above. It is therefore built after them and destroyed before them.
    TaskTable m_tasks{TaskOutlets{&m_store, &m_items, [this] { ++m_changes; },
                                  [this](const QString &, const QString &body) { m_notices << body; }}};
};

TEST_F(TaskTransitionTest, AFailureReachesStoreRowAndNoticeAtOnce) {
    m_tasks.add(m_taskId, m_itemId);
    Task &task = m_tasks.of(m_taskId);
    const TaskFailureReason reason{QStringLiteral("failure.formatGone"), {}};
    ASSERT_TRUE(task.transition({.state = DownloadState::failed,
                                 .stage = DownloadTaskStage::failed,
                                 .failure = reason,
                                 .row = [](DownloadItem &item) { item.activity = RowActivity::none; },
                                 .notice = std::pair(QStringLiteral("failed"), QStringLiteral("why"))}));
    EXPECT_TRUE(task.hasEnded());
    EXPECT_EQ(row().state, DownloadState::failed);
    // The same reason is compared in the row and, further down, as read back from the database, so
    // it must survive being stored.
    EXPECT_EQ(row().failureReason, reason);
    EXPECT_EQ(row().activity, RowActivity::none);
    EXPECT_EQ(stored().status, rawValue(DownloadState::failed));
    EXPECT_EQ(stored().taskStage, rawValue(DownloadTaskStage::failed));
    EXPECT_EQ(stored().failureReason(), reason);
    EXPECT_EQ(m_notices, QStringList{QStringLiteral("why")});
    // One transition reports one change, however many places it touched.
    EXPECT_EQ(m_changes, 1);
}

// Each end after the first, until the task starts again, writes nothing anywhere: not the
// store (nor the writes that go with it), not the row, no notice.
TEST_F(TaskTransitionTest, ARunEndsOnce) {
    m_tasks.add(m_taskId, m_itemId);
    Task &task = m_tasks.of(m_taskId);
    // Tries to end the run and returns whether that was accepted. The flag shows whether the extra
    // store writes ran, and the notice's body is the state's raw value so that the notices can be
    // compared in order later.
    const auto end = [&](DownloadState state, bool *recorded) {
        return task.transition({.state = state,
                                .stage = state == DownloadState::failed ? DownloadTaskStage::failed
                                                                        : DownloadTaskStage::completed,
                                .row = [](DownloadItem &item) { item.progress = 1.0; },
                                .record = [recorded](DatabaseManager &) { *recorded = true; },
                                .notice = std::pair(QString(), rawValue(state))});
    };
    struct Step {
        std::optional<DownloadState> restart;  // a change to this state first
        DownloadState end;
        bool takes;
        DownloadState shown;  // in the row and the store afterwards
    };
    // The order matters, since each step starts from what the one before left. After the first
    // completion, a second one and a failure are both refused; waiting, paused and downloading
    // each open the run again for one more end.
    const Step steps[] = {
        {std::nullopt, DownloadState::completed, true, DownloadState::completed},
        {std::nullopt, DownloadState::completed, false, DownloadState::completed},
        {std::nullopt, DownloadState::failed, false, DownloadState::completed},
        {DownloadState::waiting, DownloadState::failed, true, DownloadState::failed},
        {std::nullopt, DownloadState::completed, false, DownloadState::failed},
        {DownloadState::paused, DownloadState::completed, true, DownloadState::completed},
        {DownloadState::downloading, DownloadState::failed, true, DownloadState::failed},
    };
    QStringList notices;
    for (const Step &step : steps) {
        if (step.restart) {
            ASSERT_TRUE(task.transition({.state = *step.restart}));
            EXPECT_FALSE(task.hasEnded());
            EXPECT_EQ(stored().status, rawValue(*step.restart));
        }
        bool recorded = false;
        // Read after the restart, so that only the changes made by the end itself are counted.
        const int changes = m_changes;
        EXPECT_EQ(end(step.end, &recorded), step.takes);
        EXPECT_EQ(recorded, step.takes);
        EXPECT_EQ(m_changes, changes + (step.takes ? 1 : 0));
        if (step.takes)
            notices << rawValue(step.end);
        // Holds after a refused end too: the refusal leaves the earlier end in force.
        EXPECT_TRUE(task.hasEnded());
        EXPECT_EQ(row().state, step.shown);
        EXPECT_EQ(stored().status, rawValue(step.shown));
    }
    // Four ends are accepted, so the list must be completed, failed, completed, failed. A notice
    // from a refused end would make it longer.
    EXPECT_EQ(m_notices, notices);
}

// A task without a list row changes only in the store; a change may leave the row or the
// store's state out.
TEST_F(TaskTransitionTest, StateGoesWhereTheChangeSays) {
    // This id was never added, yet of() still gives a task that can be changed. The row keeps its
    // state although its dbId matches, so the link comes from add alone.
    Task &unlisted = m_tasks.of(m_taskId);
    ASSERT_TRUE(unlisted.transition({.state = DownloadState::paused}));
    EXPECT_EQ(stored().status, rawValue(DownloadState::paused));
    EXPECT_EQ(row().state, DownloadState::downloading);
    EXPECT_EQ(m_changes, 0);

    m_tasks.add(m_taskId, m_itemId);
    Task &task = m_tasks.of(m_taskId);
    // The store moves on to waiting while the row still shows downloading.
    ASSERT_TRUE(task.transition({.state = DownloadState::waiting, .stateToRow = false}));
    EXPECT_EQ(stored().status, rawValue(DownloadState::waiting));
    EXPECT_EQ(row().state, DownloadState::downloading);
    // Holding the state back from the store does not hold back the stage: the stored status stays
    // waiting, the stored stage becomes merging, and the row shows paused.
    ASSERT_TRUE(task.transition({.state = DownloadState::paused, .stage = DownloadTaskStage::merging, .stateToStore = false}));
    EXPECT_EQ(stored().status, rawValue(DownloadState::waiting));
    EXPECT_EQ(stored().taskStage, rawValue(DownloadTaskStage::merging));
    EXPECT_EQ(row().state, DownloadState::paused);
}

} // namespace
} // namespace tarvio
