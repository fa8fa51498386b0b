// A stand-in for a distant server: relays TCP connections on 127.0.0.1 to a local server
// (nginx) and holds back each answer until a fixed delay after its request arrived, so that a
// download pays one round trip per request as it would over a link with that round trip. A new
// connection pays one more (its handshake). The body of an answer then flows at local speed.
//
//   delay_proxy UPSTREAM_PORT DELAY_MS [TRACE_FILE]
//
// Listens on a free port of 127.0.0.1 and prints "port=<n>" on standard output once it accepts
// connections. Runs until killed. With TRACE_FILE it writes one line per request there, once the
// request's answer has ended: "conn=<n> accepted=<ms> request=<ms> answer=<ms> last=<ms>
// bytes=<n>", the times in milliseconds of the monotonic clock (when the connection was accepted,
// the request arrived, its answer began and its last byte went out), which shows where a client
// leaves its connections idle.
// Requests are told apart by the client speaking again after an answer began; that holds for
// HTTP/1.1 clients that do not pipeline (libcurl, nginx's own clients, aria2c, yt-dlp, ffmpeg).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

bool sendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// The trace file (or none) and the lock its lines are written under.
FILE *traceFile = nullptr;
std::mutex traceLock;

double milliseconds(Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// One request of a connection as it went through the proxy.
struct Request {
    Clock::time_point arrived;
    Clock::time_point answered;
    Clock::time_point last;
    size_t bytes = 0;
    bool open = false;
};

void trace(int connection, Clock::time_point accepted, const Request &request) {
    if (!traceFile || !request.open || request.bytes == 0)
        return;
    std::lock_guard guard(traceLock);
    std::fprintf(traceFile, "conn=%d accepted=%.3f request=%.3f answer=%.3f last=%.3f bytes=%zu\n", connection,
                 milliseconds(accepted), milliseconds(request.arrived), milliseconds(request.answered),
                 milliseconds(request.last), request.bytes);
    std::fflush(traceFile);
}

void noDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// `accepted`: when the connection was taken from the listening socket (its thread may start
// much later on a busy machine, which is no part of the round trip being modelled).
void relay(int client, int upstreamPort, std::chrono::milliseconds delay, int connection, Clock::time_point accepted) {
    Request request;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(upstreamPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(client);
        if (upstream >= 0)
            ::close(upstream);
        return;
    }
    noDelay(client);
    noDelay(upstream);
    // The handshake's round trip: the first answer comes one delay later than the others.
    Clock::time_point answerAt = accepted + delay;
    bool requestOpen = false;
    static thread_local char buffer[256 * 1024];
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            if (!requestOpen) {
                // A new request: its answer may begin one delay from now (or later, on a fresh
                // connection whose handshake is still being paid for).
                const Clock::time_point now = Clock::now();
                answerAt = std::max(answerAt, now) + delay;
                requestOpen = true;
                trace(connection, accepted, request);
                request = Request{now, now, now, 0, true};
            }
            if (!sendAll(upstream, buffer, size_t(got)))
                break;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            if (requestOpen) {
                std::this_thread::sleep_until(answerAt);
                requestOpen = false;
                request.answered = Clock::now();
            }
            if (!sendAll(client, buffer, size_t(got)))
                break;
            request.last = Clock::now();
            request.bytes += size_t(got);
        }
    }
    trace(connection, accepted, request);
    ::close(client);
    ::close(upstream);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s UPSTREAM_PORT DELAY_MS [TRACE_FILE]\n", argv[0]);
        return 2;
    }
    if (argc == 4 && !(traceFile = std::fopen(argv[3], "w"))) {
        std::perror("delay_proxy: trace file");
        return 1;
    }
    const int upstreamPort = std::atoi(argv[1]);
    const std::chrono::milliseconds delay(std::atoi(argv[2]));
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 256) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    std::printf("port=%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (int connection = 1;; ++connection) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::thread(relay, client, upstreamPort, delay, connection, Clock::now()).detach();
    }
}
