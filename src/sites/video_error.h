#pragma once

#include <QString>

namespace tarvio {

// The error of parse, download and network failures, carrying one message text. Describes
// itself as the localised text of "error.parse", "error.download" or "error.network", then
// ": " and the message.
struct VideoError {
    enum class Kind { parse, download, network };
    Kind kind = Kind::parse;
    QString message;

    static VideoError parse(QString message) { return {Kind::parse, std::move(message)}; }
    static VideoError download(QString message) { return {Kind::download, std::move(message)}; }
    static VideoError network(QString message) { return {Kind::network, std::move(message)}; }

    [[nodiscard]] QString description() const;
    friend bool operator==(const VideoError &, const VideoError &) = default;
};

} // namespace tarvio
