// Parallel ranges: the missing part of a file of known size split into one contiguous range per
// connection, all fetched at once into a preallocated file, each written at its own offset.
#include "engines/download_ctx.h"
#include "engines/download_engine.h"
#include "engines/response_head_policy.h"
#include "engines/write_gather.h"
#include "platform/cancellation_token.h"
#include "platform/dispatch.h"
#include "platform/log.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <semaphore>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio {
namespace {

// Treats the chunk list in ctx.progress as both the plan and the resume record: it is accepted or
// rebuilt, the file is sized to its full length, and one task per unfinished chunk then loops over
// bounded requests. Within a request the head hook judges the answer and opens the file, the data
// hook clips and gathers bytes, and the writer advances the disk offset and the chunk's count.
// Progress, file writes and the token list each have their own lock. The first real error cancels
// the sibling ranges and becomes the result. Preparing and preallocating must precede the ranges,
// which open the file without creating it.
constexpr qint64 kParallelThreshold = 2'097'152;
// Limits what is kept of an error body for the log; the rest is received and dropped.
constexpr qint64 kMax403BodyBytes = 4096;
// Upper bound of one request, not of a chunk: a chunk of 20 MiB goes out as requests of 8, 8 and 4
// MiB.
constexpr qint64 kParallelRequestBytes = 8 * 1024 * 1024;
constexpr int kRangeReceiveBufferBytes = 128 * 1024;

void logTarvio(const QString &text) { platform::logLine(QStringLiteral("[Tarvio] ") + text); }

// What one range request did, as its hooks saw it.
struct ParallelRangeDelegate {
    // The range's token: cancelled by a stop of the run or the failure of a sibling range.
    const platform::CancellationToken *cancel = nullptr;
    // Position in ctx.progress.chunks, not in the list of pending ranges.
    int chunkIndex = 0;
    // The request as last sent, redirects included; a failure takes its host from here.
    std::optional<platform::HttpRequest> currentRequest;
    std::optional<EngineError> error;
    // First byte this request asks for, which lies past the chunk's start once part of the chunk
    // is done.
    qint64 expectedRangeStart = 0;
    qint64 rangeEnd = 0;  // inclusive
    // Where the next byte that arrives belongs, and where the next gathered bytes go: the bytes
    // between the two are held in `gather`.
    qint64 writeOffset = 0;
    qint64 diskOffset = 0;
    WriteGather *gather = nullptr;  // the range's, kept from request to request
    int fd = -1;
    int status = 0;
    // Being set, even to an empty array, is what tells the data hook that the body is an error
    // page and not file content.
    std::optional<QByteArray> errorResponseBody;

    ~ParallelRangeDelegate() { closeFile(); }
    // Resetting fd makes a second call harmless, so the destructor may follow an explicit close.
    void closeFile() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Keeps the first error: later ones are usually consequences of it.
    void record(const EngineError &e) {
        if (!error)
            error.emplace(e);
    }
};

// Returning false ends the request before its body. A reason is recorded only for failures, so a
// stop without a recorded error is not taken for one.
bool handleRangeResponse(DownloadCtx &ctx, ParallelRangeDelegate &delegate, const platform::HttpResponseHead &head) {
    if (delegate.cancel->isCancelled())
        return false;
    delegate.status = head.status;
    ResponseHeadQuery query;
    query.mode = ResponseHeadQuery::Mode::range;
    query.requestedStart = delegate.expectedRangeStart;
    query.taskTotal = ctx.totalSize.load();
    // Only a 416 needs to know whether the chunk is already whole. The length test keeps an empty
    // chunk from counting as data on disk.
    if (head.status == 416) {
        std::lock_guard guard(ctx.progressUpdateLock);
        const ChunkProgress &chunk = ctx.progress.chunks.at(delegate.chunkIndex);
        query.rangeOnDisk = chunk.length() > 0 && chunk.downloaded >= chunk.length();
    }
    const ResponseHeadVerdict verdict = judgeResponseHead(head, query);
    if (!verdict.note.isEmpty())
        logTarvio(QStringLiteral("并行段 %1-%2: %3").arg(delegate.expectedRangeStart).arg(delegate.rangeEnd).arg(verdict.note));
    // Raised on the context because the delegate dies with this request, while the fact concerns
    // the whole run.
    if (verdict.rangesIgnored)
        ctx.parallelRangesIgnored = true;
    switch (verdict.action) {
    case ResponseHeadVerdict::Action::write:
    case ResponseHeadVerdict::Action::writeFromStart:
        // Neither O_CREAT nor O_TRUNC: the file was preallocated, and truncating it here would
        // wipe what the sibling ranges have written.
        delegate.fd = ::open(QFile::encodeName(ctx.outputPath).constData(), O_WRONLY | O_CLOEXEC);
        if (delegate.fd < 0) {
            delegate.record(outputFileWriteFailed(errno));
            return false;
        }
        return true;
    case ResponseHeadVerdict::Action::readErrorBody:
        delegate.errorResponseBody = QByteArray();
        return true;
    case ResponseHeadVerdict::Action::atEnd:
        return false;
    case ResponseHeadVerdict::Action::fail:
        delegate.record(*verdict.error);
        return false;
    }
    return false;
}

// Writes gathered bytes of the range at their place in the file and counts them as done. The
// ranges of a task write one at a time: their writes would otherwise contend for the file's
// lock in the kernel, which spins while it waits.
bool writeRangeBytes(DownloadCtx &ctx, ParallelRangeDelegate &delegate, const char *data, qint64 size) {
    {
        std::lock_guard guard(ctx.fileWriteLock);
        if (delegate.fd < 0 || !writeAt(delegate.fd, data, size, delegate.diskOffset)) {
            delegate.record(outputFileWriteFailed(errno));
            return false;
        }
    }
    delegate.diskOffset += size;
    // The write lock is released by now, so no range holds both locks at once. The chunk's count
    // and the task's counter change under one lock and stay in step.
    std::lock_guard guard(ctx.progressUpdateLock);
    ChunkProgress &chunk = ctx.progress.chunks[delegate.chunkIndex];
    const qint64 length = chunk.length();
    // handleRangeData has already clipped the bytes to the request, so the clamp only backs up the
    // rule that a chunk never counts more than its length.
    chunk.downloaded = std::min(chunk.downloaded + size, length);
    if (chunk.downloaded >= length)
        chunk.completed = true;
    ctx.byteCounter += size;
    return true;
}

bool handleRangeData(DownloadCtx &ctx, ParallelRangeDelegate &delegate, const char *data, qint64 size) {
    if (delegate.cancel->isCancelled())
        return false;
    // Goes on returning true past the limit so that the request ends normally. With 4000 bytes
    // kept, a piece of 500 adds 96.
    if (delegate.errorResponseBody) {
        const qint64 room = kMax403BodyBytes - delegate.errorResponseBody->size();
        if (room > 0)
            delegate.errorResponseBody->append(data, qsizetype(std::min(room, size)));
        return true;
    }
    if (ctx.rateLimiter) {
        // The token is checked again afterwards, because a stop may have come while the limiter
        // held this piece back.
        ctx.rateLimiter->consume(size, *delegate.cancel);
        if (delegate.cancel->isCancelled())
            return false;
    }
    // Bytes past the range belong to the next range; they are not ours to write.
    const qint64 room = delegate.rangeEnd + 1 - delegate.writeOffset;
    // With rangeEnd 999 and writeOffset 990 there is room for 10 bytes, so a piece of 64 is cut to
    // 10.
    const qint64 usable = std::min(size, room);
    if (usable <= 0)
        return false;
    if (!delegate.gather->push(data, usable,
                              [&](const char *bytes, qint64 count) { return writeRangeBytes(ctx, delegate, bytes, count); }))
        return false;
    // Counts accepted bytes, held ones included; diskOffset catches up when the gather buffer is
    // written out.
    delegate.writeOffset += usable;
    // A clipped piece means the request has all it asked for: false stops the transfer, and no
    // error is recorded.
    return usable == size;
}

} // namespace

// Needs several connections, a known size and something missing. A remainder at or below the
// threshold still goes parallel if the record is already split, since its chunks may have gaps
// that one front-to-back count cannot describe.
bool DownloadEngine::shouldUseParallelDownload(DownloadCtx &ctx) {
    if (ctx.maxConnections <= 1 || ctx.totalSize.load() <= 0)
        return false;
    std::lock_guard guard(ctx.progressUpdateLock);
    const qint64 missing = ctx.totalSize.load() - ctx.progress.downloadedBytes();
    if (missing <= 0)
        return false;
    return missing > kParallelThreshold ||
           parallelChunksAreWellFormed(ctx.progress.chunks, ctx.totalSize.load(), ctx.maxConnections);
}

// Accepts two shapes: one chunk per connection, or a completed prefix followed by one chunk per
// connection. Either must cover the file from byte 0 to its end without gap or overlap. Both
// callers hold progressUpdateLock, so it takes no lock itself.
bool DownloadEngine::parallelChunksAreWellFormed(const QList<ChunkProgress> &chunks, qint64 totalSize, int connections) {
    if (connections <= 1 || chunks.isEmpty())
        return false;
    // For a total of 100, chunks 0-49 and 50-99 move expectedStart to 50 and then 100, which
    // matches. With 0-49 and 60-99 the second chunk fails, as 50 was expected.
    const auto contiguous = [&](qsizetype from, qint64 expectedStart) {
        for (qsizetype i = from; i < chunks.size(); ++i) {
            const ChunkProgress &chunk = chunks.at(i);
            if (chunk.rangeStart != expectedStart || chunk.rangeEnd < chunk.rangeStart || chunk.rangeEnd >= totalSize)
                return false;
            expectedStart = chunk.rangeEnd + 1;
        }
        return expectedStart == totalSize;
    };
    // A changed connection count therefore invalidates the record: four chunks do not fit a run
    // with eight connections.
    if (chunks.size() == connections)
        return contiguous(0, 0);
    if (chunks.size() == connections + 1) {
        const ChunkProgress &prefix = chunks.first();
        // The prefix must be flagged complete, as the contiguity check looks only at positions.
        if (!prefix.completed || prefix.rangeStart != 0 || prefix.rangeEnd < 0 || prefix.rangeEnd > totalSize - 1)
            return false;
        return contiguous(1, prefix.rangeEnd + 1);
    }
    return false;
}

// For 10 bytes, no prefix and 3 connections the boundaries are 0, 3, 6 and 10, giving chunks 0-2,
// 3-5 and 6-9.
QList<ChunkProgress> DownloadEngine::buildParallelChunkList(qint64 totalSize, qint64 prefixCompleteBytes, int connections) {
    QList<ChunkProgress> chunks;
    // A negative prefix becomes 0 and one beyond the file becomes the file's size. The inner max
    // keeps the upper bound from falling below the lower one, which std::clamp requires.
    const qint64 prefix = std::clamp<qint64>(prefixCompleteBytes, 0, std::max<qint64>(totalSize, 0));
    if (prefix >= 1)
        chunks.append(ChunkProgress{0, 0, prefix - 1, prefix, true});
    if (prefix >= totalSize || connections < 1)
        return chunks;
    const qint64 missing = totalSize - prefix;
    const int firstIndex = chunks.size();
    for (int d = 0; d < connections; ++d) {
        // Multiplying before dividing spreads the remainder and makes each end meet the next
        // start; the last chunk ends at totalSize - 1.
        const qint64 start = prefix + qint64(d) * missing / connections;
        const qint64 end = prefix + qint64(d + 1) * missing / connections - 1;
        // With fewer missing bytes than connections some chunks are empty. They are born completed
        // so that no request is made for them: 2 bytes over 4 connections leave the first and
        // third empty.
        chunks.append(ChunkProgress{firstIndex + d, start, end, 0, end - start + 1 <= 0});
    }
    return chunks;
}

std::optional<qint64> DownloadEngine::parseContentRangeStart(const QByteArray &header) {
    return contentRangeStart(header);
}

std::optional<qint64> DownloadEngine::parseContentRangeTotal(const QByteArray &header) {
    return contentRangeTotal(header);
}

DownloadEngine::Outcome DownloadEngine::prepareParallelProgressIfNeeded(DownloadCtx &ctx) {
    if (ctx.totalSize.load() <= 0)
        return std::unexpected(DownloadError::retryNeeded(QStringLiteral("并行下载需要已知总长")));
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        if (!parallelChunksAreWellFormed(ctx.progress.chunks, ctx.totalSize.load(), ctx.maxConnections)) {
            // Only the first chunk's count survives a rebuild, taken as a run from byte 0. A
            // sequential record with 300 bytes becomes a prefix of 300; bytes held by later chunks
            // of a rejected split are fetched again.
            const qint64 prefix = ctx.progress.chunks.isEmpty() ? 0 : ctx.progress.chunks.first().downloaded;
            ctx.progress.chunks = buildParallelChunkList(ctx.totalSize.load(), prefix, ctx.maxConnections);
        }
        ctx.progress.totalSize = ctx.totalSize.load();
        // Derived from the chunks anew, because a rebuild may have dropped bytes that were counted
        // before.
        ctx.byteCounter = ctx.progress.downloadedBytes();
        ctx.resumeLen = ctx.byteCounter;
    }
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    return {};
}

// Gives the file its final length so that each range can write at its own offset. From then on the
// file's size says nothing about progress; only the chunk record does.
DownloadEngine::Outcome DownloadEngine::preallocateParallelFileIfNeeded(DownloadCtx &ctx) {
    if (ctx.totalSize.load() <= 0)
        return {};
    // Without O_TRUNC the bytes of an earlier run survive.
    const int fd = ::open(QFile::encodeName(ctx.outputPath).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(outputFileWriteFailed(errno));
    const bool ok = ::ftruncate(fd, off_t(ctx.totalSize.load())) == 0;
    // Saved at once, since close may overwrite errno.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok)
        return std::unexpected(outputFileWriteFailed(savedErrno));
    return {};
}

// The list is swapped out under the lock and cancelled outside it. A second call finds an empty
// list and does nothing.
void DownloadEngine::cancelAllParallelTasks(DownloadCtx &ctx) {
    QList<std::shared_ptr<platform::CancellationToken>> tasks;
    {
        std::lock_guard guard(ctx.parallelTasksLock);
        tasks.swap(ctx.parallelTasks);
    }
    for (const auto &token : tasks)
        token->cancel();
}

DownloadEngine::Outcome DownloadEngine::downloadChunksParallel(const std::shared_ptr<DownloadCtx> &ctxPtr) {
    DownloadCtx &ctx = *ctxPtr;
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    const QUrl url(ctx.url, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::unexpected(DownloadError::invalidUrl());

    QList<int> pending;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        for (int i = 0; i < ctx.progress.chunks.size(); ++i) {
            const ChunkProgress &chunk = ctx.progress.chunks.at(i);
            // A chunk that is full but not yet flagged is skipped too; finalizeParallelProgress
            // sets its flag.
            if (!chunk.completed && chunk.downloaded < chunk.length())
                pending.append(i);
        }
    }
    if (pending.isEmpty())
        return finalizeParallelProgress(ctx);

    struct Shared {
        explicit Shared(int permits) : semaphore(permits) {}
        // The template argument is the most permits the semaphore must support, so the clamp below
        // uses the same 1024.
        std::counting_semaphore<1024> semaphore;
        std::mutex lock;
        std::optional<EngineError> firstError;
        QString firstErrorDetail;
    };
    auto shared = std::make_shared<Shared>(std::clamp(ctx.maxConnections, 1, 1024));

    // Every range gets its token before any starts, so that a failing range stops also those
    // still waiting for a connection.
    QList<std::shared_ptr<platform::CancellationToken>> tokens;
    for (qsizetype i = 0; i < pending.size(); ++i)
        tokens.append(std::make_shared<platform::CancellationToken>());
    {
        std::lock_guard guard(ctx.parallelTasksLock);
        ctx.parallelTasks = tokens;
    }
    // A stop cancels the run's token before it takes the list: one that took it before the
    // tokens were in it is seen here.
    if (ctx.isCancelled())
        cancelAllParallelTasks(ctx);

    // The tasks hold this by reference, so no return may come between the first spawn and wait().
    platform::WaitGroup group;
    for (qsizetype i = 0; i < pending.size(); ++i) {
        // Counted before the spawn; otherwise wait() could see zero while a task has yet to begin.
        group.add();
        // The worker keeps the context alive until the group is done, so the range holds it by
        // pointer: nothing of the task may outlive group.done().
        DownloadCtx *rangeCtx = ctxPtr.get();
        m_tasks.spawn([this, rangeCtx, shared, url, index = pending.at(i), token = tokens.at(i), &group] {
            // A task cancelled while waiting here still takes its permit, then returns at the
            // first check in downloadParallelRangeChunk.
            shared->semaphore.acquire();
            QString detail;
            const Outcome outcome = downloadParallelRangeChunk(*rangeCtx, url, index, *token, detail);
            if (!outcome) {
                bool first = false;
                {
                    std::lock_guard guard(shared->lock);
                    // Siblings stopped by the first failure report cancellation; keeping that
                    // would hide the real cause.
                    if (!shared->firstError && !std::holds_alternative<CancellationError>(outcome.error())) {
                        shared->firstError = outcome.error();
                        shared->firstErrorDetail = detail;
                        first = true;
                    }
                }
                if (first)
                    cancelAllParallelTasks(*rangeCtx);
            }
            shared->semaphore.release();
            group.done();
        });
    }
    group.wait();
    cancelAllParallelTasks(ctx);

    // Checked before firstError, so a stopped run reports cancellation even if a range failed as
    // well.
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    {
        std::lock_guard guard(shared->lock);
        if (shared->firstError) {
            // Each task fills its own string, and the context is written only here, after all
            // tasks are done.
            ctx.failureDetail = shared->firstErrorDetail;
            return std::unexpected(*shared->firstError);
        }
    }
    return finalizeParallelProgress(ctx);
}

// Fills failureDetail only when a request recorded an error; a cancellation or an empty answer
// leaves it untouched.
DownloadEngine::Outcome DownloadEngine::downloadParallelRangeChunk(DownloadCtx &ctx, const QUrl &url, int chunkIndex,
                                                                   const platform::CancellationToken &cancel,
                                                                   QString &failureDetail) {
    if (cancel.isCancelled())
        return std::unexpected(CancellationError{});

    // The range goes in requests of bounded size, one after the other on the same connection:
    // a server that limits or drops long requests then costs less.
    WriteGather gather(writeGatherBytes(ctx));
    for (;;) {
        ChunkProgress chunk;
        {
            std::lock_guard guard(ctx.progressUpdateLock);
            // Read again on each pass, because writeRangeBytes has moved the count since the last
            // request.
            chunk = ctx.progress.chunks.at(chunkIndex);
        }
        if (chunk.completed || chunk.downloaded >= chunk.length() || chunk.rangeStart + chunk.downloaded > chunk.rangeEnd)
            return {};

        ParallelRangeDelegate delegate;
        delegate.cancel = &cancel;
        delegate.chunkIndex = chunkIndex;
        delegate.expectedRangeStart = chunk.rangeStart + chunk.downloaded;
        // The end is inclusive, hence the -1. A chunk starting at 0 first asks for 0-8388607 and
        // next starts at 8388608.
        delegate.rangeEnd = std::min(chunk.rangeEnd, delegate.expectedRangeStart + kParallelRequestBytes - 1);
        delegate.writeOffset = delegate.expectedRangeStart;
        // Both offsets can start equal because the gather buffer is emptied after each request, by
        // a flush or a drop.
        delegate.diskOffset = delegate.expectedRangeStart;
        delegate.gather = &gather;

        platform::HttpRequest request = baseRequest(ctx, url);
        // Each range has its share of the link and its own gather buffer: a smaller receive
        // buffer costs no speed and keeps what all ranges hold together small.
        request.receiveBufferBytes = std::min(request.receiveBufferBytes, kRangeReceiveBufferBytes);
        platform::setHeader(request.headers, "Range",
                            QByteArray("bytes=") + QByteArray::number(delegate.expectedRangeStart) + '-' +
                                QByteArray::number(delegate.rangeEnd));
        delegate.currentRequest = request;

        platform::HttpHooks hooks;
        hooks.onRedirect = [&](const platform::HttpResponseHead &head, platform::HttpRequest &next) {
            next = redirectedRequest(ctx, delegate.currentRequest, next, head);
            delegate.currentRequest = next;
            return true;
        };
        hooks.onResponseHead = [&](const platform::HttpResponseHead &head) { return handleRangeResponse(ctx, delegate, head); };
        hooks.onData = [&](const char *data, qint64 size) { return handleRangeData(ctx, delegate, data, size); };
        // Lets held bytes reach the disk while the connection is quiet. The result can be ignored,
        // since a failed write is in delegate.error and is found after the request.
        hooks.onIdle = [&] {
            (void)gather.flushIfDue(
                [&](const char *bytes, qint64 count) { return writeRangeBytes(ctx, delegate, bytes, count); });
        };

        const platform::HttpResult result = m_http.perform(request, hooks, &cancel);
        // What arrived is good however the request ended; after a stop it is left out, as the
        // record written at a pause leaves it out.
        if (cancel.isCancelled())
            delegate.gather->drop();
        else
            (void)delegate.gather->flush(
                [&](const char *bytes, qint64 count) { return writeRangeBytes(ctx, delegate, bytes, count); });
        // Not earlier, as the flush above still writes through this descriptor.
        delegate.closeFile();

        if (delegate.errorResponseBody) {
            logTarvio(QStringLiteral("并行 403 响应体: %1").arg(bodyForLog(*delegate.errorResponseBody)));
            delegate.record(DownloadError::httpError(403));
        }
        // Stops that came from the hooks are left out, such as the one after a clipped last piece;
        // only transport failures are recorded here.
        if (!result.ok() && !cancel.isCancelled() && !delegate.error && result.error != platform::HttpError::Cancelled &&
            result.error != platform::HttpError::Refused && result.error != platform::HttpError::Aborted)
            delegate.record(TransferError{result.error, result.errorText});

        if (cancel.isCancelled())
            return std::unexpected(CancellationError{});
        if (delegate.error) {
            QString host = delegate.currentRequest ? delegate.currentRequest->url.host() : QString();
            if (host.isEmpty())
                host = url.host();
            failureDetail = requestDetail(host, delegate.status > 0 ? delegate.status : result.status);
            return std::unexpected(*delegate.error);
        }
        // A short answer just leads to another request, but one that brought nothing must end the
        // loop, or it would ask for the same bytes forever.
        if (delegate.writeOffset <= delegate.expectedRangeStart)
            return std::unexpected(DownloadError::retryNeeded(
                QStringLiteral("并行段 %1 不完整: %2/%3").arg(chunkIndex).arg(chunk.downloaded).arg(chunk.length())));
    }
}

// All chunks are checked before any is flagged, so an incomplete download leaves the flags as they
// were.
DownloadEngine::Outcome DownloadEngine::finalizeParallelProgress(DownloadCtx &ctx) {
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    std::lock_guard guard(ctx.progressUpdateLock);
    for (const ChunkProgress &chunk : ctx.progress.chunks) {
        if (chunk.downloaded < chunk.length())
            return std::unexpected(DownloadError::retryNeeded(
                QStringLiteral("并行段 %1 不完整: %2/%3").arg(chunk.index).arg(chunk.downloaded).arg(chunk.length())));
    }
    for (ChunkProgress &chunk : ctx.progress.chunks)
        chunk.completed = true;
    ctx.byteCounter = ctx.totalSize.load();
    ctx.resumeLen = ctx.totalSize.load();
    return {};
}

} // namespace tarvio
