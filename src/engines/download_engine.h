#pragma once

#include "engines/chunk_strategy.h"
#include "engines/download_error.h"
#include "engines/download_task_progress.h"
#include "engines/downloader.h"
#include "platform/http_client.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

namespace platform {
class SerialQueue;
}

struct DownloadCtx;

// Downloads one HTTP(S) resource per task into one file, as a sequential stream of (possibly
// ranged) requests or as N byte ranges fetched in parallel into a preallocated file, and resumes
// from the stored progress record of an earlier run. Progress goes to onProgress and to the task
// store (`progress_json`) once a second and on pause. A sequential stream is retried up to ten
// times; a file is reported complete only when every byte of it was received.
//
// Thread-safe: start, pause and cancel may be called from any thread. Each task runs as one
// blocking work item on the global pool (plus one per parallel range); callbacks run on those
// threads or on the engine's progress queue, never on the caller's. Each accepted start ends in
// exactly one onComplete or onFailed unless the task is paused or cancelled first, which ends
// it without any callback and leaves a resumable file. Install the callbacks before the first
// start; do not destroy the engine from inside a callback. The destructor cancels every task and
// waits for their workers.
class DownloadEngine final : public Downloader {
public:
    using TaskProgress = tarvio::TaskProgress;
    using ChunkProgress = tarvio::ChunkProgress;

    // The outcome of one sequential request.
    enum class ChunkResult { nextChunk, finished };

    // Time limits and pauses; the defaults are the production values (tests shorten them).
    struct Timing {
        // A request fails when no byte arrives for this long.
        std::chrono::milliseconds requestIdleTimeout{90'000};
        std::chrono::milliseconds connectTimeout{30'000};
        // The n-th retry of a sequential stream waits min(n, 5) units.
        std::chrono::milliseconds retryDelayUnit{1'000};
        std::chrono::milliseconds progressInterval{1'000};
        // Attempts of a sequential stream in all (the first and ten retries).
        int maxAttempts = 11;
    };

    // What to do with a task's stored record and its file before the first request.
    struct ResumeDecision {
        enum class FileAction { keep, recreate, truncate };
        FileAction fileAction = FileAction::keep;
        qint64 truncateTo = 0;  // for `truncate`
        // A stored parallel record to continue as it is.
        std::optional<TaskProgress> parallelProgress;
        // The contiguous prefix already on disk (for a parallel record: the sum of its counts).
        qint64 resumeLen = 0;
        QString reason;  // for the log
        friend bool operator==(const ResumeDecision &, const ResumeDecision &) = default;
    };

    // Without a strategy the engine's default is NoChunkStrategy.
    explicit DownloadEngine(std::shared_ptr<const ChunkStrategy> defaultStrategy = nullptr);
    ~DownloadEngine() override;
    DownloadEngine(const DownloadEngine &) = delete;
    DownloadEngine &operator=(const DownloadEngine &) = delete;

    // Call before the first start.
    void setTiming(const Timing &timing) { m_timing = timing; }

    // Accepts only the progressive plan; other plans are logged and refused. A start of a task
    // that is already running is refused.
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    // As startDownload; true when a new run of the task was registered.
    [[nodiscard]] bool beginDownload(qint64 taskId, const DownloadExecutionPlan &execution, qint64 speedLimit);
    // Stops the task without a callback and writes its progress record and the status "paused"
    // to the task store. False for an id that is not running.
    bool pauseDownload(qint64 taskId) override;
    // Stops the task without a callback; writes nothing, leaves the file. False for an id that
    // is not running.
    bool cancelDownload(qint64 taskId) override;

    [[nodiscard]] bool isActive(qint64 taskId) const;
    [[nodiscard]] std::vector<qint64> runningTaskIds() const override;

    // Waits until every worker of the engine (also of paused and cancelled tasks) has ended.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // (task id, downloaded bytes, total bytes or 0 when unknown, bytes since the last report)
    std::function<void(qint64 taskId, qint64 downloaded, qint64 total, qint64 delta)> onProgress;
    std::function<void(qint64 taskId, const QString &path, const QString &sha256)> onComplete;
    std::function<void(qint64 taskId, const DownloadFailure &error)> onFailed;

    // The profile's tuning decides (none, googleVideo, singleConnection); without a profile or
    // tuning, the engine's default strategy.
    [[nodiscard]] std::shared_ptr<const ChunkStrategy>
    resolvedChunkStrategy(const std::optional<DownloadRequestProfile> &profile) const;

    // Parallel layouts: N contiguous ranges over [0, total), or a completed prefix chunk and N
    // contiguous ranges after it. Index fields and counts are not examined.
    [[nodiscard]] static bool parallelChunksAreWellFormed(const QList<ChunkProgress> &chunks, qint64 totalSize,
                                                          int connections);
    [[nodiscard]] static QList<ChunkProgress> buildParallelChunkList(qint64 totalSize, qint64 prefixCompleteBytes,
                                                                     int connections);
    // "bytes a-b/n": a, and n when it is a number (not "*"). Nothing when unreadable.
    [[nodiscard]] static std::optional<qint64> parseContentRangeStart(const QByteArray &header);
    [[nodiscard]] static std::optional<qint64> parseContentRangeTotal(const QByteArray &header);

    // How a run starts from the stored record `stored`, the task's total (0 or less: unknown),
    // its connection count and the size of the output file (nothing when it does not exist).
    // The file's size counts only where no stored record says otherwise and it is not larger
    // than the total; a record for another total restarts from 0; a record of ranges that does
    // not fit the connection count keeps its contiguous prefix; a record is trusted only as far
    // as the file on disk reaches.
    [[nodiscard]] static ResumeDecision decideResume(const std::optional<TaskProgress> &stored, qint64 totalSize,
                                                     int connections, std::optional<qint64> fileSize);

private:
    using Outcome = std::expected<void, EngineError>;

    void runTask(const std::shared_ptr<DownloadCtx> &ctx, const std::optional<TaskProgress> &existingProgress);
    Outcome executeDownload(const std::shared_ptr<DownloadCtx> &ctx, const std::optional<TaskProgress> &existingProgress);
    Outcome finishOutputFile(DownloadCtx &ctx);
    bool stopTask(qint64 taskId, bool writeProgress);
    bool removeActive(const std::shared_ptr<DownloadCtx> &ctx);
    void startProgressTimer(const std::shared_ptr<DownloadCtx> &ctx);
    static void stopProgressTimer(DownloadCtx &ctx);
    void progressTick(const std::weak_ptr<DownloadCtx> &weak);
    [[nodiscard]] platform::HttpRequest baseRequest(const DownloadCtx &ctx, const QUrl &url) const;
    bool sleepUnlessCancelled(const DownloadCtx &ctx, std::chrono::milliseconds duration) const;

    // Sequential stream.
    Outcome runSequential(DownloadCtx &ctx);
    Outcome establishConnection(DownloadCtx &ctx);
    std::expected<ChunkResult, EngineError> downloadCurrentChunk(DownloadCtx &ctx);

    // Parallel ranges.
    [[nodiscard]] static bool shouldUseParallelDownload(DownloadCtx &ctx);
    static Outcome prepareParallelProgressIfNeeded(DownloadCtx &ctx);
    static Outcome preallocateParallelFileIfNeeded(DownloadCtx &ctx);
    Outcome downloadChunksParallel(const std::shared_ptr<DownloadCtx> &ctx);
    Outcome downloadParallelRangeChunk(DownloadCtx &ctx, const QUrl &url, int chunkIndex);
    static Outcome finalizeParallelProgress(DownloadCtx &ctx);
    static void cancelAllParallelTasks(DownloadCtx &ctx);

    std::shared_ptr<const ChunkStrategy> m_chunkStrategy;
    Timing m_timing;
    platform::HttpClient m_http;
    std::unique_ptr<platform::SerialQueue> m_progressQueue;

    mutable std::mutex m_lock;  // guards m_activeTasks
    std::map<qint64, std::shared_ptr<DownloadCtx>> m_activeTasks;

    std::mutex m_workersLock;
    std::condition_variable m_workersIdle;
    int m_workers = 0;
};

} // namespace tarvio
