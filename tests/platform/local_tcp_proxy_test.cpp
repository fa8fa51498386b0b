// The local CONNECT proxy with real sockets: requests it refuses, targets it will not reach, and a
// tunnel to an echo server of the test's own.
#include "platform/local_tcp_proxy.h"
#include "support/wait.h"

#include <QByteArray>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tarvio::platform {
namespace {

// Echoes what one client sends until it ends; counts the connections it took.
class EchoServer {
public:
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
                const int client = ::accept(m_listener, nullptr, nullptr);
                if (client < 0)
                    return;
                ++m_connections;
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(client, buffer, sizeof buffer)) > 0) {
                    for (ssize_t sent = 0; sent < n;) {
                        const ssize_t w = ::write(client, buffer + sent, size_t(n - sent));
                        if (w <= 0)
                            break;
                        sent += w;
                    }
                }
                ::close(client);
                m_ended = true;
            }
        });
    }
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
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// Sends `request` and reads until the proxy closes or `expected` bytes came.
QByteArray exchange(quint16 proxyPort, const QByteArray &request, qsizetype expected = 1 << 20) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), proxyPort);
    EXPECT_TRUE(socket.waitForConnected(5000));
    socket.write(request);
    socket.waitForBytesWritten(5000);
    QByteArray answer;
    while (answer.size() < expected && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(5000)))
        answer += socket.readAll();
    return answer;
}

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

    const QByteArray target = "127.0.0.1:" + QByteArray::number(echo.port());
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(port, c.request), c.reply);
        EXPECT_TRUE(closedByProxy(port, c.request));
    }
    EXPECT_EQ(echo.connections(), 0) << "a refused target is never contacted";
}

TEST(LocalTCPProxy, TunnelsBothWaysAndClosesBothEnds) {
    EchoServer echo;
    LocalTCPProxy proxy(LocalTCPProxy::Options{.allowPrivateTargets = true});
    const quint16 port = proxy.ensureRunning();
    ASSERT_NE(port, 0);

    // A request line without a version; the first payload bytes arrive with the request.
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(client.waitForConnected(5000));
    QByteArray payload(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 7919) >> 3);
    client.write("CONNECT 127.0.0.1:" + QByteArray::number(echo.port()) + "\r\nHost: x\r\n\r\n" + payload.left(1000));
    client.write(payload.mid(1000));
    QByteArray answer;
    const qsizetype expected = kEstablished.size() + payload.size();
    while (answer.size() < expected && (client.bytesAvailable() > 0 || client.waitForReadyRead(10000)))
        answer += client.readAll();
    ASSERT_EQ(answer.size(), expected);
    EXPECT_EQ(answer.left(kEstablished.size()), kEstablished);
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

} // namespace
} // namespace tarvio::platform
