/*
 * Names the executables of the command-line downloaders and composes the argument list for aria2c.
 * Nothing is started here and no state is kept: the caller looks the tool up, builds the arguments
 * and runs the process itself.
 */
#include "engines/external_downloader.h"

#include "platform/tool_locator.h"

#include <QFileInfo>

#include <algorithm>

namespace tarvio {
namespace {

// aria2c refuses --max-connection-per-server outside this range.
constexpr int kMaxAria2cConnections = 16;

bool hasControl(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace

QString executableName(ExternalDownloaderType type) {
    switch (type) {
    case ExternalDownloaderType::aria2c:
        return QStringLiteral("aria2c");
    case ExternalDownloaderType::curl:
        return QStringLiteral("curl");
    case ExternalDownloaderType::wget:
        return QStringLiteral("wget");
    }
    // Reached only by a value outside the enumeration.
    return QStringLiteral("aria2c");
}

namespace ExternalDownloader {

std::optional<QString> findDownloader(const platform::ToolLocator &tools, ExternalDownloaderType type) {
    return tools.find(executableName(type));
}

QStringList buildAria2cArgs(const QString &url, const QString &outputPath, const QMap<QString, QString> &headers,
                            int maxConnections, qint64 speedLimit, const QStringList &extraOptions) {
    // Used for both the per-server limit and the split count: with a single URL the smaller of the
    // two decides how many connections are opened. A request for 0 gives 1, and 64 gives 16.
    const QString connections = QString::number(std::clamp(maxConnections, 1, kMaxAria2cConnections));
    // aria2c takes "--out" relative to "--dir", so the path is split: "/v/a.mp4" gives "/v" and
    // "a.mp4", and a bare "a.mp4" gives "." as the directory.
    const QFileInfo output(outputPath);
    QStringList arguments{
        QStringLiteral("--max-connection-per-server=") + connections,
        QStringLiteral("--split=") + connections,
        QStringLiteral("--min-split-size=1M"),
        QStringLiteral("--file-allocation=prealloc"),
        QStringLiteral("--dir=") + output.path(),
        QStringLiteral("--out=") + output.fileName(),
        QStringLiteral("--auto-file-renaming=false"),
        QStringLiteral("--allow-overwrite=true"),
        QStringLiteral("--console-log-level=warn"),
        QStringLiteral("--summary-interval=0"),
    };
    // Bytes per second. Without the option aria2c applies no limit, so 0 and negative values mean
    // full speed.
    if (speedLimit > 0)
        arguments << QStringLiteral("--max-overall-download-limit=") + QString::number(speedLimit);
    // The map iterates in key order, so the same headers give the same argument list.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (hasControl(it.key()) || hasControl(it.value()))
            continue;
        arguments << QStringLiteral("--header=") + it.key() + QStringLiteral(": ") + it.value();
    }
    arguments << extraOptions;
    arguments << url;
    return arguments;
}

} // namespace ExternalDownloader
} // namespace tarvio
