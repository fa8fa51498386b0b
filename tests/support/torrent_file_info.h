#pragma once

#include "storage/torrent_file_info.h"

#include <QString>

namespace tarvio::test {

// A file of a torrent as aria2 lists it before anything is downloaded: selected, nothing done.
inline TorrentFileInfo torrentFile(int index, const QString &path, qint64 length) {
    TorrentFileInfo file;
    file.index = QString::number(index);
    file.path = path;
    file.length = QString::number(length);
    file.completedLength = QStringLiteral("0");
    file.selected = QStringLiteral("true");
    return file;
}

} // namespace tarvio::test
