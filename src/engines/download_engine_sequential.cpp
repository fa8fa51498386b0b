// The sequential chunk stream: one open-ended request, or ranged requests of randomised size,
// front to back, each written at its offset as it arrives.
#include "engines/download_ctx.h"
#include "engines/download_engine.h"
#include "engines/response_head_policy.h"
#include "engines/retry_outlook.h"
#include "engines/write_gather.h"
#include "platform/log.h"

#include <QFile>
#include <QStringDecoder>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio {
namespace {

// Repeats two steps until the file is whole: establishConnection works out the next range and
// leaves the request in the context, then downloadCurrentChunk performs it with hooks that judge
// the head, write the body and keep the counters. runSequential decides what follows each result:
// another chunk, the end, a smaller chunk after a 403, a delayed retry or a final error. resumeLen
// is where the next request starts and byteCounter is what has been written; the latter moves with
// each write, and resumeLen must be brought up to it between requests. Progress is recorded as one
// chunk from byte 0.
constexpr qint64 kMax403BodyBytes = 4096;
// Serves twice: as the time after the head in which speed is not judged, and as the time a slow
// spell must last. A chunk that is slow from its start thus fails a little after 6 seconds.
constexpr double kThrottleGraceSeconds = 3.0;
constexpr double kThrottleMinBytesPerSecond = 10'000.0;

void logTarvio(const QString &text) { platform::logLine(QStringLiteral("[Tarvio] ") + text); }

// Taken from the steady clock, so a change of the system time does not disturb the measured spans.
// Only differences of two values mean anything.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool isValidRequestURL(const QUrl &url) {
    return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
}

// What one sequential request did, as its hooks saw it.
struct ChunkDelegate {
    explicit ChunkDelegate(qint64 gatherBytes) : gather(gatherBytes) {}
    std::optional<EngineError> error;
    // A running request number for the log, starting at 1; it does not index the progress chunks.
    int chunkIndex = 0;
    // Where the next gathered bytes go; the bytes that arrived after them wait in `gather`.
    qint64 writeOffset = 0;
    WriteGather gather;
    qint64 chunkInitialByteCounter = 0;
    qint64 chunkRangeStart = 0;
    // Empty for an open-ended request, which the log shows as EOF.
    std::optional<qint64> chunkRangeEnd;
    QString chunkRequestURL;
    int redirectCount = 0;
    // Stays 0 until a head is accepted, which switches the speed check off and makes the logged
    // time 0.
    double chunkStart = 0;
    int fd = -1;
    // Set, even if empty, when the body is an error page to be logged and kept out of the file.
    std::optional<QByteArray> errorResponseBody;
    // Counts bytes written by this request, not those still held; after the request it decides
    // whether there was progress.
    qint64 bytesReceived = 0;
    int status = 0;
    bool reachedEnd = false;  // a 416 for a file that is already whole

    ~ChunkDelegate() { closeFile(); }
    void closeFile() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool openFile(const QString &path) {
        closeFile();
        // Creates the file when needed but never truncates it, because earlier chunks are already
        // in it.
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        return fd >= 0;
    }
    void record(const EngineError &e) {
        if (!error)
            error.emplace(e);
    }
};

// Starts the file over from byte 0 (the server sent the resource from its beginning).
void restartFile(DownloadCtx &ctx, ChunkDelegate &delegate) {
    // One lock covers the whole reset, so a reader under it never sees new counters beside the old
    // chunk list.
    std::lock_guard guard(ctx.progressUpdateLock);
    ++ctx.contentGeneration;
    ctx.resumeLen = 0;
    ctx.byteCounter = 0;
    // Has to go back along with the counters, or the body from byte 0 would be written at the old
    // resume position.
    delegate.writeOffset = 0;
    const qint64 total = ctx.totalSize.load();
    // While the size is unknown the chunk's end is -1.
    ctx.progress.chunks = {ChunkProgress{0, 0, total > 0 ? total - 1 : -1, 0, false}};
}

// Collects the facts, lets judgeResponseHead decide, settles the total size and only then acts.
// Returning false ends the request before its body.
bool handleResponse(DownloadCtx &ctx, ChunkDelegate &delegate, const platform::HttpResponseHead &head) {
    delegate.status = head.status;
    ResponseHeadQuery query;
    query.mode = ResponseHeadQuery::Mode::stream;
    query.requestedStart = ctx.currentRangeStart;
    query.taskTotal = ctx.totalSize.load();
    query.discoveredTotal = ctx.discoveredTotal;
    {
        // Both facts are read under one lock so that they describe the same moment.
        std::lock_guard guard(ctx.progressUpdateLock);
        query.prefixOnDisk = ctx.resumeLen;
        query.nothingOnDisk = ctx.byteCounter == 0 && ctx.resumeLen == 0;
    }
    ResponseHeadVerdict verdict = judgeResponseHead(head, query);
    if (!verdict.note.isEmpty())
        logTarvio(verdict.note);
    // Must come before the switch: a total that cannot be adopted turns the verdict into a failure
    // before the file is opened or restarted.
    if (verdict.adoptTotal && !adoptServerTotal(ctx, *verdict.adoptTotal))
        verdict = {ResponseHeadVerdict::Action::fail, DownloadError::sizeChanged(query.taskTotal, *verdict.adoptTotal)};
    if (verdict.learnedTotal) {
        // Later requests use this as the known size while totalSize is still unset.
        ctx.discoveredTotal = *verdict.learnedTotal;
        ctx.reportedTotal = *verdict.learnedTotal;
    }
    switch (verdict.action) {
    case ResponseHeadVerdict::Action::writeFromStart:
        // Resets the counters first, then falls through to open the file like any other write.
        restartFile(ctx, delegate);
        [[fallthrough]];
    case ResponseHeadVerdict::Action::write:
        if (!delegate.openFile(ctx.outputPath)) {
            delegate.record(outputFileWriteFailed(errno));
            return false;
        }
        // The clock starts with the head, so time spent connecting does not lower the measured
        // speed.
        delegate.chunkStart = nowSeconds();
        // The next chunk goes straight to the address the redirects led to. It is stored fully
        // encoded because establishConnection parses it in strict mode.
        if (ctx.currentRequest)
            ctx.resolvedMediaURL = ctx.currentRequest->url.toString(QUrl::FullyEncoded);
        return true;
    case ResponseHeadVerdict::Action::readErrorBody:
        delegate.errorResponseBody = QByteArray();
        delegate.chunkStart = nowSeconds();
        return true;
    case ResponseHeadVerdict::Action::atEnd:
        // Marks this stop as success; without it the caller would see a request that brought no
        // data.
        delegate.reachedEnd = true;
        return false;
    case ResponseHeadVerdict::Action::fail:
        delegate.record(*verdict.error);
        return false;
    }
    return false;
}

// Writes gathered bytes at the end of what the file holds and counts them.
bool writeChunkBytes(DownloadCtx &ctx, ChunkDelegate &delegate, const char *data, qint64 size) {
    // No file lock is taken, unlike in the parallel writer: a single stream writes its pieces one
    // after the other.
    if (!writeAt(delegate.fd, data, size, delegate.writeOffset)) {
        delegate.record(outputFileWriteFailed(errno));
        return false;
    }
    delegate.writeOffset += size;
    delegate.bytesReceived += size;
    const qint64 total = ctx.totalSize.load();
    std::lock_guard guard(ctx.progressUpdateLock);
    ctx.byteCounter += size;
    // The one-chunk record is brought up to date in place (a list of one is made only when the
    // record had another shape).
    if (ctx.progress.chunks.size() == 1 && ctx.progress.chunks.first().index == 0 &&
        ctx.progress.chunks.first().rangeStart == 0) {
        ChunkProgress &chunk = ctx.progress.chunks.first();
        chunk.rangeEnd = total > 0 ? total - 1 : -1;
        // Taken from the counter rather than added to, so the record and byteCounter cannot drift
        // apart.
        chunk.downloaded = ctx.byteCounter;
        // Stays false even at the last byte; downloadCurrentChunk marks the chunk complete once
        // the request has ended well.
        chunk.completed = false;
    } else {
        // Any other shape, such as a split record, is replaced by one chunk that starts at byte 0.
        ctx.progress.chunks = {ChunkProgress{0, 0, total > 0 ? total - 1 : -1, ctx.byteCounter, false}};
    }
    return true;
}

// Stops and limits come first, then the size check, then the write, and the speed is judged last.
// False ends the transfer.
bool handleData(DownloadCtx &ctx, ChunkDelegate &delegate, const char *data, qint64 size) {
    if (ctx.isCancelled())
        return false;
    if (delegate.errorResponseBody) {
        // The body is cut at the limit but read to its end, so the request still finishes
        // normally.
        const qint64 room = kMax403BodyBytes - delegate.errorResponseBody->size();
        if (room > 0)
            delegate.errorResponseBody->append(data, qsizetype(std::min(room, size)));
        return true;
    }
    if (ctx.rateLimiter) {
        // Waiting uses the run's own token, and the check after it keeps bytes from being written
        // once the run is stopped.
        ctx.rateLimiter->consume(size, ctx.cancellation);
        if (ctx.isCancelled())
            return false;
    }
    if (delegate.fd < 0 && !delegate.openFile(ctx.outputPath)) {
        delegate.record(outputFileWriteFailed(errno));
        return false;
    }
    const qint64 total = ctx.totalSize.load();
    // Held bytes count as well: with a total of 1000, 900 written and 60 held, a piece of 50 makes
    // 1010 and fails. The test comes before the push, so the surplus never reaches the file.
    if (total > 0 && delegate.writeOffset + delegate.gather.held() + size > total) {
        // More bytes than the resource has: it is no longer the one this task was made for.
        delegate.record(DownloadError::sizeChanged(total, delegate.writeOffset + delegate.gather.held() + size));
        return false;
    }
    if (!delegate.gather.push(data, size,
                              [&](const char *bytes, qint64 count) { return writeChunkBytes(ctx, delegate, bytes, count); }))
        return false;
    qint64 sinceResume = 0;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        // The bytes this request has written, as resumeLen stands still while it runs.
        sinceResume = ctx.byteCounter - ctx.resumeLen;
    }
    // With a limiter the slowness is our own doing and says nothing about the server.
    if (!ctx.rateLimiter && delegate.chunkStart > 0) {
        const double now = nowSeconds();
        const double elapsed = now - delegate.chunkStart;
        if (elapsed > kThrottleGraceSeconds) {
            const double speed = double(sinceResume) / elapsed;
            // A speed of 0 only means nothing has been written yet; bytes may still be waiting in
            // the gather buffer.
            if (speed <= 0 || speed >= kThrottleMinBytesPerSecond) {
                // One reading at normal speed ends the slow spell, so only an unbroken one counts.
                ctx.throttleStart.reset();
            } else if (!ctx.throttleStart) {
                // Kept in the context, so a slow spell carries over from one chunk to the next.
                ctx.throttleStart = now;
            } else if (now - *ctx.throttleStart > kThrottleGraceSeconds) {
                delegate.record(DownloadError::throttled());
                return false;
            }
        }
    }
    return true;
}

QString describeEngineError(const EngineError &error) {
    return std::visit(
        [](const auto &e) -> QString {
            using E = std::decay_t<decltype(e)>;
            // Decided at compile time: CancellationError needs no description(), while every other
            // alternative must have one.
            if constexpr (std::is_same_v<E, CancellationError>)
                return QStringLiteral("cancelled");
            else
                return e.description();
        },
        error);
}

// The host the request ended at, else the one it was sent to, else "?".
QString chunkHost(const ChunkDelegate &delegate, const QUrl &finalRequestURL) {
    QString host = finalRequestURL.host();
    if (host.isEmpty())
        host = QUrl(delegate.chunkRequestURL).host();
    if (host.isEmpty())
        host = QStringLiteral("?");
    return host;
}

// Runs after the file is closed, so the byte count is final.
void logChunkDiagnostics(const DownloadCtx &ctx, const ChunkDelegate &delegate, const QUrl &finalRequestURL) {
    double elapsed = delegate.chunkStart > 0 ? nowSeconds() - delegate.chunkStart : 0;
    if (elapsed <= 0)
        elapsed = 0;
    const qint64 bytes = std::max<qint64>(delegate.bytesReceived, 0);
    const QString range = delegate.chunkRangeEnd
                              ? QStringLiteral("%1-%2").arg(delegate.chunkRangeStart).arg(*delegate.chunkRangeEnd)
                              : QStringLiteral("%1-EOF").arg(delegate.chunkRangeStart);
    const QString host = chunkHost(delegate, finalRequestURL);
    // A chunk failed, stopped short by a pause or cancel (not done), or done, with its speed.
    QString outcome;
    QString tail;
    // A recorded error decides the label even if the run was stopped as well.
    if (delegate.error) {
        outcome = QStringLiteral("失败");
        tail = QStringLiteral(" err=") + describeEngineError(*delegate.error);
    } else if (ctx.isCancelled()) {
        outcome = QStringLiteral("已停止");
    } else {
        outcome = QStringLiteral("完成");
        // 1048576 bytes in 2 seconds give 512.0. A time of 0 gives 0 instead of a division by
        // zero.
        const double average = elapsed > 0 ? double(bytes) / elapsed / 1024.0 : 0;
        tail = QStringLiteral(" avg=%1KB/s").arg(average, 0, 'f', 1);
    }
    // Host and tail are filled in by one call, so a percent sign followed by digits in the error
    // text is not taken for a placeholder.
    logTarvio(QStringLiteral("下载%1 chunk#%2 %3: range=%4 bytes=%5 elapsed=%6s redirects=%7 host=%8%9")
                  .arg(ctx.taskId)
                  .arg(delegate.chunkIndex)
                  .arg(outcome, range)
                  .arg(bytes)
                  .arg(elapsed, 0, 'f', 3)
                  .arg(delegate.redirectCount)
                  .arg(host, tail));
}

} // namespace

// Sends nothing itself: it picks a size, derives the range from resumeLen and stores the request
// for downloadCurrentChunk. Without a size cap the range runs to the known end, or stays open if
// the end is unknown.
DownloadEngine::Outcome DownloadEngine::establishConnection(DownloadCtx &ctx) {
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    const qint64 cap = ctx.adaptiveChunkSizeCap;
    qint64 size = 0;
    if (cap > 0) {
        // Draws a size from the top 5 percent below the cap: for 1000000, between about 950000 and
        // 1000000. The floor may raise the lower bound; if that passes the cap, the cap itself is
        // used.
        qint64 low = std::max<qint64>(qint64(std::floor(double(cap) * 0.95)), ctx.chunkRandomizationFloor);
        if (low > cap)
            low = cap;
        // The upper bound of bounded() is exclusive, so the +1 lets the cap itself be drawn.
        size = low == cap ? cap : low + qint64(QRandomGenerator::global()->bounded(quint64(cap - low + 1)));
    }
    ctx.currentChunkSize = size;

    qint64 start = 0;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        start = ctx.resumeLen;
    }
    const qint64 total = ctx.totalSize.load();
    const qint64 known = total > 0 ? total : ctx.discoveredTotal;
    std::optional<qint64> end;
    if (size > 0) {
        end = start + size - 1;
        // Starting at 900000 with a size of 500000, the end would be 1399999; a known size of
        // 1000000 cuts it to 999999.
        if (known > 0)
            end = std::min(*end, known - 1);
    } else if (known > 0) {
        end = known - 1;
    }
    // Happens when the start has reached the known size: start 1000 of 1000 gives end 999. Such a
    // range cannot be asked for.
    if (end && *end < start)
        return std::unexpected(DownloadError::retryNeeded(QStringLiteral("Range 冲突: start=%1 > end=%2").arg(start).arg(*end)));

    const bool usesResolved = ctx.resolvedMediaURL.has_value();
    const QUrl url(usesResolved ? *ctx.resolvedMediaURL : ctx.url, QUrl::StrictMode);
    if (!isValidRequestURL(url)) {
        if (usesResolved) {
            // Forgetting the bad address makes the retry use the original one. If the original is
            // the invalid one, no retry can help.
            ctx.resolvedMediaURL.reset();
            return std::unexpected(DownloadError::retryNeeded(QStringLiteral("重定向 URL 无效，回退原始地址")));
        }
        return std::unexpected(DownloadError::invalidUrl());
    }

    platform::HttpRequest request = baseRequest(ctx, url);
    // Three cases: a closed range, an open one from the resume position, or no header at all when
    // the whole resource is wanted from byte 0.
    if (end)
        platform::setHeader(request.headers, "Range", QByteArray("bytes=") + QByteArray::number(start) + '-' + QByteArray::number(*end));
    else if (start > 0)
        platform::setHeader(request.headers, "Range", QByteArray("bytes=") + QByteArray::number(start) + '-');
    ctx.currentRequest = std::move(request);
    // Kept beside the request because the head is judged against this start, and the end later
    // tells whether a chunk came back whole.
    ctx.currentRangeStart = start;
    ctx.currentRangeEnd = end;
    return {};
}

// Performs the stored request once and reports finished, nextChunk or an error.
// establishConnection must have run first.
std::expected<DownloadEngine::ChunkResult, EngineError> DownloadEngine::downloadCurrentChunk(DownloadCtx &ctx) {
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    if (!ctx.currentRequest)
        return std::unexpected(DownloadError::retryNeeded(QStringLiteral("无请求")));

    qint64 resumeLen = 0;
    qint64 byteCounter = 0;
    {
        std::lock_guard guard(ctx.progressUpdateLock);
        resumeLen = ctx.resumeLen;
        byteCounter = ctx.byteCounter;
    }
    // Logged only for the first request of a download that starts from nothing.
    if (byteCounter == 0 && resumeLen == 0 && ctx.chunkRequests == 0) {
        QStringList names;
        // Only the header names are logged, as values may carry cookies or credentials.
        for (const auto &[name, value] : ctx.currentRequest->headers)
            names.append(QString::fromLatin1(name));
        names.sort();
        const QString shownURL =
            platform::withoutUserInfo(ctx.currentRequest->url.toString(QUrl::FullyEncoded)).left(80);
        logTarvio(QStringLiteral("下载请求诊断: url=%1 headers=%2").arg(shownURL.isEmpty() ? QStringLiteral("?") : shownURL, names.join(QLatin1Char(','))));
        const auto proxy = m_proxy.proxyDictionary();
        logTarvio(QStringLiteral("下载代理: %1")
                      .arg(proxy ? QStringLiteral("%1 %2:%3")
                                       .arg(proxy->kind == platform::HttpProxy::Kind::Socks5 ? QStringLiteral("socks5")
                                                                                             : QStringLiteral("http"),
                                            proxy->host)
                                       .arg(proxy->port)
                                 : QStringLiteral("无")));
    }

    ChunkDelegate delegate(writeGatherBytes(ctx));
    delegate.chunkIndex = ++ctx.chunkRequests;
    // Holds unless the server sends the resource from its beginning; restartFile then moves it to
    // 0.
    delegate.writeOffset = resumeLen;
    delegate.chunkInitialByteCounter = byteCounter;
    delegate.chunkRangeStart = ctx.currentRangeStart;
    delegate.chunkRangeEnd = ctx.currentRangeEnd;
    delegate.chunkRequestURL = ctx.currentRequest->url.toString();

    platform::HttpHooks hooks;
    hooks.onRedirect = [&](const platform::HttpResponseHead &head, platform::HttpRequest &next) {
        ++delegate.redirectCount;
        next = redirectedRequest(ctx, ctx.currentRequest, next, head);
        // Stored so that a further redirect builds on this hop, and so that the log and failure
        // detail name the host reached last.
        ctx.currentRequest = next;
        if (!next.url.isEmpty())
            ctx.resolvedMediaURL = next.url.toString(QUrl::FullyEncoded);
        return true;
    };
    hooks.onResponseHead = [&](const platform::HttpResponseHead &head) { return handleResponse(ctx, delegate, head); };
    hooks.onData = [&](const char *data, qint64 size) { return handleData(ctx, delegate, data, size); };
    // Writes out held bytes while no data arrives, which keeps progress current. A write error is
    // recorded in the delegate and handled after the request.
    hooks.onIdle = [&] {
        (void)delegate.gather.flushIfDue(
            [&](const char *bytes, qint64 count) { return writeChunkBytes(ctx, delegate, bytes, count); });
    };

    // A copy, because the redirect hook assigns ctx.currentRequest while the transfer is running.
    const platform::HttpRequest request = *ctx.currentRequest;
    const platform::HttpResult result = m_http.perform(request, hooks, &ctx.cancellation);
    // What arrived is good however the request ended; after a stop it is left out, as the
    // record written at a pause leaves it out.
    if (ctx.isCancelled())
        delegate.gather.drop();
    else
        (void)delegate.gather.flush(
            [&](const char *bytes, qint64 count) { return writeChunkBytes(ctx, delegate, bytes, count); });
    delegate.closeFile();

    if (delegate.errorResponseBody) {
        logTarvio(QStringLiteral("403 响应体: %1").arg(bodyForLog(*delegate.errorResponseBody)));
        // This error is what makes runSequential ask for a smaller chunk.
        delegate.record(DownloadError::httpError(403));
        delegate.errorResponseBody.reset();
    }
    // Refused and Aborted are the hooks' own stops; their reason, if any, is recorded already.
    if (!result.ok() && !ctx.isCancelled() && !delegate.error && result.error != platform::HttpError::Cancelled &&
        result.error != platform::HttpError::Refused && result.error != platform::HttpError::Aborted)
        delegate.record(TransferError{result.error, result.errorText});
    const QUrl finalRequestURL = ctx.currentRequest ? ctx.currentRequest->url : QUrl();
    // Comes before the returns below, so stopped and failed requests are logged too.
    logChunkDiagnostics(ctx, delegate, finalRequestURL);
    if (delegate.error)
        ctx.failureDetail =
            requestDetail(chunkHost(delegate, finalRequestURL), delegate.status > 0 ? delegate.status : result.status);

    // A stop wins over any error that was recorded on the way.
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    if (delegate.error)
        return std::unexpected(*delegate.error);

    // Read only now, since the head may have supplied the total during the request.
    const qint64 total = ctx.totalSize.load();
    const qint64 known = total > 0 ? total : ctx.discoveredTotal;
    std::lock_guard guard(ctx.progressUpdateLock);
    // Collapses the record to one completed chunk. It relies on the lock taken just above and on
    // its caller returning at once.
    const auto finish = [&](qint64 size) {
        ctx.progress.totalSize = size;
        ctx.progress.chunks = {ChunkProgress{0, 0, size - 1, ctx.byteCounter, true}};
        return ChunkResult::finished;
    };
    if (delegate.reachedEnd)
        return finish(known);
    if (known > 0) {
        if (ctx.byteCounter >= known)
            return finish(known);
        if (delegate.bytesReceived > 0) {
            // A chunk, or a body that ended early: go on from where it stopped.
            ctx.resumeLen = ctx.byteCounter;
            return ChunkResult::nextChunk;
        }
        // Reported as an error and not as nextChunk, because nextChunk resets the retry count and
        // a server that sends nothing would be asked forever.
        return std::unexpected(DownloadError::retryNeeded(QStringLiteral("服务端未返回数据")));
    }
    // Size unknown: a ranged chunk that came back whole may have more behind it; anything
    // shorter, or the whole resource, ends the file.
    if (ctx.currentChunkSize > 0 && delegate.status == 206 && ctx.currentRangeEnd &&
        delegate.bytesReceived >= *ctx.currentRangeEnd - ctx.currentRangeStart + 1) {
        // For the range 0-999999 this point is reached only with 1000000 bytes or more; one byte
        // less ends the file.
        ctx.resumeLen = ctx.byteCounter;
        return ChunkResult::nextChunk;
    }
    // With no size ever announced, what has been written becomes the size.
    return finish(ctx.byteCounter);
}

// Each pass makes one request. Errors that a repeat may cure are retried from the last byte
// written, the others end the run.
DownloadEngine::Outcome DownloadEngine::runSequential(const std::shared_ptr<DownloadCtx> &ctxPtr) {
    DownloadCtx &ctx = *ctxPtr;
    if (ctx.isCancelled())
        return std::unexpected(CancellationError{});
    // Counts failures in a row, since each successful chunk sets it back to 0.
    int retryCount = 0;
    for (;;) {
        qint64 before = 0;
        {
            std::lock_guard guard(ctx.progressUpdateLock);
            before = ctx.byteCounter;
        }
        const double started = nowSeconds();
        // Otherwise a failure before the request is sent would carry the detail of an earlier one.
        ctx.failureDetail.clear();
        // Joins both steps into one result, so errors from either go through the same handling
        // below.
        const auto result = [&]() -> std::expected<ChunkResult, EngineError> {
            if (const Outcome prepared = establishConnection(ctx); !prepared)
                return std::unexpected(prepared.error());
            return downloadCurrentChunk(ctx);
        }();
        if (result && *result == ChunkResult::finished)
            return {};
        if (result) {
            qint64 after = 0;
            {
                std::lock_guard guard(ctx.progressUpdateLock);
                after = ctx.byteCounter;
            }
            if (ctx.rateLimiter && after > before) {
                // Waits out what is left of the time the chunk should have taken: 1000000 bytes at
                // 500000 per second need 2 seconds, so after 1.5 it sleeps 0.5. Remainders up to
                // 10 ms are skipped.
                const double wait = double(after - before) / double(ctx.rateLimiter->bytesPerSecond()) -
                                    (nowSeconds() - started);
                if (wait > 0.01)
                    (void)ctx.cancellation.sleepFor(std::chrono::milliseconds(qint64(wait * 1000)));
            }
            retryCount = 0;
        } else {
            const EngineError &error = result.error();
            if (std::holds_alternative<CancellationError>(error) || ctx.isCancelled())
                return std::unexpected(CancellationError{});
            const auto *downloadError = std::get_if<DownloadError>(&error);
            if (downloadError && downloadError->kind == DownloadError::Kind::httpError &&
                downloadError->statusCode == 403) {
                // Shrinking does not count as a retry; it ends when the strategy offers no further
                // size, and the 403 is then treated like any other failure.
                if (const auto smaller = ctx.chunkStrategy->nextChunkSizeAfter403(ctx.url, ctx.adaptiveChunkSizeCap)) {
                    // The next request starts again from the original address instead of the one
                    // that gave the 403.
                    ctx.resolvedMediaURL.reset();
                    ctx.adaptiveChunkSizeCap = *smaller;
                    {
                        std::lock_guard guard(ctx.progressUpdateLock);
                        // The next range starts after the bytes already written.
                        ctx.resumeLen = ctx.byteCounter;
                    }
                    logTarvio(QStringLiteral("下载%1 遇到 HTTP 403，收缩 chunkSize -> %2 后重试").arg(ctx.taskId).arg(*smaller));
                    continue;
                }
            }
            // What no attempt can change (a redirect loop, an answer that is no HTTP, an
            // unusable address, a resource of another size) ends the run at its first answer.
            EngineFailure failure = engineFailure(downloadFailure(error), ctx.failureDetail);
            if (retryOutlook(failure) != RetryOutlook::again)
                return std::unexpected(error);
            ++retryCount;
            // maxAttempts includes the first try: with 5, four failures are retried and the fifth
            // is returned. The log therefore counts up to maxAttempts - 1.
            if (retryCount >= m_timing.maxAttempts)
                return std::unexpected(error);
            qint64 downloaded = 0;
            {
                std::lock_guard guard(ctx.progressUpdateLock);
                // Bytes that arrived before the failure are kept; without this the next request
                // would fetch and count them again.
                ctx.resumeLen = ctx.byteCounter;
                downloaded = ctx.progress.downloadedBytes();
            }
            logTarvio(QStringLiteral("下载%1 重试 %2/%3: %4")
                          .arg(ctx.taskId)
                          .arg(retryCount)
                          .arg(m_timing.maxAttempts - 1)
                          .arg(describeEngineError(error)));
            // Announced before the wait, which grows by one delay unit per failure in a row and
            // stays at five units from the fifth on.
            m_tasks.retrying(ctxPtr,
                             {ctx.taskId, retryCount, m_timing.maxAttempts - 1, std::move(failure), downloaded});
            (void)ctx.cancellation.sleepFor(m_timing.retryDelayUnit * std::min(retryCount, 5));
        }
        // The results of the sleeps are ignored, so a stop during one is noticed here.
        if (ctx.isCancelled())
            return std::unexpected(CancellationError{});
    }
}

} // namespace tarvio
