#include "engines/aria2c_download_engine.h"

#include "engines/external_downloader.h"
#include "platform/log.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <variant>

namespace tarvio {
namespace {

QString logPrefix() { return QStringLiteral("[Aria2cDL] "); }

bool hasControlOrSpace(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace(); });
}

} // namespace

std::expected<void, StartRefused> Aria2cDownloadEngine::startDownload(qint64 taskId,
                                                                      const DownloadExecutionPlan &execution,
                                                                      qint64 speedLimit) {
    if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&execution)) {
        startProgressiveDownload(taskId, *plan, speedLimit);
        return {};
    }
    platform::logLine(logPrefix() + QStringLiteral("Aria2cDownloadEngine 只处理 .progressive 计划"));
    return std::unexpected(unsupportedPlan(execution, QStringLiteral("Aria2cDownloadEngine")));
}

void Aria2cDownloadEngine::startProgressiveDownload(qint64 taskId, const ProgressiveDownloadPlan &plan,
                                                    qint64 speedLimit) {
    const auto task = reserveTask(taskId, logPrefix());
    if (!task)
        return;
    const std::optional<QString> aria2c = m_searchFolders.isEmpty()
                                              ? ExternalDownloader::findDownloader(ExternalDownloaderType::aria2c)
                                              : ExternalDownloader::findDownloader(ExternalDownloaderType::aria2c,
                                                                                   m_searchFolders);
    if (!aria2c) {
        abandonTask(task, ExternalDownloadError::toolNotFound(QStringLiteral("aria2c")));
        return;
    }
    if (!isAcceptedURL(plan.url)) {
        abandonTask(task, ExternalDownloadError::unsupportedURL(plan.url));
        return;
    }
    if (plan.outputPath.isEmpty() || !QDir::isAbsolutePath(plan.outputPath) ||
        QFileInfo(plan.outputPath).fileName().isEmpty()) {
        abandonTask(task, ExternalDownloadError::invalidOutputPath(plan.outputPath));
        return;
    }

    ProcessLaunch launch;
    launch.program = *aria2c;
    launch.arguments = ExternalDownloader::buildAria2cArgs(plan.url, plan.outputPath, plan.headers, plan.maxConnections,
                                                          speedLimit, m_additionalOptions);
    launch.outputPath = plan.outputPath;
    launch.totalSize = plan.totalSize;
    launch.combineOutput = true;
    launch.logPrefix = logPrefix();
    launch.logSubject = QUrl(plan.url).toDisplayString(QUrl::RemoveUserInfo).left(80);
    runTask(task, std::move(launch));
}

bool Aria2cDownloadEngine::isAcceptedURL(const QString &url) {
    if (url.isEmpty() || hasControlOrSpace(url))
        return false;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           url.startsWith(scheme + QStringLiteral("://"), Qt::CaseInsensitive);
}

} // namespace tarvio
