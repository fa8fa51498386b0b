#include "platform/local_tcp_proxy.h"

#include "platform/log.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>

#include <algorithm>

namespace tarvio::platform {
namespace {

constexpr qsizetype kMaxRequestBytes = 8192;
constexpr qint64 kRelayChunk = 65536;
constexpr int kStartWaitMs = 3000;
// How long the listener rests when the process is out of descriptors.
constexpr int kAcceptRestMs = 250;

const QByteArray kBadRequest = QByteArrayLiteral("HTTP/1.1 400 Bad Request\r\n\r\n");
const QByteArray kForbidden = QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\n\r\n");
const QByteArray kRequestTimeout = QByteArrayLiteral("HTTP/1.1 408 Request Timeout\r\n\r\n");
const QByteArray kEstablished = QByteArrayLiteral("HTTP/1.1 200 Connection Established\r\n\r\n");
const QByteArray kBadGateway = QByteArrayLiteral("HTTP/1.1 502 Bad Gateway\r\n\r\n");
const QByteArray kUnavailable = QByteArrayLiteral("HTTP/1.1 503 Service Unavailable\r\n\r\n");

struct ProxyTarget {
    QString host;
    quint16 port = 0;
    // Empty for a tunnel; for a plain-http request, the head to send to the target.
    QByteArray forwardedHead;
};

// "CONNECT host:port[ anything]" on the first line; a host with more than one ":" (an IPv6
// literal) or a port outside 0-65535 is no target.
std::optional<ProxyTarget> parseCONNECT(const QStringList &pieces) {
    const QStringList parts = pieces[1].split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return std::nullopt;
    bool ok = false;
    const uint port = parts[1].toUInt(&ok, 10);
    if (!ok || port > 65535)
        return std::nullopt;
    return ProxyTarget{parts[0], quint16(port), {}};
}

// "METHOD http://host[:port]/path VERSION" and its header lines (`head` without the blank line):
// the target and the head it gets, in origin form, with one request per connection.
std::optional<ProxyTarget> parseAbsoluteForm(const QStringList &pieces, const QByteArray &head) {
    if (pieces.size() != 3 || !pieces[2].startsWith(QLatin1String("HTTP/1.")))
        return std::nullopt;
    // The target bytes stay as the client wrote them: only the scheme and authority go.
    const QByteArray target = pieces[1].toUtf8();
    const qsizetype authorityStart = qsizetype(sizeof "http://") - 1;
    qsizetype pathStart = target.size();
    for (const char delimiter : {'/', '?', '#'}) {
        const qsizetype at = target.indexOf(delimiter, authorityStart);
        if (at >= 0)
            pathStart = std::min(pathStart, at);
    }
    const QUrl authority(QStringLiteral("http://") + QString::fromUtf8(target.mid(authorityStart, pathStart - authorityStart)),
                         QUrl::StrictMode);
    if (!authority.isValid() || authority.host().isEmpty() || !authority.userInfo().isEmpty())
        return std::nullopt;
    const int port = authority.port(80);
    if (port <= 0 || port > 65535)
        return std::nullopt;
    QByteArray path = target.mid(pathStart);
    path.truncate(path.indexOf('#') < 0 ? path.size() : path.indexOf('#'));
    if (!path.startsWith('/'))
        path.prepend('/');

    QByteArray forwarded = pieces[0].toUtf8() + ' ' + path + ' ' + pieces[2].toUtf8() + "\r\n";
    const QList<QByteArray> lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        if (line.isEmpty())
            continue;
        const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
            name == "proxy-authorization")
            continue;
        forwarded += line + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    return ProxyTarget{authority.host(), quint16(port), forwarded};
}

// The target of a request head (without its blank line), or nothing for a malformed one.
std::optional<ProxyTarget> parseRequest(const QByteArray &head) {
    const qsizetype end = head.indexOf("\r\n");
    const QString line = QString::fromUtf8(end < 0 ? head : head.left(end));
    const QStringList pieces = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return std::nullopt;
    if (pieces[0] == QLatin1String("CONNECT"))
        return parseCONNECT(pieces);
    if (pieces[1].startsWith(QLatin1String("http://"), Qt::CaseInsensitive))
        return parseAbsoluteForm(pieces, head);
    return std::nullopt;
}

// The user owning the TCP socket on 127.0.0.1:`clientPort` connected to our `serverPort`, as
// the kernel's table lists it; nothing when the table holds no such connection (a client in
// another network namespace) or cannot be read.
std::optional<uid_t> clientUser(quint16 clientPort, quint16 serverPort) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray local = QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote = QByteArray::number(serverPort, 16).toUpper().rightJustified(4, '0');
    table.readLine();  // the column names
    while (!table.atEnd()) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 8)
            continue;
        if (fields[1] != "0100007F:" + local || fields[2] != "0100007F:" + remote)
            continue;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            return uid_t(uid);
    }
    return std::nullopt;
}

// Addresses the login browser never needs to reach through this proxy: the machine itself and
// the local networks behind it.
bool isPublicAddress(const QHostAddress &address) {
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
        address.isBroadcast() || address.isSiteLocal() || address.isUniqueLocalUnicast())
        return false;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);  // also the IPv4 inside an IPv4-mapped IPv6
    if (isV4) {
        const auto inNet = [v4](quint32 net, int bits) { return (v4 >> (32 - bits)) == (net >> (32 - bits)); };
        if (inNet(0x00000000, 8) || inNet(0x0A000000, 8) || inNet(0x7F000000, 8) || inNet(0xA9FE0000, 16) ||
            inNet(0xAC100000, 12) || inNet(0xC0A80000, 16) || inNet(0x64400000, 10) || inNet(0xE0000000, 4) ||
            inNet(0xF0000000, 4))
            return false;
    } else if (address == QHostAddress(QHostAddress::AnyIPv6)) {
        return false;
    }
    return true;
}

// One client: reads its request, opens the tunnel, relays. Lives on the proxy's thread and
// deletes itself when both sockets are closed.
class Tunnel final : public QObject {
public:
    Tunnel(QTcpSocket *client, bool allowPrivateTargets, std::chrono::milliseconds headDeadline, QObject *parent)
        : QObject(parent), m_client(client), m_allowPrivate(allowPrivateTargets) {
        client->setParent(this);
        client->setReadBufferSize(kRelayChunk);
        connect(client, &QTcpSocket::readyRead, this, &Tunnel::onClientData);
        connect(client, &QTcpSocket::disconnected, this, &Tunnel::onClientGone);
        connect(client, &QTcpSocket::bytesWritten, this, [this] { pump(m_target, m_client); });
        QTimer::singleShot(headDeadline, this, [this] {
            if (!m_requestDone && m_client)
                refuse(kRequestTimeout);
        });
        onClientData();
    }

    // Answers `reply` and closes, for a client the proxy does not serve.
    void refuse(const QByteArray &reply) {
        m_requestDone = true;
        if (m_target)
            m_target->abort();
        disconnect(m_client, nullptr, this, nullptr);
        m_client->write(reply);
        m_client->disconnectFromHost();  // after the reply is sent
        connect(m_client, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        if (m_client->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

private:
    void onClientData() {
        if (m_target && m_open) {
            pump(m_client, m_target);
            return;
        }
        if (m_requestDone)
            return;  // waiting for the target; the bytes stay in the client's buffer
        m_request += m_client->read(kMaxRequestBytes + 4 - m_request.size());
        const qsizetype end = m_request.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_request.size() > kMaxRequestBytes)
                refuse(kBadRequest);
            return;
        }
        m_requestDone = true;
        m_early = m_request.mid(end + 4);
        const auto target = parseRequest(m_request.left(end + 2));
        if (!target) {
            refuse(kBadRequest);
            return;
        }
        m_targetHost = target->host;
        m_targetPort = target->port;
        m_forwardedHead = target->forwardedHead;
        // Answered on this thread, and not at all once the tunnel is gone.
        QHostInfo::lookupHost(target->host, this, [this](const QHostInfo &info) { onResolved(info); });
    }

    void onResolved(const QHostInfo &info) {
        if (!m_client)
            return;
        const QList<QHostAddress> addresses = info.addresses();
        if (addresses.isEmpty()) {
            logLine(QStringLiteral("[Tarvio] 代理->目标失败 %1:%2 %3").arg(m_targetHost).arg(m_targetPort).arg(info.errorString()));
            refuse(kBadGateway);
            return;
        }
        // Every address the name has must be public: one private answer is enough to refuse.
        if (!m_allowPrivate) {
            for (const QHostAddress &address : addresses) {
                if (!isPublicAddress(address)) {
                    logLine(QStringLiteral("[Tarvio] 代理拒绝本地目标 %1:%2").arg(m_targetHost).arg(m_targetPort));
                    refuse(kForbidden);
                    return;
                }
            }
        }
        m_target = new QTcpSocket(this);
        // Straight to the target: the login browser points the application proxy at this very
        // proxy, and a tunnel must never go through it (or another proxy) again.
        m_target->setProxy(QNetworkProxy::NoProxy);
        m_target->setReadBufferSize(kRelayChunk);
        connect(m_target, &QTcpSocket::connected, this, &Tunnel::onTargetConnected);
        connect(m_target, &QTcpSocket::errorOccurred, this, &Tunnel::onTargetError);
        connect(m_target, &QTcpSocket::readyRead, this, [this] { pump(m_target, m_client); });
        connect(m_target, &QTcpSocket::bytesWritten, this, [this] { pump(m_client, m_target); });
        connect(m_target, &QTcpSocket::disconnected, this, &Tunnel::closeBoth);
        // The address just checked, not the name again: a second lookup could answer otherwise.
        m_target->connectToHost(addresses.first(), m_targetPort);
    }

    void onTargetConnected() {
        m_open = true;
        if (m_forwardedHead.isEmpty())
            m_client->write(kEstablished);
        else
            m_target->write(std::exchange(m_forwardedHead, {}));
        if (!m_early.isEmpty())
            m_target->write(std::exchange(m_early, {}));
        pump(m_client, m_target);
        pump(m_target, m_client);
    }

    void onTargetError() {
        if (m_open) {
            closeBoth();
            return;
        }
        logLine(QStringLiteral("[Tarvio] 代理->目标失败 %1:%2 %3").arg(m_targetHost).arg(m_targetPort).arg(m_target->errorString()));
        refuse(kBadGateway);
    }

    // Moves what `from` has read to `to`, as long as `to` has room: a slow reader slows the
    // writer down instead of filling memory.
    void pump(QTcpSocket *from, QTcpSocket *to) {
        if (!m_open || !from || !to)
            return;
        while (from->bytesAvailable() > 0 && to->bytesToWrite() < kRelayChunk) {
            const QByteArray chunk = from->read(kRelayChunk);
            if (chunk.isEmpty() || to->write(chunk) != chunk.size()) {
                closeBoth();
                return;
            }
        }
    }

    void onClientGone() {
        if (m_open) {
            pump(m_client, m_target);
            closeBoth();
            return;
        }
        if (m_target)
            m_target->abort();
        deleteLater();
    }

    void closeBoth() {
        if (m_closing)
            return;
        m_closing = true;
        if (m_target)
            m_target->disconnectFromHost();
        m_client->disconnectFromHost();
        deleteLater();
    }

    QPointer<QTcpSocket> m_client;
    QPointer<QTcpSocket> m_target;
    const bool m_allowPrivate;
    QByteArray m_request;
    QByteArray m_early;
    QByteArray m_forwardedHead;
    QString m_targetHost;
    quint16 m_targetPort = 0;
    bool m_requestDone = false;
    bool m_open = false;
    bool m_closing = false;
};

} // namespace

// The proxy's thread and its listener.
class LocalTCPProxy::Worker {
public:
    explicit Worker(const Options &options) : m_options(options), m_maxClients(clientLimit(options)) {
        m_thread.setObjectName(QStringLiteral("tarvio.local-proxy"));
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    ~Worker() {
        QMetaObject::invokeMethod(&m_context, [this] {
            delete m_server;  // closes the listener; tunnels go with the context's children
            const auto children = m_context.children();
            qDeleteAll(children);
        }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Listens on 127.0.0.1 on the proxy's thread; `done(port)` runs there, 0 on failure.
    void listen(std::function<void(quint16)> done) {
        QMetaObject::invokeMethod(&m_context, [this, done = std::move(done)] {
            if (!m_server) {
                m_server = new QTcpServer;
                m_server->setProxy(QNetworkProxy::NoProxy);
                QObject::connect(m_server, &QTcpServer::newConnection, &m_context, [this] {
                    while (QTcpSocket *client = m_server->nextPendingConnection())
                        admit(client);
                });
                // Out of descriptors (or another error of accept): rest instead of trying again
                // at once, which would spin while the pending connection stays in the queue.
                QObject::connect(m_server, &QTcpServer::acceptError, &m_context,
                                 [this](QAbstractSocket::SocketError) {
                    if (!m_resting)
                        logLine(QStringLiteral("[Tarvio] 本地TCP代理暂停接受连接: %1").arg(m_server->errorString()));
                    m_resting = true;
                    m_server->pauseAccepting();
                    QTimer::singleShot(kAcceptRestMs, &m_context, [this] { m_server->resumeAccepting(); });
                });
            }
            if (!m_server->isListening() && !m_server->listen(QHostAddress::LocalHost, 0)) {
                logLine(QStringLiteral("[Tarvio] 本地TCP代理启动失败: %1").arg(m_server->errorString()));
                done(0);
                return;
            }
            done(m_server->serverPort());
        });
    }

private:
    // An eighth of the descriptors this process may open, 16 to 256: each client takes two.
    static int clientLimit(const Options &options) {
        if (options.maxClients > 0)
            return options.maxClients;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return 256;
        return int(std::clamp<rlim_t>(limit.rlim_cur / 8, 16, 256));
    }

    void refuse(QTcpSocket *client, const QByteArray &reply) {
        client->setParent(&m_context);
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        client->write(reply);
        client->disconnectFromHost();
        if (client->state() == QAbstractSocket::UnconnectedState)
            client->deleteLater();
    }

    void admit(QTcpSocket *client) {
        m_resting = false;
        if (m_clients >= m_maxClients) {
            refuse(client, kUnavailable);
            return;
        }
        const auto owner = clientUser(client->peerPort(), m_server->serverPort());
        if (owner != m_options.allowedUser) {
            logLine(QStringLiteral("[Tarvio] 代理拒绝其他用户的连接 (uid %1)")
                        .arg(owner ? QString::number(*owner) : QStringLiteral("?")));
            refuse(client, kForbidden);
            return;
        }
        ++m_clients;
        auto *tunnel = new Tunnel(client, m_options.allowPrivateTargets, m_options.headDeadline, &m_context);
        QObject::connect(tunnel, &QObject::destroyed, &m_context, [this] { --m_clients; });
    }

    const Options m_options;
    const int m_maxClients;
    int m_clients = 0;  // on m_thread
    bool m_resting = false;  // accept failed and has not succeeded since; on m_thread
    QThread m_thread;
    QObject m_context;
    QTcpServer *m_server = nullptr;  // lives on m_thread
};

LocalTCPProxy::LocalTCPProxy() : LocalTCPProxy(Options{}) {}
LocalTCPProxy::LocalTCPProxy(Options options) : m_options(options) {}
LocalTCPProxy::~LocalTCPProxy() = default;

LocalTCPProxy &LocalTCPProxy::shared() {
    static auto *proxy = new LocalTCPProxy;  // runs for the rest of the process
    return *proxy;
}

quint16 LocalTCPProxy::ensureRunning() {
    if (const quint16 port = m_port.load())
        return port;
    std::lock_guard lock(m_startMutex);
    if (const quint16 port = m_port.load())
        return port;
    if (!m_worker)
        m_worker = std::make_unique<Worker>(m_options);
    auto ready = std::make_shared<QSemaphore>();
    m_worker->listen([this, ready](quint16 port) {
        if (port != 0) {
            m_port.store(port);
            logLine(QStringLiteral("[Tarvio] 本地TCP代理已启动，端口 %1").arg(port));
        }
        ready->release();
    });
    ready->tryAcquire(1, kStartWaitMs);
    return m_port.load();
}

} // namespace tarvio::platform
