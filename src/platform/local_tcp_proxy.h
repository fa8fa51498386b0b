#pragma once

#include <QtGlobal>

#include <atomic>
#include <memory>
#include <mutex>

namespace tarvio::platform {

// A minimal HTTP CONNECT proxy on 127.0.0.1, for the login web view: pointed at it, the browser
// engine tunnels its HTTPS through plain TCP connections (a network path that drops QUIC
// packets still carries TCP). It does not look into the tunnelled bytes.
//
// Per client connection: the request is read up to its blank line (at most 8192 bytes), the
// request line must be "CONNECT host:port ..." (anything else gets "400 Bad Request"); the target
// name is resolved and a target that is not a public address (loopback, private, link-local,
// unspecified, multicast) gets "403 Forbidden" without being contacted; an unreachable target
// gets "502 Bad Gateway"; a reachable one gets "200 Connection Established", the bytes the client
// sent after its request, and then every byte both ways until either side ends, which closes both.
//
// Every socket lives on one thread of the proxy's own ("tarvio.local-proxy"); the proxy runs from
// its first start until it is destroyed. Thread-safe.
class LocalTCPProxy {
public:
    struct Options {
        // Lets a test tunnel to its own server on 127.0.0.1. Off in the application.
        bool allowPrivateTargets = false;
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
