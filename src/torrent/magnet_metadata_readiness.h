#pragma once

#include "torrent/aria2c_rpc_client.h"

#include <QList>
#include <QString>

namespace tarvio {

// Whether aria2 knows a magnet's or torrent's files. Until it has fetched a
// magnet's metadata, aria2 lists one placeholder file whose path holds
// "[METADATA]".
namespace MagnetMetadataReadiness {

// True when aria2 has followed the download by another one (the content
// download), or lists a file that is no placeholder and has a length above 0;
// false without a file list.
[[nodiscard]] bool isReady(const Aria2cRPCClient::DownloadStatus &status);

// True for a path aria2 gives its placeholder.
[[nodiscard]] bool isPlaceholderPath(const QString &path);

// A file list that tells nothing yet: empty, every length 0, or a placeholder
// first.
[[nodiscard]] bool isPlaceholderList(const QList<Aria2cRPCClient::FileInfo> &files);

} // namespace MagnetMetadataReadiness

} // namespace tarvio
