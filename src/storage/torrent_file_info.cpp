/*
 * Reads aria2's numeric texts as integers, with 0 standing in for whatever cannot be read.
 */
#include "storage/torrent_file_info.h"

#include <limits>

namespace tarvio {

int TorrentFileInfo::fileIndex() const {
    const auto value = parseAria2Integer(index);
    // The range is checked before narrowing, as "4294967297" would otherwise typically turn into
    // index 1.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return 0;
    return int(*value);
}

qint64 TorrentFileInfo::fileLength() const { return parseAria2Integer(length).value_or(0); }

std::optional<qint64> parseAria2Integer(const QString &text) {
    qsizetype at = 0;
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')))
        at = 1;
    if (at >= text.size())
        return std::nullopt;
    // Digits are checked by hand because toLongLong() would also accept surrounding spaces. The
    // text is known to be non-empty from here on, so text[0] below is valid.
    for (qsizetype i = at; i < text.size(); ++i) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    // QString::toLongLong accepts the sign itself and reports overflow as failure.
    const qint64 value = (text[0] == QLatin1Char('+') ? text.mid(1) : text).toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace tarvio
