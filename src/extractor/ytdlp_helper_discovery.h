#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// Finding and probing the external programs of the extractor bridge: the extractor
// `tarvio_helper` and the Deno JavaScript runtime handed to it. Each is looked for in the `Bin`
// folder of the application's resources first, then along the search path, and counts as
// available only when its "--version" run ends with exit status 0.
namespace tarvio::YTDLPJSONBridge {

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

// The discovery results of this process. The first call (from any thread) runs discovery over
// AppResourceBundle::binFolder() and $PATH; concurrent callers wait for it; the results never
// change afterwards. Blocks for as long as the version runs take (bounded by
// kVersionProbeTimeout each), so the first call belongs off the main thread.
HelperStatus helperStatus();
HelperStatus jsRuntimeStatus();
// The extractor to run, whether or not it is available: check isHelperAvailable() first.
ResolvedProgram resolvedHelper();
bool isHelperAvailable();
// The runtime, only when it is available.
std::optional<ResolvedProgram> resolvedJSRuntime();

// Forgets the discovery results so that the next call above runs discovery again; with
// `binFolder` that folder stands in for the resources' `Bin` folder from then on.
void resetDiscoveryForTesting(std::optional<QString> binFolder = std::nullopt);

// --- The steps of discovery, on explicit inputs ---

// The resources copy (`binFolder`/tarvio_helper) when it is an executable file that passes its
// probe; otherwise the search-path result (a failing resources copy is not reported).
HelperProbeResult detectHelper(const QString &binFolder, const QString &searchPath,
                               std::chrono::milliseconds timeout = kVersionProbeTimeout);
// The same for `binFolder`/deno and "deno".
HelperProbeResult detectJSRuntime(const QString &binFolder, const QString &searchPath,
                                  std::chrono::milliseconds timeout = kVersionProbeTimeout);

// Looks `name` up in `searchPath` and probes it with source `system`; without a match the
// result is unavailable with the error "未在 PATH 中找到 " + name, and nothing runs.
HelperProbeResult systemBinaryProbe(const QString &name, const QString &displayName, const QString &searchPath,
                                    std::chrono::milliseconds timeout = kVersionProbeTimeout);

// The first "<dir>/<name>" over the ":"-separated `searchPath` (empty parts skipped) that is an
// executable regular file (symbolic links followed).
std::optional<QString> locateExecutable(const QString &name, const QString &searchPath);

// Runs `executablePath` with `prefixArgs` + "--version", draining both outputs while it waits,
// for at most `timeout`; a program still running then is killed and counts as failed. Exit
// status 0 gives available with `source`; a launch failure, a timeout, a signal or another exit
// status gives unavailable (source unavailable) with the launch error, "--version 超过 N 秒未结束",
// the trimmed standard error, or "exit=" + status.
HelperProbeResult probeHelper(const QString &executablePath, const QStringList &prefixArgs,
                              HelperStatus::Source source, const QString &displayName,
                              std::chrono::milliseconds timeout = kVersionProbeTimeout);

} // namespace tarvio::YTDLPJSONBridge
