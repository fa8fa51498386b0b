/*
 * Judges from an aria2 status or a bare file list whether a download's real files are known, going
 * by the path marker and the file lengths.
 */
#include "torrent/magnet_metadata_readiness.h"

#include <algorithm>

namespace tarvio::MagnetMetadataReadiness {

bool isPlaceholderPath(const QString &path) { return path.contains(QStringLiteral("[METADATA]")); }

bool isReady(const Aria2cRPCClient::DownloadStatus &status) {
    if (status.followedBy && !status.followedBy->isEmpty())
        return true;
    if (!status.files)
        return false;
    return std::any_of(status.files->cbegin(), status.files->cend(), [](const Aria2cRPCClient::FileInfo &file) {
        return !isPlaceholderPath(file.path) && file.fileLength() > 0;
    });
}

bool isPlaceholderList(const QList<Aria2cRPCClient::FileInfo> &files) {
    // Not the exact opposite of isReady: with a placeholder first and a 5-byte file second, both
    // return true.
    if (files.isEmpty() || isPlaceholderPath(files.first().path))
        return true;
    return std::all_of(files.cbegin(), files.cend(),
                       [](const Aria2cRPCClient::FileInfo &file) { return file.fileLength() == 0; });
}

} // namespace tarvio::MagnetMetadataReadiness
