/*
 * Runs ffmpeg as a child process and turns its output and end into results. Both runners go
 * through one polling loop that watches for exit, cancellation and an optional time limit, and
 * each shapes the raw outcome in its own way: one logs it and gives a bool, the other returns exit
 * code and error text. While the child runs, its stderr lines are parsed for progress and passed
 * to the caller's callback. Calls block until the child has ended.
 */
#include "postprocess/ffmpeg_execution.h"

#include "platform/cancellation_token.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/tool_locator.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace tarvio {
namespace {

using platform::ChildProcess;
using platform::ProcessExitStatus;
using Clock = std::chrono::steady_clock;

// What one child run came to, before either runner shapes its answer.
struct RawRun {
    // False in two cases: `launchError` says why the start failed, or `cancelled` is set because
    // the run was called off beforehand. `status` and `errorBytes` are filled only after a start.
    bool started = false;
    QString launchError;
    ProcessExitStatus status;
    QByteArray errorBytes;
    bool timedOut = false;
    bool cancelled = false;
};

// Without a token a run cannot be cancelled.
bool isCancelled(const FFmpegExecution::RunControl &control) {
    return control.cancellation && control.cancellation->isCancelled();
}

// Ends a child that did not end by itself: SIGINT (when asked), then SIGTERM, then SIGKILL, each
// after a grace period; returns once it has been reaped.
void stopProcess(ChildProcess &process, bool interruptFirst) {
    if (interruptFirst) {
        // ffmpeg reacts to an interrupt by closing its output in an orderly way, so it gets this
        // chance before the harder signals.
        process.interrupt();
        if (process.waitForExit(FFmpegExecution::kStopGrace))
            return;
    }
    process.terminate();
    if (process.waitForExit(FFmpegExecution::kStopGrace))
        return;
    // SIGKILL cannot be caught or ignored, so the last wait needs no limit.
    process.kill();
    (void)process.waitForExit();
}

RawRun execute(const QString &program, const QStringList &arguments, const FFmpegExecution::RunControl &control,
               std::optional<std::chrono::milliseconds> timeLimit) {
    RawRun raw;
    if (isCancelled(control)) {
        raw.cancelled = true;
        return raw;
    }

    ChildProcess process(program, arguments);
    process.setOutputToNull(ChildProcess::Channel::Stdout);
    // Captured in full and drained for the whole run, so a chatty ffmpeg never blocks on a full
    // pipe; the line callback only feeds progress.
    process.setOutputToPipe(ChildProcess::Channel::Stderr, /*capture=*/true);
    if (control.onProgress) {
        // Capturing `control` by reference works because `process` is local and does not outlive
        // this call. Lines without a progress time are ignored here but still captured.
        process.onStderrLine = [&control](const QString &line) {
            if (const auto progress = parseFFmpegProgressLine(line))
                control.onProgress(*progress);
        };
    }

    if (auto started = process.start(); !started) {
        raw.launchError = started.error();
        return raw;
    }
    raw.started = true;

    // Without a time limit this is simply the present moment, and the loop never looks at it.
    const Clock::time_point deadline = Clock::now() + timeLimit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        // Checked before the deadline, so a run that is both cancelled and overdue counts as
        // cancelled. At most one of the two flags is set, since each leaves the loop.
        if (isCancelled(control)) {
            raw.cancelled = true;
            stopProcess(process, /*interruptFirst=*/true);
            break;
        }
        auto slice = FFmpegExecution::kPollInterval;
        if (timeLimit) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                raw.timedOut = true;
                stopProcess(process, /*interruptFirst=*/false);
                break;
            }
            // Rounded up: with 0.3 ms left the wait is 1 ms, where rounding down would give 0 and
            // make the loop spin until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            slice = std::min(slice, left);
        }
        // Wakes as soon as the child ends; otherwise the slice bounds how long a cancellation can
        // go unnoticed.
        if (process.waitForExit(slice))
            break;
    }
    raw.status = process.exitStatus();
    raw.errorBytes = process.stderrData();
    return raw;
}

// Strict UTF-8: any invalid byte sequence gives the empty text.
QString decodeErrorOutput(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end count as an error too. The exit code is still
    // reported when the text is lost this way.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

} // namespace

namespace DownloadPostprocessPipeline {

std::optional<QString> findFFmpeg(const platform::ToolLocator &tools) {
    std::optional<QString> found = tools.find(QStringLiteral("ffmpeg"));
    platform::logLine(QStringLiteral("[Tarvio] findFFmpeg: %1").arg(found.value_or(QStringLiteral("NOT FOUND"))));
    return found;
}

// For input 0 this gives "-map 0 -map -0:d?": take all streams, then drop the data streams. The
// order matters, as a negative map removes from what is already mapped, and "?" allows for a file
// without data streams.
QStringList allStreamsArguments(int input) {
    return {QStringLiteral("-map"), QString::number(input), QStringLiteral("-map"),
            QStringLiteral("-%1:d?").arg(input)};
}

} // namespace DownloadPostprocessPipeline

// "time=00:01:02.50 speed=1.25x" gives 62500 ms and speed 1.25. "time=N/A" is no progress, and
// "out_time=" does not match because the key must follow a space or the line start. A missing
// speed leaves the field at its default.
std::optional<FFmpegProgress> parseFFmpegProgressLine(const QString &line) {
    static const QRegularExpression timePattern(
        QStringLiteral(R"((?:^|\s)time=\s*(\d+):(\d{1,2}):(\d{1,2})(?:\.(\d+))?(?:\s|$))"));
    static const QRegularExpression speedPattern(QStringLiteral(R"((?:^|\s)speed=\s*(\d+(?:\.\d+)?)x)"));
    const QRegularExpressionMatch time = timePattern.match(line);
    if (!time.hasMatch())
        return std::nullopt;
    FFmpegProgress progress;
    const qint64 hours = time.captured(1).toLongLong();
    const qint64 minutes = time.captured(2).toLongLong();
    const qint64 seconds = time.captured(3).toLongLong();
    // "02.5" means 500 ms and "02.05" 50 ms: the fraction is read as milliseconds to three digits.
    const QString fraction = (time.captured(4) + QStringLiteral("000")).left(3);
    progress.outTimeMs = ((hours * 60 + minutes) * 60 + seconds) * 1000 + fraction.toLongLong();
    if (const QRegularExpressionMatch speed = speedPattern.match(line); speed.hasMatch())
        progress.speed = speed.captured(1).toDouble();
    return progress;
}

FFmpegRunResult FFmpegRunResult::notFound() {
    return {-1, QStringLiteral("FFmpeg not found")};
}

bool FFmpegRunResult::isNotFound() const {
    // Compares with the result notFound() builds, so that value must stay distinct from what a
    // real run can return.
    return *this == notFound();
}

namespace FFmpegExecution {

bool run(const QString &ffmpegPath, const QStringList &arguments, const RunControl &control,
         std::chrono::milliseconds timeLimit) {
    platform::logLine(QStringLiteral("[Tarvio] FFmpeg 执行: %1 %2").arg(ffmpegPath, arguments.join(QLatin1Char(' '))));
    const RawRun raw = execute(ffmpegPath, arguments, control, timeLimit);
    // Comes before the start check: a run cancelled beforehand was never started and would
    // otherwise be logged as a launch failure.
    if (raw.cancelled) {
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 已取消，进程已停止"));
        return false;
    }
    if (!raw.started) {
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 执行异常: %1").arg(raw.launchError));
        return false;
    }
    // Comes before the exit status, which in this case only reflects how the child was stopped.
    if (raw.timedOut) {
        const double seconds = std::chrono::duration<double>(timeLimit).count();
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 超时(%1s)，强制终止").arg(QString::number(seconds, 'f', 0)));
        return false;
    }
    if (raw.status.succeeded()) {
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 完成, 退出码=0"));
        return true;
    }
    platform::logLine(QStringLiteral("[Tarvio] FFmpeg 退出码=%1, stderr 最后15行:\n%2")
                          .arg(raw.status.code())
                          .arg(lastLines(decodeErrorOutput(raw.errorBytes), 15)));
    return false;
}

FFmpegRunResult run(const platform::ToolLocator &tools, const QStringList &arguments, const RunControl &control) {
    const std::optional<QString> ffmpeg = DownloadPostprocessPipeline::findFFmpeg(tools);
    if (!ffmpeg)
        return FFmpegRunResult::notFound();
    // No time limit: a hanging ffmpeg ends only through `control.cancellation`.
    const RawRun raw = execute(*ffmpeg, arguments, control, std::nullopt);
    FFmpegRunResult result;
    result.cancelled = raw.cancelled;
    if (!raw.started) {
        // A run cancelled before the start has no error text. One cancelled midway continues below
        // and carries exit code and output as well, so `cancelled` has to be looked at first.
        result.errorOutput = raw.cancelled ? QString() : raw.launchError;
        return result;
    }
    result.exitCode = raw.status.code();
    result.errorOutput = decodeErrorOutput(raw.errorBytes);
    return result;
}

QString lastLines(const QString &text, int count) {
    // A carriage return splits too, since ffmpeg redraws its progress line with it. "\r\n"
    // therefore yields an empty piece in between.
    static const QRegularExpression lineBreak(QStringLiteral("[\\n\\r\\x{000B}\\x{000C}\\x{0085}\\x{2028}\\x{2029}]"));
    const QStringList pieces = text.split(lineBreak);
    // For "a\nb\nc" and 2 the start is 1 and the result "b\nc". A final line break adds an empty
    // last piece that counts: "a\nb\n" and 2 give "b\n". Shorter texts come back whole.
    const qsizetype start = std::max<qsizetype>(0, pieces.size() - count);
    return pieces.mid(start).join(QLatin1Char('\n'));
}

} // namespace FFmpegExecution
} // namespace tarvio
