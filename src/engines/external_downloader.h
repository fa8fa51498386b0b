#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// The command-line downloaders that can be looked up; each stands for the executable of its
// name ("aria2c", "curl", "wget").
enum class ExternalDownloaderType { aria2c, curl, wget };

QString executableName(ExternalDownloaderType type);

namespace ExternalDownloader {

// "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin": the only folders looked in.
QStringList defaultSearchFolders();

// The first "<folder>/<name>" that is an executable regular file (a plain file without the
// execute permission, or a folder of that name, is passed over); nothing when no folder has one.
std::optional<QString> findDownloader(ExternalDownloaderType type);
std::optional<QString> findDownloader(ExternalDownloaderType type, const QStringList &folders);

// The aria2c arguments (after the executable) for one file, in this order:
// "--max-connection-per-server=N", "--split=N", "--min-split-size=1M",
// "--file-allocation=prealloc", "--dir=<output path without its last component>",
// "--out=<last component>", "--auto-file-renaming=false", "--allow-overwrite=true",
// "--console-log-level=warn", "--summary-interval=0", "--max-overall-download-limit=<limit>"
// (only for a limit above 0), one "--header=<name>: <value>" per header, then `extraOptions`,
// then the URL. N is `maxConnections` held to what aria2c accepts (1 to 16). A header whose
// name or value holds a line break or other control character is left out (it would start a
// header of its own).
QStringList buildAria2cArgs(const QString &url, const QString &outputPath, const QMap<QString, QString> &headers,
                            int maxConnections, qint64 speedLimit, const QStringList &extraOptions = {});

} // namespace ExternalDownloader
} // namespace tarvio
