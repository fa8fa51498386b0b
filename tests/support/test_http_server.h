#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarvio::test {

using TestHeaders = QList<std::pair<QByteArray, QByteArray>>;

// What the server answers on one path. The body is `body`, or the file at `filePath` (read when
// the request arrives). Unless `supportsRanges` is false, a single "bytes=" range is honoured
// with 206 and Content-Range, and a range that starts at or after the end gives 416 with
// "Content-Range: bytes */<size>". The delivery options apply to the body bytes sent.
struct TestResponse {
    int status = 200;
    QByteArray body;
    QString filePath;
    QByteArray contentType = "application/octet-stream";
    TestHeaders headers;
    bool supportsRanges = true;
    // Sends the head and the first `stallAfterBytes` body bytes (0: none), then nothing for
    // `stallMs`, then the rest.
    qint64 stallAfterBytes = -1;
    int stallMs = 0;
    // Closes the connection after this many body bytes.
    qint64 dropAfterBytes = -1;
    // Sends the body at about this many bytes a second (0: as fast as possible).
    qint64 bytesPerSecond = 0;
    // Answers 403 (body "range too large") when the part asked for, the whole body when the
    // request has no usable range, is longer than this many bytes (-1: never).
    qint64 forbidLongerThan = -1;
    // Answers a HEAD with this status and no body, whatever a GET gets (0: as a GET), as a link
    // signed for GET alone does.
    int headStatus = 0;
    // Sends the body again and again without end (ranges are ignored), until the client stops
    // reading or the server stops: chunked, or with `declaredLength` as its Content-Length when
    // that is 0 or more (and then up to that length).
    bool endless = false;
    qint64 declaredLength = -1;
};

// One request as the server saw it.
struct RecordedRequest {
    QByteArray method;
    QString path;
    QString query;  // without the '?', as sent
    TestHeaders headers;
    QByteArray body;
    int remotePort = 0;
    [[nodiscard]] std::optional<QByteArray> header(const QByteArray &name) const;
};

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port, running on threads of its own between
// start() and stop() (the destructor stops it). Paths not set up answer 404. Keeps connections
// alive, so a client that reuses connections shows fewer connections than requests. Stalls and
// throttle pauses end early when the server stops. Thread-safe.
class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    // False when no port could be bound.
    [[nodiscard]] bool start();
    void stop();

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QUrl url(const QString &pathAndQuery) const;

    void serve(const QString &path, TestResponse response);
    void serveBytes(const QString &path, const QByteArray &body);
    void serveFile(const QString &path, const QString &filePath);
    // Answers a path "<prefix>/<name>" that has no answer of its own with the file <name> of
    // `directory` as it is when the request arrives (404 while it does not exist), so that a
    // folder another program keeps writing (a live stream) is served as it grows.
    void serveFolder(const QString &prefix, const QString &directory);
    // Queues a response that answers the next request to `path` once, ahead of what serve()
    // set; responses queued for one path answer in the order they were queued.
    void serveNext(const QString &path, TestResponse response);
    // Answers with `status` and a Location header holding `location` exactly as given.
    void redirect(const QString &path, const QByteArray &location, int status = 302);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requestsTo(const QString &path) const;
    // The connections that carried at least one request.
    [[nodiscard]] int connectionCount() const;
    // The body bytes handed to connections for requests to `path` so far (what the kernel took,
    // so at most a socket buffer more than the client read).
    [[nodiscard]] qint64 bodyBytesSent(const QString &path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

// A body of `size` bytes that differ from one offset to the next, so a misplaced range shows.
QByteArray patternBytes(qint64 size);

} // namespace tarvio::test
