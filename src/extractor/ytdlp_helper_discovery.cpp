#include "extractor/ytdlp_helper_discovery.h"

#include "platform/child_process.h"
#include "platform/log.h"
#include "storage/app_resource_bundle.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <mutex>

#include <unistd.h>

namespace tarvio::YTDLPJSONBridge {
namespace {

struct ProgramTexts {
    const char *name;
    const char *bundledLog;  // %1 = path
    const char *systemLog;
    const char *missingLog;
};

constexpr ProgramTexts kHelperTexts{
    "tarvio_helper",
    "[Tarvio] 使用内置 tarvio_helper: %1",
    "[Tarvio] 使用系统 tarvio_helper 解析引擎",
    "[Tarvio] 未检测到可用的 tarvio_helper 解析引擎",
};

constexpr ProgramTexts kDenoTexts{
    "deno",
    "[Tarvio] 使用内置 Deno JS runtime: %1",
    "[Tarvio] 使用系统 Deno JS runtime",
    "[Tarvio] 未检测到可用的 Deno JS runtime",
};

bool isExecutableFile(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

// The text when the bytes are valid UTF-8, trimmed; nothing otherwise.
std::optional<QString> decodeTrimmed(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text.trimmed();
}

HelperProbeResult unavailable(const QString &path, const QString &displayName, const QString &error) {
    HelperProbeResult result;
    result.status.isAvailable = false;
    result.status.source = HelperStatus::Source::unavailable;
    result.status.executablePath = path;
    result.status.displayName = displayName;
    result.status.errorDescription = error;
    result.program.executablePath = path;
    return result;
}

HelperProbeResult detect(const ProgramTexts &program, const QString &binFolder, const QString &searchPath,
                         std::chrono::milliseconds timeout) {
    const QString name = QString::fromUtf8(program.name);
    if (!binFolder.isEmpty()) {
        const QString bundled = binFolder + QLatin1Char('/') + name;
        if (isExecutableFile(bundled)) {
            HelperProbeResult result = probeHelper(bundled, {}, HelperStatus::Source::bundled, name, timeout);
            if (result.status.isAvailable) {
                platform::logLine(QString::fromUtf8(program.bundledLog).arg(bundled));
                return result;
            }
        }
    }
    HelperProbeResult result = systemBinaryProbe(name, name, searchPath, timeout);
    platform::logLine(QString::fromUtf8(result.status.isAvailable ? program.systemLog : program.missingLog));
    return result;
}

// The process-wide results, computed once on first use.
struct Discovery {
    std::mutex lock;
    std::optional<QString> binFolderOverride;
    std::optional<HelperProbeResult> helper;
    std::optional<HelperProbeResult> jsRuntime;
};

Discovery &discovery() {
    static Discovery instance;
    return instance;
}

QString currentBinFolder(const Discovery &d) {
    return d.binFolderOverride ? *d.binFolderOverride : AppResourceBundle::binFolder();
}

// The lock is held while a probe runs, so a second caller waits for the first one's result
// rather than probing again.
HelperProbeResult helperProbe() {
    Discovery &d = discovery();
    std::lock_guard guard(d.lock);
    if (!d.helper)
        d.helper = detectHelper(currentBinFolder(d), qEnvironmentVariable("PATH"));
    return *d.helper;
}

HelperProbeResult jsRuntimeProbe() {
    Discovery &d = discovery();
    std::lock_guard guard(d.lock);
    if (!d.jsRuntime)
        d.jsRuntime = detectJSRuntime(currentBinFolder(d), qEnvironmentVariable("PATH"));
    return *d.jsRuntime;
}

} // namespace

QString rawValue(HelperStatus::Source source) {
    switch (source) {
    case HelperStatus::Source::bundled:
        return QStringLiteral("bundled");
    case HelperStatus::Source::system:
        return QStringLiteral("system");
    case HelperStatus::Source::unavailable:
        return QStringLiteral("unavailable");
    }
    return QStringLiteral("unavailable");
}

std::optional<HelperStatus::Source> helperStatusSourceFromRaw(const QString &raw) {
    for (const auto source :
         {HelperStatus::Source::bundled, HelperStatus::Source::system, HelperStatus::Source::unavailable}) {
        if (raw == rawValue(source))
            return source;
    }
    return std::nullopt;
}

HelperStatus helperStatus() { return helperProbe().status; }

HelperStatus jsRuntimeStatus() { return jsRuntimeProbe().status; }

ResolvedProgram resolvedHelper() { return helperProbe().program; }

bool isHelperAvailable() { return helperProbe().status.isAvailable; }

std::optional<ResolvedProgram> resolvedJSRuntime() {
    const HelperProbeResult probe = jsRuntimeProbe();
    if (!probe.status.isAvailable)
        return std::nullopt;
    return probe.program;
}

void resetDiscoveryForTesting(std::optional<QString> binFolder) {
    Discovery &d = discovery();
    std::lock_guard guard(d.lock);
    d.helper.reset();
    d.jsRuntime.reset();
    d.binFolderOverride = std::move(binFolder);
}

HelperProbeResult detectHelper(const QString &binFolder, const QString &searchPath,
                               std::chrono::milliseconds timeout) {
    return detect(kHelperTexts, binFolder, searchPath, timeout);
}

HelperProbeResult detectJSRuntime(const QString &binFolder, const QString &searchPath,
                                  std::chrono::milliseconds timeout) {
    return detect(kDenoTexts, binFolder, searchPath, timeout);
}

HelperProbeResult systemBinaryProbe(const QString &name, const QString &displayName, const QString &searchPath,
                                    std::chrono::milliseconds timeout) {
    if (const auto path = locateExecutable(name, searchPath))
        return probeHelper(*path, {}, HelperStatus::Source::system, displayName, timeout);
    return unavailable(name, displayName, QStringLiteral("未在 PATH 中找到 ") + name);
}

std::optional<QString> locateExecutable(const QString &name, const QString &searchPath) {
    for (const QString &directory : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        QString candidate = directory;
        if (!candidate.endsWith(QLatin1Char('/')))
            candidate += QLatin1Char('/');
        candidate += name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

HelperProbeResult probeHelper(const QString &executablePath, const QStringList &prefixArgs,
                              HelperStatus::Source source, const QString &displayName,
                              std::chrono::milliseconds timeout) {
    platform::ChildProcess process(executablePath, prefixArgs + QStringList{QStringLiteral("--version")});
    // Stdin is /dev/null, so a program that reads it cannot hang on ours; both outputs are piped
    // and drained while we wait, so a chatty program cannot block on a full pipe.
    if (auto started = process.start(); !started)
        return unavailable(executablePath, displayName, started.error());

    if (!process.waitForExit(timeout)) {
        process.kill();
        (void)process.waitForExit(std::chrono::seconds(2));
        return unavailable(executablePath, displayName,
                           QStringLiteral("--version 超过 %1 秒未结束").arg(QString::number(timeout.count() / 1000.0)));
    }

    const platform::ProcessExitStatus status = process.exitStatus();
    if (status.succeeded()) {
        HelperProbeResult result;
        result.status.isAvailable = true;
        result.status.source = source;
        result.status.executablePath = executablePath;
        result.status.displayName = displayName;
        const auto version = decodeTrimmed(process.stdoutData());
        if (version && !version->isEmpty())
            result.status.version = *version;
        result.program = ResolvedProgram{executablePath, prefixArgs};
        return result;
    }

    const QString errorText = decodeTrimmed(process.stderrData()).value_or(QString());
    if (!errorText.isEmpty())
        return unavailable(executablePath, displayName, errorText);
    if (status.kind == platform::ProcessExitStatus::Kind::Signaled)
        return unavailable(executablePath, displayName, QStringLiteral("signal=%1").arg(status.signal));
    return unavailable(executablePath, displayName, QStringLiteral("exit=%1").arg(status.exitCode));
}

} // namespace tarvio::YTDLPJSONBridge
