/*
 * Turns a plan for a streaming URL into an ffmpeg run that the base class carries out.
 * startExternalDownload() packs its checks and the launch description into a callable for
 * startRun(), and the base calls it on the task's work item once the preceding run has ended.
 * There the tool, the URL and the output path are checked in that order, and the first failure
 * becomes the task's error. The static helpers keep no state but must agree: headerOption()
 * decides which headers are passed and which are reported as dropped, and muxerOf() names one
 * format for both recording and joining.
 */
#include "engines/external_download_engine.h"

#include "engines/recording_parts.h"
#include "platform/log.h"
#include "platform/tool_locator.h"
#include "storage/core_services.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <variant>

#include <csignal>

namespace tarvio {
namespace {

using Protocol = ExternalDownloadPlan::ExternalProtocol;

// Stricter than hasControl(): isSpace() also catches spaces beyond ASCII, such as the no-break
// space, which a URL must carry percent-encoded.
bool hasControlOrSpace(const QString &text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace())
            return true;
    }
    return false;
}

// For paths and header texts, where a plain space is legitimate. A tab or a line break still
// counts as a control character.
bool hasControl(const QString &text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

// The ffmpeg input option that carries this header for this protocol, if any.
std::optional<QString> headerOption(Protocol protocol, const QString &name, const QString &value) {
    // Checked before the protocol, so a User-Agent with a line break counts as not carried:
    // buildArguments() skips it and droppedHeaderNames() lists it.
    if (hasControl(name) || hasControl(value))
        return std::nullopt;
    if (protocol == Protocol::rtsp && name.compare(QLatin1String("User-Agent"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("-user_agent");
    if ((protocol == Protocol::rtmp || protocol == Protocol::rtmpe) &&
        name.compare(QLatin1String("Referer"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("-rtmp_pageurl");
    return std::nullopt;
}

// The file name test turns away a path that ends in a slash: "/videos/" is absolute but names no
// file to record into.
bool isUsableOutputPath(const QString &path) {
    return !path.isEmpty() && QDir::isAbsolutePath(path) && !QFileInfo(path).fileName().isEmpty() &&
           !hasControl(path);
}

} // namespace

ExternalDownloadEngine::ExternalDownloadEngine(const CoreServices &services, DownloadEvents &events)
    : ExternalProcessEngine(services, events, QStringLiteral("[ExternalDL] ")) {}

std::expected<void, StartRefused> ExternalDownloadEngine::startDownload(qint64 taskId,
                                                                        const DownloadExecutionPlan &execution,
                                                                        qint64 speedLimit) {
    (void)speedLimit;
    if (const auto *plan = std::get_if<ExternalDownloadPlan>(&execution))
        return startExternalDownload(taskId, *plan);
    // A magnet plan only gets a log line of its own; both branches end in the same refusal, and no
    // event is sent.
    if (std::holds_alternative<MagnetDownloadPlan>(execution))
        platform::logLine(logPrefix() + QStringLiteral("ExternalDownloadEngine 收到 torrent 计划，应由 Aria2cRPCDownloader 处理"));
    else
        platform::logLine(logPrefix() + QStringLiteral("ExternalDownloadEngine 只处理 .external 计划"));
    return std::unexpected(unsupportedPlan(execution, QStringLiteral("ExternalDownloadEngine")));
}

std::expected<void, StartRefused> ExternalDownloadEngine::startExternalDownload(qint64 taskId,
                                                                                const ExternalDownloadPlan &plan) {
    // Everything is captured by value, because the callable runs after this method has returned
    // and the caller's plan may be gone by then. The stall time-out is fixed here, at the moment
    // of the start.
    auto prepare = [tools = services().tools, prefix = logPrefix(), taskId, plan,
                    stallTimeout = timing().inputStallTimeout]()
        -> std::expected<ProcessLaunch, ExternalDownloadError> {
        const std::optional<QString> ffmpeg = tools->find(QStringLiteral("ffmpeg"));
        if (!ffmpeg)
            return std::unexpected(ExternalDownloadError::toolNotFound(QStringLiteral("ffmpeg")));
        const std::optional<QString> url = acceptedStreamURL(plan.url);
        if (!url)
            return std::unexpected(ExternalDownloadError::unsupportedURL(plan.url));
        if (!isUsableOutputPath(plan.outputPath))
            return std::unexpected(ExternalDownloadError::invalidOutputPath(plan.outputPath));
        // Headers without a place in the protocol do not fail the task. Only their names are
        // logged, since values may hold cookies or tokens.
        if (const QStringList dropped = droppedHeaderNames(plan); !dropped.isEmpty()) {
            platform::logLine(prefix + QStringLiteral("任务%1 以下请求头无法随 %2 传给 ffmpeg，已忽略: %3")
                                           .arg(QString::number(taskId), rawValue(plan.protocol_),
                                                dropped.join(QStringLiteral(", "))));
        }
        const QString container = recordingContainerOf(plan);
        // A task that recorded before (and was paused, or failed) keeps that recording: this
        // run records into a part of its own, joined with the rest when the task completes.
        const RecordingParts parts(plan.outputPath, muxerOf(container));
        // `run` describes this one ffmpeg run, while `plan` keeps the final output. The part's
        // path is chosen here, not before startRun(), because only now has a stopped predecessor
        // finished writing its files.
        ExternalDownloadPlan run = plan;
        run.outputPath = parts.nextRecordingPath();
        // Fixed explicitly, or a plan with an empty container would have it derived again from the
        // part's file name. Mapping it a second time in buildArguments() changes nothing: "ts"
        // stays "ts".
        run.container = container;
        ProcessLaunch launch;
        if (run.outputPath != plan.outputPath) {
            // The base adds this to the size of the growing part: with 5000000 bytes recorded
            // before and 200000 in the part, progress shows 5200000. Its rate also starts from
            // this value, so old bytes do not appear as a burst of speed.
            launch.recordedBefore = parts.recordedBytes();
            platform::logLine(prefix + QStringLiteral("任务%1 已录制 %2 字节，续录到 %3")
                                           .arg(QString::number(taskId), QString::number(launch.recordedBefore),
                                                QFileInfo(run.outputPath).fileName()));
            // Called only after ffmpeg succeeded and the part exists, and not for a stopped run.
            // The path it returns, the joined output rather than the part, is the one that is
            // hashed and reported as complete. A first recording needs no such step, as ffmpeg
            // writes straight to the output.
            launch.finish = [ffmpeg = *ffmpeg, parts](const platform::CancellationToken &cancel)
                -> std::expected<QString, ExternalDownloadError> {
                if (auto joined = parts.join(ffmpeg, &cancel); !joined)
                    return std::unexpected(joined.error());
                return parts.outputPath();
            };
        }
        launch.program = *ffmpeg;
        launch.arguments = buildArguments(run, stallTimeout);
        launch.outputPath = run.outputPath;
        launch.totalSize = plan.totalSize.value_or(0);
        // Standard output is discarded and only the error stream feeds the tail that failureText()
        // reads.
        launch.combineOutput = false;
        launch.logSubject = QUrl(*url).toDisplayString(QUrl::RemoveUserInfo).left(80);
        // Captures the accepted URL, not plan.url: failureText() searches for the exact text
        // ffmpeg was given, and the two differ when the scheme was written in capitals.
        launch.failureText = [url = *url](const QString &tail) { return failureText(tail, url); };
        launch.parentDeathSignal = SIGKILL;
        return launch;
    };
    return startRun(taskId, std::move(prepare));
}

// Serves both as the check before a launch and as the source of the URL argument, so what was
// checked is what ffmpeg receives.
std::optional<QString> ExternalDownloadEngine::acceptedStreamURL(const QString &url) {
    if (url.isEmpty() || hasControlOrSpace(url))
        return std::nullopt;
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return std::nullopt;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("rtmp") && scheme != QLatin1String("rtmpe") && scheme != QLatin1String("rtsp") &&
        scheme != QLatin1String("mms"))
        return std::nullopt;
    // The text must begin with "<scheme>://": ffmpeg reads the protocol from the text itself.
    if (!url.startsWith(scheme + QStringLiteral("://"), Qt::CaseInsensitive))
        return std::nullopt;
    return scheme + url.mid(scheme.size());
}

QStringList ExternalDownloadEngine::buildArguments(const ExternalDownloadPlan &plan,
                                                   std::chrono::milliseconds stallTimeout) {
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-nostats"),
                          QStringLiteral("-loglevel"), QStringLiteral("error")};
    // ffmpeg applies options to the next file named, so header options, transport and time-out
    // must all come before "-i", and the copy and format options after it.
    for (auto it = plan.headers.cbegin(); it != plan.headers.cend(); ++it) {
        if (const auto option = headerOption(plan.protocol_, it.key(), it.value()))
            arguments << *option << it.value();
    }
    // With "-nostdin" ffmpeg cannot ask about an existing file and would quit instead of writing
    // to it.
    arguments << QStringLiteral("-y");
    if (plan.protocol_ == Protocol::rtsp)
        arguments << QStringLiteral("-rtsp_transport") << QStringLiteral("tcp");
    // A stall time-out of 30 seconds arrives as 30000 milliseconds and is passed as "30000000".
    if (stallTimeout.count() > 0) {
        // The rtsp demuxer has its own socket time-out; the other protocols take the generic one.
        arguments << (plan.protocol_ == Protocol::rtsp ? QStringLiteral("-timeout") : QStringLiteral("-rw_timeout"))
                  << QString::number(std::chrono::microseconds(stallTimeout).count());
    }
    // startExternalDownload() has already refused URLs that are not accepted, so on its path the
    // fallback is not used.
    arguments << QStringLiteral("-i") << acceptedStreamURL(plan.url).value_or(plan.url);
    arguments << QStringLiteral("-c") << QStringLiteral("copy");
    // Each packet goes to the file as it comes: a recorder killed with us loses next to nothing.
    arguments << QStringLiteral("-flush_packets") << QStringLiteral("1");
    arguments << QStringLiteral("-f") << muxerOf(recordingContainerOf(plan));
    arguments << plan.outputPath;
    return arguments;
}

QString ExternalDownloadEngine::recordingContainer(const QString &streamContainer) {
    // Folds spellings first: "M2TS" becomes "ts" here, and muxerOf() later turns that into
    // "mpegts".
    const QString container = streamContainer.toLower();
    if (container == QLatin1String("mpegts") || container == QLatin1String("m2ts"))
        return QStringLiteral("ts");
    for (const char *kept : {"flv", "ts", "mkv", "webm", "mp3"}) {
        if (container == QLatin1String(kept))
            return container;
    }
    return QStringLiteral("mkv");
}

QString ExternalDownloadEngine::recordingContainerOf(const ExternalDownloadPlan &plan) {
    // The suffix is the part after the last dot, so "/v/show.flv" gives "flv". With neither a
    // container nor a suffix the empty text falls through to "mkv".
    return recordingContainer(plan.container.isEmpty() ? QFileInfo(plan.outputPath).suffix() : plan.container);
}

QString ExternalDownloadEngine::muxerOf(const QString &recordingContainer) {
    // Only these two differ between file extension and ffmpeg's muxer name; other values pass
    // through unchanged.
    if (recordingContainer == QLatin1String("ts"))
        return QStringLiteral("mpegts");
    if (recordingContainer == QLatin1String("mkv"))
        return QStringLiteral("matroska");
    return recordingContainer;
}

QString ExternalDownloadEngine::failureText(const QString &outputTail, const QString &url) {
    QString line;
    // Each non-blank line replaces the one before, so the last one wins. Output with nothing but
    // blank lines gives an empty text.
    for (const QString &candidate : outputTail.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!candidate.trimmed().isEmpty())
            line = candidate.trimmed();
    }
    const QString shown = QUrl(url).toDisplayString(QUrl::RemoveUserInfo);
    if (!url.isEmpty() && shown != url)
        line.replace(url, shown);
    return line;
}

QStringList ExternalDownloadEngine::droppedHeaderNames(const ExternalDownloadPlan &plan) {
    QStringList names;
    for (auto it = plan.headers.cbegin(); it != plan.headers.cend(); ++it) {
        // Asks the same function as buildArguments(), so the logged list cannot drift from what is
        // really passed.
        if (!headerOption(plan.protocol_, it.key(), it.value()))
            names << it.key();
    }
    return names;
}

} // namespace tarvio
