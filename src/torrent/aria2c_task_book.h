#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tarvio {

namespace platform {
class SettingsStore;
}

// The aria2 engine's book of which aria2 download (GID) serves which task, and of the magnets and
// torrents that wait for their file list, and of what it must know of a task's files (those that
// were on disk before its download, the ".torrent" it keeps for it).
//
// A task has at most one GID. The binding is kept both ways in memory; for stored tasks (ids of 1
// and more) it is also kept in the settings store under "aria2c_gid_" + the id in decimal, so
// that a later engine can find the download again. Temporary ids (below 1) are never stored, but a
// key of one is removed all the same. Some operations leave the stored key behind on purpose (a
// download that completed, failed or vanished): the key says which GID last served the task.
//
// The metadata wait: a task waiting for its file list, with the time its wait began, whether
// its resolution is under way and how many placeholder lists it has seen.
//
// Thread-safe. One lock guards everything; it is a leaf: while it is held the book calls nothing
// but the settings store (whose own lock is below it), so the caller may hold any lock of its own
// when it calls in, and no call makes an RPC, sleeps or reports.
class Aria2cTaskBook {
public:
    explicit Aria2cTaskBook(std::shared_ptr<platform::SettingsStore> settings);
    Aria2cTaskBook(const Aria2cTaskBook &) = delete;
    Aria2cTaskBook &operator=(const Aria2cTaskBook &) = delete;

    // "aria2c_gid_" and the task id in decimal.
    [[nodiscard]] static QString gidSettingsKey(qint64 taskId);
    // "aria2c_found_before_" and the task id in decimal.
    [[nodiscard]] static QString foundBeforeSettingsKey(qint64 taskId);

    // --- Bindings ---
    [[nodiscard]] std::optional<QString> gidOf(qint64 taskId) const;
    [[nodiscard]] bool isBound(qint64 taskId) const { return gidOf(taskId).has_value(); }
    [[nodiscard]] std::map<qint64, QString> bindings() const;
    // The GID stored for the task (a non-empty text), whether or not it is bound now.
    [[nodiscard]] std::optional<QString> storedGid(qint64 taskId) const;
    // The task bound to `gid`, if any.
    [[nodiscard]] std::optional<qint64> ownerOf(const QString &gid) const;
    // The stored keys: task id (above 0) to GID, for every "aria2c_gid_" key whose rest is a
    // positive number and whose value is a text; other keys are left alone.
    [[nodiscard]] std::map<qint64, QString> storedGids() const;

    // Binds the task to `gid` both ways and stores the key of a stored task. The entry of a GID
    // that served the task before stays in the reverse map.
    void bind(qint64 taskId, const QString &gid);
    // Moves the task from `oldGid` to `newGid` (aria2 followed a download by another one):
    // `oldGid` is forgotten, the task is bound to `newGid` and its key stored.
    void moveToGid(qint64 taskId, const QString &oldGid, const QString &newGid);
    // Forgets the binding in memory; the stored key stays.
    void unbind(qint64 taskId, const QString &gid);
    // The same, but only while the task is still bound to `gid`. True when it was.
    bool unbindIfBoundTo(qint64 taskId, const QString &gid);
    // Forgets `gid`, and the task's binding when it is `gid`; the stored key stays.
    void forgetGid(qint64 taskId, const QString &gid);
    // Forgets the task's binding (its GID and `gid`, when given) and removes its stored key.
    void clear(qint64 taskId, const std::optional<QString> &gid);
    // Forgets `gid`: when a task owns it, that task's binding and stored key go. The owner.
    std::optional<qint64> dropGid(const QString &gid);

    // What the book knew of a task that it has now forgotten.
    struct Forgotten {
        std::optional<QString> mapped;  // the GID it was bound to
        std::optional<QString> stored;  // the GID its key held
        std::optional<QString> keptTorrent;  // see setKeptTorrent
    };
    // Forgets everything of the task: binding, metadata wait, stored key and what it knew of
    // the task's files.
    Forgotten forget(qint64 taskId);

    // Moves the binding, its stored key, the metadata wait and what it knows of the task's files
    // from `oldId` to `newId`; the resolution mark of `oldId` goes in every case.
    void remap(qint64 oldId, qint64 newId);

    // --- The task's files ---

    // The files of the task's torrent that were on disk before its download wrote anything: they
    // are not the download's, and the clean-up after it leaves them. Kept in memory, and for a
    // stored task also under "aria2c_found_before_" + the id (only while there are any), so that
    // a later engine knows them too. An empty list forgets them.
    void setFilesFoundBefore(qint64 taskId, const QStringList &paths);
    [[nodiscard]] QStringList filesFoundBefore(qint64 taskId) const;
    // The ".torrent" file the engine keeps for the task in its own folder (a torrent handed to
    // aria2 as data), which goes when the task is cancelled. Known while this book lives.
    void setKeptTorrent(qint64 taskId, const QString &path);

    // Around an automatic restart of the daemon: keeps a copy of the bindings, and afterwards
    // puts back every kept binding whose task has none now.
    void keepBindingsForRestart();
    void putBackKeptBindings();

    // --- The metadata wait ---
    struct MetadataWait {
        bool pending = false;
        std::optional<QDateTime> since;
        bool resolving = false;
    };
    [[nodiscard]] MetadataWait metadataWait(qint64 taskId) const;
    [[nodiscard]] std::set<qint64> pendingMetadataTasks() const;
    // Puts the task into the wait, beginning `now`; with `keepStartTime` an earlier beginning
    // stays.
    void enterMetadataWait(qint64 taskId, const QDateTime &now, bool keepStartTime);
    // Marks the task's resolution as under way. False when it was already.
    bool markResolving(qint64 taskId);
    void unmarkResolving(qint64 taskId);
    // The file list of a waiting task is known: when the task still waits, it is bound to
    // `contentGid` (the GID it had leaves the reverse map), its key stored, its wait ended, and
    // the GID it had is returned (empty text when it had none). Nothing when it no longer waits.
    std::optional<QString> resolveMetadataWait(qint64 taskId, const QString &contentGid);
    // One more placeholder list seen; the new count.
    int countPlaceholder(qint64 taskId);
    void forgetPlaceholders(qint64 taskId);
    // Ends the wait: the task leaves every part of it.
    void endMetadataWait(qint64 taskId);
    // The daemon stopped: every wait loses its beginning and its resolution mark, and stays.
    void forgetMetadataWaitTimes();

private:
    void eraseBindingLocked(qint64 taskId, const std::optional<QString> &gid);
    void persistLocked(qint64 taskId, const QString &gid);
    void setFilesFoundBeforeLocked(qint64 taskId, const QStringList &paths);
    [[nodiscard]] QStringList filesFoundBeforeLocked(qint64 taskId) const;

    const std::shared_ptr<platform::SettingsStore> m_settings;

    mutable std::mutex m_lock;
    std::map<qint64, QString> m_taskToGID;
    std::map<QString, qint64> m_gidToTask;
    std::map<qint64, QString> m_keptForRestart;
    std::set<qint64> m_pendingMetadataTasks;
    std::map<qint64, QDateTime> m_metadataPendingSince;
    std::set<qint64> m_metadataResolvingTasks;
    std::map<qint64, int> m_metadataPlaceholderRetries;
    std::map<qint64, QStringList> m_filesFoundBefore;
    std::map<qint64, QString> m_keptTorrents;
};

} // namespace tarvio
