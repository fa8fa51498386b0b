#include "engines/fragment_download_engine.h"

#include "engines/download_error.h"
#include "engines/download_request_headers.h"
#include "engines/fragment_download_context.h"
#include "engines/fragment_resume_record.h"
#include "engines/retry_outlook.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/core_services.h"
#include "storage/localization.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvio {
namespace {

constexpr qint64 kMaxRecordBytes = 64 * 1024;

void logFrag(const QString &text) { platform::logLine(QStringLiteral("[FragDL] ") + text); }

std::optional<qint64> fileSizeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.st_size);
}

std::optional<FragmentResumeRecord> readRecord(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.read(kMaxRecordBytes + 1);
    if (data.size() > kMaxRecordBytes)
        return std::nullopt;
    return decodeFragmentResumeRecord(data);
}



} // namespace

FragmentDownloadEngine::FragmentDownloadEngine(const CoreServices &services, DownloadEvents &events, int fragmentRetries)
    : m_fragmentRetries(std::max(1, fragmentRetries)), m_cookies(services.cookieStore),
      m_proxy(services.settings, services.secrets), m_tasks(events) {}

FragmentDownloadEngine::~FragmentDownloadEngine() {
    m_tasks.stopAll();
    m_tasks.waitUntilIdle();
}

// MARK: - Start, pause, cancel

std::expected<void, StartRefused> FragmentDownloadEngine::startDownload(qint64 taskId,
                                                                        const DownloadExecutionPlan &execution,
                                                                        qint64 speedLimit) {
    if (std::holds_alternative<ProgressiveDownloadPlan>(execution)) {
        logFrag(QStringLiteral("FragmentDownloadEngine 不支持 progressive 计划，忽略"));
        return std::unexpected(unsupportedPlan(execution, QStringLiteral("FragmentDownloadEngine")));
    }
    if (const auto *external = std::get_if<ExternalDownloadPlan>(&execution)) {
        logFrag(QStringLiteral("FragmentDownloadEngine 收到 external 计划 (%1)，应由 ExternalDownloadEngine 处理")
                    .arg(rawValue(external->protocol_)));
        return std::unexpected(unsupportedPlan(execution, QStringLiteral("FragmentDownloadEngine")));
    }
    if (std::holds_alternative<MagnetDownloadPlan>(execution)) {
        logFrag(QStringLiteral("FragmentDownloadEngine 收到 torrent 计划，应由 Aria2cRPCDownloader 处理"));
        return std::unexpected(unsupportedPlan(execution, QStringLiteral("FragmentDownloadEngine")));
    }
    auto ctx = std::make_shared<FragmentDownloadContext>(taskId, std::get<FragmentPlan>(execution), speedLimit);
    if (!m_tasks.add(ctx))
        return std::unexpected(StartRefused{StartRefused::Reason::alreadyRunning, QStringLiteral("task is running")});
    m_tasks.spawn([this, ctx] { runTask(ctx); }, ctx);
    return {};
}

std::shared_ptr<FragmentDownloadContext> FragmentDownloadEngine::stopTask(qint64 taskId, EngineRun::Stop kind) {
    // A run that has claimed its end is no longer in the table: it is past stopping.
    return std::static_pointer_cast<FragmentDownloadContext>(m_tasks.stop(taskId, kind));
}

bool FragmentDownloadEngine::pauseDownload(qint64 taskId) {
    const auto ctx = stopTask(taskId, EngineRun::Stop::pause);
    if (!ctx)
        return false;
    logFrag(QStringLiteral("暂停 taskId=%1 fragIdx=%2").arg(taskId).arg(ctx->fragmentIndex.load()));
    return true;
}

bool FragmentDownloadEngine::cancelDownload(qint64 taskId) {
    if (!stopTask(taskId, EngineRun::Stop::cancel))
        return false;
    logFrag(QStringLiteral("取消 taskId=%1").arg(taskId));
    return true;
}

bool FragmentDownloadEngine::isActive(qint64 taskId) const { return m_tasks.contains(taskId); }

std::vector<qint64> FragmentDownloadEngine::runningTaskIds() const { return m_tasks.taskIds(); }

bool FragmentDownloadEngine::waitUntilIdle(std::chrono::milliseconds timeout) { return m_tasks.waitUntilIdle(timeout); }

// Once the run has decided how it ends (it is about to move the partial file into place or to
// report a failure), a pause or cancel no longer stops it: the task then ends as the run decided.
bool FragmentDownloadEngine::claimEnd(const Context &ctx) {
    if (m_tasks.claimEnd(ctx))
        return true;
    logFrag(QStringLiteral("taskId=%1 已取消/暂停").arg(ctx->taskId));
    return false;
}

void FragmentDownloadEngine::fail(const Context &ctx, const FragmentFailure &error) {
    if (!claimEnd(ctx))
        return;
    const QString line = QStringLiteral("taskId=%1 失败: %2").arg(ctx->taskId).arg(describe(error));
    logFrag(line);
    m_tasks.fail(ctx, engineFailure(error, line));
}

// MARK: - One run

void FragmentDownloadEngine::runTask(const Context &ctx) {
    // Only one run of a task touches its files: a start that follows a pause closely waits
    // here until the earlier run has flushed and closed them.
    ctx->waitForPredecessor();
    if (ctx->isStopped())
        logFrag(QStringLiteral("taskId=%1 已取消/暂停").arg(ctx->taskId));
    else
        executeFragmentDownload(ctx);
}

void FragmentDownloadEngine::executeFragmentDownload(const Context &ctxPtr) {
    FragmentDownloadContext &ctx = *ctxPtr;
    // The plan's own stream first, then those recorded alongside it.
    std::vector<std::shared_ptr<FragmentRunState>> streams;
    const auto addStream = [&](const FragmentPlan &plan) {
        streams.push_back(std::make_shared<FragmentRunState>(plan, std::clamp(plan.concurrency, 1, kMaxConcurrency)));
    };
    addStream(ctx.plan);
    for (const FragmentPlan &other : ctx.plan.alongside)
        addStream(other);

    if (streams.size() == 1) {
        recordStream(ctxPtr, streams.front());
    } else {
        // Each stream its own fetches, refresh and files, all at the same time.
        auto others = std::make_shared<platform::WaitGroup>();
        for (size_t i = 1; i < streams.size(); ++i) {
            others->add();
            m_tasks.spawn([this, ctxPtr, stream = streams[i], others] {
                recordStream(ctxPtr, stream);
                others->done();
            });
        }
        recordStream(ctxPtr, streams.front());
        others->wait();
    }

    // Recorded together, the stream that failed first speaks for the run: the others stopped
    // because of it.
    std::optional<FragmentFailure> error =
        ctx.recordsTogether() ? ctx.streamFailure() : streams.front()->firstError;
    if (error) {
        fail(ctxPtr, *error);
        return;
    }
    if (!claimEnd(ctxPtr))
        return;

    // Those recorded alongside first: the reported output is there only once all are.
    std::rotate(streams.begin(), streams.begin() + 1, streams.end());
    for (const auto &stream : streams) {
        QFile::remove(stream->recordPath);
        const QByteArray partPath = QFile::encodeName(stream->partPath);
        const QByteArray outputPath = QFile::encodeName(stream->plan.outputPath);
        // rename(2) replaces an existing output in one step.
        if (::rename(partPath.constData(), outputPath.constData()) != 0) {
            const int error = errno;
            const QString line =
                QStringLiteral(".part → 最终文件 rename 失败: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
            logFrag(line);
            m_tasks.fail(ctxPtr, engineFailure(FragmentFailure{outputFileWriteFailed(error)}, line));
            return;
        }
    }
    FragmentRunState &primary = *streams.back();
    const QString sha256 = primary.digestHoldsFile ? primary.digest.finish()
                                                   : platform::sha256File(ctx.plan.outputPath).value_or(QString());
    logFrag(QStringLiteral("taskId=%1 完成 size=%2 frags=%3 sha256=%4...")
                .arg(ctx.taskId)
                .arg(ctx.downloadedBytes.load())
                .arg(primary.fragmentCount)
                .arg(sha256.left(16)));
    m_tasks.complete(ctxPtr, ctx.plan.outputPath, sha256);
}

void FragmentDownloadEngine::recordStream(const Context &ctxPtr, const std::shared_ptr<FragmentRunState> &streamPtr) {
    FragmentDownloadContext &ctx = *ctxPtr;
    FragmentRunState &stream = *streamPtr;
    stream.firstError = writeStream(ctxPtr, streamPtr);
    if (!ctx.recordsTogether() || ctx.isStopped())
        return;
    if (!stream.firstError) {
        ctx.streamEnded = true;
        return;
    }
    // One stream that cannot be recorded ends them all: the run fails with its reason, and
    // what the others recorded stays in their partial files.
    if (ctx.noteStreamFailure(*stream.firstError)) {
        logFrag(QStringLiteral("taskId=%1 %2 录制失败，结束同时录制的其他流")
                    .arg(ctx.taskId)
                    .arg(QFileInfo(stream.plan.outputPath).fileName()));
        ctx.cancellation.cancel();
    }
}

std::optional<FragmentFailure> FragmentDownloadEngine::writeStream(const Context &ctxPtr,
                                                                  const std::shared_ptr<FragmentRunState> &run) {
    FragmentDownloadContext &ctx = *ctxPtr;
    const FragmentPlan &plan = run->plan;
    const int fragmentCount = int(std::min<qsizetype>(plan.fragments.size(), std::numeric_limits<int>::max() - 1));
    run->partPath = plan.outputPath + QStringLiteral(".part");
    run->spillFolder = QFileInfo(plan.outputPath).absolutePath();
    run->recordPath = plan.outputPath + QStringLiteral(".ytdl");
    run->fragmentCount = fragmentCount;

    if (plan.outputPath.isEmpty())
        return FragmentError::fileOpenFailed(run->partPath);

    // Resume point: the sidecar says how many fragments the partial file holds.
    const auto record = readRecord(run->recordPath);
    // The first n fragments hold at most their ranges (decryption only ever takes bytes off),
    // or the size limit of a fragment each.
    const auto mostBytesBefore = [&](int count) -> std::optional<qint64> {
        qint64 most = 0;
        for (int i = 0; i < std::min(count, fragmentCount); ++i) {
            const auto &range = plan.fragments.at(i).byteRange;
            most += range ? std::max<qint64>(range->second - range->first, 0) : m_timing.maxFragmentBytes;
        }
        return most;
    };
    // A live recording's sidecar names the last segment in the file, and a window read anew may
    // have moved on since: it goes on after that segment rather than at a position in the list.
    // (A window stored with the task names no sequences: its positions still hold.)
    const bool bySequence = run->live && record && record->liveSequence &&
                            std::any_of(plan.fragments.cbegin(), plan.fragments.cend(),
                                        [](const FragmentRef &fragment) { return fragment.sequence.has_value(); });
    const FragmentResumeDecision decision =
        bySequence ? decideLiveResume(*record, fileSizeOf(run->partPath), plan.fragments)
            : decideFragmentResume(record, fileSizeOf(run->partPath), fragmentCount, mostBytesBefore);
    if (!decision.warning.isEmpty())
        logFrag(decision.warning);
    if (record)
        logFrag(QStringLiteral("恢复断点 frag=%1 resumeLen=%2").arg(decision.index).arg(decision.resumeLength));

    const QByteArray partPath = QFile::encodeName(run->partPath);
    run->fd = ::open(partPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (run->fd < 0)
        return FragmentError::fileOpenFailed(run->partPath);
    off_t end = 0;
    if ((decision.truncate && ::ftruncate(run->fd, decision.resumeLength) != 0) ||
        (end = ::lseek(run->fd, 0, SEEK_END)) < 0) {
        const int error = errno;
        ::close(run->fd);
        run->fd = -1;
        return outputFileWriteFailed(error);
    }
    // The writer hashes what it appends: the digest is the file's when the file starts empty.
    run->digestHoldsFile = &plan == &ctx.plan && end == 0;
    // What the partial file already holds counts as written.
    ctx.resumedBytes += decision.resumeLength;
    countWritten(ctx, *run, decision.resumeLength, decision.index);
    run->nextIndex = decision.index;
    run->written = decision.index;
    run->resumeLength = decision.resumeLength;
    if (record && decision.resumeLength > 0) {
        run->lastLiveSequence = record->liveSequence;
        run->resumedLiveSequence = record->liveSequence;
    }
    run->startedAt = std::chrono::steady_clock::now();
    // From here on the sidecar names the bytes it vouches for.
    writeRecord(*run);

    logFrag(QStringLiteral("开始下载 taskId=%1 frags=%2 resume=%3 concurrency=%4 → %5")
                .arg(ctx.taskId)
                .arg(fragmentCount)
                .arg(decision.index)
                .arg(plan.concurrency)
                .arg(QFileInfo(plan.outputPath).fileName()));

    // `concurrency` workers, each taking the next fragment in list order as soon as it has handed
    // its last one to the writer: a connection goes on to its next request without waiting for
    // another thread.
    run->nextPosition = decision.index;
    const int workers = std::clamp(fragmentCount - decision.index, 0, run->concurrency);
    if (workers > 0)
        prefetchKey(ctxPtr, run, decision.index);
    for (int i = 0; i < workers; ++i) {
        run->workers.add();
        m_tasks.spawn([this, ctxPtr, run] { fragmentWorker(ctxPtr, run); });
    }
    run->workers.wait();
    // What the workers handed over is written before anything else touches the file: the live
    // phase appends on this thread.
    run->resultQueue.sync([&] { writeInOrder(ctxPtr, *run, false); });

    if (run->live && !ctx.isStopped() && !run->failed)
        runLivePhase(ctxPtr, *run);
    ::close(run->fd);
    run->fd = -1;

    if (run->firstError)
        return run->firstError;
    if (run->nextIndex < fragmentCount) {
        // Every worker handed its fragment over, so this cannot happen unless the run was
        // stopped; never call a file with a hole complete.
        return FragmentError::fragmentFailed(plan.fragments.at(run->nextIndex).index);
    }
    if (run->downloadedBytes.load() == 0) {
        // An empty plan, or a live stream that never delivered: no file to call complete.
        return ManifestError{ManifestError::Kind::invalidFormat, QStringLiteral("没有可下载的片段"),
                             ManifestError::Cause::nothingToDownload};
    }
    return std::nullopt;
}

void FragmentDownloadEngine::prefetchKey(const Context &ctxPtr, const std::shared_ptr<FragmentRunState> &run, int from) {
    const auto needsKey = [](const FragmentRef &fragment) {
        const auto &info = fragment.decryptInfo;
        return info && info->method == QLatin1String("AES-128") && !info->key && info->keyUrl;
    };
    const auto &fragments = run->plan.fragments;
    const auto first = std::find_if(fragments.cbegin() + from, fragments.cend(), needsKey);
    if (first == fragments.cend())
        return;
    // Asked for beside the first fragments, so that their decryption does not wait a round trip
    // for it. A worker that needs the key before it is in waits for this request (keyFor); a
    // failure goes to the first worker that needs the key, as its own attempt's.
    m_tasks.spawn([this, ctxPtr, run, url = *first->decryptInfo->keyUrl, index = first->index] {
        FragmentKeyCache &keys = run->keyCache;
        std::lock_guard fetchGuard(keys.fetchLock);
        if (keys.find(url))
            return;
        auto fetched = fetchKeyData(url, run->plan.headers, run->plan.requestProfile, &ctxPtr->cancellation, index);
        if (fetched)
            keys.store(url, *fetched);
        else if (!ctxPtr->isStopped())
            keys.storeFailure(url, fetched.error());
    });
}

void FragmentDownloadEngine::fragmentWorker(const Context &ctxPtr, const std::shared_ptr<FragmentRunState> &run) {
    const FragmentDownloadContext &ctx = *ctxPtr;
    for (;;) {
        int position = 0;
        {
            std::unique_lock gate(run->gateLock);
            // No further than `window` ahead of the writer. The time-out lets the gate notice a
            // pause or cancel, which does not wake it.
            while (!ctx.isStopped() && !run->failed && run->nextPosition < run->fragmentCount &&
                   run->nextPosition >= run->written + run->window)
                run->gateChanged.wait_for(gate, std::chrono::milliseconds(50));
            if (ctx.isStopped() || run->failed || run->nextPosition >= run->fragmentCount)
                break;
            position = run->nextPosition++;
        }
        fetchForWriter(ctxPtr, run, position);
    }
    run->workers.done();
}

void FragmentDownloadEngine::fetchForWriter(const Context &ctxPtr, const std::shared_ptr<FragmentRunState> &run,
                                            int position) {
    FragmentDownloadContext &ctx = *ctxPtr;
    const FragmentRef &fragment = run->plan.fragments.at(position);
    const int attempts = m_fragmentRetries;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Once another fragment failed for good, this one's bytes would be dropped anyway.
        if (ctx.isStopped() || run->failed)
            break;
        auto bytes = fetchAndDecrypt(fragment, ctx, *run);
        if (bytes) {
            // Handed to the writer without waiting for it, so that the next fragment's request
            // goes out while this one is written. The run waits for the writer's queue before
            // its state goes (writeStream), so the queued write may hold it by address.
            auto body = std::make_shared<FragmentBody>(std::move(*bytes));
            run->resultQueue.async([this, ctxPtr, state = run.get(), position, body] {
                if (state->firstError)
                    return;
                state->pending.emplace(position, std::move(*body));
                writeInOrder(ctxPtr, *state, true);
            });
            break;
        }
        if (ctx.isStopped())
            break;
        // What no attempt can change (an address never fetched, a redirect loop, an answer that
        // is no HTTP) is refused on every attempt: waiting to try again only delays the failure.
        EngineFailure failure = engineFailure(bytes.error(), {});
        if (attempt + 1 < attempts && retryOutlook(failure) == RetryOutlook::again) {
            const auto wait = m_timing.retryDelayUnit * std::min(1 << std::min(attempt, 4), 10);
            logFrag(QStringLiteral("frag %1 重试 %2/%3: %4")
                        .arg(fragment.index)
                        .arg(attempt + 1)
                        .arg(m_fragmentRetries)
                        .arg(describe(bytes.error())));
            m_tasks.retrying(ctxPtr,
                             {ctx.taskId, attempt + 1, attempts - 1, std::move(failure), ctx.downloadedBytes.load()});
            if (!ctx.cancellation.sleepFor(wait))
                break;
            continue;
        }
        run->resultQueue.sync([&] { recordFirstError(*run, bytes.error()); });
        break;
    }
}

// MARK: - Writing

void FragmentDownloadEngine::recordFirstError(FragmentRunState &run, const FragmentFailure &error) {
    if (!run.firstError) {
        run.firstError = error;
        run.pending.clear();
        {
            std::lock_guard gate(run.gateLock);
            run.failed = true;
        }
        run.gateChanged.notify_all();
    }
}

bool FragmentDownloadEngine::appendToPart(FragmentRunState &run, const FragmentBody &bytes) {
    const qint64 before = run.downloadedBytes.load();
    if (const int error = bytes.writeTo(run.fd, run.digestHoldsFile ? &run.digest : nullptr); error != 0) {
        run.digestHoldsFile = false;
        // Leave the file as the sidecar describes it.
        (void)::ftruncate(run.fd, before);
        (void)::lseek(run.fd, 0, SEEK_END);
        recordFirstError(run, outputFileWriteFailed(error));
        return false;
    }
    return true;
}

void FragmentDownloadEngine::writeInOrder(const Context &ctxPtr, FragmentRunState &run, bool report) {
    FragmentDownloadContext &ctx = *ctxPtr;
    bool advanced = false;
    for (auto it = run.pending.find(run.nextIndex); it != run.pending.end(); it = run.pending.find(run.nextIndex)) {
        const FragmentBody bytes = std::move(it->second);
        run.pending.erase(it);
        if (!appendToPart(run, bytes))
            break;
        if (ctx.rateLimiter)
            ctx.rateLimiter->consume(bytes.size(), ctx.cancellation);
        countWritten(ctx, run, bytes.size(), run.nextIndex + 1);
        // A live recording's sidecar names the last segment it holds from the first one on.
        if (const auto &sequence = run.plan.fragments.at(run.nextIndex).sequence; sequence && run.live)
            run.lastLiveSequence = sequence;
        ++run.nextIndex;
        advanced = true;
        if (report)
            reportProgress(ctxPtr, run, false);
    }
    if (advanced) {
        // Once for all the fragments this call appended: the record never names a byte that is
        // not in the file, and what it leaves out a resumed run fetches again.
        writeRecord(run);
        {
            std::lock_guard gate(run.gateLock);
            run.written = run.nextIndex;
        }
        run.gateChanged.notify_all();
    }
}

void FragmentDownloadEngine::countWritten(FragmentDownloadContext &ctx, FragmentRunState &run, qint64 bytes,
                                          int fragmentIndex) {
    run.downloadedBytes += bytes;
    run.fragmentIndex = fragmentIndex;
    ctx.downloadedBytes += bytes;
    if (&run.plan == &ctx.plan)
        ctx.fragmentIndex = fragmentIndex;
}

void FragmentDownloadEngine::writeRecord(const FragmentRunState &run) const {
    FragmentResumeRecord record;
    // In the live phase the index stays at the plan's end; the size grows with what was added.
    record.index = std::min(run.fragmentIndex.load(), run.fragmentCount);
    record.fragmentCount = run.fragmentCount;
    record.partSize = run.downloadedBytes.load();
    record.liveSequence = run.lastLiveSequence;
    // A new file that replaces the old one in one step, so that a record is never seen half
    // written. It is not forced to the disk: neither is the partial file it describes, and a
    // record that names more than the file holds after a power cut is caught by the file's
    // size at the resume.
    const QByteArray path = QFile::encodeName(run.recordPath);
    const QByteArray temporary = path + ".tmp";
    const QByteArray data = encodeFragmentResumeRecord(record);
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    ::close(fd);
    if (!written || ::rename(temporary.constData(), path.constData()) != 0)
        ::unlink(temporary.constData());
}

void FragmentDownloadEngine::reportProgress(const Context &ctx, const FragmentRunState &run, bool live) {
    DownloadProgress progress;
    progress.fragmentIndex = run.fragmentIndex.load();
    // Streams recorded together count as one download.
    progress.downloadedBytes = ctx->downloadedBytes.load();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run.startedAt).count();
    if (elapsed > 0) {
        const double speed = double(progress.downloadedBytes - ctx->resumedBytes.load()) / elapsed;
        progress.bytesPerSecond = qint64(std::clamp(speed, 0.0, 9.0e18));
    }
    // Live fragments come with neither a count nor an estimate: the total is 0 (unknown); nor
    // do the fragments of one of several streams tell the size of all.
    if (!live && !ctx->recordsTogether()) {
        progress.fragmentCount = run.fragmentCount;
        if (run.plan.totalSize && *run.plan.totalSize >= 1) {
            progress.totalBytes = *run.plan.totalSize;
        } else if (*progress.fragmentIndex > 0) {
            const double estimate =
                double(progress.downloadedBytes) / double(*progress.fragmentIndex) * double(run.fragmentCount);
            progress.totalBytes = qint64(std::clamp(estimate, 0.0, 9.0e18));
        }
    }
    m_tasks.progress(ctx, progress);
}

} // namespace tarvio
