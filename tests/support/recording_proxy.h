#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <set>
#include <vector>

namespace tarvio::test {

// A proxy on 127.0.0.1 and an ephemeral port that records what it carries, running on threads
// of its own between start() and stop() (the destructor stops it):
//   - http: a forward proxy. A request in absolute form ("GET http://host:port/path") goes on
//     to its server in origin form over a connection of the proxy's own (one per client
//     connection, for the host of its first request); CONNECT opens a tunnel.
//   - socks5: a SOCKS5 proxy (CONNECT only) that asks for the user name and password when it
//     was given some, and takes no authentication otherwise.
// Every connection it opens to a target is recorded with its local port, which a server on this
// machine sees as the remote port of the requests that came through it (RecordedRequest::
// remotePort), so a test can tell every request that came through the proxy from one that
// went around it. Thread-safe.
class RecordingProxy {
public:
    enum class Kind { http, socks5 };

    explicit RecordingProxy(Kind kind, QByteArray user = {}, QByteArray password = {});
    ~RecordingProxy();
    RecordingProxy(const RecordingProxy &) = delete;
    RecordingProxy &operator=(const RecordingProxy &) = delete;

    // False when no port could be bound.
    [[nodiscard]] bool start();
    // Closes the listener and every connection, and waits for the proxy's threads.
    void stop();
    [[nodiscard]] int port() const { return m_port; }

    // The local ports of the connections the proxy opened to its targets.
    [[nodiscard]] std::set<int> upstreamPorts() const;
    // The request lines the http proxy was sent, as sent ("GET http://127.0.0.1:8/a HTTP/1.1").
    [[nodiscard]] std::vector<QByteArray> requestLines() const;
    // The SOCKS5 targets asked for, as "host:port".
    [[nodiscard]] std::vector<QByteArray> targets() const;
    // Clients turned away: a wrong or missing user name and password, a request it cannot serve.
    [[nodiscard]] int refused() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

} // namespace tarvio::test
