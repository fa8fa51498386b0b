#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

namespace platform {
class ToolLocator;
} // namespace platform

// The command-line downloaders that can be looked up; each stands for the executable of its
// name ("aria2c", "curl", "wget").
enum class ExternalDownloaderType { aria2c, curl, wget };

QString executableName(ExternalDownloaderType type);

namespace ExternalDownloader {

// The downloader's executable as `tools` finds it (the Bin folder, then the search path; only
// executable regular files count); nothing when there is none.
[[nodiscard]] std::optional<QString> findDownloader(const platform::ToolLocator &tools, ExternalDownloaderType type);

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
