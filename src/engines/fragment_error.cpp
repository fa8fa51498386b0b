/*
 * Turns the failures that end a fragment, a key or a run into a text and into the failure the
 * engine reports. A FragmentError words itself by its kind; describe() picks the text for
 * whichever alternative a FragmentFailure holds; engineFailure() builds on describe() for its
 * message and adds a code, plus an HTTP status or network cause where there is one. The functions
 * keep no state of their own, so they can be called in any order.
 */
#include "engines/fragment_error.h"

#include "storage/localization.h"

namespace tarvio {

QString FragmentError::description() const {
    switch (kind) {
    case Kind::fileOpenFailed:
        return L(QStringLiteral("engine.fileOpenFailed")).arg(text);
    case Kind::invalidUrl:
        return L(QStringLiteral("engine.invalidUrl")).arg(text);
    // This text is built in place rather than looked up by key, so it reads the same in every
    // interface language: status 404 for index 7 gives "HTTP 404 (fragment 7)".
    case Kind::httpError:
        return QStringLiteral("HTTP %1 (fragment %2)").arg(statusCode).arg(fragmentIndex);
    case Kind::emptyResponse:
        return L(QStringLiteral("engine.emptyFragment")).arg(fragmentIndex);
    case Kind::fragmentFailed:
        return L(QStringLiteral("engine.fragmentFailed")).arg(fragmentIndex);
    case Kind::invalidKeyLength:
        return L(QStringLiteral("engine.keyLength")).arg(byteCount);
    case Kind::decryptFailed:
        return L(QStringLiteral("engine.decryptFailed")).arg(statusCode);
    case Kind::manifestParseFailed:
        return L(QStringLiteral("engine.manifestUnreadable")).arg(text);
    case Kind::manifestTooLarge:
        // The limit is in bytes and is shown in whole MiB, rounded down: 8388608 >> 20 is 8.
        return L(QStringLiteral("engine.manifestTooLarge")).arg(byteCount >> 20);
    case Kind::missingDecryptKey:
        return L(QStringLiteral("engine.missingKey"));
    }
    return {};
}

QString describe(const FragmentFailure &failure) {
    // Handled ahead of the visit because a refused manifest has its own wording for the user; the
    // generic lambda below would take its description() instead.
    if (const auto *refusal = std::get_if<ManifestError>(&failure))
        return refusal->userText();
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

EngineFailure engineFailure(const FragmentFailure &failure, QString detail) {
    using Code = EngineFailure::Code;
    Code code = Code::badMedia;
    int httpStatus = 0;
    if (const auto *error = std::get_if<FragmentError>(&failure)) {
        switch (error->kind) {
        case FragmentError::Kind::fileOpenFailed:
            code = Code::fileSystem;
            break;
        case FragmentError::Kind::invalidUrl:
            code = Code::invalidInput;
            break;
        case FragmentError::Kind::httpError:
            code = Code::httpStatus;
            httpStatus = error->statusCode;
            break;
        case FragmentError::Kind::emptyResponse:
        case FragmentError::Kind::fragmentFailed:
        case FragmentError::Kind::invalidKeyLength:
        case FragmentError::Kind::decryptFailed:
        case FragmentError::Kind::manifestParseFailed:
        case FragmentError::Kind::manifestTooLarge:
        case FragmentError::Kind::missingDecryptKey:
            code = Code::badMedia;
            break;
        }
    } else if (const auto *transfer = std::get_if<TransferError>(&failure)) {
        code = failureCode(*transfer);
    } else if (std::holds_alternative<ManifestError>(failure)) {
        code = Code::badMedia;
    } else {
        // The engine raises VideoError only for the partial file and its move into place.
        code = Code::fileSystem;
    }
    // A write failure is told by its cause alone, as the HTTP engine tells it.
    const auto *writeFailure = std::get_if<VideoError>(&failure);
    EngineFailure result{code, writeFailure ? writeFailure->message : describe(failure), std::move(detail), httpStatus};
    // Only a transfer failure that failureCode() classed as network gets a cause; for other codes
    // the field keeps its default.
    if (const auto *transfer = std::get_if<TransferError>(&failure); transfer && code == Code::network)
        result.network = networkCause(*transfer);
    return result;
}

} // namespace tarvio
