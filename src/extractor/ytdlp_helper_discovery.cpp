#include "extractor/ytdlp_helper_discovery.h"

#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/tool_locator.h"
#include "storage/localization.h"

#include <QStringDecoder>

namespace tarvio {
namespace YTDLPJSONBridge {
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

HelperProbeResult detect(const ProgramTexts &program, const platform::ToolLocator &tools,
                         std::chrono::milliseconds timeout) {
    const QString name = QString::fromUtf8(program.name);
    if (const std::optional<QString> bundled = tools.findBundled(name)) {
        HelperProbeResult result = probeHelper(*bundled, {}, HelperStatus::Source::bundled, name, timeout);
        if (result.status.isAvailable) {
            platform::logLine(QString::fromUtf8(program.bundledLog).arg(*bundled));
            return result;
        }
    }
    HelperProbeResult result = systemBinaryProbe(name, name, tools, timeout);
    platform::logLine(QString::fromUtf8(result.status.isAvailable ? program.systemLog : program.missingLog));
    return result;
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

HelperProbeResult detectHelper(const platform::ToolLocator &tools, std::chrono::milliseconds timeout) {
    return detect(kHelperTexts, tools, timeout);
}

HelperProbeResult detectJSRuntime(const platform::ToolLocator &tools, std::chrono::milliseconds timeout) {
    return detect(kDenoTexts, tools, timeout);
}

HelperProbeResult systemBinaryProbe(const QString &name, const QString &displayName, const platform::ToolLocator &tools,
                                    std::chrono::milliseconds timeout) {
    if (const auto path = locateExecutable(name, tools))
        return probeHelper(*path, {}, HelperStatus::Source::system, displayName, timeout);
    return unavailable(name, displayName, L(QStringLiteral("dependency.notOnPath")).arg(name));
}

std::optional<QString> locateExecutable(const QString &name, const platform::ToolLocator &tools) {
    return tools.findOnSearchPath(name);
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
                           L(QStringLiteral("dependency.versionTimedOut")).arg(QString::number(timeout.count() / 1000.0)));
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

bool helperTakesJSRuntime(const ResolvedProgram &helper, std::chrono::milliseconds timeout) {
    platform::ChildProcess process(helper.executablePath, helper.prefixArgs + QStringList{QStringLiteral("--help")});
    if (!process.start())
        return false;
    if (!process.waitForExit(timeout)) {
        process.kill();
        (void)process.waitForExit(std::chrono::seconds(2));
        return false;
    }
    const bool takes = process.exitStatus().succeeded() && process.stdoutData().contains("--js-runtimes");
    platform::logLine(QStringLiteral("[Tarvio] tarvio_helper %1 --js-runtimes").arg(takes ? QStringLiteral("takes") : QStringLiteral("does not take")));
    return takes;
}

} // namespace YTDLPJSONBridge

using namespace YTDLPJSONBridge;

YTDLPHelperDiscovery::YTDLPHelperDiscovery(std::shared_ptr<const platform::ToolLocator> tools,
                                           std::chrono::milliseconds timeout)
    : m_tools(std::move(tools)), m_timeout(timeout) {}

HelperProbeResult YTDLPHelperDiscovery::helperProbe() const {
    std::lock_guard guard(m_lock);
    if (!m_helper)
        m_helper = detectHelper(*m_tools, m_timeout);
    return *m_helper;
}

HelperProbeResult YTDLPHelperDiscovery::jsRuntimeProbe() const {
    std::lock_guard guard(m_lock);
    if (!m_jsRuntime)
        m_jsRuntime = detectJSRuntime(*m_tools, m_timeout);
    return *m_jsRuntime;
}

HelperStatus YTDLPHelperDiscovery::helperStatus() const { return helperProbe().status; }

HelperStatus YTDLPHelperDiscovery::jsRuntimeStatus() const { return jsRuntimeProbe().status; }

ResolvedProgram YTDLPHelperDiscovery::resolvedHelper() const { return helperProbe().program; }

bool YTDLPHelperDiscovery::isHelperAvailable() const { return helperProbe().status.isAvailable; }

bool YTDLPHelperDiscovery::helperCanUseJSRuntime() const {
    const HelperProbeResult helper = helperProbe();
    std::lock_guard guard(m_lock);
    if (!m_helperTakesJSRuntime)
        m_helperTakesJSRuntime = helper.status.isAvailable && helperTakesJSRuntime(helper.program, m_timeout);
    return *m_helperTakesJSRuntime;
}

std::optional<ResolvedProgram> YTDLPHelperDiscovery::resolvedJSRuntime() const {
    // The extractor's help is read only when there is a runtime to hand it.
    const HelperProbeResult probe = jsRuntimeProbe();
    if (!probe.status.isAvailable || !helperCanUseJSRuntime())
        return std::nullopt;
    return probe.program;
}

} // namespace tarvio
