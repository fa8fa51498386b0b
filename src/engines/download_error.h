#pragma once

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

    // The text itself; "HTTP <code>"; the localised "error.throttled"; a fixed text naming both
    // sizes.
    [[nodiscard]] QString description() const;
    friend bool operator==(const DownloadError &, const DownloadError &) = default;
};

// A failure of the HTTP client (time-outs, lost connections, refused connections) or of the
// file system (preallocation), with its own text.
struct TransferError {
    platform::HttpError code = platform::HttpError::Transport;
    QString text;
    [[nodiscard]] QString description() const { return text; }
    friend bool operator==(const TransferError &, const TransferError &) = default;
};

// What the engine's onFailed receives.
using DownloadFailure = std::variant<DownloadError, VideoError, TransferError>;
QString describe(const DownloadFailure &failure);

// Raised inside the engine when a task was paused or cancelled, or a sibling range failed;
// never handed to a callback.
struct CancellationError {
    friend bool operator==(const CancellationError &, const CancellationError &) = default;
};

// What the engine's internal steps fail with.
using EngineError = std::variant<CancellationError, DownloadError, VideoError, TransferError>;

} // namespace tarvio
