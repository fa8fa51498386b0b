#pragma once

#include "engines/download_error.h"
#include "sites/video_error.h"

#include <QString>

#include <variant>

namespace tarvio {

// The fragment engine's own failures. `description()` gives the fixed text of each kind with
// its values in decimal.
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
    static FragmentError missingDecryptKey() { return {Kind::missingDecryptKey}; }

    [[nodiscard]] QString description() const;
    friend bool operator==(const FragmentError &, const FragmentError &) = default;
};

// What the fragment engine's onFailed receives: its own error, a failure of the HTTP client
// (time-outs, refused connections, dropped transfers, cancelled requests) with the client's
// text, or a file-system failure (`VideoError::download`) when the partial file cannot be
// written or moved into place.
using FragmentFailure = std::variant<FragmentError, TransferError, VideoError>;
QString describe(const FragmentFailure &failure);

} // namespace tarvio
