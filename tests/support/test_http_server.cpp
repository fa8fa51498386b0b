/*
 * Serves scripted HTTP answers on loopback and records the requests that ask for them. One handler
 * takes the requests of the registered methods on the library's pool threads: it logs the request,
 * picks a queued, fixed or folder answer under the mutex, then builds the response without it.
 * Range slicing, stalls, dropped connections, pacing and endless bodies are all done here, the
 * timed ones in content providers that the library calls repeatedly. Waiting goes through pause(),
 * which stop() interrupts so that the pool threads can finish.
 */
#include "support/test_http_server.h"

#include <QFile>
#include <QRegularExpression>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace tarvio::test {
namespace {

// Stalled answers hold their thread until the server stops, so a test may leave several.
constexpr size_t kServerThreads = 48;
constexpr size_t kWriteChunk = 64 * 1024;

struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;  // inclusive
};

// Whole sends the full body as if there were no Range header, Partial leads to a 206 and
// Unsatisfiable to a 416.
enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes. Anything else
// (several ranges, garbage) is ignored, as servers commonly do.
RangeAnswer parseRange(const QByteArray &header, qint64 size, ByteRange &range) {
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$)"));
    const auto match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch())
        return RangeAnswer::Whole;
    const QString first = match.captured(1);
    const QString last = match.captured(2);
    if (first.isEmpty() && last.isEmpty())
        return RangeAnswer::Whole;
    // The last n bytes: "bytes=-100" of 1000 gives 900 to 999. A suffix longer than the body
    // starts at 0 and so covers all of it.
    if (first.isEmpty()) {
        const qint64 suffix = last.toLongLong();
        if (suffix <= 0 || size == 0)
            return RangeAnswer::Unsatisfiable;
        range = {std::max<qint64>(0, size - suffix), size - 1};
        return RangeAnswer::Partial;
    }
    range.first = first.toLongLong();
    // An open or too large end stops at the last byte: for 100 bytes, both "bytes=90-" and
    // "bytes=90-200" give 90 to 99. A start of 100 is already past the end.
    range.last = last.isEmpty() ? size - 1 : std::min(last.toLongLong(), size - 1);
    if (range.first >= size || range.last < range.first)
        return RangeAnswer::Unsatisfiable;
    return RangeAnswer::Partial;
}

} // namespace

std::optional<QByteArray> RecordedRequest::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

QByteArray patternBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // The i / 251 term keeps the bytes from repeating every 256 positions: byte 0 is 0 and byte
    // 256 is (1792 + 1) & 0xff = 1. Data delivered from a wrong offset can therefore be told
    // apart.
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

struct TestHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    // Guards the members below; `server` and `thread` are used without it.
    mutable std::mutex mutex;
    std::condition_variable stopCondition;
    bool stopping = false;
    std::map<QString, TestResponse> routes;
    std::map<QString, std::deque<TestResponse>> queued;
    std::map<QString, QString> folders;  // prefix -> directory
    std::vector<RecordedRequest> recorded;
    std::map<QString, qint64> sentBytes;  // by path

    void countSent(const QString &path, qint64 bytes) {
        std::lock_guard lock(mutex);
        sentBytes[path] += bytes;
    }

    // Waits `ms`, or less when the server stops; true when it stops.
    bool pause(std::chrono::milliseconds ms) {
        // The wait gives the mutex up, so other requests go on meanwhile. With 0 ms this only asks
        // whether the server is stopping.
        std::unique_lock lock(mutex);
        return stopCondition.wait_for(lock, ms, [&] { return stopping; });
    }

    void handle(const httplib::Request &request, httplib::Response &response) {
        RecordedRequest record;
        record.method = QByteArray::fromStdString(request.method);
        record.path = QString::fromStdString(request.path);
        // The query is cut from the raw target: "/a?x=1" records "x=1", while a target without '?'
        // leaves it empty.
        const auto queryAt = request.target.find('?');
        if (queryAt != std::string::npos)
            record.query = QString::fromStdString(request.target.substr(queryAt + 1));
        for (const auto &[name, value] : request.headers) {
            // The library adds these entries to the headers itself; the client did not send them.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
                name == "LOCAL_PORT")
                continue;
            record.headers.append({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});
        }
        record.body = QByteArray::fromStdString(request.body);
        record.remotePort = request.remote_port;

        std::optional<TestResponse> route;
        {
            // Recording and choosing happen under one lock, so queued answers are used up in the
            // order of the recorded requests. The answer is taken out or copied, and the slow work
            // below needs no lock.
            std::lock_guard lock(mutex);
            recorded.push_back(record);
            if (auto next = queued.find(record.path); next != queued.end() && !next->second.empty()) {
                route = std::move(next->second.front());
                next->second.pop_front();
            } else if (const auto it = routes.find(record.path); it != routes.end()) {
                route = it->second;
            } else {
                for (const auto &[prefix, directory] : folders) {
                    if (!record.path.startsWith(prefix + u'/'))
                        continue;
                    const QString name = record.path.mid(prefix.size() + 1);
                    const QString file = directory + u'/' + name;
                    // Only a direct child is served: with prefix "/files", "/files/a.bin" gives
                    // "a.bin", but "/files/sub/a.bin" is a 404. The first matching prefix decides,
                    // even when it has no such file.
                    if (!name.isEmpty() && !name.contains(u'/') && name != u".." && QFile::exists(file)) {
                        route.emplace();
                        route->filePath = file;
                    }
                    break;
                }
            }
        }
        // The ranges are answered here, exactly; the library must not slice the body again.
        const_cast<httplib::Request &>(request).ranges.clear();

        if (!route) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        // Lets a route answer HEAD differently from GET. A HEAD request uses up a queued answer
        // like any other request.
        if (route->headStatus > 0 && record.method == "HEAD") {
            response.status = route->headStatus;
            response.set_content("", "text/plain");
            return;
        }
        QByteArray body = route->body;
        if (!route->filePath.isEmpty()) {
            QFile file(route->filePath);
            if (!file.open(QIODevice::ReadOnly)) {
                response.status = 500;
                response.set_content("cannot read the file", "text/plain");
                return;
            }
            body = file.readAll();
        }
        response.status = route->status;
        for (const auto &[name, value] : route->headers)
            response.set_header(name.toStdString(), value.toStdString());
        // Returns before the range handling, so an endless body ignores a Range header.
        if (route->endless) {
            serveEndlessly(record.path, route->contentType.toStdString(), body, route->declaredLength, response);
            return;
        }
        if (route->supportsRanges)
            response.set_header("Accept-Ranges", "bytes");

        const qint64 size = body.size();
        const auto rangeHeader = record.header("Range");
        if (route->supportsRanges && rangeHeader && route->status == 200) {
            ByteRange range;
            switch (parseRange(*rangeHeader, size, range)) {
            case RangeAnswer::Whole:
                break;
            case RangeAnswer::Unsatisfiable:
                response.status = 416;
                response.set_header("Content-Range", QStringLiteral("bytes */%1").arg(size).toStdString());
                response.set_content("", "text/plain");
                return;
            case RangeAnswer::Partial:
                response.status = 206;
                response.set_header("Content-Range", QStringLiteral("bytes %1-%2/%3")
                                                         .arg(range.first)
                                                         .arg(range.last)
                                                         .arg(size)
                                                         .toStdString());
                // Both ends are inclusive, hence the + 1: "bytes=2-5" of 10 bytes takes 4 from
                // offset 2 and reports "bytes 2-5/10". `size` keeps the full length.
                body = body.mid(range.first, range.last - range.first + 1);
                break;
            }
        }

        // Measured after slicing: with a limit of 100, "bytes=0-99" of a 1000-byte body passes,
        // while a request for the whole body gets a 403. A Content-Range set above no longer
        // applies and is removed.
        if (route->forbidLongerThan >= 0 && body.size() > route->forbidLongerThan) {
            response.status = 403;
            response.headers.erase("Content-Range");
            response.set_content("range too large", "text/plain");
            return;
        }

        const std::string contentType = route->contentType.toStdString();
        const bool plain = route->stallAfterBytes < 0 && route->dropAfterBytes < 0 &&
                           route->bytesPerSecond <= 0;
        if (plain || body.isEmpty()) {
            response.set_content(body.constData(), size_t(body.size()), contentType);
            countSent(record.path, body.size());
            return;
        }

        // State kept between the provider's calls, which come after handle() has returned; the
        // shared pointer in the lambda keeps it alive. Offsets count from the start of the sliced
        // body.
        struct Delivery {
            QByteArray body;
            TestResponse options;
            bool stalled = false;
            std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        };
        auto delivery = std::make_shared<Delivery>(Delivery{body, *route});
        response.set_content_provider(
            size_t(body.size()), contentType,
            [this, delivery, path = record.path](size_t offset, size_t length, httplib::DataSink &sink) {
                const TestResponse &options = delivery->options;
                const qint64 at = qint64(offset);
                if (options.dropAfterBytes >= 0 && at >= options.dropAfterBytes)
                    return false;  // closes the connection
                // Marked before the pause, so the stall happens once and delivery then goes on,
                // unless the server stopped meanwhile.
                if (options.stallAfterBytes >= 0 && !delivery->stalled && at >= options.stallAfterBytes) {
                    delivery->stalled = true;
                    if (pause(std::chrono::milliseconds(options.stallMs)))
                        return false;
                }
                qint64 chunk = qint64(std::min(length, kWriteChunk));
                // The chunk is trimmed to end exactly at the drop or stall offset. With a stall at
                // 100000 the writes are 65536 and 34464 bytes, and the next call stalls. It stays
                // above 0, since an offset already reached was handled above.
                if (options.dropAfterBytes >= 0)
                    chunk = std::min(chunk, options.dropAfterBytes - at);
                if (options.stallAfterBytes >= 0 && !delivery->stalled)
                    chunk = std::min(chunk, options.stallAfterBytes - at);
                if (options.bytesPerSecond > 0) {
                    // About 50 ms worth of data per write: at 1000 bytes per second, 50 bytes, and
                    // offset 500 is due 500 ms after the start. The minimum of 1 keeps rates below
                    // 20 moving.
                    chunk = std::clamp<qint64>(options.bytesPerSecond / 20, 1, chunk);
                    // Paced against the start, so the average rate holds whatever the pauses.
                    const auto due = delivery->started +
                                     std::chrono::milliseconds(at * 1000 / options.bytesPerSecond);
                    const auto now = std::chrono::steady_clock::now();
                    if (due > now &&
                        pause(std::chrono::ceil<std::chrono::milliseconds>(due - now)))
                        return false;
                }
                if (!sink.write(delivery->body.constData() + offset, size_t(chunk)))
                    return false;
                countSent(path, chunk);
                return true;
            });
    }

    // `body` (or a block of "x" when it is empty) over and over until the client goes away or
    // the server stops; chunked unless `declaredLength` gives a Content-Length.
    void serveEndlessly(const QString &path, const std::string &contentType, QByteArray body, qint64 declaredLength,
                        httplib::Response &response) {
        // Whole blocks of the body, so that every write hands over a full chunk.
        const qsizetype copies = body.isEmpty() ? 0 : qsizetype(kWriteChunk) / body.size() + 1;
        // A 3-byte body is repeated 65536 / 3 + 1 = 21846 times, giving 65538 bytes; one longer
        // than a chunk is used once.
        auto pattern = std::make_shared<QByteArray>(body.isEmpty() ? QByteArray(kWriteChunk, 'x') : body.repeated(copies));
        auto write = [this, pattern, path](size_t offset, size_t room, httplib::DataSink &sink) {
            if (pause(std::chrono::milliseconds(0)))
                return false;
            // The offset wraps around the pattern, and a write stops at its end so that the next
            // one starts at 0 again. For a pattern of 65538 bytes the writes are 65536, then 2.
            const qsizetype at = qsizetype(offset % size_t(pattern->size()));
            const qsizetype chunk = std::min({pattern->size() - at, qsizetype(kWriteChunk), qsizetype(room)});
            if (!sink.write(pattern->constData() + at, size_t(chunk)))
                return false;
            countSent(path, chunk);
            return true;
        };
        if (declaredLength >= 0) {
            response.set_content_provider(size_t(declaredLength), contentType,
                                          [write](size_t offset, size_t length, httplib::DataSink &sink) {
                                              return write(offset, length, sink);
                                          });
        } else {
            // No length is known and the sink is never told that the data is done, so only a false
            // from `write` ends the answer.
            response.set_chunked_content_provider(
                contentType,
                [write](size_t offset, httplib::DataSink &sink) { return write(offset, kWriteChunk, sink); });
        }
    }
};

TestHttpServer::TestHttpServer() : m_impl(std::make_unique<Impl>()) {
    auto &server = m_impl->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_keep_alive_max_count(1000);
    // An idle kept-alive connection holds a pool thread, so it is given up after one second.
    server.set_keep_alive_timeout(1);
    const auto handler = [impl = m_impl.get()](const httplib::Request &request,
                                                httplib::Response &response) {
        impl->handle(request, response);
    };
    const std::string any = ".*";
    server.Get(any, handler);
    // The explicit type picks the overload that reads the whole body into request.body before the
    // handler runs.
    server.Post(any, httplib::Server::Handler(handler));
    server.Put(any, httplib::Server::Handler(handler));
    server.Patch(any, httplib::Server::Handler(handler));
    server.Delete(any, httplib::Server::Handler(handler));
    server.Options(any, handler);
}

TestHttpServer::~TestHttpServer() { stop(); }

bool TestHttpServer::start() {
    if (m_impl->thread.joinable())
        return true;
    // Binding comes before the thread, so the port is known and url() works as soon as start()
    // returns.
    m_port = m_impl->server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->server.listen_after_bind(); });
    // stop() only works once the accept loop runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_impl->server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_impl->server.is_running();
}

void TestHttpServer::stop() {
    if (!m_impl->thread.joinable())
        return;
    {
        // The flag is set under the mutex so that no pause() misses the wake-up between its check
        // and its wait. Without the notification below, a stalled answer would hold its pool
        // thread, and the join, until its time is up.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->stopCondition.notify_all();
    m_impl->server.stop();
    m_impl->thread.join();
}

QUrl TestHttpServer::url(const QString &pathAndQuery) const {
    // The path goes in last, so a percent escape in it, such as "%20", is not taken for a
    // placeholder. It has to begin with a slash, as it follows the port directly.
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(pathAndQuery));
}

void TestHttpServer::serve(const QString &path, TestResponse response) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[path] = std::move(response);
}

void TestHttpServer::serveFolder(const QString &prefix, const QString &directory) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->folders[prefix] = directory;
}

void TestHttpServer::serveNext(const QString &path, TestResponse response) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->queued[path].push_back(std::move(response));
}

void TestHttpServer::serveBytes(const QString &path, const QByteArray &body) {
    TestResponse response;
    response.body = body;
    serve(path, std::move(response));
}

void TestHttpServer::serveFile(const QString &path, const QString &filePath) {
    TestResponse response;
    response.filePath = filePath;
    serve(path, std::move(response));
}

void TestHttpServer::redirect(const QString &path, const QByteArray &location, int status) {
    TestResponse response;
    response.status = status;
    response.headers.append({"Location", location});
    response.contentType = "text/plain";
    response.supportsRanges = false;
    serve(path, std::move(response));
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->recorded;
}

std::vector<RecordedRequest> TestHttpServer::requestsTo(const QString &path) const {
    std::vector<RecordedRequest> result;
    // requests() returns a copy, so moving entries out of it leaves the record intact. The path is
    // compared without its query.
    for (auto &request : requests()) {
        if (request.path == path)
            result.push_back(std::move(request));
    }
    return result;
}

qint64 TestHttpServer::bodyBytesSent(const QString &path) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->sentBytes.find(path);
    return it == m_impl->sentBytes.end() ? 0 : it->second;
}

int TestHttpServer::connectionCount() const {
    // Requests on one kept-alive connection share the client's port and count once. A connection
    // that sent no request is not seen, and a port used again later is not counted twice.
    std::set<int> ports;
    for (const auto &request : requests())
        ports.insert(request.remotePort);
    return int(ports.size());
}

} // namespace tarvio::test
