#pragma once

#include <QString>

#include <functional>

namespace tarvio::platform {

// One diagnostic line to the system log (syslog, ident "tarvio"), mirrored to stderr when the
// environment has TARVIO_LOG_STDERR=1; to stderr alone where there is no system log socket
// (/dev/log), so that the lines are kept somewhere. Callers start the line with their bracketed area prefix
// ("[DB] ", "[FragDL] ", ...). The line goes out through withoutUserInfo(), so a URL in it never
// shows its user name or password. Thread-safe; never fails.
void logLine(const QString &line);

// Like logLine, but to standard output (the few lines that the store prints there).
void printLine(const QString &line);

// `text` with the user information removed from every URL in it: "scheme://user:password@host"
// becomes "scheme://host" (the authority ends at the first "/", "?", "#", white space, '"', '<'
// or '>', and the last "@" before it ends the user information). Text without such a URL comes back unchanged.
// logLine applies it to every line; a caller that cuts or splits a URL before logging it (where
// the "@" may no longer be in the piece) passes the URL through here first.
[[nodiscard]] QString withoutUserInfo(const QString &text);

// Tests can capture lines: while a sink is installed every logLine and printLine also goes to
// it. Pass an empty function to remove it.
void setLogSinkForTesting(std::function<void(const QString &line)> sink);

} // namespace tarvio::platform
