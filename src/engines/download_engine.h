#pragma once

#include "engines/chunk_strategy.h"
#include "engines/download_error.h"
#include "engines/download_task_progress.h"
#include "engines/downloader.h"
#include "engines/engine_task_table.h"
#include "platform/http_client.h"
#include "storage/core_services.h"
#include "storage/proxy_config.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace tarvio {

namespace platform {
class SerialQueue;
}

struct DownloadCtx;

// Downloads one HTTP(S) resource per task into one file, as a sequential stream of (possibly
// ranged) requests or as N byte ranges fetched in parallel into a preallocated file, and resumes
// from the stored progress record of an earlier run; a server that answers a range with the
// whole resource turns a parallel run into one stream from byte 0. Progress goes to `events`
// and to the task store (`progress_json`) once a second and on pause. A sequential stream is
// retried up to ten times after failures that another attempt may mend, each retry reported
// to `events` as its wait begins; a refusal that no retry changes (too many redirects, an
// answer that breaks HTTP, an unusable address) fails at once, and so does a failed parallel
// range. A file is reported complete only when every byte of it was received. Requests carry
// the cookie store's cookies (as the request profile allows) and the proxy of the settings.
//
// Thread-safe: start, pause and cancel may be called from any thread. Each task runs as one
// blocking work item on the global pool (plus one per parallel range); events come from those
// threads or from the engine's progress queue, never from inside a call of the caller's. Each
// accepted start ends in exactly one completion or failure unless the task is paused or
// cancelled first, which ends it without any event and leaves a resumable file. Do not destroy
// the engine from inside an event. The destructor cancels every task and waits for its work.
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

    // Without a strategy the engine's default is NoChunkStrategy. `services` and `events` must
    // outlive the engine.
    DownloadEngine(const CoreServices &services, DownloadEvents &events,
                   std::shared_ptr<const ChunkStrategy> defaultStrategy = nullptr);
    ~DownloadEngine() override;
    DownloadEngine(const DownloadEngine &) = delete;
    DownloadEngine &operator=(const DownloadEngine &) = delete;

    // Call before the first start.
    void setTiming(const Timing &timing) { m_timing = timing; }

    // Accepts only the progressive plan; other plans are logged and refused. A start of a task
    // that is already running is refused (the running run goes on). A start of a task whose
    // paused or cancelled run is still ending waits for that run before it touches the file.
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    // Stops the task without an event and writes its progress record and the status "paused"
    // to the task store. False for an id that is not running.
    bool pauseDownload(qint64 taskId) override;
    // Stops the task without an event; writes nothing, leaves the file. False for an id that
    // is not running.
    bool cancelDownload(qint64 taskId) override;

    [[nodiscard]] std::vector<qint64> runningTaskIds() const override;

    // Waits until all work of the engine (also of paused and cancelled tasks) has ended; false
    // when the time ran out first.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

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
    bool stopTask(qint64 taskId, EngineRun::Stop kind);
    void startProgressTimer(const std::shared_ptr<DownloadCtx> &ctx);
    static void stopProgressTimer(DownloadCtx &ctx);
    void progressTick(const std::weak_ptr<DownloadCtx> &weak);
    [[nodiscard]] platform::HttpRequest baseRequest(const DownloadCtx &ctx, const QUrl &url) const;
    // Rebuilds a redirected request of the task for its new URL.
    [[nodiscard]] platform::HttpRequest redirectedRequest(const DownloadCtx &ctx,
                                                          const std::optional<platform::HttpRequest> &from,
                                                          const platform::HttpRequest &to,
                                                          const platform::HttpResponseHead &response) const;

    // Sequential stream. A failure that another attempt may mend (retryOutlook) is tried again
    // after a growing wait, which is reported, up to m_timing.maxAttempts attempts in all;
    // any other fails the run at once.
    Outcome runSequential(const std::shared_ptr<DownloadCtx> &ctxPtr);
    Outcome establishConnection(DownloadCtx &ctx);
    std::expected<ChunkResult, EngineError> downloadCurrentChunk(DownloadCtx &ctx);

    // Parallel ranges.
    [[nodiscard]] static bool shouldUseParallelDownload(DownloadCtx &ctx);
    static Outcome prepareParallelProgressIfNeeded(DownloadCtx &ctx);
    static Outcome preallocateParallelFileIfNeeded(DownloadCtx &ctx);
    Outcome downloadChunksParallel(const std::shared_ptr<DownloadCtx> &ctx);
    Outcome downloadParallelRangeChunk(DownloadCtx &ctx, const QUrl &url, int chunkIndex,
                                       const platform::CancellationToken &cancel, QString &failureDetail);
    static Outcome finalizeParallelProgress(DownloadCtx &ctx);
    static void cancelAllParallelTasks(DownloadCtx &ctx);

    const CoreServices &m_services;
    ProxyConfig m_proxy;
    std::shared_ptr<const ChunkStrategy> m_chunkStrategy;
    Timing m_timing;
    platform::HttpClient m_http;
    EngineTaskTable m_tasks;
    // Declared last, so it goes first: its ticks use everything above.
    std::unique_ptr<platform::SerialQueue> m_progressQueue;
};

} // namespace tarvio
