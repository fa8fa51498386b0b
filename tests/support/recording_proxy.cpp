/*
 * Runs a loopback HTTP or SOCKS5 proxy and logs what passes through it. One acceptor thread gives
 * each accepted client a thread of its own, which speaks the chosen protocol, opens the upstream
 * connection with connectTo() and passes bytes on in relay(). The threads share the log and the
 * set of open descriptors under one mutex, next to an atomic stop flag. stop() sets the flag,
 * joins the acceptor, shuts the sockets down and then joins the client threads.
 */
#include "support/recording_proxy.h"

#include <QUrl>

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio::test {
namespace {

// Upper bound on one poll() wait in milliseconds, so an idle loop looks at the stop flag about
// five times a second.
constexpr int kPollMs = 200;

// Local port of `fd` in host byte order, or 0 when it cannot be read or the socket is neither IPv4
// nor IPv6.
int localPortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return 0;
}

bool writeAll(int fd, const char *data, qsizetype size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the whole process.
        const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}
bool writeAll(int fd, const QByteArray &bytes) { return writeAll(fd, bytes.constData(), bytes.size()); }

} // namespace

struct RecordingProxy::Impl {
    Kind kind;
    QByteArray user;
    QByteArray password;
    int listenFd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex lock;  // guards everything below
    std::vector<std::thread> clients;
    // Accepted and upstream sockets not closed yet; stop() shuts them down to wake the threads
    // blocked on them.
    std::set<int> openFds;
    std::set<int> upstreamPorts;
    std::vector<QByteArray> requestLines;
    std::vector<QByteArray> targets;
    int refused = 0;

    void track(int fd) {
        std::lock_guard guard(lock);
        openFds.insert(fd);
    }
    // The descriptor leaves the set before it is closed. In the other order the kernel could reuse
    // the number for a new socket, and the erase would then drop that one from the set.
    void release(int fd) {
        {
            std::lock_guard guard(lock);
            openFds.erase(fd);
        }
        ::close(fd);
    }
    void refuse() {
        std::lock_guard guard(lock);
        ++refused;
    }

    // Waits until `fd` can be read; false once the proxy stops.
    bool waitReadable(int fd) {
        while (!stopping) {
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, kPollMs);
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
        return false;
    }
    // Exactly `size` bytes from `fd`; nothing when the peer closes first or the proxy stops.
    std::optional<QByteArray> readExact(int fd, qsizetype size) {
        QByteArray bytes;
        while (bytes.size() < size) {
            if (!waitReadable(fd))
                return std::nullopt;
            char buffer[512];
            // Asks for no more than is still missing, so bytes after this field stay in the socket
            // for the next read or for relay().
            const ssize_t got = ::recv(fd, buffer, size_t(std::min<qsizetype>(size - bytes.size(), sizeof buffer)), 0);
            if (got <= 0)
                return std::nullopt;
            bytes.append(buffer, got);
        }
        return bytes;
    }

    // A connection of the proxy's own to host:port, recorded; -1 when it cannot be made.
    int connectTo(const QByteArray &host, int port) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
            return -1;
        int fd = -1;
        for (addrinfo *at = found; at && fd < 0; at = at->ai_next) {
            fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
            if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        ::freeaddrinfo(found);
        if (fd < 0)
            return -1;
        // track() takes the mutex itself, and std::mutex is not recursive, so it has to run before
        // the guard below.
        track(fd);
        std::lock_guard guard(lock);
        upstreamPorts.insert(localPortOf(fd));
        return fd;
    }

    // Carries bytes both ways until either side closes or the proxy stops. `fromClient` is
    // handed what the client sends before it goes on (the http proxy rewrites requests there);
    // it returns false to end the connection.
    void relay(int client, int &upstream, const std::function<bool(QByteArray &)> &fromClient) {
        char buffer[64 * 1024];
        while (!stopping) {
            // Built anew in each round because `fromClient` may open or replace `upstream`, hence
            // the reference parameter. Before the first HTTP request there is no upstream and only
            // the client is polled.
            pollfd entries[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            const int ready = ::poll(entries, upstream >= 0 ? 2 : 1, kPollMs);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0)
                continue;
            // A hang-up or error is read too: once the remaining data is consumed, recv() returns
            // 0 or -1, which ends the relay.
            if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                QByteArray bytes(buffer, got);
                if (!fromClient(bytes))
                    return;
            }
            if (upstream >= 0 && (entries[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
                if (got <= 0 || !writeAll(client, buffer, got))
                    return;
            }
        }
    }

    // relay() calls `forward` for each block read from the client. A request may be split over
    // several blocks or share one with others, so `pending` collects the bytes and the loop takes
    // out what is complete.
    void serveHttp(int client) {
        int upstream = -1;
        QByteArray upstreamTarget;  // "host:port" of `upstream`
        QByteArray pending;         // from the client, not forwarded yet
        qint64 bodyLeft = 0;        // request body bytes still to pass on unchanged
        bool tunnel = false;
        const auto forward = [&](QByteArray &bytes) -> bool {
            if (tunnel)
                return writeAll(upstream, bytes);
            pending += bytes;
            while (true) {
                // The body goes out before the next head is looked for, or its bytes would be
                // parsed as a request. With bodyLeft 10 and 4 bytes pending, 4 are sent and 6 are
                // left for later calls.
                if (bodyLeft > 0) {
                    const QByteArray part = pending.left(bodyLeft);
                    if (!part.isEmpty() && !writeAll(upstream, part))
                        return false;
                    bodyLeft -= part.size();
                    pending.remove(0, part.size());
                    if (bodyLeft > 0)
                        return true;
                }
                const qsizetype end = pending.indexOf("\r\n\r\n");
                if (end < 0)
                    return pending.size() < 64 * 1024;
                QByteArray head = pending.left(end + 4);
                pending.remove(0, end + 4);
                const qsizetype lineEnd = head.indexOf("\r\n");
                const QByteArray line = head.left(lineEnd);
                {
                    std::lock_guard guard(lock);
                    requestLines.push_back(line);
                }
                const QList<QByteArray> words = line.split(' ');
                if (words.size() != 3) {
                    refuse();
                    return false;
                }
                QByteArray target;
                QByteArray rewritten;
                if (words[0] == "CONNECT") {
                    target = words[1];
                } else {
                    const QUrl url(QString::fromLatin1(words[1]));
                    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
                        refuse();
                        (void)writeAll(client, QByteArray("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
                        return false;
                    }
                    // A URL without a port gets 80, giving the same "host:port" form as a CONNECT
                    // target, so both compare with upstreamTarget.
                    target = url.host().toLatin1() + ':' + QByteArray::number(url.port(80));
                    rewritten = words[0] + ' ' + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + ' ' +
                                words[2] + head.mid(lineEnd);
                    // A URL with no path leaves nothing between the two spaces; the slash goes in
                    // at index 4 for GET, giving "GET / HTTP/1.1".
                    if (!rewritten.startsWith(words[0] + " /"))
                        rewritten.insert(words[0].size() + 1, '/');
                }
                if (target != upstreamTarget || upstream < 0) {
                    if (upstream >= 0)
                        release(upstream);
                    const qsizetype colon = target.lastIndexOf(':');
                    upstream = connectTo(target.left(colon), target.mid(colon + 1).toInt());
                    upstreamTarget = target;
                    if (upstream < 0) {
                        (void)writeAll(client, QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
                        return false;
                    }
                }
                if (words[0] == "CONNECT") {
                    tunnel = true;
                    if (!writeAll(client, QByteArray("HTTP/1.1 200 Connection established\r\n\r\n")))
                        return false;
                    // Bytes that came in the same block as the CONNECT head already belong to the
                    // tunnel and would be lost if not sent here.
                    const bool ok = pending.isEmpty() || writeAll(upstream, pending);
                    pending.clear();
                    return ok;
                }
                // bodyLeft is 0 here, so without this header the loop goes straight on to the next
                // head. The 15 characters skipped are "content-length:" itself.
                for (const QByteArray &header : head.split('\n')) {
                    const QByteArray trimmed = header.trimmed();
                    if (trimmed.toLower().startsWith("content-length:"))
                        bodyLeft = trimmed.mid(15).trimmed().toLongLong();
                }
                if (!writeAll(upstream, rewritten))
                    return false;
            }
        };
        relay(client, upstream, forward);
        if (upstream >= 0)
            release(upstream);
    }

    void serveSocks(int client) {
        const auto greeting = readExact(client, 2);
        if (!greeting || greeting->at(0) != 5)
            return refuse();
        const auto methods = readExact(client, quint8(greeting->at(1)));
        if (!methods)
            return refuse();
        // Method 0 is no authentication, 2 is user name and password; an empty user selects the
        // former.
        const char wanted = user.isEmpty() ? 0 : 2;
        if (!methods->contains(wanted)) {
            (void)writeAll(client, QByteArray("\x05\xff", 2));
            return refuse();
        }
        if (!writeAll(client, QByteArray("\x05", 1) + QByteArray(1, wanted)))
            return;
        if (wanted == 2) {
            // Name and password each follow a length byte. Once a read fails the later ones are
            // skipped and `secret` stays empty, which counts as a wrong login.
            const auto version = readExact(client, 2);
            const auto name = version ? readExact(client, quint8(version->at(1))) : std::nullopt;
            const auto length = name ? readExact(client, 1) : std::nullopt;
            const auto secret = length ? readExact(client, quint8(length->at(0))) : std::nullopt;
            const bool ok = secret && *name == user && *secret == password;
            (void)writeAll(client, QByteArray("\x01", 1) + QByteArray(1, ok ? 0 : 1));
            if (!ok)
                return refuse();
        }
        const auto request = readExact(client, 4);
        if (!request || request->at(0) != 5 || request->at(1) != 1)
            return refuse();
        QByteArray host;
        if (request->at(3) == 1) {
            const auto address = readExact(client, 4);
            if (!address)
                return;
            // quint8 keeps bytes from turning negative where char is signed: 0xC0 must print as
            // 192, not -64.
            host = QByteArray::number(quint8(address->at(0))) + '.' + QByteArray::number(quint8(address->at(1))) + '.' +
                   QByteArray::number(quint8(address->at(2))) + '.' + QByteArray::number(quint8(address->at(3)));
        } else if (request->at(3) == 3) {
            const auto length = readExact(client, 1);
            const auto name = length ? readExact(client, quint8(length->at(0))) : std::nullopt;
            if (!name)
                return;
            host = *name;
        } else {
            return refuse();
        }
        const auto portBytes = readExact(client, 2);
        if (!portBytes)
            return;
        // The port comes high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
        const int port = (quint8(portBytes->at(0)) << 8) | quint8(portBytes->at(1));
        {
            // Recorded before the connection attempt, so unreachable targets are listed as well.
            std::lock_guard guard(lock);
            targets.push_back(host + ':' + QByteArray::number(port));
        }
        int upstream = connectTo(host, port);
        if (upstream < 0) {
            (void)writeAll(client, QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            return;
        }
        if (writeAll(client, QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)))
            relay(client, upstream, [&](QByteArray &bytes) { return writeAll(upstream, bytes); });
        release(upstream);
    }

    void acceptLoop() {
        while (waitReadable(listenFd)) {
            const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Tracked before the thread starts, since that thread releases the descriptor at its
            // end.
            track(client);
            std::lock_guard guard(lock);
            clients.emplace_back([this, client] {
                if (kind == Kind::http)
                    serveHttp(client);
                else
                    serveSocks(client);
                release(client);
            });
        }
    }
};

RecordingProxy::RecordingProxy(Kind kind, QByteArray user, QByteArray password) : m_impl(std::make_unique<Impl>()) {
    m_impl->kind = kind;
    m_impl->user = std::move(user);
    m_impl->password = std::move(password);
}

RecordingProxy::~RecordingProxy() { stop(); }

bool RecordingProxy::start() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one, which localPortOf() reads back below.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Set before the acceptor starts, because that thread reads it without the lock.
    m_impl->listenFd = fd;
    m_port = localPortOf(fd);
    m_impl->acceptor = std::thread([this] { m_impl->acceptLoop(); });
    return true;
}

void RecordingProxy::stop() {
    if (m_impl->listenFd < 0)
        return;
    m_impl->stopping = true;
    // Once the acceptor has ended no client can be added, so the list taken below is complete.
    m_impl->acceptor.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard guard(m_impl->lock);
        for (const int fd : m_impl->openFds)
            ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the threads are joined without the lock. Each of them needs it in
        // release() to finish, so joining under it would deadlock.
        clients.swap(m_impl->clients);
    }
    for (std::thread &client : clients)
        client.join();
    ::close(m_impl->listenFd);
    m_impl->listenFd = -1;
}

// Copies under the lock, like the accessors below, so later traffic does not change the caller's
// result.
std::set<int> RecordingProxy::upstreamPorts() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->upstreamPorts;
}

std::vector<QByteArray> RecordingProxy::requestLines() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->requestLines;
}

std::vector<QByteArray> RecordingProxy::targets() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->targets;
}

int RecordingProxy::refused() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->refused;
}

} // namespace tarvio::test
