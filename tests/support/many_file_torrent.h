#pragma once

#include <QByteArray>

namespace tarvio::test {

// A bencoded multi-file torrent "many" of `count` one-byte files f0.bin, f1.bin, ... (no
// tracker, pieces of 1 MiB whose hashes are zero: nothing can be downloaded for it).
inline QByteArray manyFileTorrent(qint64 count) {
    QByteArray files;
    files.reserve(count * 40);
    for (qint64 n = 0; n < count; ++n) {
        const QByteArray name = "f" + QByteArray::number(n) + ".bin";
        files += "d6:lengthi1e4:pathl" + QByteArray::number(name.size()) + ':' + name + "ee";
    }
    const qint64 pieces = (count + (1 << 20) - 1) >> 20;
    return "d4:infod5:filesl" + files + "e4:name4:many12:piece lengthi1048576e6:pieces" +
           QByteArray::number(pieces * 20) + ':' + QByteArray(pieces * 20, '\0') + "ee";
}

} // namespace tarvio::test
