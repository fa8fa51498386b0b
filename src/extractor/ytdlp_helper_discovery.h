#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

namespace platform {
class ToolLocator;
}

// Finding and probing the external programs of the extractor bridge: the extractor
// `tarvio_helper` and the Deno JavaScript runtime handed to it. Each is looked for through the
// tool locator (the application's `Bin` folder first, then the search path) and counts as
// available only when its "--version" run ends with exit status 0.
namespace YTDLPJSONBridge {

// What discovery found for one program.
struct HelperStatus {
    enum class Source { bundled, system, unavailable };

    // Found, started, and its version run ended with exit status 0.
    bool isAvailable = false;
    Source source = Source::unavailable;
    // The absolute path probed; the bare program name when the search path had no match.
    QString executablePath;
    // "tarvio_helper" or "deno".
    QString displayName;
    // Trimmed standard output of the version run; absent when empty, not UTF-8, or unavailable.
    std::optional<QString> version;
    // Absent when available; otherwise why not.
    std::optional<QString> errorDescription;

    friend bool operator==(const HelperStatus &, const HelperStatus &) = default;
};

// "bundled", "system", "unavailable"; exact match only, nothing for any other text.
QString rawValue(HelperStatus::Source source);
std::optional<HelperStatus::Source> helperStatusSourceFromRaw(const QString &raw);

// A program as it is run: its path and the arguments placed before every invocation (always
// empty here).
struct ResolvedProgram {
    QString executablePath;
    QStringList prefixArgs;
    friend bool operator==(const ResolvedProgram &, const ResolvedProgram &) = default;
};

// The status with the program to run. After a search-path miss the path is the bare name.
struct HelperProbeResult {
    HelperStatus status;
    ResolvedProgram program;
    friend bool operator==(const HelperProbeResult &, const HelperProbeResult &) = default;
};

// How long a "--version" run may take before it counts as failed and is killed.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{20000};

// --- The steps of discovery, on explicit inputs ---

// The Bin folder's copy (tools.findBundled("tarvio_helper")) when it passes its probe;
// otherwise the search-path result (a failing Bin copy is not reported). Logs which one is used,
// or that none is.
HelperProbeResult detectHelper(const platform::ToolLocator &tools,
                               std::chrono::milliseconds timeout = kVersionProbeTimeout);
// The same for "deno".
HelperProbeResult detectJSRuntime(const platform::ToolLocator &tools,
                                  std::chrono::milliseconds timeout = kVersionProbeTimeout);

// Looks `name` up with locateExecutable() and probes it with source `system`; without a match
// the result is unavailable with the error "dependency.notOnPath" naming it, and nothing runs.
HelperProbeResult systemBinaryProbe(const QString &name, const QString &displayName, const platform::ToolLocator &tools,
                                    std::chrono::milliseconds timeout = kVersionProbeTimeout);

// The first executable `name` in the folders of the locator's search path
// (tools.findOnSearchPath); the Bin folder is not looked in.
std::optional<QString> locateExecutable(const QString &name, const platform::ToolLocator &tools);

// Runs `executablePath` with `prefixArgs` + "--version", draining both outputs while it waits,
// for at most `timeout`; a program still running then is killed and counts as failed. Exit
// status 0 gives available with `source`; a launch failure, a timeout, a signal or another exit
// status gives unavailable (source unavailable) with the launch error, "dependency.versionTimedOut"
// with the seconds, the trimmed standard error, or "exit=" + status.
HelperProbeResult probeHelper(const QString &executablePath, const QStringList &prefixArgs,
                              HelperStatus::Source source, const QString &displayName,
                              std::chrono::milliseconds timeout = kVersionProbeTimeout);

// Whether the extractor has an option that selects a JavaScript runtime: its "--help" run ends
// with exit status 0 within `timeout` and lists "--js-runtimes". Older releases (Debian 12's)
// have none, and refuse to run when given it.
bool helperTakesJSRuntime(const ResolvedProgram &helper, std::chrono::milliseconds timeout = kVersionProbeTimeout);

} // namespace YTDLPJSONBridge

// The discovery results of one running application (the application makes one, on its tool
// locator; a test makes its own): each program is detected at most once, on the first question
// about it, and the answer never changes afterwards, so a program installed or removed while the
// application runs is noticed after a restart.
//
// Thread-safe: the first caller (from any thread) runs the probe; callers that ask meanwhile
// wait for its result. A probe blocks for as long as the version run takes (bounded by the
// timeout), so the first question belongs off the main thread.
class YTDLPHelperDiscovery {
public:
    explicit YTDLPHelperDiscovery(std::shared_ptr<const platform::ToolLocator> tools,
                                  std::chrono::milliseconds timeout = YTDLPJSONBridge::kVersionProbeTimeout);
    YTDLPHelperDiscovery(const YTDLPHelperDiscovery &) = delete;
    YTDLPHelperDiscovery &operator=(const YTDLPHelperDiscovery &) = delete;

    [[nodiscard]] YTDLPJSONBridge::HelperStatus helperStatus() const;
    [[nodiscard]] YTDLPJSONBridge::HelperStatus jsRuntimeStatus() const;
    // The extractor to run, whether or not it is available: check isHelperAvailable() first.
    [[nodiscard]] YTDLPJSONBridge::ResolvedProgram resolvedHelper() const;
    [[nodiscard]] bool isHelperAvailable() const;
    // Whether the extractor found can be handed a JavaScript runtime (helperTakesJSRuntime); false
    // while no extractor is available.
    [[nodiscard]] bool helperCanUseJSRuntime() const;
    // The runtime, only when it is available and the extractor can use it.
    [[nodiscard]] std::optional<YTDLPJSONBridge::ResolvedProgram> resolvedJSRuntime() const;

private:
    [[nodiscard]] YTDLPJSONBridge::HelperProbeResult helperProbe() const;
    [[nodiscard]] YTDLPJSONBridge::HelperProbeResult jsRuntimeProbe() const;

    const std::shared_ptr<const platform::ToolLocator> m_tools;
    const std::chrono::milliseconds m_timeout;
    // Held while a probe runs, so that a second caller waits for the first one's result.
    mutable std::mutex m_lock;
    mutable std::optional<YTDLPJSONBridge::HelperProbeResult> m_helper;
    mutable std::optional<YTDLPJSONBridge::HelperProbeResult> m_jsRuntime;
    mutable std::optional<bool> m_helperTakesJSRuntime;
};

} // namespace tarvio
