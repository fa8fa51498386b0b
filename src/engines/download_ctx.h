#pragma once

#include "engines/chunk_strategy.h"
#include "engines/download_task_progress.h"
#include "engines/prefix_hasher.h"
#include "engines/rate_limiter.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "storage/download_request_profile.h"

#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

// The state of one running task of the ranged HTTP engine, shared by its worker, its progress
// timer and its requests' hooks for the whole run. Set up by the start, never reused: a resumed
// task gets a new context.
//
// Locking: `progress`, `byteCounter` and `resumeLen` (and `progressReady`) only under
// `progressUpdateLock`; `parallelTasks` only under `parallelTasksLock`; `timer` only under
// `timerLock`. `cancelled` and `parallelRangeFailureStop` only go from false to true. Everything
// else belongs to the worker thread (the sequential request's hooks run on it).
struct DownloadCtx {
    // Fixed at the start.
    qint64 taskId = 0;
    QString url;
    qint64 totalSize = 0;  // 0 or less: unknown; never changes during the run
    QString outputPath;
    int maxConnections = 1;
    qint64 httpChunkSize = 0;  // 0: one open-ended request
    QMap<QString, QString> headers;
    std::optional<DownloadRequestProfile> requestProfile;
    std::shared_ptr<RateLimiter> rateLimiter;
    qint64 chunkRandomizationFloor = 1;
    std::shared_ptr<const ChunkStrategy> chunkStrategy;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> parallelRangeFailureStop{false};

    std::mutex progressUpdateLock;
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
    int chunkRequests = 0;  // sequential requests made so far

    std::mutex parallelTasksLock;
    QList<std::shared_ptr<std::atomic<bool>>> parallelTasks;

    qint64 finalSize = 0;  // the file's size once it is complete

    std::mutex timerLock;
    std::unique_ptr<platform::RepeatingTimer> timer;
    qint64 lastReportedBytes = 0;  // progress queue only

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

    [[nodiscard]] bool stopRequested() const {
        return cancelled.load() || parallelRangeFailureStop.load();
    }
};

// Writes all of `data` at `offset` of `fd`, retrying short and interrupted writes. False on any
// other write error.
bool writeAt(int fd, const char *data, qint64 size, qint64 offset);

// An error body as log text: the text when it is UTF-8, else its size.
QString bodyForLog(const QByteArray &body);

} // namespace tarvio
