// The local CONNECT proxy with real sockets: requests it refuses, targets it will not reach, and a
// tunnel to an echo server of the test's own.
#include "platform/local_tcp_proxy.h"
#include "platform/log.h"
#include "support/wait.h"

#include <QByteArray>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvio::platform {
namespace {

// Echoes what one client sends until it ends; counts the connections it took.
class EchoServer {
public:
    // Binds, listens and learns the port before the thread starts, so port() is valid as soon as
    // the constructor returns. The thread serves one client at a time; a second one waits in the
    // queue until the first has ended.
    EchoServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                // Fails once the destructor shuts the listener down, which is how the thread comes
                // to its end.
                const int client = ::accept(m_listener, nullptr, nullptr);
                if (client < 0)
                    return;
                ++m_connections;
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(client, buffer, sizeof buffer)) > 0) {
                    // write() may take fewer bytes than asked, so the rest is sent in further
                    // rounds.
                    for (ssize_t sent = 0; sent < n;) {
                        const ssize_t w = ::write(client, buffer + sent, size_t(n - sent));
                        if (w <= 0)
                            break;
                        sent += w;
                    }
                }
                ::close(client);
                // Set after the first client has ended and not cleared again, so it tells that
                // some connection was closed, not that none is open.
                m_ended = true;
            }
        });
    }
    // The shutdown wakes a thread blocked in accept(). A thread still reading from a client
    // returns only when that connection ends, so the join waits for it.
    ~EchoServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] int connections() const { return m_connections; }
    [[nodiscard]] bool ended() const { return m_ended; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    // The counter and the flag below are written by the server thread and read by the test thread.
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// Sends `request` and reads until the proxy closes or `expected` bytes came.
QByteArray exchange(quint16 proxyPort, const QByteArray &request, qsizetype expected = 1 << 20) {
    // The default of 1 MiB is far more than any fixed reply, so such calls read until the proxy
    // closes or 5 s pass without data. Callers whose connection stays open must pass the exact
    // size to avoid that wait.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    EXPECT_TRUE(socket.waitForConnected(5000));
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    // Buffered bytes are checked first, because waitForReadyRead() waits for new data and would
    // not report what has already come in.
    while (answer.size() < expected && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(5000)))
        answer += socket.readAll();
    return answer;
}

// Reads the reply away until the connection ends. True means that the proxy closed it; false means
// that it was still open after the waits of 5 s.
bool closedByProxy(quint16 proxyPort, const QByteArray &request) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    socket.waitForConnected(5000);
    socket.write(request);
    socket.waitForBytesWritten(5000);
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        socket.readAll();
    return socket.state() != QAbstractSocket::ConnectedState || socket.waitForDisconnected(5000);
}

// Complete replies, blank line included. They are compared with everything the proxy sent, so an
// additional header or body would fail the test.
const QByteArray kBadRequest("HTTP/1.1 400 Bad Request\r\n\r\n");
const QByteArray kForbidden("HTTP/1.1 403 Forbidden\r\n\r\n");
const QByteArray kEstablished("HTTP/1.1 200 Connection Established\r\n\r\n");
const QByteArray kBadGateway("HTTP/1.1 502 Bad Gateway\r\n\r\n");

TEST(LocalTCPProxy, RefusesMalformedRequestsAndLocalTargets) {
    EchoServer echo;
    LocalTCPProxy proxy;
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);
    EXPECT_EQ(proxy.ensureRunning(), port) << "the same port at once";

    // The refused local targets point at a server that really listens, so a connection let through
    // by mistake would be counted.
    const QByteArray target = "127.0.0.1:" + QByteArray::number(echo.port());
    // Requests that cannot be parsed get 400, and well-formed ones to a forbidden address get 403.
    // The 9,000-byte one has no blank line, so it must be refused for its length, not when its
    // head is complete. The localhost one has no HTTP version and still counts as well-formed.
    const struct {
        const char *name;
        QByteArray request;
        QByteArray reply;
    } cases[] = {
        {"method in lower case", "connect example.com:443 HTTP/1.1\r\n\r\n", kBadRequest},
        {"IPv6 literal", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", kBadRequest},
        {"no port", "CONNECT example.com HTTP/1.1\r\n\r\n", kBadRequest},
        {"port above 65535", "CONNECT example.com:70000 HTTP/1.1\r\n\r\n", kBadRequest},
        {"a request that never ends", "CONNECT " + QByteArray(9000, 'a') + ":443", kBadRequest},
        {"this machine", "CONNECT " + target + " HTTP/1.1\r\n\r\n", kForbidden},
        {"this machine by name", "CONNECT localhost:" + QByteArray::number(echo.port()) + "\r\n\r\n", kForbidden},
        {"a private network", "CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n", kForbidden},
        {"a home network", "CONNECT 192.168.1.1:80 HTTP/1.1\r\n\r\n", kForbidden},
        {"link-local", "CONNECT 169.254.169.254:80 HTTP/1.1\r\n\r\n", kForbidden},
        {"unspecified", "CONNECT 0.0.0.0:" + QByteArray::number(echo.port()) + " HTTP/1.1\r\n\r\n", kForbidden},
        {"origin form", "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", kBadRequest},
        {"https in absolute form", "GET https://example.com/ HTTP/1.1\r\n\r\n", kBadRequest},
        {"absolute form without a version", "GET http://example.com/\r\n\r\n", kBadRequest},
        {"absolute form to this machine", "GET http://" + target + "/ HTTP/1.1\r\n\r\n", kForbidden},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each request is sent twice on separate connections: once for the exact reply and once to
        // see that the proxy closes afterwards.
        EXPECT_EQ(exchange(port, c.request), c.reply);
        EXPECT_TRUE(closedByProxy(port, c.request));
    }
    EXPECT_EQ(echo.connections(), 0) << "a refused target is never contacted";
}

TEST(LocalTCPProxy, TunnelsBothWaysAndClosesBothEnds) {
    EchoServer echo;
    // The echo server is on loopback, which the proxy refuses unless this option is set.
    LocalTCPProxy proxy(LocalTCPProxy::Options{.allowPrivateTargets = true});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);

    // A request line without a version; the first payload bytes arrive with the request.
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(client.waitForConnected(5000));
    // 3 MiB of varying bytes, so that lost, repeated or swapped blocks are noticed. For example, i
    // = 1 gives 7919 >> 3 = 989, stored as 221, and i = 2 gives 1979, stored as 187.
    QByteArray payload(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7919) >> 3);
    // The first 1,000 payload bytes directly follow the blank line, so the proxy may read them
    // together with the head and has to pass them on to the target instead of dropping them.
    client.write("CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) + "\r\nHost: x\r\n\r\n" + payload.left(1000));
    client.write(payload.mid(1000));
    QByteArray answer;
    const qsizetype expected = kEstablished.size() + payload.size();
    while (answer.size() < expected && (client.bytesAvailable() > 0 || client.waitForReadyRead(10000)))
        answer += client.readAll();
    ASSERT_EQ(answer.size(), expected);
    EXPECT_EQ(answer.left(kEstablished.size()), kEstablished);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of payload.
    EXPECT_TRUE(answer.mid(kEstablished.size()) == payload) << "every byte echoed, in order";

    client.disconnectFromHost();
    EXPECT_TRUE(test::waitUntil([&] { return echo.ended(); })) << "closing the client closes the target";

    // A target that does not answer.
    const quint16 closedPort = [] {
        EchoServer gone;
        return gone.port();
    }();
    EXPECT_EQ(exchange(port, "CONNECT 127.0.0.1:" + QByteArray::number(closedPort) + " HTTP/1.1\r\n\r\n"),
              kBadGateway);
}

// A plain-http request in absolute form reaches the target in origin form, one request per
// connection, without the headers meant for the proxy; the echo server hands back what it got.
TEST(LocalTCPProxy, ForwardsAbsoluteFormHttpRequests) {
    EchoServer echo;
    LocalTCPProxy proxy(LocalTCPProxy::Options{.allowPrivateTargets = true});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);

    const QByteArray authority = "127.0.0.1:" + QByteArray::number(echo.port());
    const QByteArray body = "name=value&x=1";
    const QByteArray request = "POST http://" + authority + "/a/b%20c?q=1&r=%2F HTTP/1.1\r\n"
                               "Host: " + authority + "\r\n"
                               "Proxy-Connection: keep-alive\r\n"
                               "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                               "Connection: keep-alive\r\n"
                               "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                               "\r\n" + body;
    // The path and query keep their escapes, and Host and Content-Length stay. The two Proxy-
    // headers and the client's Connection header are gone, and "Connection: close" comes last,
    // ahead of the untouched body.
    const QByteArray expected = "POST /a/b%20c?q=1&r=%2F HTTP/1.1\r\n"
                                "Host: " + authority + "\r\n"
                                "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
                                "Connection: close\r\n\r\n" + body;
    // The exact size ends the read, because the echo server does not close on its own after
    // answering.
    EXPECT_EQ(exchange(port, request, expected.size()), expected);

    // No Host header is sent here and none is expected back: the proxy adds nothing but its
    // Connection header.
    const QByteArray bare = "GET http://" + authority + " HTTP/1.1\r\n\r\n";
    const QByteArray root("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(exchange(port, bare, root.size()), root) << "an empty path is the root";
}

// A client that never finishes its request is answered and closed after the deadline.
TEST(LocalTCPProxy, ClosesAClientWhoseRequestNeverEnds) {
    LocalTCPProxy proxy(LocalTCPProxy::Options{.headDeadline = std::chrono::milliseconds(500)});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);
    QTcpSocket slow;
    slow.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(slow.waitForConnected(5000));
    slow.write("CONNECT exam");  // and nothing more
    QByteArray answer;
    // Reads on every poll, so the reply is collected along with the change of state. The 30 s are
    // a generous bound for a deadline of 500 ms.
    EXPECT_TRUE(test::waitUntil([&] {
        answer += slow.readAll();
        return slow.state() == QAbstractSocket::UnconnectedState;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(answer, QByteArray("HTTP/1.1 408 Request Timeout\r\n\r\n"));
}

// Idle clients beyond the limit are refused at once, and a freed place is served again.
TEST(LocalTCPProxy, RefusesClientsBeyondItsLimit) {
    EchoServer echo;
    // The deadline of five minutes keeps the silent clients from being timed out during the test,
    // which would free their places.
    LocalTCPProxy proxy(LocalTCPProxy::Options{.allowPrivateTargets = true, .maxClients = 4,
                                               .headDeadline = std::chrono::minutes(5)});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(idle.back()->waitForConnected(5000));
    }
    // Six attempts in a row get the same answer, so a refused client takes no place and leaves the
    // count as it was.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exchange(port, "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) + "\r\n\r\n"),
                  QByteArray("HTTP/1.1 503 Service Unavailable\r\n\r\n"));
    }
    for (const auto &socket : idle)
        EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState) << "the admitted clients keep their place";
    EXPECT_EQ(echo.connections(), 0);

    // Drops the connection at once, which frees one of the four places.
    idle.front()->abort();
    const QByteArray request = "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) + "\r\n\r\nping";
    QByteArray answer;
    // Repeated because the proxy may need a moment to notice the freed place, and until then an
    // attempt can still be refused. The 4 added to the expected size are the echoed "ping".
    EXPECT_TRUE(test::waitUntil([&] {
        answer = exchange(port, request, kEstablished.size() + 4);
        return answer == kEstablished + "ping";
    }, std::chrono::seconds(30))) << answer.constData();
}

// Only processes of the proxy's own user may use it.
TEST(LocalTCPProxy, RefusesConnectionsOfAnotherUser) {
    EchoServer echo;
    // A user id one above that of the test process, so the test's own connections come from a user
    // who is not allowed. Private targets are permitted, so the 403 cannot come from the address
    // check.
    LocalTCPProxy proxy(LocalTCPProxy::Options{.allowPrivateTargets = true, .allowedUser = ::getuid() + 1});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);
    EXPECT_EQ(exchange(port, "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) + "\r\n\r\n"), kForbidden);
    EXPECT_EQ(echo.connections(), 0);
}

// The descriptors this process has open.
int openDescriptors() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    // Reading the directory takes a descriptor itself, which appears in the listing and is closed
    // again by now.
    return count - 1;  // the listing's own
}

// With the process out of descriptors the proxy cannot take its pending clients; once there
// are descriptors again it serves the next one.
TEST(LocalTCPProxy, ServesAgainAfterRunningOutOfDescriptors) {
    EchoServer echo;
    LocalTCPProxy proxy(LocalTCPProxy::Options{.allowPrivateTargets = true});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);
    // The log sink may be called from another thread than the one that searches the lines.
    std::mutex linesMutex;
    QStringList lines;
    setLogSinkForTesting([&](const QString &line) {
        std::lock_guard lock(linesMutex);
        lines.append(line);
    });

    // Sockets made first, connected once no descriptor is left for the proxy to accept them on.
    std::vector<int> clients;
    // connect() needs no new descriptor, so these sockets can still be used once the limit is
    // reached.
    for (int i = 0; i < 8; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers the limit to a little above what is in use, so that few duplicates are needed to
    // reach it. The hard limit is left alone, which allows the old value to be restored.
    low.rlim_cur = rlim_t(openDescriptors() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;  // every descriptor number left below the limit
    // dup() returns the lowest free number and fails when none is left below the limit, which ends
    // the loop.
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Succeeds although the proxy cannot accept: the kernel completes the handshake and keeps the
    // connection in the listen queue.
    for (int client : clients)
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const bool rested = test::waitUntil([&] {
        std::lock_guard lock(linesMutex);
        // The text is the proxy's own log message about pausing the accepting of connections, so
        // the two have to be changed together.
        return lines.filter(QStringLiteral("本地TCP代理暂停接受连接")).size() > 0;
    }, std::chrono::seconds(30));
    // The outcome is kept in `rested` and checked only after the descriptors, the limit and the
    // log sink are restored, so that a failure is reported under normal conditions.
    for (int fd : fillers)
        ::close(fd);
    for (int client : clients)
        ::close(client);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The sink refers to the local list and mutex, so it has to be removed before they go out of
    // scope.
    setLogSinkForTesting({});
    EXPECT_TRUE(rested) << "the proxy met the descriptor limit";

    const QByteArray request = "CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) + "\r\n\r\nping";
    QByteArray answer;
    // Repeated attempts give the proxy time to resume. A complete echo shows that it can again
    // open both the client's connection and the one to the target.
    EXPECT_TRUE(test::waitUntil([&] {
        answer = exchange(port, request, kEstablished.size() + 4);
        return answer == kEstablished + "ping";
    }, std::chrono::seconds(30))) << answer.constData();
}

} // namespace
} // namespace tarvio::platform
