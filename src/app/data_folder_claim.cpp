/*
 * Turns the outcome of a SingleInstance claim on the application support folder into either an
 * instance to keep or an exit status, never both.
 */
#include "app/data_folder_claim.h"

#include "platform/log.h"
#include "storage/app_directories.h"

#include <cstdio>

namespace tarvio {

DataFolderClaim claimDataFolder(const QStringList &arguments, std::chrono::milliseconds patience) {
    using platform::logLine;
    using Outcome = platform::SingleInstance::Outcome;
    const QString folder = AppDirectories::applicationSupport();
    auto instance = std::make_unique<platform::SingleInstance>(folder);
    switch (instance->claimOrHandOff(arguments, patience)) {
    case Outcome::claimed:
    case Outcome::unguarded:
        // An unguarded run keeps its instance too, so a caller may dereference it whenever
        // exitStatus is empty.
        return {std::move(instance), std::nullopt};
    case Outcome::handedOff:
        logLine(QStringLiteral("[Tarvio] 已有副本在运行，已将 %1 个参数交给它").arg(arguments.size()));
        return {nullptr, 0};
    case Outcome::noAnswer:
        break;
    }
    // Only noAnswer gets here; the other outcomes return inside the switch.
    logLine(QStringLiteral("[Tarvio] 已有副本在使用 %1，但它没有应答").arg(folder));
    std::fprintf(stderr, "tarvio: another copy runs on %s but did not answer\n", qPrintable(folder));
    return {nullptr, 1};
}

} // namespace tarvio
