#pragma once

#include <QtGlobal>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tarvio::platform {

// A minimal HTTP CONNECT proxy on 127.0.0.1, for the login web view: pointed at it, the browser
// engine tunnels its HTTPS through plain TCP connections (a network path that drops QUIC
// packets still carries TCP). It does not look into the tunnelled bytes.
//
// Who may use it: only connections from a process of the user running the proxy (read from the
// kernel's table of TCP sockets, /proc/net/tcp); any other gets "403 Forbidden". At most
// `maxClients` connections are served at once (by default an eighth of the descriptor limit,
// 16 to 256); one more gets "503 Service Unavailable" and is closed, so idle clients can never
// take the descriptors the rest of the application needs. When the process is out of
// descriptors anyway, the listener rests for a moment instead of retrying at once.
//
// Per client connection: the request is read up to its blank line (at most 8192 bytes, within
// `headDeadline`, else "408 Request Timeout"); the request line must be "CONNECT host:port ..."
// or a plain-http request in absolute form ("GET http://host[:port]/path HTTP/1.1"); anything
// else gets "400 Bad Request". The target name is resolved and a target that is not a public
// address (loopback, private, link-local, unspecified, multicast) gets "403 Forbidden" without
// being contacted; an unreachable target gets "502 Bad Gateway". A CONNECT to a reachable one
// gets "200 Connection Established", the bytes the client sent after its request, and then every
// byte both ways until either side ends, which closes both. A plain-http request goes to the
// target in origin form ("GET /path HTTP/1.1") with "Connection: close" in place of the
// client's connection and proxy headers, followed by every byte both ways as for a tunnel: one
// request per connection, so a browser's next request (to whatever host) comes on a new one.
//
// Every socket lives on one thread of the proxy's own ("tarvio.local-proxy"); the proxy runs from
// its first start until it is destroyed. Thread-safe.
class LocalTCPProxy {
public:
    struct Options {
        // Lets a test tunnel to its own server on 127.0.0.1. Off in the application.
        bool allowPrivateTargets = false;
        // The user whose processes may connect.
        uid_t allowedUser = ::getuid();
        // Connections served at once; 0 derives it from the descriptor limit.
        int maxClients = 0;
        // The time a client has to send its whole request.
        std::chrono::milliseconds headDeadline{5000};
    };

    LocalTCPProxy();
    explicit LocalTCPProxy(Options options);
    ~LocalTCPProxy();
    LocalTCPProxy(const LocalTCPProxy &) = delete;
    LocalTCPProxy &operator=(const LocalTCPProxy &) = delete;

    // The application's proxy, created on first use.
    static LocalTCPProxy &shared();

    // Starts the proxy when it is not running and gives its port; 0 when it could not start
    // (the caller keeps its direct connection). Waits at most 3 s for the listener. A started
    // proxy answers at once, always with the same port.
    quint16 ensureRunning();

private:
    class Worker;

    const Options m_options;
    std::mutex m_startMutex;
    std::atomic<quint16> m_port{0};
    std::unique_ptr<Worker> m_worker;
};

} // namespace tarvio::platform
