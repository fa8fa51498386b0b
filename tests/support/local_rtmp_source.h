#pragma once

#include "platform/child_process.h"

#include <QString>

#include <memory>

namespace tarvio::test {

// The system's ffmpeg serving a generated test picture (160x120, 10 frames a second, FLV video)
// as one RTMP stream of `seconds` to the first client that plays it, on 127.0.0.1, as fast as it
// plays ("-re"). The stream ends after `seconds`; the server ends with the object. It listens on
// `port`, or on a free port when 0 (a second source on the port of an ended one is the same
// stream address coming back).
class LocalRtmpSource {
public:
    explicit LocalRtmpSource(int seconds, int port = 0);
    ~LocalRtmpSource();
    LocalRtmpSource(const LocalRtmpSource &) = delete;
    LocalRtmpSource &operator=(const LocalRtmpSource &) = delete;

    // Starts the server; true once it listens.
    [[nodiscard]] bool start();
    // "rtmp://127.0.0.1:<port>/live/test".
    [[nodiscard]] const QString &url() const { return m_url; }
    [[nodiscard]] int port() const { return m_port; }
    // The server stops sending (SIGSTOP), as a frozen one does: its connection stays open.
    bool freeze();

private:
    int m_port = 0;
    QString m_url;
    std::unique_ptr<platform::ChildProcess> m_process;
};

// True when something listens on 127.0.0.1:`port` (read from the kernel's table, so that a
// one-client server is not used up by a probe connection).
[[nodiscard]] bool isListening(int port);

// A loopback port that was free a moment ago; 0 when none could be had.
[[nodiscard]] int freePort();

} // namespace tarvio::test
