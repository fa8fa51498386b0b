#pragma once

#include <QString>

#include <optional>

namespace tarvio {

// One file of a torrent download as aria2 lists it. Every member is aria2's text as sent
// ("selected" is "true" or "false").
struct TorrentFileInfo {
    QString index;  // aria2's 1-based file index
    QString path;
    QString length;
    QString completedLength;
    QString selected;

    // `index` as an integer, 0 when it is not a number; what aria2's "select-file" takes.
    [[nodiscard]] int fileIndex() const;
    // `length` as a signed 64-bit integer, 0 when it is not a number.
    [[nodiscard]] qint64 fileLength() const;

    friend bool operator==(const TorrentFileInfo &, const TorrentFileInfo &) = default;
};

// A signed 64-bit decimal integer: an optional "+" or "-" and digits only; nothing otherwise
// (empty text, spaces, other characters, out of range).
std::optional<qint64> parseAria2Integer(const QString &text);

} // namespace tarvio
