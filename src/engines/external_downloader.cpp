#include "engines/external_downloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvio {
namespace {

// aria2c refuses --max-connection-per-server outside this range.
constexpr int kMaxAria2cConnections = 16;

bool hasControl(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

bool isExecutableFile(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    return ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(native.constData(), X_OK) == 0;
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
    return QStringLiteral("aria2c");
}

namespace ExternalDownloader {

QStringList defaultSearchFolders() {
    return {QStringLiteral("/usr/local/bin"), QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/bin")};
}

std::optional<QString> findDownloader(ExternalDownloaderType type) {
    return findDownloader(type, defaultSearchFolders());
}

std::optional<QString> findDownloader(ExternalDownloaderType type, const QStringList &folders) {
    const QString name = executableName(type);
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        const QString candidate = QDir(folder).filePath(name);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QStringList buildAria2cArgs(const QString &url, const QString &outputPath, const QMap<QString, QString> &headers,
                            int maxConnections, qint64 speedLimit, const QStringList &extraOptions) {
    const QString connections = QString::number(std::clamp(maxConnections, 1, kMaxAria2cConnections));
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
    if (speedLimit > 0)
        arguments << QStringLiteral("--max-overall-download-limit=") + QString::number(speedLimit);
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
