#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// Finding the ffmpeg executable and running it. Every media operation of post-processing goes
// through here. Arguments always reach ffmpeg as a list, never through a shell, so titles, paths
// and metadata need no quoting.
namespace tarvio {

namespace platform {
class CancellationToken;
class ToolLocator;
} // namespace platform

namespace DownloadPostprocessPipeline {

// The ffmpeg the tool locator finds (the resources' Bin folder, then the search path; only an
// executable file counts), looked up afresh on every call; nothing when there is none. Logs
// "[Tarvio] findFFmpeg: <path>" or "... NOT FOUND". Thread-safe.
std::optional<QString> findFFmpeg(const platform::ToolLocator &tools);

// The ffmpeg arguments that carry every stream of input `input` into a stream-copy remux
// (ffmpeg alone keeps one video, one audio and maybe one subtitle stream, which would drop cover
// pictures, embedded subtitles and further audio tracks), except data streams: those are the
// chapter tracks of MP4 files, which the muxer writes afresh and would otherwise pile up.
QStringList allStreamsArguments(int input = 0);

} // namespace DownloadPostprocessPipeline

// How far a run has got, read from one of ffmpeg's status lines
// ("frame=  30 fps=0.0 ... time=00:00:02.00 bitrate=... speed=4.1x").
struct FFmpegProgress {
    // The media time written so far, in milliseconds.
    qint64 outTimeMs = 0;
    // Processing speed relative to real time, when the line gives one.
    std::optional<double> speed;
    friend bool operator==(const FFmpegProgress &, const FFmpegProgress &) = default;
};

// The progress of a status line; nothing for any other line or an unreadable "time=" value
// (such as "N/A" or a negative time).
std::optional<FFmpegProgress> parseFFmpegProgressLine(const QString &line);

// What a run without the time limit hands back.
struct FFmpegRunResult {
    // The exit status; for a run ended by a signal, the signal's number; -1 when ffmpeg was not
    // found or could not be started.
    int exitCode = -1;
    // The whole error output as UTF-8; "" when it is not valid UTF-8. "FFmpeg not found" or the
    // launch error's text when nothing ran.
    QString errorOutput;
    // The run was stopped through its cancellation token.
    bool cancelled = false;

    // The result of a run that found no ffmpeg: (-1, "FFmpeg not found").
    [[nodiscard]] static FFmpegRunResult notFound();
    [[nodiscard]] bool isNotFound() const;

    friend bool operator==(const FFmpegRunResult &, const FFmpegRunResult &) = default;
};

namespace FFmpegExecution {

// How long a run of the time-limited runner may take before it is stopped.
inline constexpr std::chrono::milliseconds kTimeLimit{std::chrono::seconds(600)};
// How often a run looks at its deadline and its cancellation check.
inline constexpr std::chrono::milliseconds kPollInterval{250};
// After a cancellation: how long ffmpeg gets to end after SIGINT (it then closes its output),
// and again after SIGTERM, before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

// Optional controls of a run.
struct RunControl {
    // Looked at every kPollInterval (none: the run cannot be cancelled); once it is cancelled,
    // ffmpeg is interrupted (SIGINT), then terminated and at last killed if it does not end, and
    // the run counts as failed/cancelled. Must outlive the run.
    const platform::CancellationToken *cancellation = nullptr;
    // Called for every status line of the error output, on the thread that runs ffmpeg.
    std::function<void(const FFmpegProgress &progress)> onProgress;
};

// Runs `ffmpegPath` with `arguments` (without the program name): stdout to /dev/null, stdin
// from /dev/null, stderr collected while it runs. Blocks until ffmpeg has ended, been stopped at
// `timeLimit`, or been cancelled. True only for exit status 0. Logs the command line
// ("[Tarvio] FFmpeg 执行: ..."), the outcome, and for a non-zero exit the last 15 lines of the
// error output. A launch failure, a time-out (ffmpeg is terminated and reaped) and a
// cancellation give false. Removes no file.
bool run(const QString &ffmpegPath, const QStringList &arguments, const RunControl &control = {},
         std::chrono::milliseconds timeLimit = kTimeLimit);

// Finds ffmpeg with `tools` (DownloadPostprocessPipeline::findFFmpeg) and runs it with
// `arguments` without a time limit: stdout to /dev/null, stdin from /dev/null. Blocks until
// ffmpeg has ended or been cancelled. FFmpegRunResult::notFound() when there is no ffmpeg;
// (-1, launch error) when it cannot be started. Logs nothing of its own beyond the lookup.
FFmpegRunResult run(const platform::ToolLocator &tools, const QStringList &arguments, const RunControl &control = {});

// Splits text at every line break (LF, CR, VT, FF, NEL, LS, PS; "\r\n" leaves an empty piece
// between its two characters), keeps the last `count` pieces and joins them with "\n".
QString lastLines(const QString &text, int count);

} // namespace FFmpegExecution
} // namespace tarvio
