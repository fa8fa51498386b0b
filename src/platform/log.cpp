#include "platform/log.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>

namespace tarvio::platform {
namespace {

std::mutex g_mutex;
std::function<void(const QString &)> g_sink;
bool g_opened = false;

bool mirrorToStderr() {
    static const bool mirror = qgetenv("TARVIO_LOG_STDERR") == "1";
    return mirror;
}

} // namespace

void logLine(const QString &line) {
    const QByteArray utf8 = line.toUtf8();
    std::lock_guard lock(g_mutex);
    if (!g_opened) {
        openlog("tarvio", LOG_PID, LOG_USER);
        g_opened = true;
    }
    syslog(LOG_NOTICE, "%s", utf8.constData());
    if (mirrorToStderr())
        std::fprintf(stderr, "%s\n", utf8.constData());
    if (g_sink)
        g_sink(line);
}

void printLine(const QString &line) {
    const QByteArray utf8 = line.toUtf8();
    std::lock_guard lock(g_mutex);
    std::fprintf(stdout, "%s\n", utf8.constData());
    std::fflush(stdout);
    if (g_sink)
        g_sink(line);
}

void setLogSinkForTesting(std::function<void(const QString &line)> sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

} // namespace tarvio::platform
