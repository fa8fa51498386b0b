/*
 * Keeps the link between tasks and aria2 downloads as two maps, one per direction, and writes it
 * through to one settings key per stored task. A download is bound, may move to another GID, and
 * is then unbound with its key left behind, or cleared together with it. Magnets also pass through
 * a wait, entered by enterMetadataWait and left by resolveMetadataWait or endMetadataWait. Helpers
 * whose names end in "Locked" expect m_lock to be held already; the mutex is not recursive, so
 * they must not call a method that takes it.
 */
#include "torrent/aria2c_task_book.h"

#include "platform/settings_store.h"

#include <QJsonArray>
#include <QUrl>

namespace tarvio {

Aria2cTaskBook::Aria2cTaskBook(std::shared_ptr<platform::SettingsStore> settings) : m_settings(std::move(settings)) {}

QString Aria2cTaskBook::gidSettingsKey(qint64 taskId) { return QStringLiteral("aria2c_gid_%1").arg(taskId); }

QString Aria2cTaskBook::foundBeforeSettingsKey(qint64 taskId) {
    return QStringLiteral("aria2c_found_before_%1").arg(taskId);
}

// The answer is a copy that another thread may outdate as soon as the lock is released. To act on
// a binding only while it still holds, use unbindIfBoundTo, which checks and erases under one
// lock.
std::optional<QString> Aria2cTaskBook::gidOf(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    const auto it = m_taskToGID.find(taskId);
    if (it == m_taskToGID.end())
        return std::nullopt;
    return it->second;
}

std::map<qint64, QString> Aria2cTaskBook::bindings() const {
    std::lock_guard guard(m_lock);
    return m_taskToGID;
}

// Takes no lock because it reads only the settings store, never the maps. forget() calls it while
// holding m_lock, so taking the lock here would deadlock.
std::optional<QString> Aria2cTaskBook::storedGid(qint64 taskId) const {
    const auto value = m_settings->value(gidSettingsKey(taskId));
    if (!value || !value->isString() || value->toString().isEmpty())
        return std::nullopt;
    return value->toString();
}

std::optional<qint64> Aria2cTaskBook::ownerOf(const QString &gid) const {
    std::lock_guard guard(m_lock);
    const auto it = m_gidToTask.find(gid);
    if (it == m_gidToTask.end())
        return std::nullopt;
    return it->second;
}

std::map<qint64, QString> Aria2cTaskBook::storedGids() const {
    static const QString prefix = QStringLiteral("aria2c_gid_");
    std::map<qint64, QString> stored;
    for (const QString &key : m_settings->keys()) {
        // Keys such as "aria2c_gid_7_url" share the prefix but do not hold a GID.
        if (!key.startsWith(prefix) || key.endsWith(QStringLiteral("_url")))
            continue;
        bool ok = false;
        // The rest of the key may be percent-encoded: both "aria2c_gid_7" and "aria2c_gid_%37"
        // give task 7, while "7x" leaves ok false and is skipped.
        const qint64 taskId = QUrl::fromPercentEncoding(key.mid(prefix.size()).toUtf8()).toLongLong(&ok);
        const auto value = m_settings->value(key);
        if (!ok || taskId < 1 || !value || !value->isString())
            continue;
        // If two keys decode to the same id, the one listed later wins. An empty text is kept
        // here, whereas storedGid treats it as nothing stored.
        stored[taskId] = value->toString();
    }
    return stored;
}

void Aria2cTaskBook::persistLocked(qint64 taskId, const QString &gid) {
    // Temporary ids of unconfirmed magnets are never stored.
    if (taskId < 1)
        return;
    m_settings->setValue(gidSettingsKey(taskId), gid);
}

// Erases the task's entry whichever GID it holds, and the reverse entry of `gid` whichever task
// owns it. The two are not compared, so a caller that needs them to match checks first. Without
// `gid` the reverse map is untouched.
void Aria2cTaskBook::eraseBindingLocked(qint64 taskId, const std::optional<QString> &gid) {
    m_taskToGID.erase(taskId);
    if (gid)
        m_gidToTask.erase(*gid);
}

void Aria2cTaskBook::bind(qint64 taskId, const QString &gid) {
    std::lock_guard guard(m_lock);
    m_taskToGID[taskId] = gid;
    m_gidToTask[gid] = taskId;
    persistLocked(taskId, gid);
}

void Aria2cTaskBook::moveToGid(qint64 taskId, const QString &oldGid, const QString &newGid) {
    std::lock_guard guard(m_lock);
    m_taskToGID[taskId] = newGid;
    if (oldGid != newGid)
        m_gidToTask.erase(oldGid);
    m_gidToTask[newGid] = taskId;
    persistLocked(taskId, newGid);
}

void Aria2cTaskBook::unbind(qint64 taskId, const QString &gid) {
    std::lock_guard guard(m_lock);
    eraseBindingLocked(taskId, gid);
}

bool Aria2cTaskBook::unbindIfBoundTo(qint64 taskId, const QString &gid) {
    std::lock_guard guard(m_lock);
    const auto it = m_taskToGID.find(taskId);
    if (it == m_taskToGID.end() || it->second != gid)
        return false;
    eraseBindingLocked(taskId, gid);
    return true;
}

void Aria2cTaskBook::forgetGid(qint64 taskId, const QString &gid) {
    std::lock_guard guard(m_lock);
    // A task that has already moved on keeps its binding: if task 7 is now bound to "b",
    // forgetting "a" removes only the reverse entry of "a".
    if (const auto it = m_taskToGID.find(taskId); it != m_taskToGID.end() && it->second == gid)
        m_taskToGID.erase(it);
    m_gidToTask.erase(gid);
}

void Aria2cTaskBook::clear(qint64 taskId, const std::optional<QString> &gid) {
    std::lock_guard guard(m_lock);
    // The GID the task holds may differ from the one passed in, and both must leave the reverse
    // map. This one has to be looked up before eraseBindingLocked drops the entry that names it.
    if (const auto it = m_taskToGID.find(taskId); it != m_taskToGID.end())
        m_gidToTask.erase(it->second);
    eraseBindingLocked(taskId, gid);
    m_settings->remove(gidSettingsKey(taskId));
}

std::optional<qint64> Aria2cTaskBook::dropGid(const QString &gid) {
    std::lock_guard guard(m_lock);
    const auto it = m_gidToTask.find(gid);
    if (it == m_gidToTask.end())
        return std::nullopt;
    // Copied first, since erasing the entry invalidates the iterator.
    const qint64 owner = it->second;
    m_taskToGID.erase(owner);
    m_gidToTask.erase(it);
    m_settings->remove(gidSettingsKey(owner));
    return owner;
}

Aria2cTaskBook::Forgotten Aria2cTaskBook::forget(qint64 taskId) {
    Forgotten forgotten;
    std::lock_guard guard(m_lock);
    if (const auto it = m_taskToGID.find(taskId); it != m_taskToGID.end()) {
        forgotten.mapped = it->second;
        m_gidToTask.erase(it->second);
        m_taskToGID.erase(it);
    }
    m_pendingMetadataTasks.erase(taskId);
    m_metadataPendingSince.erase(taskId);
    m_metadataResolvingTasks.erase(taskId);
    // Read before the key is removed on the next line, or the caller would never learn the stored
    // GID.
    forgotten.stored = storedGid(taskId);
    m_settings->remove(gidSettingsKey(taskId));
    setFilesFoundBeforeLocked(taskId, {});
    if (const auto it = m_keptTorrents.find(taskId); it != m_keptTorrents.end()) {
        forgotten.keptTorrent = it->second;
        m_keptTorrents.erase(it);
    }
    return forgotten;
}

// The two ids must differ: the new key is written before the old one is removed, so equal ids
// would lose it. The key moves only with a binding held in memory; a task that has just a stored
// key keeps it under `oldId`.
void Aria2cTaskBook::remap(qint64 oldId, qint64 newId) {
    std::lock_guard guard(m_lock);
    if (const auto it = m_taskToGID.find(oldId); it != m_taskToGID.end()) {
        const QString gid = it->second;
        m_taskToGID.erase(it);
        m_taskToGID[newId] = gid;
        m_gidToTask[gid] = newId;
        persistLocked(newId, gid);
        m_settings->remove(gidSettingsKey(oldId));
    }
    if (m_pendingMetadataTasks.erase(oldId) > 0) {
        m_pendingMetadataTasks.insert(newId);
        // A waiting task may have no start time, after forgetMetadataWaitTimes for instance; it
        // then goes on waiting under the new id without one.
        if (const auto it = m_metadataPendingSince.find(oldId); it != m_metadataPendingSince.end()) {
            m_metadataPendingSince[newId] = it->second;
            m_metadataPendingSince.erase(it);
        }
    }
    m_metadataResolvingTasks.erase(oldId);
    if (const QStringList found = filesFoundBeforeLocked(oldId); !found.isEmpty()) {
        setFilesFoundBeforeLocked(oldId, {});
        setFilesFoundBeforeLocked(newId, found);
    }
    if (const auto it = m_keptTorrents.find(oldId); it != m_keptTorrents.end()) {
        m_keptTorrents[newId] = it->second;
        m_keptTorrents.erase(it);
    }
}

void Aria2cTaskBook::setFilesFoundBefore(qint64 taskId, const QStringList &paths) {
    std::lock_guard guard(m_lock);
    setFilesFoundBeforeLocked(taskId, paths);
}

QStringList Aria2cTaskBook::filesFoundBefore(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    return filesFoundBeforeLocked(taskId);
}

// Memory and store change together, so an emptied list cannot come back through the stored key.
// For ids below 1 the list lives in memory only, until remap sets it again under a stored id.
void Aria2cTaskBook::setFilesFoundBeforeLocked(qint64 taskId, const QStringList &paths) {
    if (paths.isEmpty())
        m_filesFoundBefore.erase(taskId);
    else
        m_filesFoundBefore[taskId] = paths;
    if (taskId < 1)
        return;
    if (paths.isEmpty()) {
        if (m_settings->value(foundBeforeSettingsKey(taskId)))
            m_settings->remove(foundBeforeSettingsKey(taskId));
    } else
        m_settings->setValue(foundBeforeSettingsKey(taskId), QJsonArray::fromStringList(paths));
}

// Memory answers first. A list read from the store is not cached, so it is parsed again on each
// call until something sets it.
QStringList Aria2cTaskBook::filesFoundBeforeLocked(qint64 taskId) const {
    if (const auto it = m_filesFoundBefore.find(taskId); it != m_filesFoundBefore.end())
        return it->second;
    if (taskId < 1)
        return {};
    // Kept by an earlier engine.
    QStringList paths;
    if (const auto value = m_settings->value(foundBeforeSettingsKey(taskId)); value && value->isArray()) {
        for (const QJsonValue &path : value->toArray()) {
            if (path.isString())
                paths.append(path.toString());
        }
    }
    return paths;
}

void Aria2cTaskBook::setKeptTorrent(qint64 taskId, const QString &path) {
    std::lock_guard guard(m_lock);
    m_keptTorrents[taskId] = path;
}

void Aria2cTaskBook::keepBindingsForRestart() {
    std::lock_guard guard(m_lock);
    m_keptForRestart = m_taskToGID;
}

// Only the maps are filled; stored keys are not written. A task bound again in the meantime keeps
// its newer GID, and the copy is emptied so that a second call changes nothing.
void Aria2cTaskBook::putBackKeptBindings() {
    std::lock_guard guard(m_lock);
    for (const auto &[taskId, gid] : m_keptForRestart) {
        if (m_taskToGID.contains(taskId))
            continue;
        m_taskToGID[taskId] = gid;
        m_gidToTask[gid] = taskId;
    }
    m_keptForRestart.clear();
}

Aria2cTaskBook::MetadataWait Aria2cTaskBook::metadataWait(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    MetadataWait wait;
    wait.pending = m_pendingMetadataTasks.contains(taskId);
    if (const auto it = m_metadataPendingSince.find(taskId); it != m_metadataPendingSince.end())
        wait.since = it->second;
    wait.resolving = m_metadataResolvingTasks.contains(taskId);
    return wait;
}

std::set<qint64> Aria2cTaskBook::pendingMetadataTasks() const {
    std::lock_guard guard(m_lock);
    return m_pendingMetadataTasks;
}

// With `keepStartTime`, `now` is still used when no beginning is recorded, so a wait whose time
// was forgotten starts counting afresh.
void Aria2cTaskBook::enterMetadataWait(qint64 taskId, const QDateTime &now, bool keepStartTime) {
    std::lock_guard guard(m_lock);
    m_pendingMetadataTasks.insert(taskId);
    if (!keepStartTime || !m_metadataPendingSince.contains(taskId))
        m_metadataPendingSince[taskId] = now;
}

// Testing and marking are one step, so of two threads that call this for the same task only one
// gets true and goes on to resolve it.
bool Aria2cTaskBook::markResolving(qint64 taskId) {
    std::lock_guard guard(m_lock);
    return m_metadataResolvingTasks.insert(taskId).second;
}

void Aria2cTaskBook::unmarkResolving(qint64 taskId) {
    std::lock_guard guard(m_lock);
    m_metadataResolvingTasks.erase(taskId);
}

// Say task 7 waits on "m" and its content is "c": "m" leaves the reverse map, 7 and "c" point at
// each other, and "m" is returned. A second call finds no wait and returns nothing, which differs
// from the empty text. The resolution mark is not touched, so whoever set it must still call
// unmarkResolving.
std::optional<QString> Aria2cTaskBook::resolveMetadataWait(qint64 taskId, const QString &contentGid) {
    std::lock_guard guard(m_lock);
    if (!m_pendingMetadataTasks.contains(taskId))
        return std::nullopt;
    QString previous;
    if (const auto it = m_taskToGID.find(taskId); it != m_taskToGID.end())
        previous = it->second;
    if (!previous.isEmpty() && previous != contentGid)
        m_gidToTask.erase(previous);
    m_taskToGID[taskId] = contentGid;
    m_gidToTask[contentGid] = taskId;
    persistLocked(taskId, contentGid);
    m_pendingMetadataTasks.erase(taskId);
    m_metadataPendingSince.erase(taskId);
    m_metadataPlaceholderRetries.erase(taskId);
    return previous;
}

// A missing entry starts at 0, so the first placeholder list returns 1.
int Aria2cTaskBook::countPlaceholder(qint64 taskId) {
    std::lock_guard guard(m_lock);
    return ++m_metadataPlaceholderRetries[taskId];
}

void Aria2cTaskBook::forgetPlaceholders(qint64 taskId) {
    std::lock_guard guard(m_lock);
    m_metadataPlaceholderRetries.erase(taskId);
}

void Aria2cTaskBook::endMetadataWait(qint64 taskId) {
    std::lock_guard guard(m_lock);
    m_pendingMetadataTasks.erase(taskId);
    m_metadataPendingSince.erase(taskId);
    m_metadataResolvingTasks.erase(taskId);
    m_metadataPlaceholderRetries.erase(taskId);
}

// The set of waiting tasks and the placeholder counts are left as they are.
void Aria2cTaskBook::forgetMetadataWaitTimes() {
    std::lock_guard guard(m_lock);
    m_metadataPendingSince.clear();
    m_metadataResolvingTasks.clear();
}

} // namespace tarvio
