#pragma once

#include "storage/download_item.h"
#include "storage/download_task_record.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

namespace tarvio {

namespace platform {
class SerialQueue;
}

// Why a store operation did not take effect. `message` is SQLite's own error text (or a short
// note when there is no connection at all).
struct DatabaseError {
    enum class Kind {
        noConnection,  // the database could not be opened; nothing can be read or written
        prepare,       // the statement was refused (missing column, malformed database, ...)
        bind,
        step,          // the statement ran and failed (disk full, busy, read-only, constraint)
    };
    Kind kind = Kind::step;
    QString operation;  // e.g. "updateStatus"
    QString message;

    [[nodiscard]] QString description() const;
    friend bool operator==(const DatabaseError &, const DatabaseError &) = default;
};

using DatabaseResult = std::expected<void, DatabaseError>;

// What went wrong with the store's file when the store was opened, for the manager to show the
// user. The store keeps running in either case (see DatabaseManager).
struct DatabaseStartupProblem {
    enum class Kind {
        // The file was no database (garbage, truncated, another program's file) or a damaged
        // one (its schema reads, but SQLite's quick check of every page fails). It was moved,
        // untouched, to `movedAsidePath` (its "-wal" and "-shm" files beside it with the same
        // suffixes) and the store started with a new, empty database.
        unreadableFileMovedAside,
        // The same, but the file could not be moved aside (or the store is read-only): it stays
        // where it was, untouched, and the store runs without a connection.
        unreadableFileKept,
        // The file could not be opened at all (a folder at its path, no permission, ...); the
        // store runs without a connection.
        openFailed,
    };
    Kind kind = Kind::openFailed;
    QString databasePath;
    QString movedAsidePath;  // set for unreadableFileMovedAside only
    QString message;         // SQLite's or the file system's own message

    [[nodiscard]] QString description() const;
    friend bool operator==(const DatabaseStartupProblem &, const DatabaseStartupProblem &) = default;
};

enum class DatabaseOpenMode { readWrite, readOnly };

// What a launch corrects in one stored row; an absent part leaves its column as it is.
struct StoredTaskCorrection {
    qint64 taskId = 0;
    std::optional<DownloadState> status;
    std::optional<DownloadTaskStage> stage;
    // The download folder the task was made for (as updateDownloadFolder writes it).
    std::optional<QString> folder;
};

// The task store: one SQLite file (write-ahead journal) with the table "download_tasks_v2", and
// beside it "torrent_task_files", the paths of a torrent task's files, one row each: a torrent
// may lay out hundreds of thousands of files, and the task's own row, rewritten on each save of
// its progress, keeps none of them. A task's files go with its row.
//
// Every operation runs on the store's own serial queue ("com.tarvio.database"), in the order
// called, and all but storeTorrentTaskFiles() and correctTasks() block their caller until done, so the store may
// be used from any thread; it must not be called from code already running on that queue.
// Statements are prepared per call with bound parameters; the statement text never holds a
// value.
//
// Failure: a store whose file could not be opened stays without a connection; then every
// operation fails with `noConnection`. An operation whose prepare, bind or step fails (busy,
// I/O error, a damaged page, ...) is logged ("[DB] ...", with SQLite's message) and reported to
// the caller; a read that fails is never passed off as "no such row" or as a shorter list. An
// update or delete that names a missing id changes nothing and still succeeds.
//
// A file at the database path that SQLite does not take for a database, or whose pages do not
// all pass SQLite's quick check, is never written to: it is moved aside under a dated name and
// the store starts empty; startupProblem() says so.
//
// The store's file (with its -wal and -shm files) is readable by the user alone (0600), and so
// is its folder (0700) when the store lives at the default location.
//
// An existing table is used as it stands: missing columns read as defaults, unknown columns are
// ignored, and a write naming a missing column fails.
class DatabaseManager {
public:
    // Without a path the store lives at AppDirectories::applicationSupport() + "/downloads.db"
    // and first moves the data of the legacy folder there. `readOnly` opens an existing file
    // without write access (every write then fails, and an unreadable file stays where it is).
    explicit DatabaseManager(std::optional<QString> databasePath = std::nullopt,
                             DatabaseOpenMode mode = DatabaseOpenMode::readWrite);
    ~DatabaseManager();
    DatabaseManager(const DatabaseManager &) = delete;
    DatabaseManager &operator=(const DatabaseManager &) = delete;

    // The application's store: the one setShared() installed, else one created at the default
    // location on first use. Only the application's entry and its windows use it; the core is
    // handed its store. Thread-safe.
    static std::shared_ptr<DatabaseManager> shared();
    // Replaces the application's store (nullptr: the next shared() creates a default one).
    static void setShared(std::shared_ptr<DatabaseManager> store);

    [[nodiscard]] const QString &databasePath() const { return m_databasePath; }
    [[nodiscard]] bool usesDefaultLocation() const { return m_usesDefaultLocation; }
    [[nodiscard]] bool isOpen() const;
    // Set when the file found at start-up could not be used as it was; fixed once constructed.
    [[nodiscard]] const std::optional<DatabaseStartupProblem> &startupProblem() const { return m_startupProblem; }
    static QString tasksTable();

    // Inserts a new task from the columns a new task starts with; the row's id, status ("waiting"),
    // extra, file path, downloaded size, progress, merge info, hash, retry count and times are
    // the store's own, whatever `values` holds. An absent stage is stored as "waiting".
    // The id of the new row (always > 0), or why nothing was inserted.
    [[nodiscard]] std::expected<qint64, DatabaseError> insertTask(const DownloadTaskRecord &values);

    // Groups the writes that follow into one transaction until commitBatch(): one disk sync
    // for all of them instead of one each. For many small writes at once (the corrections of
    // the launch load); the writes keep their own results. Not nested.
    DatabaseResult beginBatch();
    DatabaseResult commitBatch();

    DatabaseResult updateStatus(qint64 id, DownloadState status);
    // The same with the status's raw text (rawValue(DownloadState)).
    DatabaseResult updateStatus(qint64 id, const QString &status);
    DatabaseResult updateTaskStage(qint64 id, DownloadTaskStage stage);
    DatabaseResult updateProgress(qint64 id, qint64 downloadedSize, const std::optional<QString> &progressJson);
    // downloaded_size = 0, progress_json and resume_state_json NULL, in one statement.
    DatabaseResult clearResumeState(qint64 id);
    DatabaseResult updateResumeStateJson(qint64 id, const std::optional<QString> &json);
    DatabaseResult updatePostprocessStateJson(qint64 id, const std::optional<QString> &json);
    DatabaseResult updateSelectionResolvedJson(qint64 id, const std::optional<QString> &json);
    DatabaseResult updateSubtitleJson(qint64 id, const std::optional<QString> &json);
    DatabaseResult updateFragmentJson(qint64 id, const std::optional<QString> &json);
    DatabaseResult updateMergeInfo(qint64 id, const std::optional<QString> &json);
    // extra_json: what a task keeps beyond the other columns (a torrent's chosen files).
    DatabaseResult updateExtraJson(qint64 id, const std::optional<QString> &json);
    // Sets (or, with nothing, removes) the task's failure reason inside its extra_json object,
    // keeping the object's other members; an extra_json that is not a JSON object is replaced.
    DatabaseResult updateFailureReason(qint64 id, const std::optional<TaskFailureReason> &reason);
    // Sets the download folder the task was made for inside its extra_json object, the same way.
    DatabaseResult updateDownloadFolder(qint64 id, const QString &folder);
    DatabaseResult updateTaskUrl(qint64 id, const QString &url);
    DatabaseResult updateFileName(qint64 id, const QString &fileName);
    DatabaseResult updateThumbnailPath(qint64 taskId, const QString &path);
    // The media's length in whole seconds, once it is known from the finished file.
    DatabaseResult updateDuration(qint64 id, qint64 seconds);
    DatabaseResult incrementRetry(qint64 id);
    // Stores the finished output: file_path, md5 (the SHA-256 text), file_name when given,
    // status "completed", and file_size and downloaded_size = `fileSize` when given (the size of
    // the finished file), else downloaded_size = the row's own file_size.
    DatabaseResult updateCompletion(qint64 id, const QString &filePath, const QString &hash,
                                    const std::optional<QString> &fileName = std::nullopt,
                                    std::optional<qint64> fileSize = std::nullopt);
    // As updateCompletion, but the status stays as it is.
    DatabaseResult updateMediaArtifact(qint64 id, const QString &filePath, const QString &hash,
                                       const std::optional<QString> &fileName = std::nullopt);
    // Deletes the row and the files kept with it.
    DatabaseResult deleteTask(qint64 id);

    // Keeps the paths of a torrent task's files, in order, in place of any kept before. Returns
    // at once: the write runs on the store's queue (in one transaction), before any operation
    // called after it, and only while the task's row is there. A failure is logged.
    void storeTorrentTaskFiles(qint64 id, QStringList paths);
    // Writes the corrections, each as updateStatus(), updateTaskStage() and
    // updateDownloadFolder() would, in one transaction with one statement of each kind. Returns
    // at once: the write runs on the store's queue, before any operation called after it. A
    // write that fails (a column the table lacks) is counted in one log line and leaves the
    // others.
    void correctTasks(std::vector<StoredTaskCorrection> corrections);
    // The paths kept for the task, in order; empty when none are.
    [[nodiscard]] std::expected<QStringList, DatabaseError> fetchTorrentTaskFiles(qint64 id);

    // The row; absent only when there is no row with that id (the task was deleted). A read
    // that fails is an error, never an absent row.
    [[nodiscard]] std::expected<std::optional<DownloadTaskRecord>, DatabaseError> fetchTask(qint64 id);
    // Every row, newest (highest id) first; empty when there are none. A read that fails part
    // way is an error, never the rows read until then.
    [[nodiscard]] std::expected<QList<DownloadTaskRecord>, DatabaseError> fetchAllTasks();
    // Hands every row to `row`, newest first, one at a time, with what a launch needs to list
    // and queue the tasks: the parsed page, the metadata, the progress details, the parse
    // policy, the subtitle and audio track choices, the checksum, the retry count and the update
    // time are left out, and the fragment lists are an empty text when the row has any. A
    // launch with thousands of tasks never holds all their rows at once. `counted` is first given
    // the number of rows (0 when it cannot be read), to reserve room. Both run on the calling
    // thread in the store's turn (nothing else runs on its queue meanwhile) and must not call
    // the store. A read that fails part way is an error; the rows handed
    // out until then are no answer.
    [[nodiscard]] DatabaseResult visitAllTasksForLaunch(const std::function<void(qint64 rows)> &counted,
                                                        const std::function<void(DownloadTaskRecord &&)> &row);

private:
    struct Binding;
    DatabaseResult runWrite(const char *operation, const QByteArray &sql, const QList<Binding> &bindings,
                            qint64 *insertedRowId = nullptr);
    // Sets `key` of the row's extra_json object to `value` as the SQL expression `valueSql` (with
    // one placeholder) makes it, keeping the object's other members; an extra_json that is not a
    // JSON object is replaced.
    DatabaseResult setExtraMember(const char *operation, qint64 id, const char *key, const char *valueSql,
                                  const QString &value);
    DatabaseResult updateArtifact(const char *operation, qint64 id, const QString &filePath, const QString &hash,
                                  const std::optional<QString> &fileName, bool markCompleted,
                                  std::optional<qint64> fileSize = std::nullopt);
    std::expected<QList<DownloadTaskRecord>, DatabaseError> fetch(const char *operation, const QByteArray &sql,
                                                                  const QList<Binding> &bindings);
    // In the queue's order; on the queue's thread, or with `onCaller` on the calling thread
    // while the queue waits.
    DatabaseResult visit(const char *operation, const QByteArray &sql, const QList<Binding> &bindings,
                         const std::function<void(DownloadTaskRecord &&)> &row,
                         const std::function<void(qint64)> &counted = {}, bool onCaller = false);
    [[nodiscard]] bool open(int flags);
    void setAsideUnreadableFile(DatabaseOpenMode mode, const QString &message);
    void createSchema();

    sqlite3 *m_db = nullptr;  // used only on m_queue once the constructor has returned
    std::unique_ptr<platform::SerialQueue> m_queue;
    QString m_databasePath;
    bool m_usesDefaultLocation = false;
    std::optional<DatabaseStartupProblem> m_startupProblem;
};

} // namespace tarvio
