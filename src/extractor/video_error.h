#pragma once

#include <QString>

namespace tarvio {

// The error of parsing a page, downloading or talking to the network, with the text that says
// what went wrong. Every failure of the extractor bridge and of the parse coordinator (other than
// cancellation) is a `parse` error.
struct VideoError {
    enum class Kind { parse, download, network };

    Kind kind = Kind::parse;
    QString message;

    VideoError() = default;
    VideoError(Kind kind, QString message) : kind(kind), message(std::move(message)) {}
    // Out of line: g++ 12 reports a false "may be used uninitialized" when these are inlined
    // into the moves of a std::variant that holds the error.
    VideoError(const VideoError &other);
    VideoError(VideoError &&other) noexcept;
    VideoError &operator=(const VideoError &other);
    VideoError &operator=(VideoError &&other) noexcept;
    ~VideoError();

    static VideoError parse(QString message) { return {Kind::parse, std::move(message)}; }
    static VideoError download(QString message) { return {Kind::download, std::move(message)}; }
    static VideoError network(QString message) { return {Kind::network, std::move(message)}; }

    // The localised text of "error.parse", "error.download" or "error.network", then ": " and
    // the message.
    [[nodiscard]] QString description() const;

    friend bool operator==(const VideoError &, const VideoError &) = default;
};

} // namespace tarvio
