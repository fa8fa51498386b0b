/*
 * Exercises the SQLite-backed store of download tasks against real files in a temporary folder.
 * Tests write records through the store, read them back and compare whole records, so a change to
 * a neighbouring column shows up as well. The expected side comes from a fixed set of insert
 * values or from a row read earlier, with the intended changes applied by hand. Where the store's
 * own view is not enough, helpers open the file with plain SQLite, or parse its pages to find a
 * spot to damage. Many tests close a store at the end of an inner scope before they touch or
 * reopen its file, and that order matters. Log lines are collected by the fixture, for failures
 * that are reported nowhere else.
 */
#include "storage/database_manager.h"

#include "platform/log.h"
#include "storage/scoped_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace tarvio {
namespace {

// Unix time in seconds with the milliseconds as the fraction, so 1500 ms gives 1.5. This is the
// unit the tests compare createdAt and updatedAt in.
double nowSeconds() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Every one of the 28 insert values set, none equal to another, with text that needs care
// (quotes, non-ASCII, an SQL fragment); the store's own columns are set too, and an insert
// ignores them.
DownloadTaskRecord fullInsert(const QString &tag = QStringLiteral("a")) {
    DownloadTaskRecord v;
    // The quote would end an SQL string literal, so this text comes back unchanged only if the
    // store binds or escapes it.
    v.rawInput = QStringLiteral("https://example.test/watch?v=%1'; DROP TABLE x; --").arg(tag);
    v.url = QStringLiteral("https://media.example.test/%1.mp4").arg(tag);
    v.siteName = QStringLiteral("youtube");
    v.title = QStringLiteral("标题 \"%1\"").arg(tag);
    v.author = QStringLiteral("Autor Ä");
    v.duration = 3661;
    v.thumbnailUrl = QStringLiteral("https://img.example.test/t.jpg");
    v.metaJson = QStringLiteral(R"({"meta":1})");
    v.fileName = QStringLiteral("video %1.mp4").arg(tag);
    // Above 4294967296 (2 to the 32nd), so a size squeezed into 32 bits anywhere on the way would
    // not read back equal.
    v.fileSize = 5'000'000'000LL;
    v.selectedFormat = QStringLiteral("mp4");
    v.selectedQuality = QStringLiteral("1080p");
    v.selectedSubtitle = QStringLiteral("en");
    v.selectedAudioTrack = QStringLiteral("__default__");
    v.selectedAudioCodec = QStringLiteral("AAC");
    v.selectedVideoCodec = QStringLiteral("H.264");
    v.videoClientId = QStringLiteral("web");
    v.audioClientId = QStringLiteral("android");
    v.subtitleJson = QStringLiteral(R"({"sub":1})");
    v.fragmentJson = QStringLiteral(R"({"frag":1})");
    v.thumbnailPath = QStringLiteral("/tmp/thumb.jpg");
    v.parsedInfoJson = QStringLiteral(R"({"parsed":1})");
    // The stage is held as text in the record, so the enum goes through rawValue first; later
    // tests compare it with texts such as "failed".
    v.taskStage = rawValue(DownloadTaskStage::downloadingVideo);
    v.selectionRequestJson = QStringLiteral(R"({"req":1})");
    v.selectionResolvedJson = QStringLiteral(R"({"res":1})");
    v.parsePolicyJson = QStringLiteral(R"({"policy":1})");
    v.resumeStateJson = QStringLiteral(R"({"resume":1})");
    v.postprocessStateJson = QStringLiteral(R"({"pp":1})");
    // Of the values from here on, expectedRecord carries over extraJson alone. The id 777, the
    // status, the path, the size 42, the hash and the retry count 3 must not turn up in the new
    // row.
    v.id = 777;
    v.status = QStringLiteral("completed");
    v.extraJson = QStringLiteral(R"({"extra":1})");
    v.filePath = QStringLiteral("/elsewhere/file.mp4");
    v.downloadedSize = 42;
    v.md5 = QStringLiteral("00ff");
    v.retryCount = 3;
    return v;
}

// The record a fresh insert of `v` must read back as (timestamps aside).
DownloadTaskRecord expectedRecord(qint64 id, const DownloadTaskRecord &v) {
    // Fields not assigned below keep their defaults: file path, downloaded size, hash, retry
    // count, progress and merge info. As tests compare the whole record, an insert that let one of
    // these through would fail.
    DownloadTaskRecord r;
    r.id = id;
    r.rawInput = v.rawInput;
    r.url = v.url;
    r.siteName = v.siteName;
    r.title = v.title;
    r.author = v.author;
    r.duration = v.duration;
    r.thumbnailUrl = v.thumbnailUrl;
    r.metaJson = v.metaJson;
    // What a task is created with beyond the columns (a torrent's choice, the file it replaces).
    r.extraJson = v.extraJson;
    r.fileName = v.fileName;
    r.fileSize = v.fileSize;
    // Fixed rather than copied: fullInsert asks for "completed", and a new task must still start
    // as waiting.
    r.status = QStringLiteral("waiting");
    r.selectedFormat = v.selectedFormat;
    r.selectedQuality = v.selectedQuality;
    r.selectedSubtitle = v.selectedSubtitle;
    r.selectedAudioTrack = v.selectedAudioTrack;
    r.selectedAudioCodec = v.selectedAudioCodec;
    r.selectedVideoCodec = v.selectedVideoCodec;
    r.videoClientId = v.videoClientId;
    r.audioClientId = v.audioClientId;
    r.subtitleJson = v.subtitleJson;
    r.fragmentJson = v.fragmentJson;
    r.thumbnailPath = v.thumbnailPath;
    r.parsedInfoJson = v.parsedInfoJson;
    r.taskStage = v.taskStage;
    r.selectionRequestJson = v.selectionRequestJson;
    r.selectionResolvedJson = v.selectionResolvedJson;
    r.parsePolicyJson = v.parsePolicyJson;
    r.resumeStateJson = v.resumeStateJson;
    r.postprocessStateJson = v.postprocessStateJson;
    return r;
}

// Runs raw SQL on a database file, outside the store (to lay out old tables by hand).
void execRaw(const QString &path, const char *sql) {
    // The function returns void because ASSERT_EQ needs that. A failed ASSERT leaves this helper,
    // not the test that called it.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    char *message = nullptr;
    // sqlite3_exec runs a string of several statements, which lets callers pass a CREATE TABLE and
    // its INSERT together. The message it allocates belongs to the caller and goes back through
    // sqlite3_free, which accepts null.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The number of rows `sql` (a SELECT COUNT) counts, read outside the store; -1 when it fails.
qint64 countRaw(const QString &path, const char *sql) {
    sqlite3 *db = nullptr;
    // Stays -1 if the open, the prepare or the step fails. No real count is negative, so a failure
    // cannot pass for an empty table.
    qint64 count = -1;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        // Finalize has to come before the close, since sqlite3_close refuses with SQLITE_BUSY
        // while a statement is still open. A failed prepare leaves the pointer null, which
        // finalize ignores.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

// Googletest builds a new fixture object for each test, so each starts with an empty folder of its
// own and an empty log. Stores are locals of the test body and are therefore closed before
// TearDown runs and the folder is removed.
class DatabaseManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // in a folder that was never made.
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("downloads.db"));
        // The sink can be called from whichever thread the store logs on, and one test calls the
        // store from several at once, hence the lock.
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard lock(m_logMutex);
            m_log.append(line);
        });
    }
    // The sink captures this fixture, so it must be taken out before the object goes away; a later
    // log line would otherwise write into a destroyed list.
    void TearDown() override { platform::setLogSinkForTesting({}); }

    // Hands out a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    QStringList log() {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }
    // Takes the lock through log(), so it must not be called with m_logMutex held: std::mutex is
    // not recursive. The log is not cleared within a test, so a check that a text is absent has to
    // come before the step that logs it.
    bool logContains(const QString &text) {
        for (const QString &line : log()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

    // Removes the folder and what is in it when the fixture is destroyed, which needs the
    // permissions a test may have taken away to be back by then.
    QTemporaryDir m_dir;
    QString m_path;
    // Guards m_log, which the sink appends to and log() copies.
    std::mutex m_logMutex;
    QStringList m_log;
};

// Works in two halves on one row: the insert is compared with expectedRecord, then the update
// calls run and that same expected record, changed field by field, is compared with a second read.
TEST_F(DatabaseManagerTest, EveryColumnRoundTripsThroughInsertUpdatesAndFetch) {
    DatabaseManager store(m_path);
    ASSERT_TRUE(store.isOpen());
    // The path was given by the caller here; the shared store at the end of these tests is the
    // opposite case.
    EXPECT_FALSE(store.usesDefaultLocation());

    const double before = nowSeconds();
    const DownloadTaskRecord values = fullInsert();
    const auto id = store.insertTask(values);
    ASSERT_TRUE(id.has_value());
    EXPECT_GT(*id, 0);

    // A fetch has two layers. The outer one holds either a result or a DatabaseError and is
    // unwrapped by value(); the inner optional is empty when there is no such row.
    auto got = store.fetchTask(*id).value();
    ASSERT_TRUE(got.has_value());
    // The 10 ms of slack on both sides lets the store's clock and this one round differently.
    EXPECT_GE(got->createdAt, before - 0.01);
    EXPECT_LE(got->createdAt, nowSeconds() + 0.01);
    EXPECT_EQ(got->createdAt, got->updatedAt);
    DownloadTaskRecord expected = expectedRecord(*id, values);
    // The exact times cannot be known in advance. They were checked for range just above, so they
    // are taken over from the row to let the rest be compared as one record.
    expected.createdAt = got->createdAt;
    expected.updatedAt = got->updatedAt;
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(got->downloadState(), DownloadState::waiting);

    // Every update operation, each touching its own column(s).
    EXPECT_TRUE(store.updateStatus(*id, QStringLiteral("downloading")));
    EXPECT_TRUE(store.updateTaskStage(*id, DownloadTaskStage::subtitleEmbedding));
    // Has to run before updateMediaArtifact: the count 1234 is what that call must replace with
    // the file size, and without it the check further down could not tell the two sources apart.
    EXPECT_TRUE(store.updateProgress(*id, 1234, QStringLiteral(R"({"chunks":[]})")));
    EXPECT_TRUE(store.updateResumeStateJson(*id, QStringLiteral("resume2")));
    EXPECT_TRUE(store.updatePostprocessStateJson(*id, QStringLiteral("pp2")));
    EXPECT_TRUE(store.updateSelectionResolvedJson(*id, QStringLiteral("res2")));
    EXPECT_TRUE(store.updateSubtitleJson(*id, QStringLiteral("sub2")));
    EXPECT_TRUE(store.updateFragmentJson(*id, QStringLiteral("frag2")));
    EXPECT_TRUE(store.updateMergeInfo(*id, QStringLiteral("merge2")));
    EXPECT_TRUE(store.updateTaskUrl(*id, QStringLiteral("https://media.example.test/new.mp4")));
    EXPECT_TRUE(store.updateFileName(*id, QStringLiteral("renamed.mp4")));
    EXPECT_TRUE(store.updateThumbnailPath(*id, QStringLiteral("/tmp/thumb2.jpg")));
    EXPECT_TRUE(store.incrementRetry(*id));
    // A second call tells counting from setting: 0 becomes 1 and then 2, while a write of a plain
    // 1 would stay at 1.
    EXPECT_TRUE(store.incrementRetry(*id));
    EXPECT_TRUE(store.updateMediaArtifact(*id, QStringLiteral("/out/renamed.mp4"), QStringLiteral("ab12")));

    got = store.fetchTask(*id).value();
    ASSERT_TRUE(got.has_value());
    expected.status = QStringLiteral("downloading");
    expected.taskStage = QStringLiteral("subtitleEmbedding");
    expected.progressJson = QStringLiteral(R"({"chunks":[]})");
    expected.resumeStateJson = QStringLiteral("resume2");
    expected.postprocessStateJson = QStringLiteral("pp2");
    expected.selectionResolvedJson = QStringLiteral("res2");
    expected.subtitleJson = QStringLiteral("sub2");
    expected.fragmentJson = QStringLiteral("frag2");
    expected.mergeInfoJson = QStringLiteral("merge2");
    expected.url = QStringLiteral("https://media.example.test/new.mp4");
    expected.fileName = QStringLiteral("renamed.mp4");
    expected.thumbnailPath = QStringLiteral("/tmp/thumb2.jpg");
    expected.retryCount = 2;
    expected.filePath = QStringLiteral("/out/renamed.mp4");
    expected.md5 = QStringLiteral("ab12");
    expected.downloadedSize = values.fileSize;  // copied from file_size, not the progress count
    // Not strictly greater, because the insert and the updates can fall within the same tick of
    // the clock.
    EXPECT_GE(got->updatedAt, expected.createdAt);
    expected.updatedAt = got->updatedAt;
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(got->downloadState(), DownloadState::downloading);
    EXPECT_EQ(got->extraJson, values.extraJson) << "no update touches what the task was created with";
}

// Covers what a single round trip cannot show: which columns a call clears, which it leaves alone,
// and what happens when an argument is left out or the id is unknown.
TEST_F(DatabaseManagerTest, UpdateOperationsHaveExactlyTheirEffect) {
    DatabaseManager store(m_path);
    DownloadTaskRecord values = fullInsert();
    // With file_size at 0, a call that copies it into downloaded_size has to bring an earlier
    // count such as 10 or 55 down to 0, not keep the larger number.
    values.fileSize = 0;
    const qint64 id = store.insertTask(values).value();

    // clearResumeState: size to 0 and both progress texts to NULL, nothing else.
    ASSERT_TRUE(store.updateProgress(id, 777, QStringLiteral("progress")));
    // Both texts have something to lose here: the progress was written just above and the resume
    // state came in with the insert.
    ASSERT_TRUE(store.clearResumeState(id));
    // The first value() unwraps the read, the second the optional row. Either one throws when
    // there is nothing inside, which ends the test.
    auto row = store.fetchTask(id).value().value();
    EXPECT_EQ(row.downloadedSize, 0);
    EXPECT_FALSE(row.progressJson.has_value());
    EXPECT_FALSE(row.resumeStateJson.has_value());
    EXPECT_EQ(row.postprocessStateJson, values.postprocessStateJson);
    EXPECT_EQ(row.fragmentJson, values.fragmentJson);

    // Absent JSON clears a column.
    ASSERT_TRUE(store.updateMergeInfo(id, QStringLiteral("merge")));
    // The merge info is set first because an insert leaves it absent, and clearing an absent
    // column would prove nothing.
    ASSERT_TRUE(store.updateMergeInfo(id, std::nullopt));
    ASSERT_TRUE(store.updateSubtitleJson(id, std::nullopt));
    // Only the text is absent; the count is still written, which the 10 below confirms.
    ASSERT_TRUE(store.updateProgress(id, 10, std::nullopt));
    row = store.fetchTask(id).value().value();
    EXPECT_FALSE(row.mergeInfoJson.has_value());
    EXPECT_FALSE(row.subtitleJson.has_value());
    EXPECT_FALSE(row.progressJson.has_value());
    EXPECT_EQ(row.downloadedSize, 10);

    // updateMediaArtifact keeps the status and, without a name, the file name; downloaded_size
    // becomes file_size even when that is 0.
    ASSERT_TRUE(store.updateStatus(id, QStringLiteral("downloading")));
    ASSERT_TRUE(store.updateMediaArtifact(id, QStringLiteral("/out/a.mkv"), QStringLiteral("h1")));
    row = store.fetchTask(id).value().value();
    EXPECT_EQ(row.status, QStringLiteral("downloading"));
    EXPECT_EQ(row.fileName, values.fileName);
    EXPECT_EQ(row.filePath, QStringLiteral("/out/a.mkv"));
    EXPECT_EQ(row.md5, QStringLiteral("h1"));
    // The count was 10 from the last progress update, so this 0 can only have come from file_size.
    EXPECT_EQ(row.downloadedSize, 0);

    // updateCompletion without a name keeps it, with one replaces it; both mark completed.
    ASSERT_TRUE(store.updateProgress(id, 55, std::nullopt));
    ASSERT_TRUE(store.updateCompletion(id, QStringLiteral("/out/b.mkv"), QStringLiteral("h2")));
    row = store.fetchTask(id).value().value();
    EXPECT_EQ(row.status, QStringLiteral("completed"));
    EXPECT_EQ(row.downloadState(), DownloadState::completed);
    EXPECT_EQ(row.fileName, values.fileName);
    EXPECT_EQ(row.filePath, QStringLiteral("/out/b.mkv"));
    EXPECT_EQ(row.md5, QStringLiteral("h2"));
    EXPECT_EQ(row.downloadedSize, 0);

    // Moves the task off "completed" so that the status seen next is the work of the second call
    // and not a leftover of the first.
    ASSERT_TRUE(store.updateStatus(id, QStringLiteral("paused")));
    ASSERT_TRUE(store.updateCompletion(id, QStringLiteral("/out/c.mkv"), QStringLiteral("h3"), QStringLiteral("c.mkv")));
    row = store.fetchTask(id).value().value();
    EXPECT_EQ(row.status, QStringLiteral("completed"));
    EXPECT_EQ(row.fileName, QStringLiteral("c.mkv"));
    EXPECT_EQ(row.filePath, QStringLiteral("/out/c.mkv"));

    // An id that does not exist changes nothing and is no error.
    EXPECT_TRUE(store.updateStatus(id + 100, QStringLiteral("failed")));
    // The write above aimed "failed" at an id 100 higher, so the real row keeps its status.
    // Fetching the unknown id succeeds with an empty optional and is not an error.
    EXPECT_EQ(store.fetchTask(id).value()->status, QStringLiteral("completed"));
    EXPECT_FALSE(store.fetchTask(id + 100).value().has_value());
}

// Checks order, deletion and ids across a close and a reopen of the same file.
TEST_F(DatabaseManagerTest, NewestFirstDeletionAndReopen) {
    qint64 first = 0, second = 0, third = 0;
    {
        // The scope closes this store before the file is opened again, so what the second store
        // returns has come from disk.
        DatabaseManager store(m_path);
        EXPECT_TRUE(store.fetchAllTasks().value().isEmpty());
        first = store.insertTask(fullInsert(QStringLiteral("1"))).value();
        second = store.insertTask(fullInsert(QStringLiteral("2"))).value();
        third = store.insertTask(fullInsert(QStringLiteral("3"))).value();
        EXPECT_LT(first, second);
        EXPECT_LT(second, third);
        ASSERT_TRUE(store.deleteTask(second));
        EXPECT_FALSE(store.fetchTask(second).value().has_value());
    }
    EXPECT_TRUE(QFileInfo::exists(m_path));

    DatabaseManager reopened(m_path);
    const QList<DownloadTaskRecord> all = reopened.fetchAllTasks().value();
    ASSERT_EQ(all.size(), 2);
    // The middle row is deleted, so the order is third, then first.
    EXPECT_EQ(all[0].id, third);
    EXPECT_EQ(all[1].id, first);
    EXPECT_EQ(all[0].fileName, QStringLiteral("video 3.mp4"));
    // AUTOINCREMENT never hands out a deleted id again.
    const qint64 fourth = reopened.insertTask(fullInsert(QStringLiteral("4"))).value();
    // The new id lies above the highest one, and the gap that the second task left is not filled.
    EXPECT_GT(fourth, third);
    ASSERT_TRUE(reopened.deleteTask(first));
    ASSERT_TRUE(reopened.deleteTask(third));
    ASSERT_TRUE(reopened.deleteTask(fourth));
    EXPECT_TRUE(reopened.fetchAllTasks().value().isEmpty());
}

// Two writes go into a batch and one row is left out of it. Reading through a new store afterwards
// shows that the commit reached the file.
TEST_F(DatabaseManagerTest, ABatchOfWritesLandsTogether) {
    QList<qint64> ids;
    {
        DatabaseManager store(m_path);
        for (int i = 0; i < 3; ++i)
            ids.append(store.insertTask(fullInsert(QString::number(i))).value());
        // The three inserts above are outside the batch; it covers just the two updates that
        // follow.
        ASSERT_TRUE(store.beginBatch());
        EXPECT_TRUE(store.updateStatus(ids[0], QStringLiteral("failed")));
        EXPECT_TRUE(store.updateTaskStage(ids[1], DownloadTaskStage::failed));
        ASSERT_TRUE(store.commitBatch());
        // Not nested: a second commit has nothing to end.
        EXPECT_FALSE(store.commitBatch());
    }
    DatabaseManager reopened(m_path);
    EXPECT_EQ(reopened.fetchTask(ids[0]).value()->status, QStringLiteral("failed"));
    EXPECT_EQ(reopened.fetchTask(ids[1]).value()->taskStage, QStringLiteral("failed"));
    // Named by neither write, so it must still have the status its insert gave it.
    EXPECT_EQ(reopened.fetchTask(ids[2]).value()->status, QStringLiteral("waiting"));
}

// The launch's corrections land as the separate writes would, before anything called after
// them, and leave the rows they do not name; on a table that lacks a column, the writes to it
// fail and the others land.
TEST_F(DatabaseManagerTest, CorrectionsLandBeforeWhatFollowsThemAndOnlyWhereNamed) {
    // Five rows serve five cases: a new status, a new stage, a new folder, all three at once, and
    // a row that no correction names.
    DatabaseManager store(m_path);
    QList<qint64> ids;
    for (int i = 0; i < 5; ++i)
        ids.append(store.insertTask(fullInsert(QString::number(i))).value());
    // The folder correction edits this column, so it gets two starting points: an object with
    // another key that must survive, and in the next line a text that is not JSON at all.
    ASSERT_TRUE(store.updateExtraJson(ids[2], QStringLiteral(R"({"keep":true,"downloadFolder":"/old"})")));
    ASSERT_TRUE(store.updateExtraJson(ids[3], QStringLiteral("not json")));
    // A snapshot by id, taken after the extra JSON is set up and before the corrections. The
    // lambda is called on the spot so that the result can be const.
    const auto before = [&] {
        QHash<qint64, DownloadTaskRecord> rows;
        for (const qint64 id : ids)
            rows.insert(id, *store.fetchTask(id).value());
        return rows;
    }();

    // In each entry the id is followed by the status, the stage and the download folder; an absent
    // one means that part of the row is left as it is.
    store.correctTasks({
        {ids[0], DownloadState::paused, std::nullopt, std::nullopt},
        {ids[1], std::nullopt, DownloadTaskStage::failed, std::nullopt},
        {ids[2], std::nullopt, std::nullopt, QStringLiteral("/downloads/a")},
        {ids[3], DownloadState::failed, DownloadTaskStage::failed, QStringLiteral("/downloads/b")},
    });
    QHash<qint64, DownloadTaskRecord> expected = before;
    expected[ids[0]].status = QStringLiteral("paused");
    expected[ids[1]].taskStage = QStringLiteral("failed");
    // The comparison is on the text, so key order counts too: keep stays first, although a
    // QJsonObject would sort downloadFolder ahead of it.
    expected[ids[2]].extraJson = QStringLiteral(R"({"keep":true,"downloadFolder":"/downloads/a"})");
    expected[ids[3]].status = QStringLiteral("failed");
    expected[ids[3]].taskStage = QStringLiteral("failed");
    // Nothing could be kept from a text that does not parse, so the result is an object with the
    // folder alone.
    expected[ids[3]].extraJson = QStringLiteral(R"({"downloadFolder":"/downloads/b"})");
    for (const qint64 id : ids) {
        SCOPED_TRACE(id);
        DownloadTaskRecord row = *store.fetchTask(id).value();
        // A corrected row's update time moves on; the row named nowhere keeps its own.
        EXPECT_GE(row.updatedAt, before[id].updatedAt);
        // For the corrected rows the time is made equal, as it cannot be predicted. For the last
        // row it is left as read, so the comparison below proves that its time did not move.
        if (id != ids[4])
            row.updatedAt = expected[id].updatedAt;
        EXPECT_EQ(row, expected[id]);
    }
    EXPECT_EQ(store.fetchTask(ids[2]).value()->downloadFolder(), QStringLiteral("/downloads/a"));
    store.correctTasks({});
    // Covers the empty list and the first call alike. It has to stand before the older table
    // below, whose failed write puts just such a line in the log.
    EXPECT_FALSE(logContains(QStringLiteral("correctTasks")));

    // A table of an earlier release without task_stage.
    const QString older = m_dir.filePath(QStringLiteral("older.db"));
    execRaw(older, "CREATE TABLE download_tasks_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
                   "status TEXT, extra_json TEXT, created_at REAL, updated_at REAL);"
                   "INSERT INTO download_tasks_v2 (url, status, created_at, updated_at) "
                   "VALUES ('https://old.test/a', 'downloading', 1, 1);");
    DatabaseManager old(older);
    const qint64 oldId = old.fetchAllTasks().value().at(0).id;
    // Asks for three changes of one row, of which only the stage names a column this table lacks.
    // The log line checked below therefore counts one failure, while status and folder must have
    // landed.
    old.correctTasks({{oldId, DownloadState::paused, DownloadTaskStage::waiting, QStringLiteral("/downloads")}});
    const DownloadTaskRecord row = *old.fetchTask(oldId).value();
    EXPECT_EQ(row.status, QStringLiteral("paused"));
    EXPECT_EQ(row.downloadFolder(), QStringLiteral("/downloads"));
    EXPECT_TRUE(logContains(QStringLiteral("[DB] correctTasks 失败 1 项")));
}

// A table from before most columns existed must still open and list its rows. What it cannot hold
// has to come back as an error instead of being dropped silently.
TEST_F(DatabaseManagerTest, OlderTableReadsWithDefaultsAndRefusesWritesToMissingColumns) {
    // An old layout: no status, no task_stage, none of the JSON columns, plus a column this
    // version does not know.
    execRaw(m_path, "CREATE TABLE download_tasks_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
                    "file_name TEXT, file_size INTEGER, legacy_note TEXT, created_at REAL, updated_at REAL);"
                    "INSERT INTO download_tasks_v2 (url, file_name, file_size, legacy_note, created_at, updated_at) "
                    "VALUES ('https://old.test/a', 'old.mp4', NULL, 'x', 100.5, 200.25);");

    DatabaseManager store(m_path);
    ASSERT_TRUE(store.isOpen());
    const QList<DownloadTaskRecord> all = store.fetchAllTasks().value();
    ASSERT_EQ(all.size(), 1);
    // Starts from a default record, so a missing column and the NULL file_size both have to read
    // as the default.
    DownloadTaskRecord expected;
    expected.id = all[0].id;
    expected.url = QStringLiteral("https://old.test/a");
    expected.fileName = QStringLiteral("old.mp4");
    // 100.5 and 200.25 are exact in binary, so a REAL column returns them unchanged and plain
    // equality is enough.
    expected.createdAt = 100.5;
    expected.updatedAt = 200.25;
    EXPECT_EQ(all[0], expected);  // everything else: empty, 0 or absent
    // There is no status text to read here, and downloadState gives waiting for that.
    EXPECT_EQ(all[0].downloadState(), DownloadState::waiting);

    // Writes that name a missing column fail loudly; others still work.
    const auto stage = store.updateTaskStage(expected.id, DownloadTaskStage::merging);
    ASSERT_FALSE(stage.has_value());
    // SQLite resolves column names when it compiles a statement, so the failure comes at prepare,
    // before any row could change.
    EXPECT_EQ(stage.error().kind, DatabaseError::Kind::prepare);
    EXPECT_TRUE(stage.error().message.contains(QStringLiteral("task_stage")));
    EXPECT_EQ(stage.error().operation, QStringLiteral("updateTaskStage"));

    // An insert names columns this table does not have, so it fails as a whole; the count at the
    // end of the test confirms that no partial row stayed behind.
    const auto inserted = store.insertTask(fullInsert());
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind, DatabaseError::Kind::prepare);

    EXPECT_FALSE(store.updateStatus(expected.id, QStringLiteral("paused")).has_value());
    EXPECT_TRUE(store.updateTaskUrl(expected.id, QStringLiteral("https://old.test/b")).has_value());
    EXPECT_EQ(store.fetchTask(expected.id).value()->url, QStringLiteral("https://old.test/b"));
    EXPECT_EQ(store.fetchAllTasks().value().size(), 1);
}

// The launch's read: every row, newest first, as fetchAllTasks reads it but for the columns it
// leaves out, with the fragment lists only marked as there; on a table of an earlier release too.
TEST_F(DatabaseManagerTest, TheLaunchReadsEveryRowWithoutWhatItLeavesOut) {
    // Collects the rows of one launch read and checks that the announced count matches them. The
    // count starts at -1, so on an empty table a count callback that was never called would fail
    // too, as -1 is not 0.
    const auto launchRows = [](DatabaseManager &store) {
        QList<DownloadTaskRecord> rows;
        qint64 counted = -1;
        const auto read = store.visitAllTasksForLaunch([&](qint64 count) { counted = count; },
                                                       [&](DownloadTaskRecord &&row) { rows.append(std::move(row)); });
        // The streamed text is evaluated only when the check fails, so error() is not asked for on
        // a read that worked.
        EXPECT_TRUE(read.has_value()) << read.error().description().toStdString();
        EXPECT_EQ(counted, rows.size());
        return rows;
    };
    {
        DatabaseManager store(m_path);
        EXPECT_TRUE(launchRows(store).isEmpty());
        DownloadTaskRecord noFragments = fullInsert(QStringLiteral("1"));
        // One row without fragments beside one that has them, as the launch read must let a caller
        // tell the two apart.
        noFragments.fragmentJson.reset();
        ASSERT_TRUE(store.insertTask(noFragments).has_value());
        ASSERT_TRUE(store.insertTask(fullInsert(QStringLiteral("2"))).has_value());
        // Ids start at 1 in a new file, so 2 is the second insert. It gets a progress text so that
        // there is something for the launch read to leave out.
        ASSERT_TRUE(store.updateProgress(2, 10, QStringLiteral(R"({"progress":1})")).has_value());

        const QList<DownloadTaskRecord> all = store.fetchAllTasks().value();
        const QList<DownloadTaskRecord> launch = launchRows(store);
        ASSERT_EQ(launch.size(), 2);
        for (int i = 0; i < 2; ++i) {
            // The full read is the reference: the columns the launch skips are blanked by hand and
            // the others must match. A column added to or taken from the launch read needs the
            // same change in this list.
            DownloadTaskRecord expected = all[i];
            expected.metaJson.reset();
            expected.progressJson.reset();
            expected.selectedSubtitle.reset();
            expected.selectedAudioTrack.reset();
            expected.parsedInfoJson.reset();
            expected.parsePolicyJson.reset();
            expected.md5.reset();
            expected.retryCount = 0;
            expected.updatedAt = 0;
            // A stored list becomes an empty string inside a set optional, and a missing one stays
            // unset. That keeps the fact that there are fragments without loading them.
            if (expected.fragmentJson)
                expected.fragmentJson = QString();
            EXPECT_EQ(launch[i], expected) << "row " << i;
        }
        EXPECT_EQ(launch[0].id, 2);
        EXPECT_EQ(launch[0].fragmentJson, QString());
        EXPECT_FALSE(launch[1].fragmentJson.has_value());
    }

    // The store above was closed at the end of its scope, so the path can be used again for a
    // hand-made table.
    QFile::remove(m_path);
    execRaw(m_path, "CREATE TABLE download_tasks_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
                    "file_name TEXT, file_size INTEGER, legacy_note TEXT, created_at REAL, updated_at REAL);"
                    "INSERT INTO download_tasks_v2 (url, file_name, file_size, legacy_note, created_at, updated_at) "
                    "VALUES ('https://old.test/a', 'old.mp4', 3, 'x', 100.5, 200.25);");
    DatabaseManager older(m_path);
    const QList<DownloadTaskRecord> launch = launchRows(older);
    ASSERT_EQ(launch.size(), 1);
    EXPECT_EQ(launch[0].url, QStringLiteral("https://old.test/a"));
    EXPECT_EQ(launch[0].fileSize, 3);
    EXPECT_EQ(launch[0].createdAt, 100.5);
    // A table without the fragment column must read as having no fragments, not as the empty mark.
    EXPECT_FALSE(launch[0].fragmentJson.has_value());
}

// A torrent task's file paths live beside its row, never in it: written in order, replaced as a
// whole, kept only for a task that is there (also inside a batch), and deleted with the task.
// A store of an earlier release, whose rows kept them in extra_json, has them moved beside the
// rows when it is opened; the rest of extra_json stays.
TEST_F(DatabaseManagerTest, ATorrentTasksFilesLiveBesideItsRowAndGoWithIt) {
    // Three rows for three cases of the move: file paths inside the JSON, an object without any
    // paths, and a text that is not JSON.
    execRaw(m_path, "CREATE TABLE download_tasks_v2 (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, "
                    "extra_json TEXT, created_at REAL, updated_at REAL);"
                    "INSERT INTO download_tasks_v2 (url, extra_json, created_at, updated_at) VALUES "
                    "('magnet:?xt=old', '{\"torrentFileIndices\":[2],\"torrentFiles\":[\"/dl/p/a\",\"/dl/p/b\"],"
                    "\"torrentFolder\":\"/dl\"}', 1, 1), "
                    "('https://plain.test/a', '{\"failureReason\":{\"key\":\"x\"}}', 1, 1), "
                    "('https://plain.test/b', 'not json', 1, 1);");
    // Deliberately not in alphabetical order, so a read that sorted the paths would fail. The
    // quotes and the non-ASCII folder name test how the text is passed to SQLite.
    const QStringList files{QStringLiteral("/dl/pack/b.bin"), QStringLiteral("/dl/pack/子/a 'x'.bin"),
                            QStringLiteral("/dl/pack/a.bin")};
    qint64 kept = 0;
    {
        DatabaseManager upgraded(m_path);
        const QList<DownloadTaskRecord> old = upgraded.fetchAllTasks().value();
        ASSERT_EQ(old.size(), 3);
        // Lists come newest first, so the magnet row, inserted first, is at index 2. Only
        // torrentFiles has gone from its JSON; the keys on both sides of it remain.
        EXPECT_EQ(old[2].extraJson, QStringLiteral(R"({"torrentFileIndices":[2],"torrentFolder":"/dl"})"));
        EXPECT_EQ(old[2].torrentFileSelection(), QList<int>{2});
        EXPECT_EQ(upgraded.fetchTorrentTaskFiles(old[2].id).value(),
                  (QStringList{QStringLiteral("/dl/p/a"), QStringLiteral("/dl/p/b")}));
        EXPECT_EQ(old[1].extraJson, QStringLiteral(R"({"failureReason":{"key":"x"}})"));
        EXPECT_EQ(old[0].extraJson, QStringLiteral("not json"));
    }
    // The second half starts from an empty store at the same path, which is possible because the
    // upgraded one is closed by now.
    ASSERT_TRUE(QFile::remove(m_path));
    {
        DatabaseManager store(m_path);
        kept = store.insertTask(fullInsert(QStringLiteral("kept"))).value();
        const qint64 other = store.insertTask(fullInsert(QStringLiteral("other"))).value();
        store.storeTorrentTaskFiles(kept, {QStringLiteral("/dl/old.bin")});
        // The second call replaces the first list as a whole, so /dl/old.bin must not be among
        // what is read back.
        store.storeTorrentTaskFiles(kept, files);
        EXPECT_EQ(store.fetchTorrentTaskFiles(kept).value(), files);
        // A task without files gives an empty list, not an error.
        EXPECT_EQ(store.fetchTorrentTaskFiles(other).value(), QStringList{});
        EXPECT_EQ(store.fetchTask(kept).value()->extraJson, fullInsert(QStringLiteral("kept")).extraJson)
            << "the paths never go into the row";

        // SQLite does not allow a BEGIN inside a transaction, so storing files while a batch is
        // open is a case of its own.
        ASSERT_TRUE(store.beginBatch());
        store.storeTorrentTaskFiles(other, {QStringLiteral("/dl/o.bin")});
        ASSERT_TRUE(store.commitBatch());
        EXPECT_EQ(store.fetchTorrentTaskFiles(other).value(), QStringList{QStringLiteral("/dl/o.bin")});
        ASSERT_TRUE(store.deleteTask(other));
        EXPECT_EQ(store.fetchTorrentTaskFiles(other).value(), QStringList{});
        // Files that come after their task was removed are not kept.
        store.storeTorrentTaskFiles(other, {QStringLiteral("/dl/late.bin")});
        EXPECT_EQ(store.fetchTorrentTaskFiles(other).value(), QStringList{});
    }
    // Counts the rows of the whole table, which fetches by id could not do: exactly the three
    // paths of the kept task, with nothing left of the replaced list or of the deleted task.
    EXPECT_EQ(countRaw(m_path, "SELECT COUNT(*) FROM torrent_task_files;"), files.size());
    DatabaseManager reopened(m_path);
    EXPECT_EQ(reopened.fetchTorrentTaskFiles(kept).value(), files);
    ASSERT_TRUE(reopened.deleteTask(kept));
    EXPECT_EQ(countRaw(m_path, "SELECT COUNT(*) FROM torrent_task_files;"), 0);
}

TEST_F(DatabaseManagerTest, FolderAtTheDatabasePathLeavesAStoreWithoutConnection) {
    // Makes a folder where the database file should be, which SQLite cannot open as a database.
    ASSERT_TRUE(QDir().mkpath(m_path));
    DatabaseManager store(m_path);
    EXPECT_FALSE(store.isOpen());
    ASSERT_TRUE(store.startupProblem().has_value());
    EXPECT_EQ(store.startupProblem()->kind, DatabaseStartupProblem::Kind::openFailed);
    EXPECT_EQ(store.startupProblem()->databasePath, m_path);
    // Unlike an unreadable file, the folder is left where it is and is not renamed.
    EXPECT_TRUE(QFileInfo(m_path).isDir());

    // Insert, update, list and single fetch must each say that there is no connection. An empty
    // list or a missing row would look like a store without tasks.
    const auto inserted = store.insertTask(fullInsert());
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind, DatabaseError::Kind::noConnection);
    const auto updated = store.updateStatus(1, QStringLiteral("paused"));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().kind, DatabaseError::Kind::noConnection);
    const auto all = store.fetchAllTasks();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, DatabaseError::Kind::noConnection);
    const auto one = store.fetchTask(1);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().kind, DatabaseError::Kind::noConnection);
}

// SQLite's variable-length integer at `at`: big-endian groups of 7 bits, at most 9 bytes.
qint64 readVarint(const QByteArray &bytes, qsizetype at) {
    quint64 value = 0;
    for (int i = 0; i < 9; ++i) {
        const auto byte = quint8(bytes.at(at + i));
        // The ninth byte gives all 8 of its bits: 8 groups of 7 plus 8 make the full 64.
        if (i == 8)
            return qint64((value << 8) | byte);
        // Shifts in the low 7 bits; a clear high bit marks the last byte. The bytes 0x81 0x00 give
        // 1, then 1 * 128 + 0 = 128.
        value = (value << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            break;
    }
    return qint64(value);
}

// The leaf pages of the task table in a database file (page type 0x0D; the table is the only
// rowid table with many rows): page offset and the id of the first row on it.
std::vector<std::pair<qsizetype, qint64>> tableLeafPages(const QByteArray &file) {
    // The file header holds the page size as two big-endian bytes at offset 16: 0x10 0x00 is 4096.
    // The value 1 stands for 65536, which two bytes cannot hold.
    const int sizeField = (quint8(file.at(16)) << 8) | quint8(file.at(17));
    const qsizetype pageSize = sizeField == 1 ? 65536 : sizeField;
    std::vector<std::pair<qsizetype, qint64>> leaves;
    // Starts at the second page, since on the first one the page header comes after the 100-byte
    // file header and the type byte is not at the start.
    for (qsizetype page = pageSize; page + pageSize <= file.size(); page += pageSize) {
        if (quint8(file.at(page)) != 0x0d)
            continue;
        // The header of a leaf page is 8 bytes long and the array of cell offsets follows it. Its
        // first entry, relative to the page start, leads to the cell with the lowest row id on the
        // page.
        const qsizetype firstCell = (quint8(file.at(page + 8)) << 8) | quint8(file.at(page + 9));
        qsizetype at = page + firstCell;
        // A cell begins with its payload size as a varint and then has the row id. The loop passes
        // the bytes with the high bit set and the step after it passes the last one, so a size of
        // 0x85 0x20 moves the position by two.
        while (quint8(file.at(at)) & 0x80)  // payload size
            ++at;
        ++at;
        leaves.emplace_back(page, readVarint(file, at));
    }
    return leaves;
}

// Damages one page under an open store and checks that three outcomes stay distinct: a row that
// reads, a row that cannot be read, and a row that does not exist.
TEST_F(DatabaseManagerTest, AReadThatFailsIsAnErrorNeverAMissingRowOrAShorterList) {
    constexpr int kRows = 120;
    {
        DatabaseManager store(m_path);
        for (int i = 0; i < kRows; ++i) {
            DownloadTaskRecord values = fullInsert(QString::number(i));
            values.parsedInfoJson = QString(600, QLatin1Char('p'));  // a few rows per page
            ASSERT_TRUE(store.insertTask(values).has_value());
        }
    }  // the last connection folds the journal into the file

    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The whole sound file is kept in memory, both to find a page to damage and to put everything
    // back at the end.
    const QByteArray original = file.readAll();
    const auto leaves = tableLeafPages(original);
    // With four leaves or more, the one in the middle is not the first, so the damaged and the
    // sound row are on different pages.
    ASSERT_GE(leaves.size(), 4u);
    const auto [damagedPage, damagedRowId] = leaves[leaves.size() / 2];
    const qint64 soundRowId = leaves.front().second;

    {
        // Sound when it opens; then a page in the middle of the table gets an invalid page type
        // (a failing disk): the rows on it can no longer be read, while the rows elsewhere read
        // as before.
        DatabaseManager store(m_path);
        ASSERT_TRUE(store.isOpen());
        EXPECT_FALSE(store.startupProblem().has_value());
        // The offset of the page is also the offset of its type byte, so writing one byte there is
        // enough to make the page invalid.
        ASSERT_TRUE(file.seek(damagedPage));
        ASSERT_EQ(file.write(QByteArray(1, '\xff')), 1);
        // Closing flushes QFile's buffer. Until then the changed byte might not be in the file,
        // and the reads below could still find the page sound.
        file.close();

        const auto all = store.fetchAllTasks();
        ASSERT_FALSE(all.has_value()) << "read " << all->size() << " of " << kRows << " rows as if that were all";
        // The failure comes while stepping through the rows, after earlier ones were already read.
        // Those must be dropped in favour of the error and not returned as a shorter list.
        EXPECT_EQ(all.error().kind, DatabaseError::Kind::step);
        EXPECT_EQ(all.error().operation, QStringLiteral("fetchAllTasks"));

        const auto damaged = store.fetchTask(damagedRowId);
        ASSERT_FALSE(damaged.has_value()) << "a row that cannot be read came back as a deleted task";
        EXPECT_EQ(damaged.error().operation, QStringLiteral("fetchTask"));

        // A lookup by id goes down the tree to one leaf, and this row is on the first leaf, so the
        // damaged page is not on its way.
        const auto sound = store.fetchTask(soundRowId);
        ASSERT_TRUE(sound.has_value()) << sound.error().description().toStdString();
        ASSERT_TRUE(sound->has_value());
        EXPECT_EQ((*sound)->id, soundRowId);
        // The rows have the ids 1 to 120, so 121 was never there. Here an empty optional is the
        // right answer, in contrast to the error for the damaged row.
        EXPECT_FALSE(store.fetchTask(kRows + 1).value().has_value());
    }

    // Mended, the file gives every row again: nothing was lost or taken for deleted.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(original), original.size());
    file.close();
    DatabaseManager mended(m_path);
    EXPECT_EQ(mended.fetchAllTasks().value().size(), kRows);
    EXPECT_TRUE(mended.fetchTask(damagedRowId).value().has_value());
}

// Files that SQLite does not take for a database: kept byte for byte under a dated name beside
// the database path (never over an earlier one), and the store starts empty with a problem the
// manager can show.
TEST_F(DatabaseManagerTest, AFileThatIsNoDatabaseIsMovedAsideAndTheStoreStartsEmpty) {
    // Builds several kinds of unreadable file, puts them at the store's path one after another,
    // and checks both the file set aside and the new store.
    QByteArray truncated;
    {
        const QString source = m_dir.filePath(QStringLiteral("source.db"));
        {
            DatabaseManager store(source);
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(store.insertTask(fullInsert(QString::number(i))).has_value());
        }
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // With pages of 4096 bytes this holds the full first page and 1904 bytes of the second, so
        // the file header is intact while the rest is missing.
        truncated = file.read(6000);  // cut inside the second page
        ASSERT_EQ(truncated.size(), 6000);
    }
    QByteArray garbage;
    // A fixed pattern, the same on every run: it begins 7, 138, 18 and has nothing of the header
    // text SQLite looks for.
    for (int i = 0; i < 5000; ++i)
        garbage.append(char((i * 131 + 7) % 251));
    // A store of many tasks whose first page (the schema) reads while a page of its rows does
    // not: overwritten with garbage, as a failing disk leaves it.
    QByteArray damaged;
    {
        const QString source = m_dir.filePath(QStringLiteral("many.db"));
        {
            DatabaseManager store(source);
            ASSERT_TRUE(store.beginBatch().has_value());
            for (int i = 0; i < 600; ++i)
                ASSERT_TRUE(store.insertTask(fullInsert(QString::number(i))).has_value());
            ASSERT_TRUE(store.commitBatch().has_value());
        }
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        damaged = file.readAll();
        const int pageSize = (uchar(damaged[16]) << 8) | uchar(damaged[17]);
        // Makes sure the page replaced next lies inside the file, so that the replacement
        // overwrites rows and does not append to the end.
        ASSERT_GT(damaged.size(), 40 * pageSize);
        // Overwrites one page, the 31st, and keeps the file's length. The garbage is cut to the
        // page size, or padded with x if a page is longer than its 5000 bytes.
        damaged.replace(30 * pageSize, pageSize, garbage.left(pageSize).leftJustified(pageSize, 'x'));
    }

    struct Case {
        const char *name;
        QByteArray contents;
        QByteArray wal;  // a "-wal" file beside it, when not empty
    };
    // The cases run in this order on the same path, and the loop after them relies on asidePaths
    // having the same order as this list.
    const std::vector<Case> cases{
        {"garbage", garbage, {}},
        {"truncated database", truncated, {}},
        {"another program's file", QByteArray("{\"settings\": {\"theme\": \"dark\"}}\n").repeated(40), {}},
        {"garbage with a journal beside it", garbage.left(3000), QByteArray("journal bytes")},
        {"garbage once more", garbage.right(4000), {}},  // the same second: a name of its own
        {"a store damaged past its first page", damaged, {}},
    };

    QStringList asidePaths;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The scope closes the file, and so writes out its buffer, before the store opens it.
            // Truncating also removes the working store that the previous case left at this path.
            QFile file(m_path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(c.contents), c.contents.size());
        }
        if (!c.wal.isEmpty()) {
            QFile wal(m_path + QStringLiteral("-wal"));
            ASSERT_TRUE(wal.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(wal.write(c.wal), c.wal.size());
        }

        DatabaseManager store(m_path);
        ASSERT_TRUE(store.startupProblem().has_value());
        const DatabaseStartupProblem problem = *store.startupProblem();
        EXPECT_EQ(problem.kind, DatabaseStartupProblem::Kind::unreadableFileMovedAside);
        EXPECT_EQ(problem.databasePath, m_path);
        EXPECT_TRUE(problem.movedAsidePath.startsWith(m_path + QStringLiteral(".unreadable-")))
            << problem.movedAsidePath.toStdString();
        EXPECT_FALSE(asidePaths.contains(problem.movedAsidePath));
        asidePaths.append(problem.movedAsidePath);
        EXPECT_TRUE(problem.description().contains(problem.movedAsidePath));

        QFile kept(problem.movedAsidePath);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.contents);
        if (!c.wal.isEmpty()) {
            // SQLite finds a journal by the database name plus "-wal", so it has to move under the
            // new name for the two to stay a pair.
            QFile keptWal(problem.movedAsidePath + QStringLiteral("-wal"));
            ASSERT_TRUE(keptWal.open(QIODevice::ReadOnly));
            EXPECT_EQ(keptWal.readAll(), c.wal);
        }

        // A new, empty store in its place that works.
        ASSERT_TRUE(store.isOpen());
        EXPECT_TRUE(store.fetchAllTasks().value().isEmpty());
        // This row is lost when the next case overwrites the file. The one from the last case
        // stays and is the single task found at the end of the test.
        const auto id = store.insertTask(fullInsert());
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(store.fetchTask(*id).value().has_value());
    }
    // Every file set aside is still there, as it was.
    for (qsizetype i = 0; i < asidePaths.size(); ++i) {
        QFile kept(asidePaths[i]);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // Repeats the comparison after the last case, because a later move could have overwritten
        // a file that was still right when first checked.
        EXPECT_EQ(kept.readAll(), cases[std::size_t(i)].contents);
    }

    // A sound store of the next launch is no problem at all.
    DatabaseManager next(m_path);
    EXPECT_FALSE(next.startupProblem().has_value());
    EXPECT_EQ(next.fetchAllTasks().value().size(), 1);
}

// The counterpart of the test before it: opened read-only, the store reports the file but neither
// renames it nor creates a new one.
TEST_F(DatabaseManagerTest, AReadOnlyStoreLeavesAFileThatIsNoDatabaseWhereItIs) {
    const QByteArray garbage = QByteArray("not a database at all ").repeated(100);
    {
        QFile file(m_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(garbage), garbage.size());
    }
    DatabaseManager store(m_path, DatabaseOpenMode::readOnly);
    ASSERT_TRUE(store.startupProblem().has_value());
    EXPECT_EQ(store.startupProblem()->kind, DatabaseStartupProblem::Kind::unreadableFileKept);
    EXPECT_FALSE(store.isOpen());
    EXPECT_FALSE(store.fetchAllTasks().has_value());
    QFile file(m_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), garbage);
    // The folder still holds that one file, so there is no copy set aside and no journal beside
    // it.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("downloads.db")});
}

// Takes away the right to write and checks that the failing calls say so, then gives it back and
// checks that the row is as it was.
TEST_F(DatabaseManagerTest, ReadOnlyDatabaseReportsEveryFailedWrite) {
    qint64 id = 0;
    {
        DatabaseManager store(m_path);
        id = store.insertTask(fullInsert()).value();
    }
    const QByteArray file = QFile::encodeName(m_path);
    const QByteArray folder = QFile::encodeName(m_dir.path());
    ASSERT_EQ(::chmod(file.constData(), 0444), 0);
    // The folder counts too: without the right to write in it SQLite cannot create its journal
    // files beside the database.
    ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
    struct RestorePermissions {
        QByteArray file, folder;
        // Runs also when an ASSERT leaves the test early. Without it the temporary folder could
        // not be emptied afterwards.
        ~RestorePermissions() {
            ::chmod(folder.constData(), 0755);
            ::chmod(file.constData(), 0644);
        }
    } restore{file, folder};

    struct Case {
        DatabaseOpenMode mode;
        bool reads;  // whether the rows can still be read
    };
    // Exactly one case is run: root gets the read-only mode, and anyone else has the list replaced
    // by the plain mode.
    std::vector<Case> cases{{DatabaseOpenMode::readOnly, true}};
    // Permissions do not stop root. For anyone else the plain store meets the read-only file and
    // folder; without the journal's shared-memory file it cannot even read then.
    if (::geteuid() != 0)
        cases = {{DatabaseOpenMode::readWrite, false}};

    for (const Case &c : cases) {
        DatabaseManager store(m_path, c.mode);
        if (c.reads) {
            ASSERT_TRUE(store.fetchTask(id).value().has_value());
            EXPECT_EQ(store.fetchAllTasks().value().size(), 1);
        }
        const auto inserted = store.insertTask(fullInsert(QStringLiteral("b")));
        ASSERT_FALSE(inserted.has_value());
        // The store did open, so the failure must come from the write itself and not from a
        // missing connection.
        EXPECT_NE(inserted.error().kind, DatabaseError::Kind::noConnection);
        EXPECT_EQ(inserted.error().operation, QStringLiteral("insertTask"));
        // Part of SQLite's own message for a write to a read-only database, so the original cause
        // reaches the caller.
        EXPECT_TRUE(inserted.error().message.contains(QStringLiteral("readonly database")))
            << inserted.error().message.toStdString();
        EXPECT_FALSE(store.updateStatus(id, QStringLiteral("failed")).has_value());
        EXPECT_FALSE(store.updateResumeStateJson(id, QStringLiteral("x")).has_value());
        store.storeTorrentTaskFiles(id, {QStringLiteral("/dl/a.bin")});
        EXPECT_FALSE(store.deleteTask(id).has_value());
        // It returns nothing: its failure shows only in the log.
        EXPECT_TRUE(logContains(QStringLiteral("[DB] storeTorrentTaskFiles ")));
    }

    ::chmod(folder.constData(), 0755);
    ::chmod(file.constData(), 0644);
    // The permissions are set back by hand just above because this store needs them now; the
    // restore object acts only when the test ends and then repeats the same values.
    DatabaseManager writable(m_path);
    const QList<DownloadTaskRecord> all = writable.fetchAllTasks().value();
    ASSERT_EQ(all.size(), 1);
    // Neither the "failed" status nor the resume text "x" from the loop may have reached the row,
    // and the refused delete must have left it in place.
    EXPECT_EQ(all[0].status, QStringLiteral("waiting"));
    EXPECT_EQ(all[0].resumeStateJson, fullInsert().resumeStateJson);
}

// Six threads share one store and each inserts, updates and reads back 30 tasks of its own, 180 in
// all.
TEST_F(DatabaseManagerTest, ConcurrentCallersFromSeveralThreads) {
    DatabaseManager store(m_path);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 30;
    std::mutex idsMutex;
    std::set<qint64> ids;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads are
        // starting. The rest goes by reference, which holds as the threads are joined before those
        // locals end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto id = store.insertTask(fullInsert(QStringLiteral("%1-%2").arg(t).arg(i)));
                if (!id) {
                    ++failures;
                    continue;
                }
                // value_or folds a failed read into an empty optional, so an error and a missing
                // row both count as a failure.
                if (!store.updateProgress(*id, i, QStringLiteral("t%1").arg(t)) ||
                    !store.updateStatus(*id, QStringLiteral("paused")) || !store.fetchTask(*id).value_or(std::nullopt))
                    ++failures;
                // Taken only after the store calls are done, so the lock protects the set without
                // keeping the threads from calling the store at the same time.
                std::lock_guard lock(idsMutex);
                ids.insert(*id);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // A set drops duplicates, so a size of 180 means that no id was handed out twice.
    EXPECT_EQ(ids.size(), std::size_t(kThreads * kPerThread));
    const QList<DownloadTaskRecord> all = store.fetchAllTasks().value();
    ASSERT_EQ(all.size(), kThreads * kPerThread);
    for (const DownloadTaskRecord &row : all) {
        EXPECT_EQ(row.status, QStringLiteral("paused"));
        EXPECT_TRUE(row.progressJson && row.progressJson->startsWith(QLatin1Char('t')));
    }
}

TEST_F(DatabaseManagerTest, SharedStoreLivesInTheApplicationSupportFolder) {
    ScopedEnv env;
    // Set before the shared store is first asked for, so that its default path leads into the
    // test's folder: XDG_DATA_HOME ends in data, and the file is expected under data/Tarvio.
    env.set("HOME", m_dir.filePath(QStringLiteral("home")));
    env.set("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    env.set("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")));
    const QString expectedPath = m_dir.filePath(QStringLiteral("data/Tarvio/downloads.db"));

    // Drops a shared store that may be there already; the next call to shared() then makes one
    // from the environment set above.
    DatabaseManager::setShared(nullptr);
    qint64 id = 0;
    {
        // The handle lives in this scope only, so the test holds none when it drops the shared
        // store to play the second launch.
        const auto store = DatabaseManager::shared();
        EXPECT_EQ(store, DatabaseManager::shared());
        EXPECT_TRUE(store->usesDefaultLocation());
        EXPECT_EQ(store->databasePath(), expectedPath);
        ASSERT_TRUE(store->isOpen());
        id = store->insertTask(fullInsert()).value();
    }
    EXPECT_TRUE(QFileInfo::exists(expectedPath));

    // A second launch finds the file and its task.
    DatabaseManager::setShared(nullptr);
    EXPECT_TRUE(DatabaseManager::shared()->fetchTask(id).value().has_value());
    // Leaves no shared store behind that points into a folder which is deleted with this test.
    DatabaseManager::setShared(nullptr);
}

} // namespace
} // namespace tarvio

namespace tarvio {
namespace {

// The typed readers of the JSON columns work on what the store gives back, and one column that
// does not decode leaves the others alone.
TEST_F(DatabaseManagerTest, JsonColumnsDecodeFromAStoredRow) {
    // Puts one column of each kind side by side in a row: valid JSON of the right shape, text that
    // is no JSON, an absent value, and valid JSON of the wrong shape.
    DatabaseManager store(m_path);
    DownloadTaskRecord v = fullInsert();
    // Replaces the placeholder from fullInsert with the text of a real policy, as the typed reader
    // needs the proper shape.
    v.parsePolicyJson = toJsonText(makeDownloadParsePolicy(QStringLiteral("bilibili")));
    DownloadPostprocessState postprocess;
    postprocess.stage = DownloadPostprocessStage::pending;
    v.postprocessStateJson = toJsonText(postprocess);
    v.selectionRequestJson = QStringLiteral("{not json");
    v.resumeStateJson = std::nullopt;
    const auto id = store.insertTask(v);
    ASSERT_TRUE(id.has_value());

    const auto record = store.fetchTask(*id).value();
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(record->parsePolicy().has_value());
    EXPECT_EQ(record->parsePolicy()->siteKey, QStringLiteral("bilibili"));
    ASSERT_TRUE(record->postprocessState().has_value());
    EXPECT_EQ(record->postprocessState()->stage, DownloadPostprocessStage::pending);
    // This column holds broken text and the next one nothing at all. Both readers answer with an
    // empty optional, while the two columns checked above still decode.
    EXPECT_FALSE(record->selectionRequest().has_value());
    EXPECT_FALSE(record->resumeState().has_value());
    EXPECT_FALSE(record->selectionResolved().has_value());  // {"res":1} is no resolved selection
}

} // namespace
} // namespace tarvio
