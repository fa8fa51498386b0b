#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// Finding the ffmpeg executable and running it. Every media operation of post-processing (and
// the streaming recorder's lookup) goes through here. Arguments always reach ffmpeg as a list,
// never through a shell, so titles, paths and metadata need no quoting.
namespace tarvio {

namespace DownloadPostprocessPipeline {

// The places looked at, in order: the resources' Bin folder + "/ffmpeg", "/usr/local/bin/ffmpeg",
// "/opt/homebrew/bin/ffmpeg", "/usr/bin/ffmpeg"; or the list installed for testing.
QStringList ffmpegCandidatePaths();

// The first candidate at whose path something exists (only existence is tested, not whether it
// can be executed), searched afresh on every call; nothing when none exists. Logs
// "[Tarvio] findFFmpeg: <path>" or "... NOT FOUND". Thread-safe.
std::optional<QString> findFFmpeg();
std::optional<QString> findFFmpeg(const QStringList &candidates);

// The ffmpeg arguments that carry every stream of input `input` into a stream-copy remux
// (ffmpeg alone keeps one video, one audio and maybe one subtitle stream, which would drop cover
// pictures, embedded subtitles and further audio tracks), except data streams: those are the
// chapter tracks of MP4 files, which the muxer writes afresh and would otherwise pile up.
QStringList allStreamsArguments(int input = 0);

// Replaces the candidate list of this process (an empty list: ffmpeg is missing); nothing
// restores the normal list.
void setFFmpegCandidatesForTesting(std::optional<QStringList> candidates);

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
    // The run was stopped through the cancellation check.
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

// Optional controls of a run. Both functions are called on the thread that runs ffmpeg.
struct RunControl {
    // Polled every kPollInterval; once it answers true, ffmpeg is interrupted (SIGINT), then
    // terminated and at last killed if it does not end, and the run counts as failed/cancelled.
    std::function<bool()> isCancelled;
    // Called for every status line of the error output.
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

// Finds ffmpeg (DownloadPostprocessPipeline::findFFmpeg) and runs it with `arguments` without a
// time limit: stdout to /dev/null, stdin from /dev/null. Blocks until ffmpeg has ended or been
// cancelled. FFmpegRunResult::notFound() when there is no ffmpeg; (-1, launch error) when it
// cannot be started. Logs nothing of its own.
FFmpegRunResult run(const QStringList &arguments, const RunControl &control = {});

// Splits text at every line break (LF, CR, VT, FF, NEL, LS, PS; "\r\n" leaves an empty piece
// between its two characters), keeps the last `count` pieces and joins them with "\n".
QString lastLines(const QString &text, int count);

} // namespace FFmpegExecution
} // namespace tarvio
