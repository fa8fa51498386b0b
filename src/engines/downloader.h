#pragma once

#include "engines/download_task_progress.h"
#include "engines/fragment_plan.h"
#include "storage/download_request_profile.h"

#include <QList>
#include <QMap>
#include <QString>

#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace tarvio {

// One plain HTTP(S) resource. `totalSize` of 0 or less means unknown; `maxConnections` is what
// the user allows (the chunk strategy decides the count used); `existingProgress` is the stored
// progress record of an earlier run of the same task; `headers` are fallback request headers.
struct ProgressiveDownloadPlan {
    QString url;
    qint64 totalSize = 0;
    QString outputPath;
    int maxConnections = 1;
    std::optional<TaskProgress> existingProgress;
    QMap<QString, QString> headers;
    std::optional<DownloadRequestProfile> requestProfile;
    friend bool operator==(const ProgressiveDownloadPlan &, const ProgressiveDownloadPlan &) = default;
};

// A streaming-protocol URL recorded by ffmpeg.
struct ExternalDownloadPlan {
    enum class ExternalProtocol { rtmp, rtsp, mms, rtmpe };
    QString url;
    QString outputPath;
    std::optional<qint64> totalSize;
    ExternalProtocol protocol_ = ExternalProtocol::rtmp;
    QMap<QString, QString> headers;
    // The container the recording is written in, as a file extension ("flv", "ts", "mkv");
    // empty: the extension of `outputPath`. The recorder writes one that stays playable when cut
    // off (ExternalDownloadEngine::recordingContainer), whatever the name of the file.
    QString container;
    friend bool operator==(const ExternalDownloadPlan &, const ExternalDownloadPlan &) = default;
};

// "rtmp", "rtsp", "mms", "rtmpe".
QString rawValue(ExternalDownloadPlan::ExternalProtocol value);
// Exact, case-sensitive match of the four texts; nothing for any other text.
std::optional<ExternalDownloadPlan::ExternalProtocol> externalProtocolFromRaw(const QString &raw);

// A magnet link for aria2. An empty `outputPath` means aria2's state folder; absent
// `selectedFileIndices` (1-based) means no selection was made yet.
struct MagnetDownloadPlan {
    QString url;
    QString outputPath;
    std::optional<QList<int>> selectedFileIndices;
    friend bool operator==(const MagnetDownloadPlan &, const MagnetDownloadPlan &) = default;
};

// What kind of transfer a task needs; the engine that serves the kind takes it.
using DownloadExecutionPlan =
    std::variant<ProgressiveDownloadPlan, FragmentPlan, ExternalDownloadPlan, MagnetDownloadPlan>;

// One progress report of a running task. `totalBytes` is 0 while the size is unknown (for
// the fragment engine: its estimate, absent for a live stream). `bytesPerSecond` is the rate of
// the interval since the previous report (HTTP, recording) or since the run began (fragments),
// as aria2 reports it for its downloads. The fragment engine also says how many fragments the
// partial file holds (`fragmentIndex`, the next one to write) out of how many
// (`fragmentCount`, absent for fragments a live refresh found).
struct DownloadProgress {
    qint64 taskId = 0;
    qint64 downloadedBytes = 0;
    qint64 totalBytes = 0;
    qint64 bytesPerSecond = 0;
    std::optional<int> fragmentIndex;
    std::optional<int> fragmentCount;
    friend bool operator==(const DownloadProgress &, const DownloadProgress &) = default;
};

// Why an engine gave a task up, in one shape for every engine. `message` is the engine error's
// own description: in the interface language where the engine made it from a string table,
// else a library's or a server's own text, which the user sees only as technical detail (what
// the user reads is made from the code); `detail` is for the log only (the request, the tool's
// output, the daemon's answer) and may be empty.
struct EngineFailure {
    enum class Code {
        network,          // the transfer failed: time-out, refused or dropped connection
        httpStatus,       // the server answered with a status that ends the task
        redirects,        // the server's redirects went on past the limit (a redirect loop)
        badResponse,      // the answer breaks HTTP: a head over the size limit, a Content-Length
                          // that is no number, no status line
        incomplete,       // fewer bytes than the resource has; a retry continues
        throttled,        // the server held the transfer below the throttle threshold
        sizeChanged,      // the resource no longer has the task's size
        fileSystem,       // the output could not be written, moved or opened
        invalidInput,     // a URL, path or address the engine will not use
        badMedia,         // a playlist, manifest, fragment or key that is unusable
        toolMissing,      // ffmpeg, aria2c or another program was not found
        toolFailed,       // the program ran and failed, or could not be started
        daemon,           // the aria2c daemon could not be reached or kept running
        daemonPortTaken,  // another program listens on the aria2c daemon's RPC port (the message)
        rpc,              // aria2 refused a request or answered something unreadable
        torrent,          // a magnet or torrent could not be resolved or added
        unsupportedPlan,  // the engine does not serve this kind of plan
    };
    // What went wrong with the network, for a failure of Code::network: the words the user
    // reads are made from it, never from the message (a library's own text).
    enum class Network {
        unknown,         // the engine could not tell
        cannotConnect,   // the server (or the proxy) refused or did not answer the connection
        hostNotFound,    // the host name did not resolve
        timedOut,        // the server went silent for too long
        tls,             // the secure connection could not be set up
        connectionLost,  // the connection broke in the middle of the transfer
    };
    Code code = Code::network;
    QString message;
    QString detail;
    // httpStatus: the status the server answered (404, 503, ...); 0 when it is not known.
    int httpStatus = 0;
    Network network = Network::unknown;
    friend bool operator==(const EngineFailure &, const EngineFailure &) = default;
};

// How a finished task is handed back: the output file and the lowercase hexadecimal SHA-256 of
// its content.
struct DownloadCompletion {
    qint64 taskId = 0;
    QString filePath;
    QString sha256;
    friend bool operator==(const DownloadCompletion &, const DownloadCompletion &) = default;
};

// A task that waits to try its transfer again after an attempt failed. `attempt` is the retry
// about to be made, from 1, of `attempts` retries allowed; `failure` is why the attempt failed,
// as the task's end would report it (its code and HTTP status say what the user reads).
// `downloadedBytes` counts the task's bytes as its progress reports do: a report of more says
// that the transfer moves again.
struct DownloadRetry {
    qint64 taskId = 0;
    int attempt = 0;
    int attempts = 0;
    EngineFailure failure;
    qint64 downloadedBytes = 0;
    friend bool operator==(const DownloadRetry &, const DownloadRetry &) = default;
};

// Where every engine reports. Events arrive on the engine's own threads (its workers, timers
// and queues), never from inside a call to startDownload, pauseDownload or cancelDownload, and
// never on the main thread; a receiver that keeps state on another thread moves there itself.
// For one task, progress and retries come before its end, and nothing comes after it. A retry
// is reported when the wait before it begins; progress that moves again says the retry worked.
class DownloadEvents {
public:
    virtual ~DownloadEvents() = default;
    virtual void downloadProgress(const DownloadProgress &progress) = 0;
    virtual void downloadRetrying(const DownloadRetry &retry) = 0;
    virtual void downloadCompleted(const DownloadCompletion &completion) = 0;
    virtual void downloadFailed(qint64 taskId, const EngineFailure &failure) = 0;
};

// Why a start was refused; nothing was started and no event will follow.
struct StartRefused {
    enum class Reason {
        unsupportedPlan,  // the engine does not serve this kind of plan
        alreadyRunning,   // the task runs on this engine; the running run goes on
    };
    Reason reason = Reason::unsupportedPlan;
    QString message;  // for the log
    friend bool operator==(const StartRefused &, const StartRefused &) = default;
};

// The engine interface through which every download is started, paused and cancelled. Every
// engine behaves as a job that ends exactly once:
//   - startDownload returns at once. On success the task runs and ends in exactly one
//     downloadCompleted or downloadFailed unless it is paused or cancelled first; a failure
//     found before any work (a missing tool, an unusable address) still arrives as an event.
//   - pauseDownload and cancelDownload may be called from any thread at any moment. After
//     either returns true no event of that run follows, and the files stay as a later start
//     can resume them. Both return false for a task the engine does not run.
//   - A new start of a task whose stopped run is still ending waits for that run before it
//     touches the files.
class Downloader {
public:
    virtual ~Downloader() = default;

    // `speedLimit` is in bytes per second, 0 or less for none.
    [[nodiscard]] virtual std::expected<void, StartRefused> startDownload(qint64 taskId,
                                                                          const DownloadExecutionPlan &execution,
                                                                          qint64 speedLimit) = 0;
    virtual bool pauseDownload(qint64 taskId) = 0;
    virtual bool cancelDownload(qint64 taskId) = 0;

    // The tasks that run on the engine now.
    [[nodiscard]] virtual std::vector<qint64> runningTaskIds() const = 0;
    // Pauses every running task, so that each leaves what a later start resumes from (the
    // application does this before it quits on a signal).
    void pauseAll() {
        for (qint64 taskId : runningTaskIds())
            pauseDownload(taskId);
    }
};

// The name of a plan's kind for logs: "progressive", "fragment", "external", "torrent".
QString planKindName(const DownloadExecutionPlan &execution);
// The refusal an engine gives for a plan it does not serve, naming the plan's kind and the
// engine.
StartRefused unsupportedPlan(const DownloadExecutionPlan &execution, const QString &engineName);

namespace DownloaderSelector {

// True when the URL's scheme, in any letter case, is rtmp, rtmpe, rtsp or mms: the task is
// recorded by the ffmpeg engine. An absent URL or a text without a scheme gives false.
bool shouldUseExternalDownloader(const std::optional<QString> &mediaUrl);

} // namespace DownloaderSelector
} // namespace tarvio
