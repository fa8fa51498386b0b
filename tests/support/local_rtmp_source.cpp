/*
 * Runs ffmpeg as a one-client RTMP server on a loopback port and finds out when it is ready
 * without connecting to it. The constructor settles the port and address and prepares the process;
 * start() launches it and polls the kernel's socket table until the port listens.
 */
#include "support/local_rtmp_source.h"

#include "support/wait.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <csignal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio::test {

bool isListening(int port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // The table prints address and port in hex, the address bytes reversed on a little-endian
    // machine: port 1935 gives "0100007F:078F".
    const QString wanted = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Field 1 is the local address and field 3 the state, where 0A is listening; a connection
        // merely using the port does not match. The size check skips the empty last line.
        if (fields.size() > 3 && QString::fromLatin1(fields[1]).toUpper() == wanted && fields[3] == "0A")
            return true;
    }
    return false;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    // The port in the zeroed address is 0, so bind lets the kernel choose one and getsockname
    // reads back which.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

LocalRtmpSource::LocalRtmpSource(int seconds, int port) {
    m_port = port > 0 ? port : freePort();
    m_url = QStringLiteral("rtmp://127.0.0.1:%1/live/test").arg(m_port);
    m_process = std::make_unique<platform::ChildProcess>(
        QStringLiteral("/usr/bin/ffmpeg"),
        QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                    "-t", QString::number(seconds), "-c:v", "flv", "-f", "flv", "-listen", "1", m_url});
    m_process->setOutputToNull(platform::ChildProcess::Channel::Stdout);
    m_process->setOutputToNull(platform::ChildProcess::Channel::Stderr);
    // The server is nobody's application: a test that looks for what an application left
    // running by its HOME must not find it.
    m_process->setEnvironmentValue(QStringLiteral("HOME"), QDir::tempPath());
}

LocalRtmpSource::~LocalRtmpSource() {
    // Waiting after the kill reaps the child, so none is left behind as a zombie.
    if (m_process->isRunning()) {
        m_process->kill();
        (void)m_process->waitForExit();
    }
}

bool LocalRtmpSource::start() {
    // Without a port nothing is launched. The wait is bounded at 60 seconds, after which the
    // result is false though the process may still run until destruction.
    return m_port > 0 && m_process->start().has_value() &&
           waitUntil([&] { return isListening(m_port); }, std::chrono::seconds(60));
}

// The running check comes first, so that no signal goes to the id of an ended process.
bool LocalRtmpSource::freeze() { return m_process->isRunning() && ::kill(m_process->pid(), SIGSTOP) == 0; }

} // namespace tarvio::test
