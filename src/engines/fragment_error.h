#pragma once

#include "engines/download_error.h"
#include "engines/downloader.h"
#include "sites/manifest_error.h"
#include "sites/video_error.h"

#include <QString>

#include <variant>

namespace tarvio {

// The fragment engine's own failures. `description()` gives the text of each kind in the
// interface language (keys "engine.*"), with its values in decimal.
struct FragmentError {
    enum class Kind {
        fileOpenFailed,       // `text`: the path
        invalidUrl,           // `text`: the URL as given
        httpError,            // `statusCode`, `fragmentIndex`
        emptyResponse,        // `fragmentIndex`
        fragmentFailed,       // `fragmentIndex`
        invalidKeyLength,     // `byteCount`
        decryptFailed,        // `statusCode`: the cipher's status (-1: our cipher names none)
        manifestParseFailed,  // `text`: what was wrong
        manifestTooLarge,     // `byteCount`: the limit the playlist or manifest went past
        missingDecryptKey,
    };
    Kind kind = Kind::fragmentFailed;
    QString text;
    int statusCode = 0;
    int fragmentIndex = 0;
    qint64 byteCount = 0;

    static FragmentError fileOpenFailed(QString path) { return {Kind::fileOpenFailed, std::move(path)}; }
    static FragmentError invalidUrl(QString url) { return {Kind::invalidUrl, std::move(url)}; }
    static FragmentError httpError(int status, int index) { return {Kind::httpError, {}, status, index}; }
    static FragmentError emptyResponse(int index) { return {Kind::emptyResponse, {}, 0, index}; }
    static FragmentError fragmentFailed(int index) { return {Kind::fragmentFailed, {}, 0, index}; }
    static FragmentError invalidKeyLength(qint64 count) { return {Kind::invalidKeyLength, {}, 0, 0, count}; }
    static FragmentError decryptFailed(int status) { return {Kind::decryptFailed, {}, status}; }
    static FragmentError manifestParseFailed(QString text) { return {Kind::manifestParseFailed, std::move(text)}; }
    static FragmentError manifestTooLarge(qint64 limit) { return {Kind::manifestTooLarge, {}, 0, 0, limit}; }
    static FragmentError missingDecryptKey() { return {Kind::missingDecryptKey}; }

    [[nodiscard]] QString description() const;
    friend bool operator==(const FragmentError &, const FragmentError &) = default;
};

// Why a fragment, a key or a whole run failed inside the fragment engine: its own error, a
// failure of the HTTP client (time-outs, refused connections, dropped transfers) with the
// client's text, a file-system failure (`VideoError::download`) when the partial file cannot
// be written or moved into place, or a playlist or manifest refused with its cause.
using FragmentFailure = std::variant<FragmentError, TransferError, VideoError, ManifestError>;
// The failure's text, in the interface language where it has one (a refused playlist or
// manifest: its cause, ManifestError::userText()).
QString describe(const FragmentFailure &failure);

// The failure the engine reports for `failure`: its description as the message (for a file that
// cannot be written, the cause alone), `detail` (the
// engine's log line) as the detail. The code says what went wrong: the partial file
// (fileOpenFailed, file writes: fileSystem), an address that is not fetched (invalidUrl:
// invalidInput), the server's status (httpError: httpStatus, with the status number), the
// transfer (a client error, as failureCode says), or the media itself (every other kind, and a
// refused playlist or manifest: badMedia).
[[nodiscard]] EngineFailure engineFailure(const FragmentFailure &failure, QString detail);

} // namespace tarvio
