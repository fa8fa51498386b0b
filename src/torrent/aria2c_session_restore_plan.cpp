/*
 * Turns a snapshot of aria2's lists, the stored keys, the current bindings and the stored tasks
 * into an ordered list of restore steps, without calling aria2 or changing the real task book.
 * Planner makes five passes over shared state: stored keys, resumable downloads, finished
 * downloads, the content of metadata downloads, and magnets to add again. PlannedBook records the
 * bindings decided so far, so a later pass leaves alone a task that an earlier one bound.
 * MagnetIndex leads from a download back to its stored magnet task. The caller carries the steps
 * out in list order.
 */
#include "torrent/aria2c_session_restore_plan.h"

#include "storage/download_item.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "torrent/magnet_metadata_readiness.h"

#include <QSet>

#include <algorithm>

namespace tarvio::aria2c_session_restore {
namespace {

using Status = Aria2cRPCClient::DownloadStatus;
using State = Aria2cRPCClient::State;

constexpr QLatin1String kMagnetSite("magnet");
constexpr QLatin1String kMetadataMark("[METADATA]");

// "/dl/show/a.mkv" gives "a.mkv". Without a slash lastIndexOf returns -1, so the whole path comes
// back; a trailing slash gives an empty name.
QString lastComponentOf(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Lower case on both sides makes hashes comparable, since they are used as exact map and set keys.
// An empty hash counts as none, so that downloads without one never match each other.
std::optional<QString> lowerInfoHash(const Status &status) {
    if (!status.infoHash || status.infoHash->isEmpty())
        return std::nullopt;
    return status.infoHash->toLower();
}

// True as well for a missing or empty file list: nothing real is known of the download yet, so its
// task is bound as waiting for metadata.
bool onlyPlaceholders(const Status &status) {
    if (!status.files || status.files->isEmpty())
        return true;
    return std::all_of(status.files->cbegin(), status.files->cend(), [](const Aria2cRPCClient::FileInfo &file) {
        return MagnetMetadataReadiness::isPlaceholderPath(file.path) ||
               lastComponentOf(file.path).startsWith(kMetadataMark);
    });
}

bool storedAsRunning(const DownloadTaskRecord &task) {
    const auto state = downloadStateFromRaw(task.status);
    return state == DownloadState::downloading || state == DownloadState::waiting;
}

// The stored magnet tasks, found by info hash (the oldest of a hash wins), by file name and by
// file name and size.
struct MagnetIndex {
    std::map<QString, qint64> byHash;
    std::map<QString, QList<qint64>> byName;
    std::map<QString, qint64> byNameAndSize;

    static QString nameAndSize(const QString &name, qint64 size) {
        return name + QLatin1Char('|') + QString::number(size);
    }

    // Tasks of other sites are left out, so a download is never matched to them here. Within a
    // hash, or a name and size, a later task in the list replaces an earlier one; byName keeps
    // them all, so that taskOf can see when a name is ambiguous.
    explicit MagnetIndex(const QList<DownloadTaskRecord> &tasks) {
        for (const DownloadTaskRecord &task : tasks) {
            if (task.siteName != kMagnetSite)
                continue;
            if (const auto hash = Aria2cRPCDownloader::extractInfoHash(task.url))
                byHash[hash->toLower()] = task.id;
            if (!task.fileName.isEmpty()) {
                byName[task.fileName].append(task.id);
                // A size of zero or less is not indexed; such a task can still be found by its
                // hash or by a unique name.
                if (task.fileSize > 0)
                    byNameAndSize[nameAndSize(task.fileName, task.fileSize)] = task.id;
            }
        }
    }

    [[nodiscard]] std::optional<qint64> taskOfHash(const std::optional<QString> &hash) const {
        if (!hash)
            return std::nullopt;
        const auto it = byHash.find(*hash);
        return it == byHash.end() ? std::nullopt : std::optional<qint64>(it->second);
    }

    // A resumable download no key named: by hash, else by the name of its first real file.
    [[nodiscard]] std::optional<qint64> taskOf(const Status &status) const {
        if (const auto byItsHash = taskOfHash(lowerInfoHash(status)))
            return byItsHash;
        if (!status.files || status.files->isEmpty())
            return std::nullopt;
        // Prefers a path without the metadata mark. If each path has it, the first file stands in,
        // and the check of its name below rejects it when the name itself begins with the mark.
        auto file = std::find_if(status.files->cbegin(), status.files->cend(),
                                 [](const Aria2cRPCClient::FileInfo &f) { return !f.path.contains(kMetadataMark); });
        if (file == status.files->cend())
            file = status.files->cbegin();
        const QString name = lastComponentOf(file->path);
        if (name.isEmpty() || name.startsWith(kMetadataMark))
            return std::nullopt;
        // The size compared is the download's total, not that of the one file. With two tasks
        // named "a.mkv" of 100 and 200 bytes, a total of 200 finds the second; a total of 0 finds
        // neither, and the name alone then fails too because two tasks share it.
        if (const auto it = byNameAndSize.find(nameAndSize(name, status.totalBytes())); it != byNameAndSize.end())
            return it->second;
        if (const auto it = byName.find(name); it != byName.end() && it->second.size() == 1)
            return it->second.first();
        return std::nullopt;
    }
};

// The plan's own view of the task book while the steps are decided.
class PlannedBook {
public:
    explicit PlannedBook(std::map<qint64, QString> bindings) : m_bindings(std::move(bindings)) {}

    [[nodiscard]] bool isBound(qint64 taskId) const { return m_bindings.contains(taskId); }
    [[nodiscard]] QSet<QString> boundGids() const {
        QSet<QString> gids;
        for (const auto &[taskId, gid] : m_bindings)
            gids.insert(gid);
        return gids;
    }
    void bind(qint64 taskId, const QString &gid) { m_bindings[taskId] = gid; }
    void unbind(qint64 taskId) { m_bindings.erase(taskId); }

private:
    std::map<qint64, QString> m_bindings;
};

// Good for a single run, as the steps and the book accumulate in it. It holds a reference to the
// snapshot and pointers into its lists, so the snapshot must outlive it unchanged.
class Planner {
public:
    explicit Planner(const Aria2cSessionSnapshot &snapshot)
        : m_snapshot(snapshot), m_book(snapshot.bindings), m_magnets(snapshot.tasks) {
        for (const Status &status : snapshot.resumable) {
            m_live.insert(status.gid);
            m_listed.insert(status.gid, &status);
        }
        // Inserted after the resumable ones, so a gid in both lists resolves to its stopped entry,
        // while m_live still tells that it is resumable.
        for (const Status &status : snapshot.stopped)
            m_listed.insert(status.gid, &status);
    }

    // The order is a rule: stored keys name a download outright and go first, matching by hash or
    // name follows, and a magnet is added again only once the other passes have had their chance
    // to bind its task.
    QList<Step> run() {
        restoreStoredKeys();
        // The downloads bound by now, through their keys or before the restore: later matches
        // leave them alone.
        m_boundBeforeMatching = m_book.boundGids();
        matchResumableDownloads();
        reportDownloadsFinishedWhileClosed();
        bindContentOfMetadataDownloads();
        addMissingMagnetsAgain();
        return m_steps;
    }

private:
    // Adds the step and updates the planned book together; without the second, a later pass could
    // give the same task another download.
    void bind(qint64 taskId, const QString &gid, std::optional<QString> storedGid, bool waitForMetadata) {
        m_steps.append(Bind{taskId, gid, std::move(storedGid), waitForMetadata});
        m_book.bind(taskId, gid);
    }

    [[nodiscard]] const Status *listed(const QString &gid) const { return m_listed.value(gid, nullptr); }

    // A key of a finished metadata download is followed one level to its first child. With key A
    // stored and A followed by B, the task is bound to B if B is resumable or complete, and A is
    // passed along as the stored key to forget should the binding fail.
    void restoreStoredKeys() {
        std::map<QString, QString> childOf;
        for (const Status &status : m_snapshot.stopped) {
            if (status.isFollowed())
                childOf[status.gid] = status.followedBy->first();
        }
        for (const auto &[taskId, storedGid] : m_snapshot.storedGids) {
            QString candidate = storedGid;
            if (const auto it = childOf.find(storedGid); it != childOf.end())
                candidate = it->second;
            const Status *status = listed(candidate);
            if (m_live.contains(candidate) || (status && status->is(State::complete))) {
                bind(taskId, candidate, storedGid, false);
            } else {
                m_steps.append(ForgetStoredGid{taskId, storedGid});
                // Frees the task in the planned book, so that the later passes may match it by
                // hash or name, or add its magnet again.
                m_book.unbind(taskId);
            }
        }
    }

    void matchResumableDownloads() {
        for (const Status &status : m_snapshot.resumable) {
            if (m_boundBeforeMatching.contains(status.gid))
                continue;
            const auto taskId = m_magnets.taskOf(status);
            // The first download matched to a task keeps it; a second one with the same hash or
            // name is left unbound.
            if (!taskId || m_book.isBound(*taskId))
                continue;
            bind(*taskId, status.gid, std::nullopt, onlyPlaceholders(status));
        }
    }

    void reportDownloadsFinishedWhileClosed() {
        for (const Status &status : m_snapshot.stopped) {
            // A followed download is only the metadata, so its completion does not mean that the
            // content is finished.
            if (status.gid.isEmpty() || m_live.contains(status.gid) || m_boundBeforeMatching.contains(status.gid) ||
                !status.is(State::complete) || status.isFollowed())
                continue;
            const auto taskId = m_magnets.taskOfHash(lowerInfoHash(status));
            // Two finished results with the same hash report their task once.
            if (!taskId || m_book.isBound(*taskId) || m_finished.contains(*taskId))
                continue;
            const auto task = std::find_if(m_snapshot.tasks.cbegin(), m_snapshot.tasks.cend(),
                                           [&](const DownloadTaskRecord &t) { return t.id == *taskId; });
            if (task == m_snapshot.tasks.cend() || downloadStateFromRaw(task->status) == DownloadState::completed)
                continue;
            // The task stays unbound in the planned book. The last pass still does not add it
            // again, because this download's hash is among the session hashes.
            m_steps.append(ReportFinished{*taskId, status});
            m_finished.insert(*taskId);
        }
    }

    // Links by info hash: a complete metadata download with hash h followed by C maps h to C, and
    // a stopped download with hash h then leads to C. C is bound to the first magnet task whose
    // link contains h, provided C is listed, usable and not yet bound.
    void bindContentOfMetadataDownloads() {
        std::map<QString, QString> contentOfHash;
        for (const QList<Status> *list : {&m_snapshot.resumable, &m_snapshot.stopped}) {
            for (const Status &status : *list) {
                if (status.is(State::complete) && status.isFollowed())
                    if (const auto hash = lowerInfoHash(status))
                        contentOfHash[*hash] = status.followedBy->first();
            }
        }
        // A copy taken once, so each new binding below must be inserted into it as well; otherwise
        // several stopped entries of one hash could claim the same content.
        QSet<QString> bound = m_book.boundGids();
        for (const Status &status : m_snapshot.stopped) {
            const auto hash = lowerInfoHash(status);
            if (!hash || bound.contains(status.gid))
                continue;
            const auto content = contentOfHash.find(*hash);
            if (content == contentOfHash.end() || content->second.isEmpty() || bound.contains(content->second))
                continue;
            const Status *contentStatus = listed(content->second);
            if (!contentStatus)
                continue;
            const auto owner = std::find_if(m_snapshot.tasks.cbegin(), m_snapshot.tasks.cend(), [&](const auto &task) {
                return task.siteName == kMagnetSite && task.url.toLower().contains(*hash);
            });
            if (owner == m_snapshot.tasks.cend() || m_book.isBound(owner->id) || !contentStatus->isUsable())
                continue;
            bind(owner->id, content->second, std::nullopt, false);
            bound.insert(content->second);
        }
    }

    // Only tasks stored as downloading or waiting are added, so a paused magnet is not started by
    // the restore. A hash that aria2 lists in either list holds the task back, even if no pass
    // bound it; a link that yields no hash cannot be checked this way and is added.
    void addMissingMagnetsAgain() {
        QSet<QString> sessionHashes;
        for (const QList<Status> *list : {&m_snapshot.resumable, &m_snapshot.stopped}) {
            for (const Status &status : *list)
                if (const auto hash = lowerInfoHash(status))
                    sessionHashes.insert(*hash);
        }
        for (const DownloadTaskRecord &task : m_snapshot.tasks) {
            if (!storedAsRunning(task) || task.siteName != kMagnetSite || task.url.isEmpty() || m_book.isBound(task.id))
                continue;
            const auto hash = Aria2cRPCDownloader::extractInfoHash(task.url);
            if (hash && sessionHashes.contains(hash->toLower()))
                continue;
            m_steps.append(AddMagnetAgain{task.id, task.url});
        }
    }

    const Aria2cSessionSnapshot &m_snapshot;
    PlannedBook m_book;
    const MagnetIndex m_magnets;
    QSet<QString> m_live;
    QHash<QString, const Status *> m_listed;
    QSet<QString> m_boundBeforeMatching;
    QSet<qint64> m_finished;  // reported finished: stored as completed from then on
    QList<Step> m_steps;
};

} // namespace

QList<Step> plan(const Aria2cSessionSnapshot &snapshot) { return Planner(snapshot).run(); }

} // namespace tarvio::aria2c_session_restore
