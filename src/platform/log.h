#pragma once

#include <QString>

#include <functional>

namespace tarvio::platform {

// One diagnostic line to the system log (syslog, ident "tarvio"), mirrored to stderr when the
// environment has TARVIO_LOG_STDERR=1. Callers start the line with their bracketed area prefix
// ("[DB] ", "[FragDL] ", ...). Thread-safe; never fails.
void logLine(const QString &line);

// Like logLine, but to standard output (the few lines that the store prints there).
void printLine(const QString &line);

// Tests can capture lines: while a sink is installed every logLine and printLine also goes to
// it. Pass an empty function to remove it.
void setLogSinkForTesting(std::function<void(const QString &line)> sink);

} // namespace tarvio::platform
