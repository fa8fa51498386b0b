#pragma once

#include <QString>

namespace tarvio {

// The error of a parse, a download or a network step, carrying a message for the user (often
// the external program's own text). A cancelled parse ends with the `cancelled` kind, which is
// no failure: callers test isCancellation() before they report anything.
struct VideoError {
    enum class Kind { parse, download, network, cancelled };

    Kind kind = Kind::parse;
    QString message;

    [[nodiscard]] static VideoError parse(QString message) { return {Kind::parse, std::move(message)}; }
    [[nodiscard]] static VideoError download(QString message) { return {Kind::download, std::move(message)}; }
    [[nodiscard]] static VideoError network(QString message) { return {Kind::network, std::move(message)}; }
    [[nodiscard]] static VideoError cancelled() { return {Kind::cancelled, {}}; }

    [[nodiscard]] bool isCancellation() const { return kind == Kind::cancelled; }

    // The localised text of "error.parse", "error.download" or "error.network", ": " and the
    // message; for a cancelled parse the localised text of "add.cancel".
    [[nodiscard]] QString description() const;

    friend bool operator==(const VideoError &, const VideoError &) = default;
};

} // namespace tarvio
