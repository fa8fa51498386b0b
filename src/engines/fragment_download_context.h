#pragma once

#include "engines/engine_task_table.h"
#include "engines/fragment_body.h"
#include "engines/fragment_error.h"
#include "engines/fragment_plan.h"
#include "engines/known_live_fragments.h"
#include "engines/rate_limiter.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

// The state of one running task of the fragment engine, shared by every thread of its run.
// Fixed at the start apart from the atomics, the stream failure and the end claim: the run's
// `cancellation` (pause, cancel, the engine going away, or a failed stream of streams recorded
// together) only goes from running to cancelled; `downloadedBytes` is added to by the writers of
// its streams and read anywhere.
struct FragmentDownloadContext final : EngineRun {
    FragmentDownloadContext(qint64 id, FragmentPlan fragmentPlan, qint64 limit)
        : EngineRun(id), plan(std::move(fragmentPlan)), speedLimit(std::max<qint64>(limit, 0)),
          rateLimiter(limit > 0 ? std::make_shared<RateLimiter>(limit) : nullptr) {}

    // Const, so that the threads of the run only ever read the shared list.
    const FragmentPlan plan;
    const qint64 speedLimit;
    // Shared by the streams of the run: the limit is the task's.
    const std::shared_ptr<RateLimiter> rateLimiter;  // only with a speed limit above 0
    // The partial files of all its streams together, and what of that a resumed run found.
    std::atomic<qint64> downloadedBytes{0};
    std::atomic<qint64> resumedBytes{0};
    // The fragments the plan's own stream has written (for the log).
    std::atomic<int> fragmentIndex{0};

    // --- Streams recorded together (FragmentPlan::alongside) ---

    [[nodiscard]] bool recordsTogether() const { return !plan.alongside.isEmpty(); }
    // One stream's live recording saw its stream end: the others end after their current round.
    std::atomic<bool> streamEnded{false};
    // The first failure of a stream, which ends the run; false when another stream failed first.
    bool noteStreamFailure(const FragmentFailure &failure) {
        std::lock_guard guard(m_failureLock);
        if (m_streamFailure)
            return false;
        m_streamFailure = failure;
        return true;
    }
    [[nodiscard]] std::optional<FragmentFailure> streamFailure() const {
        std::lock_guard guard(m_failureLock);
        return m_streamFailure;
    }

private:
    mutable std::mutex m_failureLock;
    std::optional<FragmentFailure> m_streamFailure;
};

// AES-128 keys of one run by key URL; several workers use it at once. Fetches go one at a
// time through `fetchLock`, so workers that need the same key at the same moment wait for one
// request instead of each sending their own. A key asked for ahead of the workers that failed
// leaves its failure (under `fetchLock`) for the first worker that needs the key, whose attempt
// it is: a refused key is asked for no more often than when each worker asks for itself.
class FragmentKeyCache {
public:
    std::mutex fetchLock;

    // Under fetchLock.
    void storeFailure(const QString &url, const FragmentFailure &failure) { m_failures.insert_or_assign(url, failure); }
    [[nodiscard]] std::optional<FragmentFailure> takeFailure(const QString &url) {
        const auto it = m_failures.find(url);
        if (it == m_failures.end())
            return std::nullopt;
        FragmentFailure failure = std::move(it->second);
        m_failures.erase(it);
        return failure;
    }

    [[nodiscard]] std::optional<QByteArray> find(const QString &url) {
        std::lock_guard guard(m_lock);
        const auto it = m_keys.constFind(url);
        return it == m_keys.cend() ? std::nullopt : std::optional<QByteArray>(*it);
    }
    void store(const QString &url, const QByteArray &key) {
        std::lock_guard guard(m_lock);
        m_keys.insert(url, key);
    }

private:
    std::mutex m_lock;
    QHash<QString, QByteArray> m_keys;
    std::map<QString, FragmentFailure> m_failures;  // under fetchLock
};

// What the answers of one run say about the size of each resource its byte ranges come from. A
// size is refused when a fragment of the plan starts at or after it (the plan knows the
// resource is longer), or when an earlier answer named another. Thread-safe.
class ResourceSizes {
public:
    ResourceSizes() = default;
    explicit ResourceSizes(const QList<FragmentRef> &fragments) {
        for (const FragmentRef &fragment : fragments) {
            if (fragment.byteRange && fragment.byteRange->first >= 0) {
                qint64 &least = m_least[fragment.url];
                least = std::max(least, fragment.byteRange->first + 1);
            }
        }
    }

    // Nothing when `size` fits what is known of the resource at `url` (and it is known from
    // then on); else why not, for the log.
    [[nodiscard]] std::optional<QString> admit(const QString &url, qint64 size) {
        std::lock_guard guard(m_lock);
        if (const auto least = m_least.find(url); least != m_least.end() && size < least->second)
            return QStringLiteral("资源长度 %1 小于计划中的范围 (至少 %2)").arg(size).arg(least->second);
        const auto [known, fresh] = m_answered.emplace(url, size);
        if (!fresh && known->second != size)
            return QStringLiteral("资源长度 %1 与先前响应的 %2 不符").arg(size).arg(known->second);
        return std::nullopt;
    }

private:
    std::mutex m_lock;
    std::map<QString, qint64> m_least;
    std::map<QString, qint64> m_answered;
};

// The shared state of one stream of a run of a task (its plan, or one recorded alongside it),
// made by its execution thread.
//
// The result queue owns `pending`, `nextIndex`, `firstError` and every write to the partial
// file and the sidecar while workers exist; the execution thread writes alone once they have
// all left. `fragmentIndex` and `downloadedBytes` (what the partial file holds) are written by
// that writer and read anywhere. Fragments are ordered by their position in the plan's list.
// `concurrency` workers fetch them; `failed` and `written` mirror `firstError` and `nextIndex`
// for the gate at which a worker takes its next fragment, no further than `window` ahead of the
// writer (four rounds of the workers, so that a write held up by the disk for a moment does not
// leave the connections idle); what the bodies hold in memory is bounded by the engine's byte budget, so a slow early
// fragment cannot make the finished ones behind it pile up in memory whatever their size.
struct FragmentRunState {
    // `streamPlan` must outlive the state (it is the run's plan, or one of its `alongside`).
    FragmentRunState(const FragmentPlan &streamPlan, int concurrencyLimit)
        : plan(streamPlan), live(!std::holds_alternative<LiveStreamDisabled>(streamPlan.liveHLSMode)),
          concurrency(concurrencyLimit), window(std::max(concurrencyLimit * 4, 16)),
          resourceSizes(streamPlan.fragments) {}

    const FragmentPlan &plan;
    // The plan records a live stream (it refreshes its playlist or manifest).
    const bool live;
    FragmentKeyCache keyCache;
    std::atomic<int> fragmentIndex{0};
    std::atomic<qint64> downloadedBytes{0};

    QString partPath;
    QString recordPath;
    // Where bodies beyond the engine's memory budget wait (the output's folder).
    QString spillFolder;
    int fd = -1;
    int fragmentCount = 0;  // of the plan
    qint64 resumeLength = 0;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

    std::map<int, FragmentBody> pending;
    int nextIndex = 0;
    // The SHA-256 of the partial file, fed by the writer with every byte it appends, so that
    // the finished file needs no second reading. Kept only for the plan's own stream (the one
    // whose digest is reported) and only while it holds the whole file: a run that goes on
    // from an earlier one's bytes, or a write that failed, leaves the digest to a reading of
    // the file.
    platform::Sha256 digest;
    bool digestHoldsFile = false;
    std::optional<FragmentFailure> firstError;
    std::atomic<bool> failed{false};
    std::atomic<int> written{0};

    const int concurrency;
    const int window;
    ResourceSizes resourceSizes;
    std::mutex gateLock;
    std::condition_variable gateChanged;
    int nextPosition = 0;  // the next fragment a worker takes, under gateLock
    platform::WaitGroup workers;

    // The sequence of the last segment of a live stream in the partial file (for the sidecar),
    // kept by the writer.
    std::optional<qint64> lastLiveSequence;
    // Live phase (execution thread only): the segments of the last windows that the stream has
    // taken (made when the phase begins); and, until the first refresh of a resumed recording has
    // been read, the last sequence of the earlier run: segments up to it in the window are in the
    // file already. Only that first refresh is judged by sequence, so a stream whose numbering
    // starts again later is still followed.
    std::optional<KnownLiveFragments> knownFragments;
    std::optional<qint64> resumedLiveSequence;
    // The last refresh listed more new segments than it could take.
    bool liveFragmentsDeferred = false;

    // Declared last: its destructor runs what is still queued, which may touch the members
    // above.
    platform::SerialQueue resultQueue{QStringLiteral("com.tarvio.frag.result")};
};

} // namespace tarvio
