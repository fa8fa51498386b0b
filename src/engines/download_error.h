#pragma once

#include "engines/downloader.h"
#include "platform/http_client.h"
#include "sites/video_error.h"

#include <QString>

#include <variant>

namespace tarvio {

// The ranged HTTP engine's own failures.
struct DownloadError {
    enum class Kind {
        retryNeeded,  // `text` says why
        httpError,    // an unexpected status, `statusCode`
        throttled,    // the server kept the transfer below the throttle threshold
        sizeChanged,  // the server's resource no longer has the task's size (`expectedSize`,
                      // `actualSize`); the bytes on disk belong to another version
        invalidUrl,   // the task URL cannot be fetched (no scheme or host, not http or https)
    };
    Kind kind = Kind::retryNeeded;
    QString text;
    int statusCode = 0;
    qint64 expectedSize = 0;
    qint64 actualSize = 0;

    static DownloadError retryNeeded(QString text) { return {Kind::retryNeeded, std::move(text)}; }
    static DownloadError httpError(int status) { return {Kind::httpError, {}, status}; }
    static DownloadError throttled() { return {Kind::throttled}; }
    static DownloadError sizeChanged(qint64 expected, qint64 actual) {
        return {Kind::sizeChanged, {}, 0, expected, actual};
    }
    static DownloadError invalidUrl() { return {Kind::invalidUrl}; }

    // The text itself; "HTTP <code>"; the localised "error.throttled"; a fixed text naming both
    // sizes; the download error's text with the localised "error.invalidUrl".
    [[nodiscard]] QString description() const;
    friend bool operator==(const DownloadError &, const DownloadError &) = default;
};

// A failure of the HTTP client (time-outs, lost connections, refused connections), with its
// own text.
struct TransferError {
    platform::HttpError code = platform::HttpError::Transport;
    QString text;
    [[nodiscard]] QString description() const { return text; }
    friend bool operator==(const TransferError &, const TransferError &) = default;
};

// How every engine reports a failure of the HTTP client: too many redirects as redirects, an
// oversized head or an answer that is no HTTP as badResponse, an address the client does not
// fetch (not http(s), also as a redirect's target) as invalidInput, anything else as network.
[[nodiscard]] EngineFailure::Code failureCode(const TransferError &error);
// What a network failure of the HTTP client was, from its code: a refused or unreachable
// connection (a proxy among them) as cannotConnect, an unresolved host as hostNotFound, an idle
// or total time-out as timedOut, TLS as tls, any other transfer failure as connectionLost;
// unknown for the rest (a transfer the engine itself stopped, the codes that are no network
// failure).
[[nodiscard]] EngineFailure::Network networkCause(const TransferError &error);

// The output file could not be opened or given its size for parallel ranges, with the system's
// own text.
struct FileSystemError {
    QString text;
    [[nodiscard]] QString description() const { return text; }
    friend bool operator==(const FileSystemError &, const FileSystemError &) = default;
};

// The failure of a task whose output file (or its working file) cannot be written or laid out.
// Its message is the cause alone, in the interface language, from the system's error number: no
// space left (ENOSPC, EDQUOT), a read-only folder (EROFS), no permission (EACCES, EPERM), a file
// beyond the size limit (EFBIG), else the system's own text. Every engine that writes files
// reports it this way.
[[nodiscard]] VideoError outputFileWriteFailed(int error);

// Why the engine gave a task up.
using DownloadFailure = std::variant<DownloadError, VideoError, TransferError, FileSystemError>;
QString describe(const DownloadFailure &failure);

// The failure as every engine reports it: `message` is describe(failure) (for a write failure
// its cause alone), `detail` the log detail given (the request's host and status). The code: retryNeeded -> incomplete,
// httpError -> httpStatus (with the status in `httpStatus`), throttled -> throttled,
// sizeChanged -> sizeChanged, invalidUrl -> invalidInput; a VideoError (an output file that
// cannot be written) and a FileSystemError are fileSystem; a TransferError as failureCode says,
// with `network` as networkCause says.
[[nodiscard]] EngineFailure engineFailure(const DownloadFailure &failure, QString detail = {});

// Raised inside the engine when a task was paused or cancelled, or a sibling range failed;
// never reported.
struct CancellationError {
    friend bool operator==(const CancellationError &, const CancellationError &) = default;
};

// What the engine's internal steps fail with.
using EngineError = std::variant<CancellationError, DownloadError, VideoError, TransferError, FileSystemError>;

// The failure an internal error stands for. A cancellation is never reported as such: where one
// has to be, it stands for an interrupted transfer.
[[nodiscard]] DownloadFailure downloadFailure(const EngineError &error);

} // namespace tarvio
