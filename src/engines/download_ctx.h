#pragma once

#include "engines/chunk_strategy.h"
#include "engines/download_task_progress.h"
#include "engines/engine_task_table.h"
#include "engines/prefix_hasher.h"
#include "engines/rate_limiter.h"
#include "platform/cancellation_token.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "storage/download_request_profile.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

// The state of one run of one task of the ranged HTTP engine, shared by its worker, its progress
// timer and its requests' hooks for the whole run. Set up by the start, never reused: a resumed
// task gets a new run. Pause and cancel cancel the run's `cancellation` (the sequential request
// and every sleep watch it) and then every token in `parallelTasks`.
//
// Locking: `progress`, `byteCounter` and `resumeLen` (and `progressReady`) only under
// `progressUpdateLock`; `parallelTasks` only under `parallelTasksLock`; `timer` only under
// `timerLock`; the parallel ranges write to the file one at a time, under `fileWriteLock`.
// Everything else belongs to the worker thread (the sequential request's hooks run on it),
// except the progress queue's own fields.
struct DownloadCtx final : EngineRun {
    explicit DownloadCtx(qint64 taskId) : EngineRun(taskId) {}

    // Fixed at the start.
    QString url;
    // The task's size, 0 or less while unknown. It starts as the plan's, which may be an
    // estimate (an extractor's approximate size): the first answer that names another total
    // replaces it while no byte of the file depends on it (adoptServerTotal, below).
    // Atomic: the worker may change it while the progress timer reads it.
    std::atomic<qint64> totalSize{0};
    QString outputPath;
    int maxConnections = 1;
    qint64 httpChunkSize = 0;  // 0: one open-ended request
    QMap<QString, QString> headers;
    std::optional<DownloadRequestProfile> requestProfile;
    std::shared_ptr<RateLimiter> rateLimiter;
    qint64 chunkRandomizationFloor = 1;
    std::shared_ptr<const ChunkStrategy> chunkStrategy;

    std::mutex progressUpdateLock;
    std::mutex fileWriteLock;
    TaskProgress progress;
    qint64 resumeLen = 0;    // the contiguous prefix of the file that is done
    qint64 byteCounter = 0;  // all bytes of the task on disk
    // False until the worker has settled the record against the file; until then the stored
    // record of the earlier run stays as it is.
    bool progressReady = false;
    // Raised whenever the file is rewritten from byte 0.
    quint64 contentGeneration = 0;

    // Worker thread only.
    qint64 currentChunkSize = 0;
    qint64 adaptiveChunkSizeCap = 0;
    std::optional<platform::HttpRequest> currentRequest;
    qint64 currentRangeStart = 0;
    std::optional<qint64> currentRangeEnd;
    std::optional<QString> resolvedMediaURL;
    std::optional<double> throttleStart;
    // The total that the server named (Content-Range or Content-Length) when the task's own is
    // unknown; 0 while none did.
    qint64 discoveredTotal = 0;
    // discoveredTotal for the progress reports, which read it from the timer's thread.
    std::atomic<qint64> reportedTotal{0};
    int chunkRequests = 0;  // sequential requests made so far
    // The parallel ranges were laid out again for the server's total; that happens once a run.
    bool parallelTotalAdopted = false;
    // A range request past byte 0 got the whole resource (200 without Content-Range): the
    // server ignores Range, so the run starts over as one stream. Set by the ranges' threads.
    std::atomic<bool> parallelRangesIgnored{false};
    // For the log detail of a failure: the host and status of the request that failed.
    QString failureDetail;

    // The tokens of the parallel ranges still to run or running; each range's requests and
    // sleeps watch its own. Cancelled by a stop of the run or by the failure of a sibling range.
    std::mutex parallelTasksLock;
    QList<std::shared_ptr<platform::CancellationToken>> parallelTasks;

    qint64 finalSize = 0;  // the file's size once it is complete

    std::mutex timerLock;
    std::unique_ptr<platform::RepeatingTimer> timer;
    // Progress queue only (set before the timer starts).
    qint64 lastReportedBytes = 0;
    std::chrono::steady_clock::time_point lastReportTime;

    // Hashes the finished prefix while the task runs. Declared last: it reads the record
    // above from its own thread, so it must go first.
    std::unique_ptr<PrefixHasher> hasher;

    // The bytes from the start of the file that are written for good: the run of ranges from
    // byte 0 that follow each other, up to the first one that is not complete.
    [[nodiscard]] PrefixHasher::Prefix finishedPrefix() {
        std::lock_guard guard(progressUpdateLock);
        qint64 prefix = 0;
        for (const ChunkProgress &chunk : progress.chunks) {
            if (chunk.rangeStart != prefix || chunk.downloaded <= 0)
                break;
            prefix = chunk.rangeStart + chunk.downloaded;
            if (chunk.rangeEnd >= chunk.rangeStart && chunk.downloaded < chunk.length())
                break;
        }
        return {prefix, contentGeneration};
    }

    // A copy of `progress` that shares no storage with it, so it can be read outside the lock
    // while the requests go on writing the original.
    [[nodiscard]] TaskProgress progressSnapshot() {
        std::lock_guard guard(progressUpdateLock);
        TaskProgress copy = progress;
        copy.chunks.detach();
        return copy;
    }

    [[nodiscard]] bool isCancelled() const { return cancellation.isCancelled(); }
};

// The plan's total is what the task expects, not what the server has: the server's total
// replaces it while nothing on disk depends on it (no byte kept from an earlier run or written
// by this one), and the run's record starts over for it. True when `serverTotal` is the run's
// total now; false when bytes on disk were fetched for the other total (the resource changed:
// sizeChanged).
bool adoptServerTotal(DownloadCtx &ctx, qint64 serverTotal);

// Drops what the run has on disk and records it as one stream from byte 0 (the file is cut to
// nothing). False, with errno set, when the file cannot be cut.
bool startOverAsOneStream(DownloadCtx &ctx);

// How many bytes a request of the task gathers before it writes them: with a speed limit about a
// twentieth of a second's worth (at least one of libcurl's blocks), so that the bytes reach the
// file, and the progress, as evenly as they arrive.
qint64 writeGatherBytes(const DownloadCtx &ctx);

// Writes all of `data` at `offset` of `fd`, retrying short and interrupted writes. False on any
// other write error.
bool writeAt(int fd, const char *data, qint64 size, qint64 offset);

// An error body as log text: the text when it is UTF-8, else its size.
QString bodyForLog(const QByteArray &body);

// The log detail of a failed request: "host=<host>", then " status=<code>" when a response
// arrived (`status` above 0).
QString requestDetail(const QString &host, int status);

} // namespace tarvio
