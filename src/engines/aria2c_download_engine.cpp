/*
 * Downloads progressive plans by running aria2c as an external process. startDownload() picks the
 * plan type, and startProgressiveDownload() wraps the checks and the command line in a closure
 * that it hands to startRun() of the base class. A wrong plan type is refused at once as
 * StartRefused, while a missing tool, a bad URL or a bad output path comes out of the closure as
 * an ExternalDownloadError.
 */
#include "engines/aria2c_download_engine.h"

#include "engines/external_downloader.h"
#include "platform/log.h"
#include "storage/core_services.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <variant>

namespace tarvio {
namespace {

// Whitespace goes by QChar::isSpace(), so a no-break space counts as well as a plain one; a line
// feed (0x0a) already falls under the 0x20 limit.
bool hasControlOrSpace(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace(); });
}

} // namespace

Aria2cDownloadEngine::Aria2cDownloadEngine(const CoreServices &services, DownloadEvents &events)
    : ExternalProcessEngine(services, events, QStringLiteral("[Aria2cDL] ")) {}

std::expected<void, StartRefused> Aria2cDownloadEngine::startDownload(qint64 taskId,
                                                                      const DownloadExecutionPlan &execution,
                                                                      qint64 speedLimit) {
    if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&execution))
        return startProgressiveDownload(taskId, *plan, speedLimit);
    platform::logLine(logPrefix() + QStringLiteral("Aria2cDownloadEngine 只处理 .progressive 计划"));
    return std::unexpected(unsupportedPlan(execution, QStringLiteral("Aria2cDownloadEngine")));
}

std::expected<void, StartRefused> Aria2cDownloadEngine::startProgressiveDownload(qint64 taskId,
                                                                                 const ProgressiveDownloadPlan &plan,
                                                                                 qint64 speedLimit) {
    // Everything is captured by value and the engine itself is not, so the closure depends on
    // neither the caller's plan nor later changes to m_additionalOptions.
    auto prepare = [tools = services().tools, options = m_additionalOptions, url = plan.url,
                    outputPath = plan.outputPath, headers = plan.headers, connections = plan.maxConnections,
                    totalSize = plan.totalSize,
                    speedLimit]() -> std::expected<ProcessLaunch, ExternalDownloadError> {
        const std::optional<QString> aria2c = ExternalDownloader::findDownloader(*tools, ExternalDownloaderType::aria2c);
        if (!aria2c)
            return std::unexpected(ExternalDownloadError::toolNotFound(QStringLiteral("aria2c")));
        if (!isAcceptedURL(url))
            return std::unexpected(ExternalDownloadError::unsupportedURL(url));
        // The file name test catches a path that ends in a slash: "/home/user/" is absolute but
        // names no file.
        if (outputPath.isEmpty() || !QDir::isAbsolutePath(outputPath) || QFileInfo(outputPath).fileName().isEmpty())
            return std::unexpected(ExternalDownloadError::invalidOutputPath(outputPath));
        ProcessLaunch launch;
        launch.program = *aria2c;
        launch.arguments = ExternalDownloader::buildAria2cArgs(url, outputPath, headers, connections, speedLimit, options);
        launch.outputPath = outputPath;
        launch.totalSize = totalSize;
        launch.combineOutput = true;
        // User name and password are dropped from the logged URL, and the text is cut to 80
        // characters.
        launch.logSubject = QUrl(url).toDisplayString(QUrl::RemoveUserInfo).left(80);
        return launch;
    };
    return startRun(taskId, std::move(prepare));
}

bool Aria2cDownloadEngine::isAcceptedURL(const QString &url) {
    if (url.isEmpty() || hasControlOrSpace(url))
        return false;
    // StrictMode makes QUrl report malformed input as invalid instead of repairing it, as the
    // default mode would.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           url.startsWith(scheme + QStringLiteral("://"), Qt::CaseInsensitive);
}

} // namespace tarvio
