// Fetches one URL with platform::HttpClient and writes the body to a file (or /dev/null), then
// prints what it took: "bytes=<n> seconds=<s> mib_per_s=<rate> max_rss_kib=<kib>".
// Usage: http_client_fetch URL OUTPUT [RECEIVE_BUFFER_BYTES]
#include "platform/http_client.h"

#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using tarvio::platform::HttpClient;
using tarvio::platform::HttpHooks;
using tarvio::platform::HttpRequest;

namespace {

// Streams a response body straight to a descriptor: main opens the output, the onData hook passes
// each chunk to writeAll, and the figures are printed once perform has returned. The measured time
// therefore includes the writes as well as the transfer.
bool writeAll(int fd, const char *data, qint64 size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0)
            return false;
        // write may take fewer bytes than asked: if 4096 of 10000 go out, the next pass sends the
        // remaining 5904 from the advanced pointer.
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL OUTPUT [RECEIVE_BUFFER_BYTES]\n", argv[0]);
        return 2;
    }
    // O_TRUNC empties an existing output before the request starts, so a failed fetch still loses
    // the old content.
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(argv[2]);
        return 2;
    }
    HttpRequest request;
    request.url = QUrl::fromEncoded(argv[1]);
    if (argc > 3)
        request.receiveBufferBytes = std::atoi(argv[3]);
    HttpHooks hooks;
    bool writeFailed = false;
    // Captures fd and writeFailed by reference, so both must outlive perform.
    hooks.onData = [&](const char *data, qint64 size) {
        writeFailed = !writeAll(fd, data, size);
        return !writeFailed;
    };

    HttpClient client;
    const auto started = std::chrono::steady_clock::now();
    const auto result = client.perform(request, hooks);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(fd);

    // ru_maxrss is the peak of the whole process, in KiB on Linux.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (!result.ok() || !result.isSuccessStatus()) {
        std::fprintf(stderr, "failed: status %d, %s%s\n", result.status,
                     qPrintable(result.errorText), writeFailed ? " (write failed)" : "");
        return 1;
    }
    // 10485760 bytes in 2 seconds print as 5.0 MiB/s.
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f max_rss_kib=%ld\n",
                static_cast<long long>(result.bytesReceived), seconds,
                double(result.bytesReceived) / seconds / (1024.0 * 1024.0), usage.ru_maxrss);
    return 0;
}
