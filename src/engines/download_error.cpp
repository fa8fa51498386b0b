/*
 * Turns errors met inside a download into the failure that is reported and the text the user
 * reads. Inner steps fail with an EngineError; downloadFailure narrows it to a DownloadFailure by
 * replacing a cancellation, and engineFailure then derives the code, the message and, where they
 * apply, the HTTP status or network cause. The functions keep no state of their own and work only
 * from the value passed in.
 */
#include "engines/download_error.h"

#include "storage/localization.h"

#include <cerrno>
#include <cstring>

namespace tarvio {

QString DownloadError::description() const {
    switch (kind) {
    case Kind::retryNeeded:
        return text;
    case Kind::httpError:
        return QStringLiteral("HTTP %1").arg(statusCode);
    case Kind::throttled:
        return L(QStringLiteral("error.throttled"));
    case Kind::sizeChanged:
        // The first arg() fills the lowest-numbered marker and the second the next one, so each
        // translation must number the expected size before the actual one: 1000 and 900 put 1000
        // at %1 and 900 at %2.
        return L(QStringLiteral("engine.sizeChanged")).arg(expectedSize).arg(actualSize);
    case Kind::invalidUrl:
        return VideoError::download(L(QStringLiteral("error.invalidUrl"))).description();
    }
    // Reached only by a value outside the enumerators. Without a default label the compiler can
    // warn when a new Kind is not handled above.
    return text;
}

// Takes the number as an argument because later calls may overwrite errno; callers should save it
// right after the failing call.
VideoError outputFileWriteFailed(int error) {
    QString cause;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        cause = L(QStringLiteral("error.writeCause.noSpace"));
        break;
    case EROFS:
        cause = L(QStringLiteral("error.writeCause.readOnly"));
        break;
    case EACCES:
    case EPERM:
        cause = L(QStringLiteral("error.writeCause.noPermission"));
        break;
    case EFBIG:
        cause = L(QStringLiteral("error.writeCause.tooLarge"));
        break;
    default:
        char buffer[256];
        // This relies on the GNU strerror_r, which returns the message and may leave the buffer
        // untouched, so the returned pointer is what has to be read.
        cause = QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
        break;
    }
    return VideoError::download(cause);
}

EngineFailure::Code failureCode(const TransferError &error) {
    switch (error.code) {
    case platform::HttpError::TooManyRedirects:
        return EngineFailure::Code::redirects;
    case platform::HttpError::HeadersTooLarge:
    case platform::HttpError::BadResponse:
        return EngineFailure::Code::badResponse;
    case platform::HttpError::InvalidRequest:
        return EngineFailure::Code::invalidInput;
    // Also takes codes added later; engineFailure then asks networkCause, which answers unknown
    // until it learns them.
    default:
        return EngineFailure::Code::network;
    }
}

EngineFailure::Network networkCause(const TransferError &error) {
    using Network = EngineFailure::Network;
    switch (error.code) {
    case platform::HttpError::ConnectFailed:
        return Network::cannotConnect;
    case platform::HttpError::ResolveFailed:
        return Network::hostNotFound;
    case platform::HttpError::IdleTimeout:
    case platform::HttpError::TotalTimeout:
        return Network::timedOut;
    case platform::HttpError::TlsFailed:
        return Network::tls;
    case platform::HttpError::Transport:
        return Network::connectionLost;
    default:
        return Network::unknown;
    }
}

DownloadFailure downloadFailure(const EngineError &error) {
    return std::visit(
        [](const auto &e) -> DownloadFailure {
            using E = std::decay_t<decltype(e)>;
            // The branch must be if constexpr: CancellationError is no alternative of
            // DownloadFailure, so returning it would not compile.
            if constexpr (std::is_same_v<E, CancellationError>)
                return DownloadError::retryNeeded(QStringLiteral("下载被中止"));
            else
                return e;
        },
        error);
}

QString describe(const DownloadFailure &failure) {
    // Every alternative of DownloadFailure needs a description() for this to compile.
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

EngineFailure engineFailure(const DownloadFailure &failure, QString detail) {
    using Code = EngineFailure::Code;
    const Code code = std::visit(
        [](const auto &error) {
            using E = std::decay_t<decltype(error)>;
            if constexpr (std::is_same_v<E, DownloadError>) {
                switch (error.kind) {
                case DownloadError::Kind::retryNeeded:
                    return Code::incomplete;
                case DownloadError::Kind::httpError:
                    return Code::httpStatus;
                case DownloadError::Kind::throttled:
                    return Code::throttled;
                case DownloadError::Kind::sizeChanged:
                    return Code::sizeChanged;
                case DownloadError::Kind::invalidUrl:
                    return Code::invalidInput;
                }
                return Code::incomplete;
            } else if constexpr (std::is_same_v<E, VideoError>) {
                // The engine raises a VideoError only for the output file (outputFileWriteFailed).
                return Code::fileSystem;
            } else if constexpr (std::is_same_v<E, TransferError>) {
                return failureCode(error);
            } else {
                // Only FileSystemError arrives here today; a new alternative of the variant would
                // be reported as fileSystem too unless it gets its own branch.
                return Code::fileSystem;
            }
        },
        failure);
    // A write failure is told by its cause alone: the reason the user reads says which file.
    const auto *writeFailure = std::get_if<VideoError>(&failure);
    EngineFailure result{code, writeFailure ? writeFailure->message : describe(failure), std::move(detail)};
    // A status of 503 gives the code httpStatus, the message "HTTP 503" and httpStatus 503. Other
    // kinds leave the field at its default.
    if (const auto *error = std::get_if<DownloadError>(&failure); error && error->kind == DownloadError::Kind::httpError)
        result.httpStatus = error->statusCode;
    // IdleTimeout maps to network and so gets timedOut, while TooManyRedirects maps to redirects
    // and leaves the field at its default.
    if (const auto *transfer = std::get_if<TransferError>(&failure); transfer && code == Code::network)
        result.network = networkCause(*transfer);
    return result;
}

} // namespace tarvio
