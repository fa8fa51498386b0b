/*
 * Runs single-resource downloads from start to end, deciding where each one resumes, how it is
 * fetched and when it counts as complete. startDownload turns a progressive plan into a shared
 * context and spawns runTask, which settles file and record, fetches by parallel ranges or as one
 * stream, checks the final length and reports one end. The worker, the progress timer and a caller
 * who pauses meet in that context: progressUpdateLock guards the record and its counters,
 * timerLock the timer. A stop cancels first, then stops the timer, and only then stores the
 * record, so the stored state is the last one written.
 */
#include "engines/download_engine.h"

#include "engines/download_ctx.h"
#include "engines/download_request_headers.h"
#include "engines/google_video_chunk_strategy.h"
#include "engines/write_gather.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "storage/database_manager.h"
#include "storage/download_item.h"
#include "storage/localization.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvio {
namespace {

// Lower bound of the request chunk under a speed limit: a limit of 10'000 bytes per second still
// asks for 65'536 bytes at a time, while a limit of 1'000'000 gives chunks of 1'000'000.
constexpr qint64 kMinRateLimitedChunk = 65'536;

void logTarvio(const QString &text) { platform::logLine(QStringLiteral("[Tarvio] ") + text); }

// An empty result leaves the errno of stat in place, and finishOutputFile builds its error from
// it, so nothing that may change errno belongs between the two.
std::optional<qint64> fileSizeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.st_size);
}

QString plainFailureText(const DownloadFailure &failure) { return describe(failure); }

// Marks the one-chunk sequential record of a run at `resumeLen`.
TaskProgress sequentialRecord(qint64 total, qint64 downloaded) {
    // A total of 1000 gives one chunk over bytes 0 to 999. An unknown total (0 or less) is stored
    // as 0 with the range end -1, so the chunk claims no length of its own.
    TaskProgress progress;
    progress.totalSize = std::max<qint64>(total, 0);
    progress.chunks.append(ChunkProgress{0, 0, total > 0 ? total - 1 : -1, downloaded, false});
    return progress;
}

} // namespace

DownloadEngine::DownloadEngine(const CoreServices &services, DownloadEvents &events,
                               std::shared_ptr<const ChunkStrategy> defaultStrategy)
    : m_services(services),
      m_proxy(services.settings, services.secrets),
      m_chunkStrategy(defaultStrategy ? std::move(defaultStrategy) : std::make_shared<NoChunkStrategy>()),
      m_tasks(events),
      m_progressQueue(std::make_unique<platform::SerialQueue>(QStringLiteral("com.tarvio.download.progress"))) {}

// The work items and timer callbacks hold a raw pointer to the engine, so the members may go only
// after the wait returns. Ranges have tokens of their own and must be cancelled one run at a time,
// or the wait would last until they end by themselves.
DownloadEngine::~DownloadEngine() {
    for (const auto &run : m_tasks.stopAll()) {
        auto &ctx = static_cast<DownloadCtx &>(*run);
        cancelAllParallelTasks(ctx);
        stopProgressTimer(ctx);
    }
    m_tasks.waitUntilIdle();
}

// MARK: - Start, pause, cancel

std::expected<void, StartRefused> DownloadEngine::startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                qint64 speedLimit) {
    if (std::holds_alternative<FragmentPlan>(execution)) {
        logTarvio(QStringLiteral("DownloadEngine 不支持 fragment 计划，忽略"));
        return std::unexpected(unsupportedPlan(execution, QStringLiteral("DownloadEngine")));
    }
    if (const auto *external = std::get_if<ExternalDownloadPlan>(&execution)) {
        logTarvio(QStringLiteral("DownloadEngine 收到 external 计划 (%1: %2)，应由 ExternalDownloadEngine 处理")
                      .arg(rawValue(external->protocol_), platform::withoutUserInfo(external->url).left(80)));
        return std::unexpected(unsupportedPlan(execution, QStringLiteral("DownloadEngine")));
    }
    if (std::holds_alternative<MagnetDownloadPlan>(execution)) {
        logTarvio(QStringLiteral("DownloadEngine 收到 torrent 计划，应由 Aria2cRPCDownloader 处理"));
        return std::unexpected(unsupportedPlan(execution, QStringLiteral("DownloadEngine")));
    }
    const auto &plan = std::get<ProgressiveDownloadPlan>(execution);

    // The context is filled in completely before it is added to the table, because from then on a
    // pause or cancel on another thread can reach it.
    auto ctx = std::make_shared<DownloadCtx>(taskId);
    ctx->url = plan.url;
    ctx->totalSize = std::max<qint64>(plan.totalSize, 0);
    ctx->outputPath = plan.outputPath;
    ctx->headers = plan.headers;
    ctx->requestProfile = plan.requestProfile;
    ctx->chunkStrategy = resolvedChunkStrategy(plan.requestProfile);
    qint64 chunkSize = ctx->chunkStrategy->chunkSize(plan.url);
    ctx->maxConnections = std::max(1, ctx->chunkStrategy->maxConnections(plan.url, plan.maxConnections));
    ctx->chunkRandomizationFloor = ctx->chunkStrategy->chunkRandomizationFloor(plan.url, chunkSize);
    // A limit replaces the chunk size of the strategy, even a size of 0. The randomization floor
    // above has already been taken from the strategy's own size and does not follow the limit.
    if (speedLimit > 0) {
        ctx->rateLimiter = std::make_shared<RateLimiter>(speedLimit);
        chunkSize = std::max(speedLimit, kMinRateLimitedChunk);
    }
    ctx->httpChunkSize = std::max<qint64>(chunkSize, 0);
    ctx->adaptiveChunkSizeCap = ctx->httpChunkSize;
    ctx->progress.totalSize = ctx->totalSize.load();

    if (!m_tasks.add(ctx))
        return std::unexpected(StartRefused{StartRefused::Reason::alreadyRunning, QStringLiteral("task is running")});
    // The stored progress is copied into the work item, since the plan belongs to the caller and
    // may be gone when the run begins. The shared context is captured too and lives as long as the
    // work does.
    m_tasks.spawn([this, ctx, existing = plan.existingProgress] { runTask(ctx, existing); }, ctx);
    return {};
}

bool DownloadEngine::pauseDownload(qint64 taskId) { return stopTask(taskId, EngineRun::Stop::pause); }

bool DownloadEngine::cancelDownload(qint64 taskId) { return stopTask(taskId, EngineRun::Stop::cancel); }

// Pause and cancel share this path and differ only in what is stored afterwards. The table marks
// the run as stopped first; the range tokens and the timer follow, and the record is written last.
// The worker may still be winding down when this returns.
bool DownloadEngine::stopTask(qint64 taskId, EngineRun::Stop kind) {
    const auto run = m_tasks.stop(taskId, kind);
    if (!run)
        return false;
    auto &ctx = static_cast<DownloadCtx &>(*run);
    // The sequential request and every sleep watch the run's token, cancelled by now; the
    // ranges have tokens of their own.
    cancelAllParallelTasks(ctx);
    // No tick may write after the record below.
    stopProgressTimer(ctx);
    if (kind != EngineRun::Stop::pause)
        return true;

    // Without progressReady the run has not settled its record yet, so the snapshot stays empty
    // and the stored record of the earlier run is kept; only the status changes. Detaching under
    // the lock gives the snapshot a list of its own, which can be encoded after the lock is
    // released.
    std::optional<TaskProgress> snapshot;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        if (ctx.progressReady) {
            snapshot = ctx.progress;
            snapshot->chunks.detach();
        }
    }
    DatabaseManager &store = *m_services.taskStore;
    if (snapshot)
        (void)store.updateProgress(taskId, snapshot->downloadedBytes(), encodeTaskProgress(*snapshot));
    (void)store.updateStatus(taskId, DownloadState::paused);
    return true;
}

std::vector<qint64> DownloadEngine::runningTaskIds() const { return m_tasks.taskIds(); }

bool DownloadEngine::waitUntilIdle(std::chrono::milliseconds timeout) { return m_tasks.waitUntilIdle(timeout); }

std::shared_ptr<const ChunkStrategy>
DownloadEngine::resolvedChunkStrategy(const std::optional<DownloadRequestProfile> &profile) const {
    if (!profile || !profile->downloadTuning)
        return m_chunkStrategy;
    switch (profile->downloadTuning->chunkStrategy) {
    case DownloadChunkStrategyKind::none:
        return std::make_shared<NoChunkStrategy>();
    case DownloadChunkStrategyKind::googleVideo:
        return std::make_shared<GoogleVideoChunkStrategy>();
    case DownloadChunkStrategyKind::singleConnection:
        return std::make_shared<SingleConnectionChunkStrategy>();
    }
    return m_chunkStrategy;
}

// MARK: - One run

void DownloadEngine::runTask(const std::shared_ptr<DownloadCtx> &ctx,
                             const std::optional<TaskProgress> &existingProgress) {
    // An earlier run of the task that was stopped may still be writing the file.
    ctx->waitForPredecessor();
    Outcome outcome = executeDownload(ctx, existingProgress);
    if (outcome)
        outcome = finishOutputFile(*ctx);
    // Both outcomes come through here, so the timer is stopped before the end of the run is
    // reported. A failed run also drops its hasher, as no digest will be asked for.
    stopProgressTimer(*ctx);
    if (!outcome)
        ctx->hasher.reset();
    if (ctx->rateLimiter)
        ctx->rateLimiter->reset();
    // Pause and cancel end the run without an event (the table also drops an end that races
    // with them).
    if (ctx->isCancelled())
        return;

    if (outcome) {
        // The running hasher saves reading the file again, but it may give nothing for this size;
        // then the whole file is hashed here. If that fails as well, the task still completes,
        // with an empty digest.
        QString digest = ctx->hasher ? ctx->hasher->finish(ctx->finalSize) : QString();
        if (digest.isEmpty())
            digest = platform::sha256File(ctx->outputPath).value_or(QString());
        m_tasks.complete(ctx, ctx->outputPath, digest);
        return;
    }
    const DownloadFailure failure = downloadFailure(outcome.error());
    logTarvio(QStringLiteral("下载%1 失败: %2").arg(ctx->taskId).arg(plainFailureText(failure)));
    EngineFailure reported = engineFailure(failure, ctx->failureDetail);
    // A working file (".<id>.dl") that could not be written, typically on a full disk, is no
    // help to a later attempt and holds space the user needs: it goes; so does one that holds no
    // downloaded byte (nothing to resume from), also when it was laid out at its full size for
    // the ranges before the server refused them. A file the task writes under its final name is
    // the user's and stays.
    static const QRegularExpression workingFile(QStringLiteral(R"(^\.\d+\.dl$)"));
    const QFileInfo output(ctx->outputPath);
    // The test of progressReady matters: a run that fails before its record is settled also shows
    // zero bytes, although the file may hold data of an earlier run.
    const bool holdsNoDownloadedByte = [&] {
        std::lock_guard guard(ctx->progressUpdateLock);
        return ctx->progressReady && ctx->progress.downloadedBytes() == 0;
    }();
    // For example ".42.dl" is removed when one of the three conditions holds, while "video.mp4" is
    // kept under all of them. The name is tested before the removal, which is the last operand and
    // runs only when everything else agrees.
    if ((reported.code == EngineFailure::Code::fileSystem || holdsNoDownloadedByte ||
         (output.exists() && output.size() == 0)) &&
        workingFile.match(output.fileName()).hasMatch() && QFile::remove(ctx->outputPath))
        logTarvio(QStringLiteral("下载%1 已删除临时文件 %2").arg(ctx->taskId).arg(ctx->outputPath));
    m_tasks.fail(ctx, std::move(reported));
}

DownloadEngine::Outcome DownloadEngine::executeDownload(const std::shared_ptr<DownloadCtx> &ctxPtr,
                                                        const std::optional<TaskProgress> &existingProgress) {
    DownloadCtx &ctx = *ctxPtr;
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    const qint64 total = ctx.totalSize.load();
    const QByteArray path = QFile::encodeName(ctx.outputPath);

    // The decision is worked out from the record and the file size without touching either; the
    // block below carries it out. This must come after waitForPredecessor in runTask, or the size
    // could still be changing.
    const ResumeDecision decision =
        decideResume(existingProgress, total, ctx.maxConnections, fileSizeOf(ctx.outputPath));
    {
        // Settle the file and the record together, unless a pause came first: then the file and
        // the stored record of the earlier run stay exactly as they are.
        std::lock_guard guard(ctx.progressUpdateLock);
        if (ctx.isCancelled())
            return std::unexpected(CancellationError{});
        bool fileOk = true;
        switch (decision.fileAction) {
        case ResumeDecision::FileAction::keep:
            break;
        case ResumeDecision::FileAction::recreate:
            ::unlink(path.constData());
            break;
        case ResumeDecision::FileAction::truncate:
            fileOk = ::truncate(path.constData(), decision.truncateTo) == 0;
            break;
        }
        // Opening without O_TRUNC creates a missing file and keeps the prefix of an existing one.
        // The descriptor is closed at once: the point is to fail here, before any request, when
        // the file cannot be written.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            fileOk = false;
        else
            ::close(fd);
        if (!fileOk)
            return std::unexpected(outputFileWriteFailed(errno));
        if (decision.parallelProgress) {
            ctx.progress = *decision.parallelProgress;
            ctx.progress.chunks.detach();
        } else {
            ctx.progress = sequentialRecord(total, decision.resumeLen);
        }
        ctx.resumeLen = decision.resumeLen;
        ctx.byteCounter = decision.resumeLen;
        // Set under the same lock as the record and counters, so a pause sees either no record at
        // all or one that matches the file.
        ctx.progressReady = true;
    }
    if (!decision.reason.isEmpty())
        logTarvio(QStringLiteral("下载%1 %2").arg(ctx.taskId).arg(decision.reason));
    // The callback may hold a raw pointer because the context owns the hasher, which therefore
    // does not outlive it.
    ctx.hasher = std::make_unique<PrefixHasher>(ctx.outputPath, [raw = &ctx] { return raw->finishedPrefix(); });

    startProgressTimer(ctxPtr);
    logTarvio(QStringLiteral("下载%1 开始: total=%2 chunkSize=%3 maxConn=%4 url=%5…")
                  .arg(ctx.taskId)
                  .arg(total)
                  .arg(ctx.httpChunkSize)
                  .arg(ctx.maxConnections)
                  .arg(platform::withoutUserInfo(ctx.url).left(80)));

    // With a known total and all bytes present no request is sent. The chunks are marked full so
    // that the record agrees, and finishOutputFile still compares the real file length with the
    // total.
    if (total >= 1 && decision.resumeLen >= total) {
        logTarvio(QStringLiteral("下载%1 文件已完整 (resume=%2 >= total=%3)，直接完成")
                      .arg(ctx.taskId)
                      .arg(decision.resumeLen)
                      .arg(total));
        std::lock_guard guard(ctx.progressUpdateLock);
        for (ChunkProgress &chunk : ctx.progress.chunks) {
            chunk.downloaded = std::max<qint64>(chunk.length(), 0);
            chunk.completed = true;
        }
        return {};
    }

    // A second round happens at most once, since parallelTotalAdopted is set before the loop
    // repeats. The condition is evaluated again with the new total and may then choose the single
    // stream. Success, and any error not handled here, returns from inside the loop.
    while (shouldUseParallelDownload(ctx)) {
        Outcome outcome = prepareParallelProgressIfNeeded(ctx);
        if (outcome)
            outcome = preallocateParallelFileIfNeeded(ctx);
        if (outcome)
            outcome = downloadChunksParallel(ctxPtr);
        // A server that ignores Range can only send the file whole: the run starts over as one
        // stream from byte 0, as a single connection does.
        if (!outcome && ctx.parallelRangesIgnored && !ctx.isCancelled()) {
            logTarvio(QStringLiteral("下载%1 服务端忽略 Range，改为单连接从头下载").arg(ctx.taskId));
            if (!startOverAsOneStream(ctx))
                return std::unexpected(outputFileWriteFailed(errno));
            break;
        }
        // Ranges laid out for an estimated total that the server contradicts before any byte
        // was written: laid out again, once, for the server's total (or streamed, when the
        // real file is small).
        const auto *error = outcome ? nullptr : std::get_if<DownloadError>(&outcome.error());
        if (!error || error->kind != DownloadError::Kind::sizeChanged || ctx.parallelTotalAdopted ||
            ctx.isCancelled() || !adoptServerTotal(ctx, error->actualSize))
            return outcome;
        ctx.parallelTotalAdopted = true;
        // The file may already be laid out at the length of the old total. Emptying it lets the
        // next round, parallel or sequential, start from a file that holds nothing, as the reset
        // record says.
        if (::truncate(path.constData(), 0) != 0)
            return std::unexpected(outputFileWriteFailed(errno));
    }
    return runSequential(ctxPtr);
}

// The record is reset before the file is cut, so a snapshot taken in between claims no bytes that
// the file is about to lose. On false, the caller reads errno for the cause.
bool startOverAsOneStream(DownloadCtx &ctx) {
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        ++ctx.contentGeneration;
        ctx.resumeLen = 0;
        ctx.byteCounter = 0;
        ctx.progress = sequentialRecord(ctx.totalSize.load(), 0);
    }
    return ::truncate(QFile::encodeName(ctx.outputPath).constData(), 0) == 0;
}

// Refuses once any byte is counted or resumed, because those bytes were placed by the old layout.
// Otherwise a planned 1000 against a server total of 800 becomes a total of 800 and one empty
// chunk over 0 to 799; a server total of 0 or less is kept as unknown.
bool adoptServerTotal(DownloadCtx &ctx, qint64 serverTotal) {
    qint64 planned = 0;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        if (ctx.byteCounter > 0 || ctx.resumeLen > 0)
            return false;
        planned = ctx.totalSize.load();
        ctx.totalSize = std::max<qint64>(serverTotal, 0);
        ctx.progress = sequentialRecord(ctx.totalSize.load(), 0);
    }
    logTarvio(QStringLiteral("下载%1 服务端总长 %2 与任务总长 %3 不同，以服务端为准")
                  .arg(ctx.taskId)
                  .arg(serverTotal)
                  .arg(planned));
    return true;
}

// The file holds exactly the bytes of the resource: cut what lies beyond the end (a longer
// file from an earlier run), and never call it complete when it is short.
DownloadEngine::Outcome DownloadEngine::finishOutputFile(DownloadCtx &ctx) {
    // The expected length comes from the task's total, else from the total in the record, else
    // from the bytes counted. With a task total of 0 and a recorded total of 5000, it is 5000.
    qint64 expected = 0;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        const qint64 total = ctx.totalSize.load();
        expected = total > 0 ? total : ctx.progress.totalSize;
        if (total <= 0 && ctx.progress.totalSize <= 0)
            expected = ctx.byteCounter;
    }
    const QByteArray path = QFile::encodeName(ctx.outputPath);
    const auto size = fileSizeOf(ctx.outputPath);
    if (!size)
        return std::unexpected(outputFileWriteFailed(errno));
    // With 1000 bytes expected, a file of 1200 is cut to 1000, and one of 900 fails the run. This
    // check follows the retry loop, so the error goes straight to runTask and is reported.
    if (*size > expected && ::truncate(path.constData(), expected) != 0)
        return std::unexpected(outputFileWriteFailed(errno));
    if (*size < expected)
        return std::unexpected(DownloadError::retryNeeded(
            QStringLiteral("文件不完整: %1 < %2").arg(*size).arg(expected)));
    ctx.finalSize = expected;
    return {};
}

platform::HttpRequest DownloadEngine::baseRequest(const DownloadCtx &ctx, const QUrl &url) const {
    platform::HttpRequest request;
    request.url = url;
    // The task's headers were given for its own URL; a resolved URL elsewhere (where a redirect
    // led) gets only what may go to any host.
    const auto headers = DownloadRequestHeaders::build(url, ctx.requestProfile, ctx.headers, m_services.cookieStore.get(),
                                                       QUrl(ctx.url));
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    request.idleTimeoutMs = int(m_timing.requestIdleTimeout.count());
    request.connectTimeoutMs = int(m_timing.connectTimeout.count());
    // The block is a tenth of a second's allowance within fixed bounds: a limit of 1'000'000 gives
    // 100'000 bytes, one of 50'000 is raised to 16'384, and one of 10'000'000 is cut to 524'288.
    if (ctx.rateLimiter) {
        // Small blocks keep a limited transfer smooth.
        request.receiveBufferBytes = int(std::clamp<qint64>(ctx.rateLimiter->bytesPerSecond() / 10, 16 * 1024, 512 * 1024));
    }
    m_proxy.apply(request);
    return request;
}

platform::HttpRequest DownloadEngine::redirectedRequest(const DownloadCtx &ctx,
                                                        const std::optional<platform::HttpRequest> &from,
                                                        const platform::HttpRequest &to,
                                                        const platform::HttpResponseHead &response) const {
    return DownloadRequestHeaders::redirected(from, to, response, ctx.requestProfile, ctx.headers,
                                              m_services.cookieStore.get(), QUrl(ctx.url));
}

// MARK: - Progress timer

void DownloadEngine::startProgressTimer(const std::shared_ptr<DownloadCtx> &ctx) {
    // The lock covers both the check and the start. A stop cancels before it takes this lock, so
    // either the check sees the cancellation or the stop finds the timer and ends it. Here
    // progressUpdateLock is taken inside timerLock; keep that order.
    std::lock_guard guard(ctx->timerLock);
    if (ctx->isCancelled())
        return;
    {
        std::lock_guard progressGuard(ctx->progressUpdateLock);
        // Starting from the resumed count keeps bytes of an earlier run out of the first speed
        // figure.
        ctx->lastReportedBytes = ctx->byteCounter;
    }
    ctx->lastReportTime = std::chrono::steady_clock::now();
    // The context owns the timer, so a shared pointer in the callback would form a cycle and
    // neither would be freed.
    std::weak_ptr<DownloadCtx> weak = ctx;
    ctx->timer = std::make_unique<platform::RepeatingTimer>(*m_progressQueue, m_timing.progressInterval,
                                                            [this, weak] { progressTick(weak); });
    ctx->timer->start();
}

void DownloadEngine::stopProgressTimer(DownloadCtx &ctx) {
    std::lock_guard guard(ctx.timerLock);
    if (ctx.timer)
        ctx.timer->stop();
}

// The last-report fields need no lock: they are set before the timer starts and afterwards change
// only here, on the serial progress queue. Event and stored record come from one snapshot, so
// their byte counts agree.
void DownloadEngine::progressTick(const std::weak_ptr<DownloadCtx> &weak) {
    const auto ctx = weak.lock();
    if (!ctx || ctx->isCancelled())
        return;
    const TaskProgress snapshot = ctx->progressSnapshot();
    const qint64 downloaded = snapshot.downloadedBytes();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - ctx->lastReportTime).count();
    const qint64 delta = downloaded - ctx->lastReportedBytes;
    ctx->lastReportedBytes = downloaded;
    ctx->lastReportTime = now;

    DownloadProgress progress;
    progress.downloadedBytes = downloaded;
    // A task stored without a size shows the size the server named.
    progress.totalBytes = ctx->totalSize.load() > 0 ? ctx->totalSize.load() : ctx->reportedTotal.load();
    // The bytes of this interval as a rate: the interval is about m_timing.progressInterval, but
    // a busy queue may tick late.
    progress.bytesPerSecond = seconds > 0 ? qint64(std::llround(double(delta) / seconds)) : delta;
    m_tasks.progress(ctx, progress);
    (void)m_services.taskStore->updateProgress(ctx->taskId, downloaded, encodeTaskProgress(snapshot));
}

// MARK: - Resume

DownloadEngine::ResumeDecision DownloadEngine::decideResume(const std::optional<TaskProgress> &stored, qint64 totalSize,
                                                            int connections, std::optional<qint64> fileSize) {
    using FileAction = ResumeDecision::FileAction;
    // The cases are tried from the least information to the most, and the first that fits returns:
    // no record, a record without chunks, another total, a fitting parallel layout, a single chunk
    // from byte 0, and last any other set of ranges.
    const qint64 total = std::max<qint64>(totalSize, 0);
    ResumeDecision decision;
    const auto restart = [&](QString reason) {
        decision = {};
        if (fileSize && *fileSize > 0) {
            decision.fileAction = FileAction::truncate;
            decision.truncateTo = 0;
        }
        decision.reason = std::move(reason);
        return decision;
    };
    // Keeps the first `prefix` bytes and drops what lies beyond them on disk.
    const auto keepPrefix = [&](qint64 prefix, QString reason) {
        // With a prefix of 5000, a file of 8000 is cut to 5000, while a file of 3000 lowers the
        // prefix to 3000 and is kept. A missing file counts as 0, so the download starts at the
        // beginning.
        decision = {};
        decision.resumeLen = std::max<qint64>(0, std::min(prefix, fileSize.value_or(0)));
        if (fileSize && *fileSize > decision.resumeLen) {
            decision.fileAction = FileAction::truncate;
            decision.truncateTo = decision.resumeLen;
        }
        decision.reason = std::move(reason);
        return decision;
    };

    // Bytes on disk that no record vouches for are not reused. Without a file the default decision
    // stands, and executeDownload creates one.
    if (!stored) {
        if (fileSize) {
            decision.fileAction = FileAction::recreate;
            decision.reason = QStringLiteral("无DB进度，已清空已有文件重新开始");
        }
        return decision;
    }
    if (stored->chunks.isEmpty()) {
        // A record without claims: the file's own size is the prefix, when it can be one.
        if (!fileSize)
            return decision;
        if (total >= 1 && *fileSize > total)
            return restart(QStringLiteral("已有文件 %1 字节超过总长 %2，从头下载").arg(*fileSize).arg(total));
        decision.resumeLen = *fileSize;
        return decision;
    }
    if (stored->totalSize != total)
        return restart(QStringLiteral("存储进度的总长 %1 与任务总长 %2 不符，从头下载").arg(stored->totalSize).arg(total));

    const int n = stored->chunks.size();
    // With 4 connections a stored layout may have 4 ranges, or 5 chunks when a completed prefix
    // comes first.
    if (total >= 1 && (n == connections || n == connections + 1) &&
        parallelChunksAreWellFormed(stored->chunks, total, connections)) {
        TaskProgress progress = *stored;
        qint64 claimedEnd = 0;
        for (ChunkProgress &chunk : progress.chunks) {
            const qint64 length = std::max<qint64>(chunk.length(), 0);
            chunk.downloaded = std::clamp<qint64>(chunk.downloaded, 0, length);
            // The flag is derived again from the clamped count, so a stored "completed" does not
            // hide a range that is short of bytes.
            chunk.completed = chunk.downloaded >= length;
            if (chunk.downloaded > 0)
                claimedEnd = std::max(claimedEnd, chunk.rangeStart + chunk.downloaded);
        }
        // The claimed end is a position, not a sum. Ranges 0 to 499 with 200 bytes and 500 to 999
        // with 100 resume at 300 bytes but need a file of at least 600. A missing file counts as
        // -1 and restarts even when nothing was claimed.
        if (fileSize.value_or(-1) < claimedEnd)
            return restart(QStringLiteral("文件短于存储进度，从头下载"));
        decision.parallelProgress = progress;
        decision.resumeLen = progress.downloadedBytes();
        return decision;
    }
    if (n == 1 && stored->chunks.first().rangeStart == 0) {
        qint64 downloaded = std::max<qint64>(stored->chunks.first().downloaded, 0);
        if (total >= 1)
            downloaded = std::min(downloaded, total);
        return keepPrefix(downloaded, {});
    }
    // Ranges laid out for another connection count: only their contiguous run from byte 0 is
    // a prefix of the file.
    QList<ChunkProgress> chunks = stored->chunks;
    std::sort(chunks.begin(), chunks.end(),
              [](const ChunkProgress &a, const ChunkProgress &b) { return a.rangeStart < b.rangeStart; });
    // Chunks 0 to 499 complete, 500 to 999 with 200 bytes and 1000 to 1499 with 300 give a prefix
    // of 700: the walk ends at the first short chunk, and the later 300 bytes are dropped. A gap
    // or overlap ends it too, since each start must equal the prefix so far.
    qint64 prefix = 0;
    for (const ChunkProgress &chunk : chunks) {
        if (chunk.rangeStart != prefix || chunk.length() <= 0)
            break;
        const qint64 downloaded = std::clamp<qint64>(chunk.downloaded, 0, chunk.length());
        prefix += downloaded;
        if (downloaded < chunk.length())
            break;
    }
    if (total >= 1)
        prefix = std::min(prefix, total);
    return keepPrefix(prefix, QStringLiteral("存储的分段与连接数 %1 不符，保留连续前缀 %2 字节").arg(connections).arg(prefix));
}

// Under a limit the buffer holds a twentieth of a second's allowance, so writes keep pace with a
// slow transfer: 100'000 bytes per second would give 5'000 and is raised to 16'384. The clamp
// needs kDefaultCapacity to be no smaller than that floor.
qint64 writeGatherBytes(const DownloadCtx &ctx) {
    if (!ctx.rateLimiter)
        return WriteGather::kDefaultCapacity;
    return std::clamp<qint64>(ctx.rateLimiter->bytesPerSecond() / 20, 16 * 1024, WriteGather::kDefaultCapacity);
}

// pwrite may take only part of the data, so the loop moves pointer, size and offset on by what was
// written and repeats after an interrupting signal. It does not use the descriptor's file
// position, so writers at different offsets do not disturb one another. On false, errno tells the
// cause and earlier parts may already be in the file.
bool writeAt(int fd, const char *data, qint64 size, qint64 offset) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

QString bodyForLog(const QByteArray &body) {
    if (body.isEmpty())
        return QStringLiteral("(empty)");
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder does its work when its result is converted to a QString, so the text must be
    // built before hasError is asked. Bytes that are not valid UTF-8 are logged by size only, such
    // as "(binary 300B)".
    const QString text = decoder(body);
    if (decoder.hasError())
        return QStringLiteral("(binary %1B)").arg(body.size());
    return text;
}

// A status of 0 or less means there is none to show, and the text then names just the host.
QString requestDetail(const QString &host, int status) {
    QString detail = QStringLiteral("host=%1").arg(host);
    if (status > 0)
        detail += QStringLiteral(" status=%1").arg(status);
    return detail;
}

} // namespace tarvio
