/*
 * Keeps the download tasks in one SQLite table and the file paths of torrent tasks in a side table
 * that a trigger ties to it. Construction checks an existing file first, moves an unreadable one
 * aside, tightens the file modes, then opens the connection and brings the schema up to date.
 * After that, reads and writes take turns on one serial queue that guards the connection: simple
 * writes go through runWrite, task rows through visit, which fills records by column name.
 * Synchronous calls return a DatabaseError, while the asynchronous writers can only log. A store
 * that failed to open still exists and answers with noConnection.
 */
#include "storage/database_manager.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "storage/app_directories.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSet>

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <variant>

namespace tarvio {

// One value for a statement parameter. The constructors are implicit on purpose, so that a call
// can pass a mixed list such as {status, now(), id}.
struct DatabaseManager::Binding {
    std::variant<std::monostate, QString, qint64, double> value;

    Binding(const QString &text) : value(text) {}
    // An empty optional leaves the variant at monostate, which Statement::bind turns into NULL;
    // updateSubtitleJson(7, std::nullopt) therefore clears the column.
    Binding(const std::optional<QString> &text) {
        if (text)
            value = *text;
    }
    // A plain int would be ambiguous between this constructor and the double one, so integer
    // arguments have to be qint64 already.
    Binding(qint64 number) : value(number) {}
    Binding(double number) : value(number) {}
};

namespace {

// Table names cannot be bound as parameters, so these constants are spliced into the SQL text;
// they must stay plain identifiers that need no quoting.
constexpr const char *kTasksTable = "download_tasks_v2";
constexpr const char *kTorrentFilesTable = "torrent_task_files";
// How long a statement waits for a lock held by another connection before it gives up as busy:
// five seconds.
constexpr int kBusyTimeoutMs = 5000;

// Guards only the pointer below; the work of the store itself is ordered by its own queue.
std::mutex g_sharedMutex;
std::shared_ptr<DatabaseManager> g_shared;

// Seconds since the Unix epoch with the milliseconds as fraction, to suit the REAL time columns:
// 1500 ms after the epoch gives 1.5.
double now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The caller supplies the blanks around the table name: "DELETE FROM " and " WHERE id=?;" give
// "DELETE FROM download_tasks_v2 WHERE id=?;".
QByteArray statement(const char *prefix, const char *suffix) {
    return QByteArray(prefix) + kTasksTable + suffix;
}

// The text belongs to the latest call on the connection, so it has to be fetched before anything
// else runs there.
QString sqliteMessage(sqlite3 *db) {
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no connection");
}

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// SQLite's verdict on a file that is no database: garbage, a truncated file, another program's
// file. Busy or I/O errors say nothing about the file's contents.
bool isUnreadableFile(int rc) {
    // Extended result codes keep the primary code in their low byte: 267 (a corrupt virtual table)
    // & 0xff is 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Renames `from` to `to` unless something already stands at `to`; 0 or an errno value.
int renameNoReplace(const QString &from, const QString &to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The kernel tests the target name and renames in one step, so no other process can take the
    // name between a check and the move.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two mean that the flag is not supported here. Any other error, EEXIST among them, goes
    // back to the caller, and link below reports a taken name with EEXIST as well, so moveAside
    // can treat both ways alike.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: a hard link claims the new name just as safely.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

// Moves the file at `path`, with its "-wal" and "-shm" files, to a dated name beside it:
// "<path>.unreadable-<yyyyMMdd-HHmmss>", then "-2", "-3", ... when that is taken. Nothing is
// ever replaced or deleted. The new path, or the file system's message.
std::expected<QString, QString> moveAside(const QString &path) {
    // Built once before the loop, so that all attempts share one time stamp and differ only in
    // their number.
    const QString stem =
        path + QStringLiteral(".unreadable-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Attempt 1 uses the bare stem, attempt 2 appends "-2", and the last one "-1000". The bound
    // keeps a folder full of such names from holding up the start for ever.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const QString target = attempt == 1 ? stem : stem + QStringLiteral("-%1").arg(attempt);
        const int error = renameNoReplace(path, target);
        if (error == EEXIST)
            continue;
        // Another name would not cure an error such as a missing write permission, so the search
        // ends here.
        if (error != 0)
            return std::unexpected(errnoText(error));
        // The side files take the final name of the main file, "-2" included, because SQLite looks
        // for a journal under the database's own name plus the suffix. The main file has already
        // moved by now, so a failure here is logged and does not turn the result into an error.
        for (const char *suffix : {"-wal", "-shm"}) {
            const QString sidecar = path + QLatin1String(suffix);
            if (QFileInfo::exists(sidecar) && renameNoReplace(sidecar, target + QLatin1String(suffix)) != 0)
                platform::logLine(QStringLiteral("[DB] 无法移走 %1").arg(sidecar));
        }
        // The caller needs the name that was really taken, which is the stem only when the first
        // attempt succeeded.
        return target;
    }
    return std::unexpected(errnoText(EEXIST));
}

// What SQLite's quick check finds wrong in every page of the open database `db` (a schema that
// reads, rows that do not), or nothing when it finds it whole or cannot run at all.
std::optional<QString> damageFound(sqlite3 *db) {
    sqlite3_stmt *check = nullptr;
    // The argument 1 ends the check at the first problem, since one message is enough to judge the
    // file.
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1);", -1, &check, nullptr) != SQLITE_OK) {
        sqlite3_finalize(check);
        return std::nullopt;
    }
    std::optional<QString> damage;
    // A sound database answers with a single row "ok", a damaged one with a description. The step
    // can also fail outright on a corrupt page. A busy or I/O failure matches neither branch and
    // counts as no damage, so that a store another process has locked is not moved away.
    const int rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
        // SQLite owns this text and drops it when the statement is finalised, hence the copy into
        // a QString first.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(check, 0));
        const QString verdict = QString::fromUtf8(text ? text : "");
        if (verdict != QLatin1String("ok"))
            damage = verdict;
    } else if (isUnreadableFile(rc)) {
        damage = sqliteMessage(db);
    }
    sqlite3_finalize(check);
    return damage;
}

// Why the file at `path` is no database SQLite can read (or a damaged one: see damageFound), or
// nothing when it is a sound one (or when
// there is no file, an empty one, or something else that the open itself reports). The file and
// its "-wal" and "-shm" files are left as they are: a file without SQLite's header is not
// handed to SQLite at all, and the schema of one with it is read over a read-only connection
// that never folds its journal into the file on closing.
std::optional<QString> unreadableFileMessage(const QString &path) {
    static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: the first 16 bytes
    const QFileInfo info(path);
    // SQLite takes an empty file for a new database, so it must not be reported as unreadable.
    if (!info.exists() || !info.isFile() || info.size() == 0)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file shorter than the header also ends here: ten bytes read back as ten bytes and cannot
    // equal the sixteen expected.
    if (file.read(sizeof kHeader) != QByteArray(kHeader, sizeof kHeader))
        return QStringLiteral("file is not a database");
    // Has to be closed before SQLite opens the same file: POSIX drops a process's locks on a file
    // when any of its descriptors for that file is closed, which would take SQLite's locks with
    // it.
    file.close();

    sqlite3 *db = nullptr;
    std::optional<QString> message;
    // When this open fails, the message stays empty and the constructor's own open reports the
    // error.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // Another process may hold the store at this moment; waiting avoids a check that ends
        // without a verdict.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // Opening alone reads nothing from the file. The query makes SQLite parse the header and
        // the schema, and only when that works is the slower check of the pages worth running.
        if (isUnreadableFile(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr)))
            message = sqliteMessage(db);
        else
            message = damageFound(db);
    }
    // Also reached after a failed open, which may still have handed out a handle.
    sqlite3_close(db);
    return message;
}

// The store holds URLs with their user names and passwords: its file is the user's alone, made
// so before SQLite creates it (SQLite gives its -wal and -shm files the mode of the store's
// file). A store from an older version is tightened, with the files beside it.
void makeStoreFilesPrivate(const QString &path) {
    // Without O_TRUNC an existing store keeps its contents, and O_NOFOLLOW refuses a symbolic link
    // at the path. A new file starts empty, which SQLite accepts as a fresh database. An error is
    // not reported here, because the open that follows meets the same path and reports its own.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
    // The mode given to open counts only for a file it creates, so files that already exist are
    // tightened separately.
    for (const char *suffix : {"", "-wal", "-shm"})
        platform::makePrivateFile(path + QLatin1String(suffix));
}

// Builds the error and logs it in one place, so the callers that return it do not log it again.
DatabaseError failure(DatabaseError::Kind kind, const char *operation, const QString &message) {
    DatabaseError error{kind, QString::fromLatin1(operation), message};
    platform::logLine(QStringLiteral("[DB] ") + error.description());
    return error;
}

// The store's layout version (SQLite's user_version): 0 for a store of an earlier release, whose
// torrent rows may keep their file paths in extra_json; 1 once they are moved beside the rows.
int storeVersion(sqlite3 *db) {
    // A version that cannot be read also counts as 0. createSchema then tries the move once more,
    // which finds nothing to do in rows that no longer keep paths.
    sqlite3_stmt *read = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &read, nullptr) == SQLITE_OK && sqlite3_step(read) == SQLITE_ROW)
        version = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
    return version;
}

// Owns one prepared statement; finalised when it goes out of scope.
class Statement {
public:
    // Preparing can fail without an exception: check prepared() before binding or stepping.
    Statement(sqlite3 *db, const QByteArray &sql) {
        m_rc = sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &m_stmt, nullptr);
    }
    // Finalising a null statement does nothing, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(m_stmt); }
    // Two owners of one statement would finalise it twice.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // SQLite reports success with a null statement when the text holds no SQL, hence the second
    // test.
    [[nodiscard]] bool prepared() const { return m_rc == SQLITE_OK && m_stmt; }
    sqlite3_stmt *get() const { return m_stmt; }

    // Binds by position (1-based); false when SQLite refuses a value.
    bool bind(int position, const std::variant<std::monostate, QString, qint64, double> &value) {
        int rc = SQLITE_OK;
        if (const auto *text = std::get_if<QString>(&value)) {
            const QByteArray utf8 = text->toUtf8();
            // SQLITE_TRANSIENT makes SQLite take its own copy, because the UTF-8 buffer is gone at
            // the end of this branch while the statement runs later. The length is in bytes, not
            // characters: "é" counts 2.
            rc = sqlite3_bind_text64(m_stmt, position, utf8.constData(), sqlite3_uint64(utf8.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (const auto *integer = std::get_if<qint64>(&value)) {
            rc = sqlite3_bind_int64(m_stmt, position, *integer);
        } else if (const auto *real = std::get_if<double>(&value)) {
            rc = sqlite3_bind_double(m_stmt, position, *real);
        } else {
            // The monostate case, an optional that held nothing.
            rc = sqlite3_bind_null(m_stmt, position);
        }
        return rc == SQLITE_OK;
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

// Reads rows by column name, so tables of older and newer layouts read alike: a column the
// table lacks gives the field's default, a column the record does not know is skipped.
class RowReader {
public:
    // The columns a row is read from, in the order of `kNames`.
    enum Column {
        // The order must match kNames below entry for entry, since the enumerator is the index
        // into both kNames and m_index. A new column needs an entry in each list and a line in
        // read(); columnCount has to stay last, as it sizes the arrays.
        id, rawInput, url, siteName, title, author, duration, thumbnailUrl, metaJson, extraJson, fileName, filePath,
        fileSize, downloadedSize, status, progressJson, mergeInfoJson, selectedFormat, selectedQuality,
        selectedSubtitle, selectedAudioTrack, selectedAudioCodec, selectedVideoCodec, videoClientId, audioClientId,
        subtitleJson, fragmentJson, thumbnailPath, parsedInfoJson, taskStage, selectionRequestJson,
        selectionResolvedJson, parsePolicyJson, resumeStateJson, postprocessStateJson, md5, retryCount, createdAt,
        updatedAt, columnCount
    };

    // The statement's columns are looked up by name once: a read of many rows then goes by index.
    explicit RowReader(sqlite3_stmt *stmt) : m_stmt(stmt) {
        static constexpr const char *kNames[columnCount] = {
            "id", "raw_input", "url", "site_name", "title", "author", "duration", "thumbnail_url", "meta_json",
            "extra_json", "file_name", "file_path", "file_size", "downloaded_size", "status", "progress_json",
            "merge_info_json", "selected_format", "selected_quality", "selected_subtitle", "selected_audio_track",
            "selected_audio_codec", "selected_video_codec", "video_client_id", "audio_client_id", "subtitle_json",
            "fragment_json", "thumbnail_path", "parsed_info_json", "task_stage", "selection_request_json",
            "selection_resolved_json", "parse_policy_json", "resume_state_json", "postprocess_state_json", "md5",
            "retry_count", "created_at", "updated_at"};
        // Index 0 is a real column, so a missing one needs a mark of its own; the accessors test
        // for a negative index.
        m_index.fill(-1);
        // The count covers the columns the statement selects, which for a partial SELECT are fewer
        // than those of the table.
        const int count = sqlite3_column_count(stmt);
        for (int i = 0; i < count; ++i) {
            const char *name = sqlite3_column_name(stmt, i);
            for (int c = 0; name && c < columnCount; ++c) {
                // The comparison is exact and case-sensitive, so an expression in a SELECT must be
                // given the expected name with AS to be found.
                if (qstrcmp(name, kNames[c]) == 0)
                    m_index[c] = i;  // a repeated name keeps its last index
            }
        }
    }

    // Reads the row the statement stands on, so it may be called only after a step that returned
    // SQLITE_ROW. The reader keeps no state of the row, and one reader serves all rows of a
    // statement.
    DownloadTaskRecord read() const {
        DownloadTaskRecord r;
        r.id = integer(id);
        r.rawInput = text(rawInput);
        r.url = text(url);
        r.siteName = text(siteName);
        r.title = text(title);
        r.author = text(author);
        r.duration = integer(duration);
        // The optional fields keep NULL apart from an empty text; the plain ones, such as title,
        // turn a NULL or a missing column into an empty string.
        r.thumbnailUrl = optionalText(thumbnailUrl);
        r.metaJson = optionalText(metaJson);
        r.extraJson = optionalText(extraJson);
        r.fileName = text(fileName);
        r.filePath = optionalText(filePath);
        r.fileSize = integer(fileSize);
        r.downloadedSize = integer(downloadedSize);
        r.status = text(status);
        r.progressJson = optionalText(progressJson);
        r.mergeInfoJson = optionalText(mergeInfoJson);
        r.selectedFormat = optionalText(selectedFormat);
        r.selectedQuality = optionalText(selectedQuality);
        r.selectedSubtitle = optionalText(selectedSubtitle);
        r.selectedAudioTrack = optionalText(selectedAudioTrack);
        r.selectedAudioCodec = optionalText(selectedAudioCodec);
        r.selectedVideoCodec = optionalText(selectedVideoCodec);
        r.videoClientId = optionalText(videoClientId);
        r.audioClientId = optionalText(audioClientId);
        r.subtitleJson = optionalText(subtitleJson);
        r.fragmentJson = optionalText(fragmentJson);
        r.thumbnailPath = optionalText(thumbnailPath);
        r.parsedInfoJson = optionalText(parsedInfoJson);
        // A table without this column gives no stage here, rather than the waiting stage that a
        // new row gets.
        r.taskStage = optionalText(taskStage);
        r.selectionRequestJson = optionalText(selectionRequestJson);
        r.selectionResolvedJson = optionalText(selectionResolvedJson);
        r.parsePolicyJson = optionalText(parsePolicyJson);
        r.resumeStateJson = optionalText(resumeStateJson);
        r.postprocessStateJson = optionalText(postprocessStateJson);
        r.md5 = optionalText(md5);
        r.retryCount = integer(retryCount);
        r.createdAt = real(createdAt);
        r.updatedAt = real(updatedAt);
        return r;
    }

private:
    std::optional<QString> optionalText(Column column) const {
        // A column the statement did not return has a negative index and reads like NULL.
        const int i = m_index[column];
        // SQLite gives no text for NULL alone (an empty text is an empty string).
        const auto *data = i < 0 ? nullptr : reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, i));
        if (!data)
            return std::nullopt;
        // Asked for after the text, since fetching the text may convert the value, and the byte
        // count must be that of the converted UTF-8.
        const int size = sqlite3_column_bytes(m_stmt, i);
        return QString::fromUtf8(data, size);
    }
    QString text(Column column) const { return optionalText(column).value_or(QString()); }
    qint64 integer(Column column) const {
        // SQLite itself gives 0 for a NULL number, so NULL and a missing column read the same.
        const int i = m_index[column];
        return i < 0 ? 0 : sqlite3_column_int64(m_stmt, i);
    }
    double real(Column column) const {
        const int i = m_index[column];
        return i < 0 ? 0.0 : sqlite3_column_double(m_stmt, i);
    }

    // Borrowed: the Statement that owns it must outlive the reader.
    sqlite3_stmt *m_stmt;
    std::array<int, columnCount> m_index{};
};

// Applies to a newly created table only; CREATE TABLE IF NOT EXISTS leaves an existing table with
// the columns it has, which is why rows are read by name. AUTOINCREMENT never gives the id of a
// deleted task to a new one. The two time columns have no default, so an insert must supply them.
constexpr const char *kCreateTableColumns =
    " ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "raw_input TEXT NOT NULL DEFAULT '', "
    "url TEXT NOT NULL, "
    "site_name TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL DEFAULT '', "
    "author TEXT NOT NULL DEFAULT '', "
    "duration INTEGER DEFAULT 0, "
    "thumbnail_url TEXT, "
    "meta_json TEXT, "
    "extra_json TEXT, "
    "file_name TEXT NOT NULL DEFAULT '', "
    "file_path TEXT, "
    "file_size INTEGER DEFAULT 0, "
    "downloaded_size INTEGER DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'waiting', "
    "progress_json TEXT, "
    "merge_info_json TEXT, "
    "selected_format TEXT, "
    "selected_quality TEXT, "
    "selected_subtitle TEXT, "
    "selected_audio_track TEXT, "
    "selected_audio_codec TEXT, "
    "selected_video_codec TEXT, "
    "video_client_id TEXT, "
    "audio_client_id TEXT, "
    "subtitle_json TEXT, "
    "fragment_json TEXT, "
    "thumbnail_path TEXT, "
    "parsed_info_json TEXT, "
    "task_stage TEXT NOT NULL DEFAULT 'waiting', "
    "selection_request_json TEXT, "
    "selection_resolved_json TEXT, "
    "parse_policy_json TEXT, "
    "resume_state_json TEXT, "
    "postprocess_state_json TEXT, "
    "md5 TEXT, "
    "retry_count INTEGER DEFAULT 0, "
    "created_at REAL NOT NULL, "
    "updated_at REAL NOT NULL"
    ");";

// Names 32 columns for 32 placeholders, filled by position from the list in insertTask: a change
// to one needs the same change at the same place in the other. The columns left out (file_path,
// downloaded_size, progress_json, merge_info_json, md5, retry_count) start with their defaults.
constexpr const char *kInsertColumns =
    " (raw_input, url, site_name, title, author, duration, thumbnail_url, meta_json, file_name, "
    "file_size, status, selected_format, selected_quality, selected_subtitle, selected_audio_track, "
    "selected_audio_codec, selected_video_codec, video_client_id, audio_client_id, subtitle_json, "
    "fragment_json, thumbnail_path, parsed_info_json, task_stage, selection_request_json, "
    "selection_resolved_json, parse_policy_json, resume_state_json, postprocess_state_json, extra_json, "
    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

} // namespace

QString DatabaseError::description() const {
    QString what;
    switch (kind) {
    case Kind::noConnection:
        what = QStringLiteral("数据库未打开");
        break;
    case Kind::prepare:
        what = QStringLiteral("准备语句失败");
        break;
    case Kind::bind:
        what = QStringLiteral("绑定参数失败");
        break;
    case Kind::step:
        what = QStringLiteral("执行语句失败");
        break;
    }
    // The three texts are filled in by a single arg call, so a "%1" inside an SQLite message is
    // left as it is instead of being taken for a placeholder.
    return QStringLiteral("%1 %2: %3").arg(operation, what, message);
}

// Only the moved-aside case has a movedAsidePath to show; the other two leave it empty.
QString DatabaseStartupProblem::description() const {
    switch (kind) {
    case Kind::unreadableFileMovedAside:
        return QStringLiteral("任务数据库 %1 无法读取（%2），已原样移至 %3，任务列表从空开始")
            .arg(databasePath, message, movedAsidePath);
    case Kind::unreadableFileKept:
        return QStringLiteral("任务数据库 %1 无法读取（%2），文件保持原样，任务无法保存").arg(databasePath, message);
    // Leaves the switch for the return below, which gives the function a result after the switch
    // too.
    case Kind::openFailed:
        break;
    }
    return QStringLiteral("打开数据库失败: %1（%2）").arg(databasePath, message);
}

// Does not report a failed start by exception: m_db stays null and m_startupProblem tells why. A
// problem can also be set on a store that works, namely when an unreadable file was moved aside
// and a new one opened in its place.
DatabaseManager::DatabaseManager(std::optional<QString> databasePath, DatabaseOpenMode mode)
    : m_queue(std::make_unique<platform::SerialQueue>(QStringLiteral("com.tarvio.database"))) {
    m_usesDefaultLocation = !databasePath.has_value();
    m_databasePath = databasePath.value_or(AppDirectories::applicationSupport() + QStringLiteral("/downloads.db"));

    // Runs before anything looks at the path, so that the check and the open below see the folder
    // as the migration leaves it. A caller's own path has nothing to migrate.
    if (m_usesDefaultLocation)
        AppDirectories::migrateFromLegacyIfNeeded();
    // A read-only open must not leave traces: it creates no folder and touches no file modes.
    if (mode == DatabaseOpenMode::readWrite) {
        const QString folder = QFileInfo(m_databasePath).absolutePath();
        // The default folder belongs to the application and can be closed to others; a folder the
        // caller chose may be shared, so it is only created when missing.
        if (m_usesDefaultLocation)
            platform::makePrivateFolder(folder);
        else
            QDir().mkpath(folder);
    }

    // FULLMUTEX lets one connection be used from several threads. That is needed here: the
    // constructor, the queue's thread and, in visitAllTasksForLaunch, the caller's thread all
    // touch it.
    const int flags = (mode == DatabaseOpenMode::readOnly ? SQLITE_OPEN_READONLY
                                                          : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_FULLMUTEX;
    // Must come before the file modes are set and the store is opened, since both of these can
    // change or create files. After a successful move the path is free, and the steps below build
    // an empty store there.
    if (const auto unreadable = unreadableFileMessage(m_databasePath)) {
        setAsideUnreadableFile(mode, *unreadable);
        // setAsideUnreadableFile sets the problem on each of its paths, so the access is valid.
        // Anything but a completed move leaves the bad file in place, and opening it would be
        // pointless.
        if (m_startupProblem->kind != DatabaseStartupProblem::Kind::unreadableFileMovedAside)
            return;
    }
    if (mode == DatabaseOpenMode::readWrite)
        makeStoreFilesPrivate(m_databasePath);
    if (!open(flags))
        return;
    // Lets other connections read while a write is under way. The result is not checked: where the
    // mode cannot be changed, SQLite keeps the journal mode it had.
    sqlite3_exec(m_db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    // With the write-ahead log, a commit that does not wait for the disk still leaves a
    // consistent store after a crash of the program; only a power cut may take the last
    // commits back. Waiting for the disk on every commit cost each task several milliseconds
    // of the main thread per write.
    sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // Waits for the queue, so that the tables have been set up before the first caller gets the
    // store.
    m_queue->sync([this] { createSchema(); });
}

// Sets m_db only on success, so a non-null m_db means a usable connection everywhere else.
bool DatabaseManager::open(int flags) {
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(m_databasePath).constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Taken before the close below, which releases the handle the text belongs to.
        const QString message = sqliteMessage(db);
        platform::printLine(QStringLiteral("[DB] 打开数据库失败: ") + m_databasePath);
        platform::logLine(QStringLiteral("[DB] 打开数据库失败: %1 (%2)").arg(m_databasePath, message));
        sqlite3_close(db);  // a failed open still hands out a handle that must be released
        // An earlier problem is kept: that the old store was moved aside matters more to the user
        // than the failed open after it.
        if (!m_startupProblem)
            m_startupProblem = DatabaseStartupProblem{DatabaseStartupProblem::Kind::openFailed, m_databasePath, {}, message};
        return false;
    }
    m_db = db;
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    return true;
}

// Decides what happens to a file SQLite cannot read and records it in m_startupProblem. Only a
// read-write store may move the file; a read-only one reports it and leaves it alone.
void DatabaseManager::setAsideUnreadableFile(DatabaseOpenMode mode, const QString &message) {
    using Kind = DatabaseStartupProblem::Kind;
    if (mode == DatabaseOpenMode::readOnly) {
        m_startupProblem = DatabaseStartupProblem{Kind::unreadableFileKept, m_databasePath, {}, message};
        platform::logLine(QStringLiteral("[DB] ") + m_startupProblem->description());
        return;
    }
    const auto aside = moveAside(m_databasePath);
    if (!aside) {
        // Joins both reasons, why the file is unreadable and why it could not be moved, as in
        // "file is not a database; Permission denied".
        m_startupProblem = DatabaseStartupProblem{Kind::unreadableFileKept, m_databasePath, {},
                                                  message + QStringLiteral("; ") + aside.error()};
        platform::logLine(QStringLiteral("[DB] ") + m_startupProblem->description());
        return;
    }
    m_startupProblem = DatabaseStartupProblem{Kind::unreadableFileMovedAside, m_databasePath, *aside, message};
    platform::logLine(QStringLiteral("[DB] ") + m_startupProblem->description());
}

// The queued work of correctTasks and storeTorrentTaskFiles holds a bare this pointer. Closing
// through the same serial queue lets that work finish first, while the connection and the members
// still exist.
DatabaseManager::~DatabaseManager() {
    m_queue->sync([this] {
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
    });
}

// Must run on the queue with an open connection. Failures are printed at most and do not close the
// store; a statement that later misses a table reports its own error.
void DatabaseManager::createSchema() {
    char *message = nullptr;
    const QByteArray create = statement("CREATE TABLE IF NOT EXISTS ", kCreateTableColumns);
    if (sqlite3_exec(m_db, create.constData(), nullptr, nullptr, &message) != SQLITE_OK && message) {
        platform::printLine(QStringLiteral("[DB] 创建 %1 失败: %2")
                                .arg(QLatin1String(kTasksTable), QString::fromUtf8(message)));
    }
    // Does nothing for the null left by a successful call.
    sqlite3_free(message);
    const QByteArray index = statement("CREATE INDEX IF NOT EXISTS idx_tasks_v2_status ON ", "(status);");
    sqlite3_exec(m_db, index.constData(), nullptr, nullptr, nullptr);
    // A store of an earlier release gains the side table of torrent files; its rows that keep
    // the paths in extra_json are read as they are.
    const QByteArray table = kTorrentFilesTable;
    // Without a rowid the table is stored in the order of its primary key, so the paths of one
    // task lie together and already sorted by position.
    const QByteArray sideTable = "CREATE TABLE IF NOT EXISTS " + table +
                                 " (task_id INTEGER NOT NULL, position INTEGER NOT NULL, path TEXT NOT NULL, "
                                 "PRIMARY KEY (task_id, position)) WITHOUT ROWID;";
    // Whatever statement deletes a task, its paths go with it, so deleteTask needs no second write
    // and no orphans are left behind.
    const QByteArray follow = "CREATE TRIGGER IF NOT EXISTS torrent_task_files_follow_task AFTER DELETE ON " +
                              QByteArray(kTasksTable) + " BEGIN DELETE FROM " + table +
                              " WHERE task_id = OLD.id; END;";
    // Rows of earlier releases kept the paths in extra_json: they move to the side table once,
    // in one transaction that marks the store as moved (user_version 1; a table without
    // extra_json has none to move).
    const QByteArray tasks = kTasksTable;
    // json_valid stands first because json_type raises an error on malformed text; a NULL
    // extra_json fails the test too.
    const QByteArray kept = "json_valid(extra_json) AND json_type(extra_json, '$.torrentFiles') = 'array'";
    // Array indexes start at 0 and positions at 1: torrentFiles ["a.mkv","b.srt"] of task 7
    // becomes (7, 1, a.mkv) and (7, 2, b.srt), and then the member is removed from extra_json. An
    // entry that is no text is skipped but still uses up its position. The other members stay as
    // they are.
    const QByteArray moveKept = "SAVEPOINT move_torrent_files; "
                                "INSERT OR IGNORE INTO " + table + " (task_id, position, path) "
                                "SELECT t.id, f.key + 1, f.value FROM " + tasks +
                                " AS t, json_each(t.extra_json, '$.torrentFiles') AS f WHERE json_valid(t.extra_json) "
                                "AND json_type(t.extra_json, '$.torrentFiles') = 'array' AND f.type = 'text'; "
                                "UPDATE " + tasks + " SET extra_json = json_remove(extra_json, '$.torrentFiles') WHERE " +
                                kept + "; PRAGMA user_version = 1; RELEASE move_torrent_files;";
    for (const QByteArray &sql : {sideTable, follow}) {
        if (sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK && message)
            platform::printLine(QStringLiteral("[DB] 创建 %1 失败: %2")
                                    .arg(QLatin1String(kTorrentFilesTable), QString::fromUtf8(message)));
        sqlite3_free(message);
        // The freed text must not be read or freed again in the next round.
        message = nullptr;
    }
    // sqlite3_exec stops at the first failing statement with the savepoint still open. ROLLBACK TO
    // undoes the work but keeps the savepoint, so the RELEASE has to follow. The version then
    // stays 0, and the next start tries the move again.
    if (storeVersion(m_db) < 1 && sqlite3_exec(m_db, moveKept.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_db, "ROLLBACK TO move_torrent_files; RELEASE move_torrent_files;", nullptr, nullptr, nullptr);
}

// The lock is held while the store is built, so two threads asking at once get the same one. The
// returned pointer keeps that store alive even if setShared replaces it meanwhile.
std::shared_ptr<DatabaseManager> DatabaseManager::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = std::make_shared<DatabaseManager>();
    return g_shared;
}

// Passing null makes the next shared() build a store at the default location.
void DatabaseManager::setShared(std::shared_ptr<DatabaseManager> store) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(store);
}

// m_db changes only in construction and destruction, so it can be read here without the queue.
bool DatabaseManager::isOpen() const { return m_db != nullptr; }

QString DatabaseManager::tasksTable() { return QLatin1String(kTasksTable); }

// IMMEDIATE takes the write lock now, so a lock held elsewhere shows here and not in the middle of
// the batch. The transaction belongs to the connection: writes from other threads through this
// store join it until commitBatch. Batches do not nest; a second begin is reported as a step
// error.
DatabaseResult DatabaseManager::beginBatch() { return runWrite("beginBatch", "BEGIN IMMEDIATE", {}); }

DatabaseResult DatabaseManager::commitBatch() { return runWrite("commitBatch", "COMMIT", {}); }

// Prepares, binds and runs one statement in a single turn of the queue, stopping at the first
// failure. An UPDATE whose id matches no row still succeeds and changes nothing. On failure
// insertedRowId is left untouched.
DatabaseResult DatabaseManager::runWrite(const char *operation, const QByteArray &sql,
                                         const QList<Binding> &bindings, qint64 *insertedRowId) {
    DatabaseResult result;
    m_queue->sync([&] {
        if (!m_db) {
            result = std::unexpected(failure(DatabaseError::Kind::noConnection, operation, sqliteMessage(m_db)));
            return;
        }
        Statement stmt(m_db, sql);
        if (!stmt.prepared()) {
            result = std::unexpected(failure(DatabaseError::Kind::prepare, operation, sqliteMessage(m_db)));
            return;
        }
        // The list counts from 0 and SQLite's parameters from 1, so bindings[0] fills the first
        // question mark. A value too many is refused and reported as a bind error.
        for (int i = 0; i < bindings.size(); ++i) {
            if (!stmt.bind(i + 1, bindings[i].value)) {
                result = std::unexpected(failure(DatabaseError::Kind::bind, operation, sqliteMessage(m_db)));
                return;
            }
        }
        // A write is done after one step. A statement that returns a row would be counted as
        // failed here, so only those without results fit.
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            result = std::unexpected(failure(DatabaseError::Kind::step, operation, sqliteMessage(m_db)));
            return;
        }
        if (insertedRowId)
            *insertedRowId = sqlite3_last_insert_rowid(m_db);
    });
    return result;
}

// Hands each task row to the visitor as it is read, without holding them all. The callbacks run
// inside the queue's turn, so other work on the store waits until the last row. Rows already
// handed over are not taken back when a later step fails: the caller must look at the result
// before relying on them, as fetch does.
DatabaseResult DatabaseManager::visit(const char *operation, const QByteArray &sql, const QList<Binding> &bindings,
                                      const std::function<void(DownloadTaskRecord &&)> &row,
                                      const std::function<void(qint64)> &counted, bool onCaller) {
    DatabaseResult result;
    const auto read = [&] {
        if (!m_db) {
            result = std::unexpected(failure(DatabaseError::Kind::noConnection, operation, sqliteMessage(m_db)));
            return;
        }
        Statement stmt(m_db, sql);
        if (!stmt.prepared()) {
            result = std::unexpected(failure(DatabaseError::Kind::prepare, operation, sqliteMessage(m_db)));
            return;
        }
        for (int i = 0; i < bindings.size(); ++i) {
            if (!stmt.bind(i + 1, bindings[i].value)) {
                result = std::unexpected(failure(DatabaseError::Kind::bind, operation, sqliteMessage(m_db)));
                return;
            }
        }
        // Called once, before the first row. The number covers the whole table, whatever the
        // statement selects, and comes from a separate query, so it can differ from the rows
        // delivered.
        if (counted) {
            // Only a size to reserve: a count that cannot be read is none.
            Statement count(m_db, statement("SELECT count(*) FROM ", ";"));
            counted(count.prepared() && sqlite3_step(count.get()) == SQLITE_ROW ? sqlite3_column_int64(count.get(), 0) : 0);
        }
        // The column lookup happens once here, not for each row of the loop.
        const RowReader reader(stmt.get());
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
            row(reader.read());
        // The loop also ends on an error; only SQLITE_DONE means that all rows were seen.
        if (rc != SQLITE_DONE)
            result = std::unexpected(failure(DatabaseError::Kind::step, operation, sqliteMessage(m_db)));
    };
    if (onCaller)
        m_queue->syncOnCaller(read);
    else
        m_queue->sync(read);
    return result;
}

std::expected<QList<DownloadTaskRecord>, DatabaseError>
DatabaseManager::fetch(const char *operation, const QByteArray &sql, const QList<Binding> &bindings) {
    // Collected on this side, so that they can be dropped as a whole if the read fails.
    QList<DownloadTaskRecord> records;
    const DatabaseResult read =
        visit(operation, sql, bindings, [&](DownloadTaskRecord &&record) { records.append(std::move(record)); });
    // The rows read before a failing step are only part of the answer: none of them count.
    if (!read)
        return std::unexpected(read.error());
    return records;
}

// Adds a task as a new row: the record's id, status and time stamps are ignored, the status is set
// to waiting and the times to now. Returns the id SQLite gave the row.
std::expected<qint64, DatabaseError> DatabaseManager::insertTask(const DownloadTaskRecord &v) {
    // Read once, so that created_at and updated_at of a new row are equal.
    const double timestamp = now();
    // The order is that of kInsertColumns; SQLite sees positions only and would not notice two
    // swapped texts.
    const QList<Binding> bindings{
        v.rawInput,
        v.url,
        v.siteName,
        v.title,
        v.author,
        v.duration,
        v.thumbnailUrl,
        v.metaJson,
        v.fileName,
        v.fileSize,
        rawValue(DownloadState::waiting),
        v.selectedFormat,
        v.selectedQuality,
        v.selectedSubtitle,
        v.selectedAudioTrack,
        v.selectedAudioCodec,
        v.selectedVideoCodec,
        v.videoClientId,
        v.audioClientId,
        v.subtitleJson,
        v.fragmentJson,
        v.thumbnailPath,
        v.parsedInfoJson,
        v.taskStage.value_or(rawValue(DownloadTaskStage::waiting)),
        v.selectionRequestJson,
        v.selectionResolvedJson,
        v.parsePolicyJson,
        v.resumeStateJson,
        v.postprocessStateJson,
        v.extraJson,
        timestamp,
        timestamp,
    };
    // The row id is read on the queue right after the step, before another statement can run.
    qint64 rowId = 0;
    const DatabaseResult written =
        runWrite("insertTask", statement("INSERT INTO ", kInsertColumns), bindings, &rowId);
    if (!written)
        return std::unexpected(written.error());
    return rowId;
}

// Takes the status as text and stores it unchecked; the overload below supplies the text of a
// known state. Like most of the updates here it also moves updated_at forward.
DatabaseResult DatabaseManager::updateStatus(qint64 id, const QString &status) {
    return runWrite("updateStatus", statement("UPDATE ", " SET status=?, updated_at=? WHERE id=?;"),
                    {status, now(), id});
}

DatabaseResult DatabaseManager::updateStatus(qint64 id, DownloadState status) { return updateStatus(id, rawValue(status)); }

DatabaseResult DatabaseManager::updateTaskStage(qint64 id, DownloadTaskStage stage) {
    return runWrite("updateTaskStage", statement("UPDATE ", " SET task_stage=?, updated_at=? WHERE id=?;"),
                    {rawValue(stage), now(), id});
}

// Replaces both values together; leaving progressJson empty clears the stored one.
DatabaseResult DatabaseManager::updateProgress(qint64 id, qint64 downloadedSize,
                                               const std::optional<QString> &progressJson) {
    return runWrite("updateProgress",
                    statement("UPDATE ", " SET downloaded_size=?, progress_json=?, updated_at=? WHERE id=?;"),
                    {downloadedSize, progressJson, now(), id});
}

// One statement clears the size, the progress and the resume state, so a crash cannot leave a size
// without the state that belongs to it.
DatabaseResult DatabaseManager::clearResumeState(qint64 id) {
    return runWrite("clearResumeState",
                    statement("UPDATE ",
                              " SET downloaded_size=0, progress_json=NULL, resume_state_json=NULL, updated_at=? "
                              "WHERE id=?;"),
                    {now(), id});
}

// Here and in the JSON updates that follow, an empty optional stores NULL, and any other text is
// stored as it comes, without a check that it is JSON.
DatabaseResult DatabaseManager::updateResumeStateJson(qint64 id, const std::optional<QString> &json) {
    return runWrite("updateResumeStateJson",
                    statement("UPDATE ", " SET resume_state_json=?, updated_at=? WHERE id=?;"), {json, now(), id});
}

DatabaseResult DatabaseManager::updatePostprocessStateJson(qint64 id, const std::optional<QString> &json) {
    return runWrite("updatePostprocessStateJson",
                    statement("UPDATE ", " SET postprocess_state_json=?, updated_at=? WHERE id=?;"),
                    {json, now(), id});
}

DatabaseResult DatabaseManager::updateSelectionResolvedJson(qint64 id, const std::optional<QString> &json) {
    return runWrite("updateSelectionResolvedJson",
                    statement("UPDATE ", " SET selection_resolved_json=?, updated_at=? WHERE id=?;"),
                    {json, now(), id});
}

DatabaseResult DatabaseManager::updateSubtitleJson(qint64 id, const std::optional<QString> &json) {
    return runWrite("updateSubtitleJson", statement("UPDATE ", " SET subtitle_json=?, updated_at=? WHERE id=?;"),
                    {json, now(), id});
}

DatabaseResult DatabaseManager::updateFragmentJson(qint64 id, const std::optional<QString> &json) {
    return runWrite("updateFragmentJson", statement("UPDATE ", " SET fragment_json=?, updated_at=? WHERE id=?;"),
                    {json, now(), id});
}

DatabaseResult DatabaseManager::updateMergeInfo(qint64 id, const std::optional<QString> &json) {
    return runWrite("updateMergeInfo", statement("UPDATE ", " SET merge_info_json=?, updated_at=? WHERE id=?;"),
                    {json, now(), id});
}

// Replaces the whole column, including the failure reason and the download folder kept as members
// in it. To change one of those alone, use updateFailureReason or updateDownloadFolder.
DatabaseResult DatabaseManager::updateExtraJson(qint64 id, const std::optional<QString> &json) {
    return runWrite("updateExtraJson", statement("UPDATE ", " SET extra_json=?, updated_at=? WHERE id=?;"),
                    {json, now(), id});
}

namespace {
// The row's extra_json as an object to change: an extra_json that is not a JSON object counts as
// an empty one.
constexpr const char *kExtraObject = "(CASE WHEN json_valid(extra_json) AND json_type(extra_json)='object' "
                                     "THEN extra_json ELSE '{}' END)";
// Gives a quoted SQL literal: the key "abc" becomes '$.abc'. The key goes into the statement's
// text, so it must be a constant without quotes or other characters special to JSON paths.
QByteArray extraMemberPath(const char *key) { return QByteArray("'$.") + key + "'"; }
} // namespace

// Sets the reason as a member of extra_json, or removes the member when there is none, leaving the
// rest of the object alone.
DatabaseResult DatabaseManager::updateFailureReason(qint64 id, const std::optional<TaskFailureReason> &reason) {
    const QByteArray path = extraMemberPath(kFailureReasonExtraKey);
    const QByteArray object = kExtraObject;
    const QByteArray table = kTasksTable;
    // The WHERE clause requires that the member exists, so clearing does not rewrite rows without
    // it. This branch leaves updated_at unchanged, unlike the one that sets a reason.
    if (!reason) {
        // Nothing to write for a task that never kept anything there.
        return runWrite("updateFailureReason",
                        "UPDATE " + table + " SET extra_json=json_remove(" + object + ", " + path +
                            ") WHERE id=? AND json_valid(extra_json) AND json_type(extra_json, " + path + ") IS NOT NULL;",
                        {id});
    }
    // json(?) has SQLite parse the bound text into an object. With a bare placeholder json_set
    // would store the whole text as one quoted string.
    return setExtraMember("updateFailureReason", id, kFailureReasonExtraKey, "json(?)",
                          QString::fromUtf8(QJsonDocument(toJson(*reason)).toJson(QJsonDocument::Compact)));
}

DatabaseResult DatabaseManager::updateDownloadFolder(qint64 id, const QString &folder) {
    // A bound text goes in as a JSON string.
    return setExtraMember("updateDownloadFolder", id, kDownloadFolderExtraKey, "?", folder);
}

namespace {
// The parameters are value, time and id, in this order, which setExtraMember and the folder
// statement in correctTasks both rely on. json_set adds the member or replaces it: {"a":1} with
// key b and a bound text x becomes {"a":1,"b":"x"}.
QByteArray setExtraMemberSql(const char *key, const char *valueSql) {
    return "UPDATE " + QByteArray(kTasksTable) + " SET extra_json=json_set(" + kExtraObject + ", " +
           extraMemberPath(key) + ", " + valueSql + "), updated_at=? WHERE id=?;";
}
} // namespace

// valueSql goes into the statement as SQL and must be a constant containing exactly one
// placeholder; the value itself is bound.
DatabaseResult DatabaseManager::setExtraMember(const char *operation, qint64 id, const char *key, const char *valueSql,
                                               const QString &value) {
    return runWrite(operation, setExtraMemberSql(key, valueSql), {value, now(), id});
}

// Returns before anything is written, and failures reach only the log. Work queued on the store
// afterwards sees the corrections, because the queue runs in order.
void DatabaseManager::correctTasks(std::vector<StoredTaskCorrection> corrections) {
    if (corrections.empty())
        return;
    // The list moves into the queued work, which outlives this call.
    m_queue->async([this, corrections = std::move(corrections)] {
        if (!m_db)
            return;
        const auto exec = [this](const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
        // A savepoint nests in a batch the caller may have open, and is a transaction otherwise.
        const bool transaction = exec("SAVEPOINT correct_tasks;");
        // As separate writes would: one that fails (a column the table lacks) leaves the others.
        int failed = 0;
        // Keeps the message of the last failure only; the count covers all of them.
        QString failure;
        {
            // Prepared once and reused for all corrections. The block around them finalises the
            // three statements before the savepoint is released.
            Statement status(m_db, statement("UPDATE ", " SET status=?, updated_at=? WHERE id=?;"));
            Statement stage(m_db, statement("UPDATE ", " SET task_stage=?, updated_at=? WHERE id=?;"));
            Statement folder(m_db, setExtraMemberSql(kDownloadFolderExtraKey, "?"));
            const double time = now();
            // All three statements take value, time and id at the same positions, so one helper
            // can run each of them.
            const auto write = [&](Statement &update, const QString &value, qint64 id) {
                // prepared() has to be tested first: a statement that failed to prepare has
                // nothing to bind to.
                const bool done = update.prepared() && update.bind(1, value) && update.bind(2, time) &&
                                  update.bind(3, id) && sqlite3_step(update.get()) == SQLITE_DONE;
                if (!done) {
                    ++failed;
                    // Fetched before the reset below, which is itself a call that touches the
                    // connection's error state.
                    failure = sqliteMessage(m_db);
                }
                // A stepped statement refuses new values until it is reset, so this is needed
                // after a failed step as well as after a good one.
                if (update.prepared())
                    sqlite3_reset(update.get());
            };
            // The three fields are independent: a correction may carry one, several or none of
            // them, and an absent field leaves its column alone.
            for (const StoredTaskCorrection &correction : corrections) {
                if (correction.status)
                    write(status, rawValue(*correction.status), correction.taskId);
                if (correction.stage)
                    write(stage, rawValue(*correction.stage), correction.taskId);
                if (correction.folder)
                    write(folder, *correction.folder, correction.taskId);
            }
        }
        // Without the savepoint there is nothing to release, and the writes have taken effect one
        // by one.
        if (transaction)
            exec("RELEASE correct_tasks;");
        if (failed > 0)
            platform::logLine(QStringLiteral("[DB] correctTasks 失败 %1 项: %2").arg(failed).arg(failure));
    });
}

DatabaseResult DatabaseManager::updateTaskUrl(qint64 id, const QString &url) {
    return runWrite("updateTaskUrl", statement("UPDATE ", " SET url=?, updated_at=? WHERE id=?;"), {url, now(), id});
}

DatabaseResult DatabaseManager::updateFileName(qint64 id, const QString &fileName) {
    return runWrite("updateFileName", statement("UPDATE ", " SET file_name=?, updated_at=? WHERE id=?;"),
                    {fileName, now(), id});
}

DatabaseResult DatabaseManager::updateThumbnailPath(qint64 taskId, const QString &path) {
    return runWrite("updateThumbnailPath", statement("UPDATE ", " SET thumbnail_path=?, updated_at=? WHERE id=?;"),
                    {path, now(), taskId});
}

DatabaseResult DatabaseManager::updateDuration(qint64 id, qint64 seconds) {
    return runWrite("updateDuration", statement("UPDATE ", " SET duration=?, updated_at=? WHERE id=?;"), {seconds, now(), id});
}

// The database does the adding, so two callers cannot both read the same count and lose a step.
DatabaseResult DatabaseManager::incrementRetry(qint64 id) {
    return runWrite("incrementRetry",
                    statement("UPDATE ", " SET retry_count=retry_count+1, updated_at=? WHERE id=?;"), {now(), id});
}

// Builds the SET list and the bindings side by side from the same options. With a name,
// markCompleted and size 500 the text has seven placeholders, and the list is path, hash, name,
// 500, 500, time, id. A new part must go into both at the same place.
DatabaseResult DatabaseManager::updateArtifact(const char *operation, qint64 id, const QString &filePath,
                                               const QString &hash, const std::optional<QString> &fileName,
                                               bool markCompleted, std::optional<qint64> fileSize) {
    QByteArray suffix(" SET file_path=?, md5=?, ");
    if (fileName)
        suffix += "file_name=?, ";
    // Written into the SQL as a literal, so this part adds no binding below.
    if (markCompleted)
        suffix += "status='completed', ";
    // With a size, both columns get it; without one, the downloaded size is set to the file size
    // the row already has, so the task reads as fully downloaded either way.
    if (fileSize)
        suffix += "file_size=?, downloaded_size=?, ";
    else
        suffix += "downloaded_size=file_size, ";
    suffix += "updated_at=? WHERE id=?;";
    QList<Binding> bindings{filePath, hash};
    if (fileName)
        bindings.append(*fileName);
    if (fileSize) {
        // Bound twice, once for file_size and once for downloaded_size.
        bindings.append(*fileSize);
        bindings.append(*fileSize);
    }
    bindings.append(now());
    bindings.append(id);
    return runWrite(operation, statement("UPDATE ", suffix.constData()), bindings);
}

// Writes the file and the completed status in one statement, so no reader finds a completed task
// without its path.
DatabaseResult DatabaseManager::updateCompletion(qint64 id, const QString &filePath, const QString &hash,
                                                 const std::optional<QString> &fileName, std::optional<qint64> fileSize) {
    return updateArtifact("updateCompletion", id, filePath, hash, fileName, true, fileSize);
}

// Records the file but leaves the status as it is, for a task that is not finished with it.
DatabaseResult DatabaseManager::updateMediaArtifact(qint64 id, const QString &filePath, const QString &hash,
                                                    const std::optional<QString> &fileName) {
    return updateArtifact("updateMediaArtifact", id, filePath, hash, fileName, false);
}

// The trigger made in createSchema removes the torrent paths of the task in the same statement.
// Deleting an id that does not exist succeeds.
DatabaseResult DatabaseManager::deleteTask(qint64 id) {
    return runWrite("deleteTask", statement("DELETE FROM ", " WHERE id=?;"), {id});
}

// Replaces the whole list of the task, and an empty list just clears it. Returns at once; a
// failure is only logged.
void DatabaseManager::storeTorrentTaskFiles(qint64 id, QStringList paths) {
    m_queue->async([this, id, paths = std::move(paths)] {
        if (!m_db)
            return;
        const QByteArray table = kTorrentFilesTable;
        // A savepoint nests in a batch the caller may have open, and is a transaction otherwise.
        const auto exec = [this](const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
        if (!exec("SAVEPOINT torrent_files;")) {
            platform::logLine(QStringLiteral("[DB] storeTorrentTaskFiles 失败: ") + sqliteMessage(m_db));
            return;
        }
        bool written = true;
        {
            // The inner block finalises the three statements before the savepoint is rolled back
            // or released.
            Statement exists(m_db, statement("SELECT 1 FROM ", " WHERE id=?;"));
            Statement clear(m_db, "DELETE FROM " + table + " WHERE task_id=?;");
            Statement insert(m_db, "INSERT INTO " + table + " (task_id, position, path) VALUES (?, ?, ?);");
            // The old paths go first, since the new ones use the same (task_id, position) keys and
            // would collide with them.
            written = exists.prepared() && clear.prepared() && insert.prepared() && exists.bind(1, id) &&
                      clear.bind(1, id) && sqlite3_step(clear.get()) == SQLITE_DONE;
            // A task removed before its files came keeps none.
            const bool taskThere = written && sqlite3_step(exists.get()) == SQLITE_ROW;
            // Positions start at 1, as in the rows moved by createSchema: paths[0] is stored at 1.
            // The first failing insert ends the loop.
            for (qsizetype at = 0; taskThere && written && at < paths.size(); ++at) {
                written = insert.bind(1, id) && insert.bind(2, qint64(at + 1)) && insert.bind(3, paths[at]) &&
                          sqlite3_step(insert.get()) == SQLITE_DONE;
                // Makes the statement ready for the next path's values.
                sqlite3_reset(insert.get());
            }
        }
        if (!written) {
            // Logged before the rollback, whose own calls would replace the error message.
            platform::logLine(QStringLiteral("[DB] storeTorrentTaskFiles 失败 id=%1: %2").arg(id).arg(sqliteMessage(m_db)));
            // Brings back the list the task had before, so it never ends up with half of the new
            // one. The savepoint is still open after this, and the release below closes it.
            exec("ROLLBACK TO torrent_files;");
        }
        exec("RELEASE torrent_files;");
    });
}

// Returns the paths in their stored order. A task without paths, or an unknown id, gives an empty
// list and no error.
std::expected<QStringList, DatabaseError> DatabaseManager::fetchTorrentTaskFiles(qint64 id) {
    std::expected<QStringList, DatabaseError> result;
    const char *const operation = "fetchTorrentTaskFiles";
    m_queue->sync([&] {
        if (!m_db) {
            result = std::unexpected(failure(DatabaseError::Kind::noConnection, operation, sqliteMessage(m_db)));
            return;
        }
        Statement stmt(m_db, "SELECT path FROM " + QByteArray(kTorrentFilesTable) + " WHERE task_id=? ORDER BY position;");
        // A refused binding is reported under the prepare kind as well.
        if (!stmt.prepared() || !stmt.bind(1, id)) {
            result = std::unexpected(failure(DatabaseError::Kind::prepare, operation, sqliteMessage(m_db)));
            return;
        }
        QStringList paths;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            // The path column is NOT NULL, so the text can be used without a test for null.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
            paths.append(QString::fromUtf8(text, sqlite3_column_bytes(stmt.get(), 0)));
        }
        // An incomplete list would look like a torrent with fewer files, so the paths read so far
        // are dropped.
        if (rc != SQLITE_DONE) {
            result = std::unexpected(failure(DatabaseError::Kind::step, operation, sqliteMessage(m_db)));
            return;
        }
        result = std::move(paths);
    });
    return result;
}

// Keeps two outcomes apart: an unknown id gives a successful result holding an empty optional, a
// failed read gives the error.
std::expected<std::optional<DownloadTaskRecord>, DatabaseError> DatabaseManager::fetchTask(qint64 id) {
    const auto rows = fetch("fetchTask", statement("SELECT * FROM ", " WHERE id=?;"), {id});
    if (!rows)
        return std::unexpected(rows.error());
    if (rows->isEmpty())
        return std::optional<DownloadTaskRecord>();
    return rows->first();
}

// Highest id first, which puts the newest tasks at the front, as ids only grow.
std::expected<QList<DownloadTaskRecord>, DatabaseError> DatabaseManager::fetchAllTasks() {
    return fetch("fetchAllTasks", statement("SELECT * FROM ", " ORDER BY id DESC;"), {});
}

// Delivers slim records, newest first: columns not selected here, such as parsed_info_json, md5 or
// retry_count, read as absent or 0 even when the row has a value. Use fetchTask for the full
// record.
DatabaseResult DatabaseManager::visitAllTasksForLaunch(const std::function<void(qint64 rows)> &counted,
                                                       const std::function<void(DownloadTaskRecord &&)> &row) {
    // The parsed page alone is about a tenth of a row, and the fragment lists of a stream far
    // more: a launch only needs to know whether a row has them. A table of an earlier release
    // may lack columns; those read as absent, as in fetchAllTasks.
    static const char *const kLaunchColumns[] = {
        "id", "raw_input", "url", "site_name", "title", "author", "duration", "thumbnail_url", "extra_json",
        "file_name", "file_path", "file_size", "downloaded_size", "status", "merge_info_json", "selected_format",
        "selected_quality", "selected_audio_codec", "selected_video_codec", "video_client_id", "audio_client_id",
        "subtitle_json", "thumbnail_path", "task_stage", "selection_request_json", "selection_resolved_json",
        "resume_state_json", "postprocess_state_json", "created_at"};
    // Naming a column the table lacks would make the whole SELECT fail to prepare, so the existing
    // names are collected first.
    QSet<QByteArray> present;
    m_queue->sync([&] {
        if (!m_db)
            return;
        // Column 1 of each table_info row is the name of a table column.
        Statement info(m_db, statement("PRAGMA table_info(", ");"));
        while (info.prepared() && sqlite3_step(info.get()) == SQLITE_ROW)
            present.insert(reinterpret_cast<const char *>(sqlite3_column_text(info.get(), 1)));
    });
    QByteArrayList columns;
    for (const char *column : kLaunchColumns) {
        if (present.contains(column))
            columns.append(column);
    }
    // Tells only whether the fragment list is NULL, without loading it. The alias is required:
    // RowReader finds columns by name, and the bare expression would not be recognised.
    if (present.contains("fragment_json"))
        columns.append("CASE WHEN fragment_json IS NULL THEN NULL ELSE '' END AS fragment_json");
    // No columns known (the store has no connection): the read reports why.
    const QByteArray selected = columns.isEmpty() ? QByteArray("*") : columns.join(", ");
    // On the caller's thread: what the visitor keeps of the rows (a launch's list) is made on the
    // caller's heap, which grows in large steps, rather than the queue thread's, which grows by
    // the page.
    return visit("visitAllTasksForLaunch", "SELECT " + selected + " FROM " + kTasksTable + " ORDER BY id DESC;", {},
                 row, counted, true);
}

} // namespace tarvio
