#pragma once

#include "storage/user_facing_error_message.h"

#include <QString>

namespace tarvio {

// The error of parsing a page, downloading or talking to the network, with the text that says
// what went wrong (often the external program's own) and the code of the trouble the user is
// told about, set where the failure was read (the message is detail, never searched for
// words). The extractor bridge also reports a
// cancelled run as the `cancelled` kind, which is no failure: callers test isCancellation()
// before they report anything, and the parse coordinator turns it into ParseCancellationError.
struct VideoError {
    enum class Kind { parse, download, network, cancelled };

    Kind kind = Kind::parse;
    QString message;
    UserFacingErrorCode code = UserFacingErrorCode::none;

    VideoError() = default;
    VideoError(Kind kind, QString message, UserFacingErrorCode code = UserFacingErrorCode::none)
        : kind(kind), message(std::move(message)), code(code) {}
    // Out of line: g++ 12 reports a false "may be used uninitialized" when these are inlined
    // into the moves of a std::variant that holds the error.
    VideoError(const VideoError &other);
    VideoError(VideoError &&other) noexcept;
    VideoError &operator=(const VideoError &other);
    VideoError &operator=(VideoError &&other) noexcept;
    ~VideoError();

    [[nodiscard]] static VideoError parse(QString message, UserFacingErrorCode code = UserFacingErrorCode::none) {
        return {Kind::parse, std::move(message), code};
    }
    [[nodiscard]] static VideoError download(QString message) { return {Kind::download, std::move(message)}; }
    [[nodiscard]] static VideoError network(QString message) {
        return {Kind::network, std::move(message), UserFacingErrorCode::network};
    }
    [[nodiscard]] static VideoError cancelled() { return {Kind::cancelled, {}}; }

    [[nodiscard]] bool isCancellation() const { return kind == Kind::cancelled; }

    // The localised text of "error.parse", "error.download" or "error.network", then ": " and
    // the message; for a cancelled run the localised text of "add.cancel".
    [[nodiscard]] QString description() const;

    friend bool operator==(const VideoError &, const VideoError &) = default;
};

} // namespace tarvio
