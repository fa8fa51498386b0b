#include "support/private_xvfb.h"

#include <QByteArray>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvio::test {

namespace {

pid_t g_xvfb = -1;

} // namespace

void stopPrivateXvfb() {
    if (g_xvfb <= 0)
        return;
    ::kill(g_xvfb, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(g_xvfb, nullptr, WNOHANG) == g_xvfb) {
            g_xvfb = -1;
            return;
        }
        ::usleep(10'000);
    }
    ::kill(g_xvfb, SIGKILL);
    ::waitpid(g_xvfb, nullptr, 0);
    g_xvfb = -1;
}

bool startPrivateXvfb() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return false;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Xvfb ends with this test process, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        ::close(pipeFds[0]);
        const std::string fd = std::to_string(pipeFds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char *>(nullptr));
        std::fprintf(stderr, "cannot start Xvfb: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    g_xvfb = child;
    ::close(pipeFds[1]);
    std::string display;
    pollfd waiting{pipeFds[0], POLLIN, 0};
    const int kDeadlineMs = 30'000;
    int waited = 0;
    while (waited < kDeadlineMs) {
        const int ready = ::poll(&waiting, 1, 100);
        waited += 100;
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[32];
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        display.append(buffer, static_cast<size_t>(got));
        if (display.find('\n') != std::string::npos)
            break;
    }
    ::close(pipeFds[0]);
    while (!display.empty() && (display.back() == '\n' || display.back() == '\r'))
        display.pop_back();
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not report a display within 30 s\n");
        stopPrivateXvfb();
        return false;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
}

void useXvfbForQt() {
    // The window system of this process is the private X server, whatever the caller chose.
    qputenv("QT_QPA_PLATFORM", "xcb");
    // On X the accessibility bridge looks for the desktop's message bus, and without one its
    // lookup can wait for ever: there is no desktop here, so the bus is one that is not there.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvio-test-bus");
    // No GPU here: the engine draws in software.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-dev-shm-usage");
    // The engine's sandbox refuses to run for root; the application sets the same.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

} // namespace tarvio::test
