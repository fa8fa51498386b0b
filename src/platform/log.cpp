#include "platform/log.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace tarvio::platform {
namespace {

std::mutex g_mutex;
std::function<void(const QString &)> g_sink;
bool g_opened = false;

// Without a system log socket (a container, a minimal session) syslog() would try to connect
// again for every line and keep nothing: the lines go to standard error instead.
bool hasSystemLog() {
    static const bool present = ::access("/dev/log", W_OK) == 0;
    return present;
}

bool mirrorToStderr() {
    static const bool mirror = qgetenv("TARVIO_LOG_STDERR") == "1" || !hasSystemLog();
    return mirror;
}

} // namespace

QString withoutUserInfo(const QString &text) {
    // Most lines carry no URL with user information; they skip the expression.
    if (!text.contains(QLatin1Char('@')) || !text.contains(QLatin1String("://")))
        return text;
    // A scheme, "://", then the user information: everything up to the authority's last "@".
    // Quotes (other than the shell's ' that may sit inside a quoted password) and angle brackets
    // cannot be part of a URL's authority; they end it where a URL is followed by other text.
    static const QRegularExpression userInfo(QStringLiteral(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://)[^/?#\s"<>]*@)"));
    QString redacted = text;
    redacted.replace(userInfo, QStringLiteral("\\1"));
    return redacted;
}

void logLine(const QString &text) {
    const QString line = withoutUserInfo(text);
    const QByteArray utf8 = line.toUtf8();
    std::lock_guard lock(g_mutex);
    if (hasSystemLog()) {
        if (!g_opened) {
            openlog("tarvio", LOG_PID, LOG_USER);
            g_opened = true;
        }
        syslog(LOG_NOTICE, "%s", utf8.constData());
    }
    if (mirrorToStderr())
        std::fprintf(stderr, "%s\n", utf8.constData());
    if (g_sink)
        g_sink(line);
}

void printLine(const QString &text) {
    const QString line = withoutUserInfo(text);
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
