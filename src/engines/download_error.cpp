#include "engines/download_error.h"

#include "storage/localization.h"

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
        return L(QStringLiteral("engine.sizeChanged")).arg(expectedSize).arg(actualSize);
    }
    return text;
}

QString describe(const DownloadFailure &failure) {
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
                }
                return Code::incomplete;
            } else if constexpr (std::is_same_v<E, VideoError>) {
                // The engine raises a VideoError for exactly two causes: the task URL, and the
                // output file.
                return error.message == L(QStringLiteral("error.invalidUrl")) ? Code::invalidInput : Code::fileSystem;
            } else if constexpr (std::is_same_v<E, TransferError>) {
                return Code::network;
            } else {
                return Code::fileSystem;
            }
        },
        failure);
    return {code, describe(failure), std::move(detail)};
}

} // namespace tarvio
