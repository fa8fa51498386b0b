/*
 * Fetches a playlist through the client's streaming hooks and turns the buffered body into text or
 * a typed failure. The head hook turns away error pages and oversized answers before any body is
 * taken, and the data hook enforces the same limit as bytes arrive. Both report through local
 * flags and buffers that are examined after perform() returns.
 */
#include "engines/manifest_text_reader.h"

#include "engines/download_error.h"

#include <QStringDecoder>

namespace tarvio {

bool ManifestReadFailure::isTooLarge() const {
    const auto *fragmentError = std::get_if<FragmentError>(&error);
    return fragmentError && fragmentError->kind == FragmentError::Kind::manifestTooLarge;
}

// A body that arrived whole but is not UTF-8 carries a ManifestError, so it gives false here even
// with status 200.
bool ManifestReadFailure::answeredButUnreadable() const {
    return status >= 200 && status < 300 && (isTooLarge() || std::holds_alternative<TransferError>(error));
}

std::expected<QString, ManifestReadFailure> readManifestText(platform::HttpClient &client,
                                                             const platform::HttpRequest &request,
                                                             platform::HttpHooks hooks,
                                                             const platform::CancellationToken *cancel,
                                                             int fragmentIndex) {
    // Tested before the client's own result below, so that a refusal for size is not reported as a
    // failed transfer.
    bool tooLarge = false;
    // An error page is never the playlist, however it reads.
    hooks.onResponseHead = [&](const platform::HttpResponseHead &head) {
        if (head.status < 200 || head.status >= 300)
            return false;
        tooLarge = head.contentLength() > kMaxManifestBytes;
        return !tooLarge;
    };
    QByteArray body;
    hooks.onData = [&](const char *data, qint64 size) {
        // Tested before appending, so the buffer never exceeds the limit; a body of exactly
        // kMaxManifestBytes still passes.
        if (body.size() + size > kMaxManifestBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = client.perform(request, hooks, cancel);
    const auto failed = [&](FragmentFailure error) {
        return std::unexpected(ManifestReadFailure{std::move(error), result.status});
    };
    if (tooLarge)
        return failed(FragmentError::manifestTooLarge(kMaxManifestBytes));
    // Only a refusal or a completed exchange becomes an httpError; any other client error keeps
    // its own kind, whatever the status.
    if (result.status > 0 && (result.status < 200 || result.status >= 300) &&
        (result.error == platform::HttpError::Refused || result.error == platform::HttpError::None))
        return failed(FragmentError::httpError(result.status, fragmentIndex));
    if (!result.ok())
        return failed(TransferError{result.error,
                                    result.errorText.isEmpty() ? platform::describe(result.error) : result.errorText});
    // Stateless makes a character cut off at the end of the body an error instead of input held
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(body);
    if (utf8.hasError())
        return failed(ManifestError{ManifestError::Kind::invalidFormat, QStringLiteral("不是 UTF-8 文本"),
                                    ManifestError::Cause::notUtf8});
    return text;
}

} // namespace tarvio
