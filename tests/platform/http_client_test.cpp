/*
 * Runs HttpClient against real loopback servers and checks both the HttpResult it returns and the
 * requests the servers recorded. The fixture starts two servers so that redirects can cross
 * origins; a test registers its paths, performs requests, then reads the result and the request
 * logs. Scripted stalls, byte rates and drops produce time-outs, cancellation and partial bodies,
 * and a raw listening socket with a full queue plays a peer that never completes a connection. The
 * proxy fixture adds child processes, which must accept connections before a request is routed
 * through them and which are stopped in TearDown.
 */
#include "platform/http_client.h"

#include "support/test_http_server.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestResponse;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot bend a result. The cast
// drops the fraction: 299.9 ms counts as 299.
qint64 elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Sets the URL and nothing else. The method stays at the default of HttpRequest, and the tests
// that expect "GET" at the server rely on that.
HttpRequest get(const QUrl &url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// GoogleTest builds a new fixture object for each test, so request logs and connection counts
// start from nothing and the tests may reuse paths such as "/file".
class HttpClientTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with a server that
    // did not start.
    void SetUp() override {
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
    }

    // Declared before the client, so that the client and its connections go first.
    TestHttpServer a;
    TestHttpServer b;
    HttpClient client;
    // The expected ranges below are worked out from this length: the offsets run from 0 to 4095.
    const QByteArray body = test::patternBytes(4096);
};

TEST_F(HttpClientTest, FullBodiesAndExactRanges) {
    a.serveBytes("/file", body);
    TestResponse noRanges;
    noRanges.body = body;
    // A server without range support answers a Range request with 200 and the whole body. The
    // client must hand that on as it is and not cut out the range itself.
    noRanges.supportsRanges = false;
    a.serve("/plain", noRanges);

    struct Case {
        const char *path;
        QByteArray range;  // empty: none
        int status;
        QByteArray expectedBody;
        QByteArray contentRange;  // empty: none expected
    };
    // With 4096 bytes, "bytes=-10" means the last ten, 4096 - 10 = 4086 to 4095. "bytes=4096-"
    // starts one past the last offset, so nothing can be served and the answer is 416 with the
    // full length in Content-Range.
    const Case cases[] = {
        {"/file", {}, 200, body, {}},
        {"/file", "bytes=100-199", 206, body.mid(100, 100), "bytes 100-199/4096"},
        {"/file", "bytes=4000-", 206, body.mid(4000), "bytes 4000-4095/4096"},
        {"/file", "bytes=-10", 206, body.right(10), "bytes 4086-4095/4096"},
        {"/file", "bytes=4096-", 416, {}, "bytes */4096"},
        {"/plain", "bytes=100-199", 200, body, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.path, c.range).toStdString());
        HttpRequest request = get(a.url(c.path));
        // An empty range adds no header at all, which differs from sending a Range header with an
        // empty value.
        if (!c.range.isEmpty())
            setHeader(request.headers, "Range", c.range);
        const HttpResult result = client.perform(request);
        // This holds for the 416 case too: ok() tells that the exchange completed, and the HTTP
        // status has to be looked at separately.
        ASSERT_TRUE(result.ok()) << result.errorText.toStdString();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.expectedBody);
        EXPECT_EQ(result.bytesReceived, c.expectedBody.size());
        EXPECT_EQ(result.effectiveUrl, a.url(c.path));
        // A missing header becomes an empty array, so the cases that expect none can share this
        // comparison.
        EXPECT_EQ(headerValue(result.headers, "content-range").value_or(QByteArray()),
                  c.contentRange);
    }
}

TEST_F(HttpClientTest, SendsExactlyTheGivenHeaders) {
    a.serveBytes("/file", body);
    // The query holds an escaped space to show that the client sends the encoded form unchanged,
    // without decoding it or encoding it twice.
    HttpRequest request = get(a.url("/file?x=1&y=%20"));
    request.headers = {{"X-First", "1"}, {"User-Agent", "tarvio-test"}, {"X-Last", "2"}};
    ASSERT_TRUE(client.perform(request).ok());

    const auto seen = a.requestsTo("/file");
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, "x=1&y=%20");
    // Header names are case-insensitive, so they are lowered first; otherwise a check for an
    // absent header could pass merely because the name was spelled differently.
    QList<QByteArray> names;
    for (const auto &[name, value] : seen[0].headers)
        names.append(name.toLower());
    EXPECT_TRUE(names.contains("host"));
    // No Accept-Encoding (byte ranges must refer to the bytes on the server), no Accept, no
    // cookies of our own.
    EXPECT_FALSE(names.contains("accept-encoding"));
    EXPECT_FALSE(names.contains("accept"));
    EXPECT_FALSE(names.contains("cookie"));
    EXPECT_TRUE(names.contains("x-first"));
    EXPECT_TRUE(names.contains("x-last"));
    EXPECT_EQ(seen[0].header("User-Agent"), QByteArray("tarvio-test"));
}

TEST_F(HttpClientTest, RedirectHookRebuildsHeadersPerHopAcrossServers) {
    // The first hop gives an absolute URL on the other server, the second a relative one. "/file"
    // must therefore be resolved against b, the server that sent it, and not against the URL the
    // request started with.
    a.redirect("/start", b.url("/hop").toEncoded(), 302);
    b.redirect("/hop", "/file", 307);
    b.serveBytes("/file", body);

    HttpRequest request = get(a.url("/start"));
    request.headers = {{"Range", "bytes=10-19"}, {"Cookie", "site=a"}};
    std::vector<int> statuses;
    HttpHooks hooks;
    // The hook gets each redirect together with the request about to be sent, already carrying the
    // earlier headers and the new URL. It may edit that request, and true lets the client follow.
    hooks.onRedirect = [&](const HttpResponseHead &redirect, HttpRequest &next) {
        statuses.push_back(redirect.status);
        EXPECT_EQ(headerValue(next.headers, "Range"), QByteArray("bytes=10-19"));
        // Chosen by the port of the next URL. Both hops here lead to b, so both replace "site=a"
        // with "site=b".
        setHeader(next.headers, "Cookie", next.url.port() == a.port() ? "site=a" : "site=b");
        return true;
    };
    const HttpResult result = client.perform(request, hooks);

    ASSERT_TRUE(result.ok()) << result.errorText.toStdString();
    EXPECT_EQ(statuses, (std::vector<int>{302, 307}));
    EXPECT_EQ(result.redirectCount, 2);
    // The Range header survived both hops, so the final answer is partial: bytes 10 to 19, which
    // is body.mid(10, 10).
    EXPECT_EQ(result.status, 206);
    EXPECT_EQ(result.body, body.mid(10, 10));
    EXPECT_EQ(result.effectiveUrl, b.url("/file"));
    EXPECT_EQ(a.requestsTo("/start").at(0).header("Cookie"), QByteArray("site=a"));
    // The log of b holds two entries, "/hop" and "/file". Checking both shows that the cookie was
    // already replaced on the first request to b and not only on the last.
    const auto seenByB = b.requests();
    ASSERT_EQ(seenByB.size(), 2u);
    for (const auto &seen : seenByB) {
        EXPECT_EQ(seen.header("Cookie"), QByteArray("site=b")) << seen.path.toStdString();
        EXPECT_EQ(seen.header("Range"), QByteArray("bytes=10-19"));
    }
}

TEST_F(HttpClientTest, WithoutHookCredentialsStayOnTheirOrigin) {
    // The chain stays on a for one hop and then moves to b, so a single request shows both rules:
    // credentials are kept within the origin and removed on leaving it.
    a.redirect("/same", "/other", 301);
    a.redirect("/other", b.url("/file").toEncoded(), 302);
    b.serveBytes("/file", body);
    // A 303 asks for the target to be fetched with GET, whatever the first method was. The POST
    // must therefore lose its body, and with it the Content-Type that described it.
    a.redirect("/post", "/target", 303);
    a.serveBytes("/target", "done");

    HttpRequest request = get(a.url("/same"));
    request.headers = {{"Cookie", "site=a"}, {"Authorization", "Bearer a"}, {"Proxy-Authorization", "Basic p"},
                       {"X-Keep", "1"}};
    const HttpResult result = client.perform(request);
    ASSERT_TRUE(result.ok()) << result.errorText.toStdString();
    EXPECT_EQ(result.body, body);
    EXPECT_EQ(a.requestsTo("/other").at(0).header("Cookie"), QByteArray("site=a"));
    EXPECT_EQ(a.requestsTo("/other").at(0).header("Proxy-Authorization"), QByteArray("Basic p"));
    const auto atB = b.requestsTo("/file").at(0);
    EXPECT_FALSE(atB.header("Cookie"));
    EXPECT_FALSE(atB.header("Authorization"));
    EXPECT_FALSE(atB.header("Proxy-Authorization"));
    // An ordinary header still crosses to the other origin; just the three credential headers are
    // removed.
    EXPECT_EQ(atB.header("X-Keep"), QByteArray("1"));

    HttpRequest post = get(a.url("/post"));
    post.method = "POST";
    post.body = "form=1";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    const HttpResult posted = client.perform(post);
    ASSERT_TRUE(posted.ok()) << posted.errorText.toStdString();
    EXPECT_EQ(posted.body, "done");
    EXPECT_EQ(a.requestsTo("/post").at(0).method, "POST");
    EXPECT_EQ(a.requestsTo("/target").at(0).method, "GET");
    EXPECT_FALSE(a.requestsTo("/target").at(0).header("Content-Type"));
}

TEST_F(HttpClientTest, RedirectLimitsAndStops) {
    a.redirect("/loop1", "/loop2");
    a.redirect("/loop2", "/loop1");
    a.redirect("/to-file-scheme", "file:///etc/passwd");

    HttpRequest loop = get(a.url("/loop1"));
    // Five redirects are followed and the sixth is the error, so the server sees the first request
    // plus five more: six in all, while redirectCount stays at 5.
    loop.maxRedirects = 5;
    HttpResult result = client.perform(loop);
    EXPECT_EQ(result.error, HttpError::TooManyRedirects);
    EXPECT_EQ(result.redirectCount, 5);
    EXPECT_EQ(a.requests().size(), 6u);

    // The target of a redirect must pass the same scheme check as the first URL. Otherwise a
    // server could point the client at a local file; the empty body shows that nothing was read.
    result = client.perform(get(a.url("/to-file-scheme")));
    EXPECT_EQ(result.error, HttpError::InvalidRequest);
    EXPECT_TRUE(result.body.isEmpty());

    // Not following: the redirect itself is the answer, and it goes through onResponseHead.
    HttpRequest once = get(a.url("/loop1"));
    // Without following, a 302 counts as a completed exchange: ok() is true, and the body and head
    // belong to the redirect itself.
    once.followRedirects = false;
    int heads = 0;
    HttpHooks hooks;
    hooks.onResponseHead = [&](const HttpResponseHead &head) {
        ++heads;
        EXPECT_EQ(head.header("Location"), QByteArray("/loop2"));
        return true;
    };
    result = client.perform(once, hooks);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(heads, 1);

    // A hook that declines to follow makes the redirect the final response too.
    HttpHooks decline;
    // The redirect was received but not followed, so redirectCount stays at 0 although the status
    // is 302.
    decline.onRedirect = [](const HttpResponseHead &, HttpRequest &) { return false; };
    result = client.perform(get(a.url("/loop1")), decline);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.redirectCount, 0);
}

// An answer that breaks HTTP ends the request with an error of its own, so that a caller can
// tell it from a network failure that another attempt may mend: a head over the size limit
// (many lines, or one line beyond libcurl's own limit) and a Content-Length that is no number.
// A large head within the limit is an answer like any other.
TEST_F(HttpClientTest, AnswersThatBreakHttpEndWithTheirOwnError) {
    // Builds an answer with `count` filler headers, each with a value of `size` bytes. Numbered
    // names keep the headers distinct.
    const auto withHeaders = [](int count, int size) {
        TestResponse response;
        response.body = "ok";
        for (int i = 0; i < count; ++i)
            response.headers.append({"X-Filler-" + QByteArray::number(i), QByteArray(size, 'h')});
        return response;
    };
    // Gives the answer a Content-Length of the test's choosing, text that is no valid length
    // included.
    const auto withLength = [](const QByteArray &length) {
        TestResponse response;
        response.body = "ok";
        response.headers.append({"Content-Length", length});
        return response;
    };
    // About 200 KiB and 300 KiB of header lines: the second passes libcurl's own limit of the
    // whole head (300 KiB), so only the client's limit stops it.
    a.serve("/head-within-limit", withHeaders(200, 1000));
    // Each value has 1,000 bytes and each name 10 to 12, so 300 of them make roughly 304,000
    // bytes, just under the 307,200 of 300 KiB. More or longer lines would reach libcurl's limit
    // first and test something else.
    a.serve("/head-over-limit", withHeaders(300, 1000));
    // The value alone is 204,800 bytes on one line, whereas the accepted head above spreads its
    // 200,000 bytes of values over 200 lines.
    a.serve("/long-header-line", withHeaders(1, 200 * 1024));
    a.serve("/length-not-a-number", withLength("abc"));
    a.serve("/negative-length", withLength("-5"));

    const struct {
        const char *path;
        HttpError error;
    } cases[] = {
        {"/head-within-limit", HttpError::None},
        {"/head-over-limit", HttpError::HeadersTooLarge},
        {"/long-header-line", HttpError::HeadersTooLarge},
        {"/length-not-a-number", HttpError::BadResponse},
        {"/negative-length", HttpError::BadResponse},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        bool headSeen = false;
        HttpHooks hooks;
        // Records whether the head was delivered. A rejected head must not reach the hook, since a
        // caller would otherwise act on an answer that then turns into an error.
        hooks.onResponseHead = [&](const HttpResponseHead &) {
            headSeen = true;
            return true;
        };
        const HttpResult result = client.perform(get(a.url(QString::fromLatin1(c.path))), hooks);
        EXPECT_EQ(result.error, c.error) << result.errorText.toStdString();
        EXPECT_EQ(headSeen, c.error == HttpError::None);
        EXPECT_EQ(result.body, c.error == HttpError::None ? QByteArray("ok") : QByteArray());
        EXPECT_EQ(result.errorText.isEmpty(), c.error == HttpError::None);
    }
}

TEST_F(HttpClientTest, OnlyHttpUrlsAreAccepted) {
    for (const char *url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://", "not a url"}) {
        SCOPED_TRACE(url);
        const HttpResult result = client.perform(get(QUrl(QString::fromLatin1(url))));
        EXPECT_EQ(result.error, HttpError::InvalidRequest);
        EXPECT_TRUE(result.body.isEmpty());
    }
    HttpRequest badProxy = get(a.url("/file"));
    // Ports end at 65535, so this proxy cannot exist. The request has to fail and must not quietly
    // go out without the proxy.
    badProxy.proxy = {HttpProxy::Kind::Http, "127.0.0.1", 70000};
    EXPECT_EQ(client.perform(badProxy).error, HttpError::InvalidRequest);
    // The bad-proxy request is the one in this test that aims at a, so an empty log shows that it
    // was turned down before any direct connection was used.
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(HttpClientTest, HooksRefuseOrAbortTheBody) {
    TestResponse missing;
    missing.status = 404;
    missing.body = QByteArray(256 * 1024, 'x');
    missing.stallAfterBytes = 0;  // a body that would take long to arrive
    missing.stallMs = 20'000;
    a.serve("/missing", missing);
    a.serveBytes("/file", test::patternBytes(1024 * 1024));

    bool dataSeen = false;
    HttpHooks refuse;
    // Returning false on the head refuses the body. The result still carries the status, 404 here,
    // so a caller can tell why it refused.
    refuse.onResponseHead = [](const HttpResponseHead &head) { return head.status == 200; };
    refuse.onData = [&](const char *, qint64) {
        dataSeen = true;
        return true;
    };
    const auto started = Clock::now();
    HttpResult result = client.perform(get(a.url("/missing")), refuse);
    // The server holds the body back for 20 s, so ending within 5 s shows that the client does not
    // wait for a body it has refused.
    EXPECT_LT(elapsedMs(started), 5000);
    EXPECT_EQ(result.error, HttpError::Refused);
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.bytesReceived, 0);
    EXPECT_FALSE(dataSeen);

    HttpHooks abort;
    qint64 delivered = 0;
    // The size is added before the decision, so the chunk that ends the transfer is counted as
    // well and bytesReceived must agree. With full 16 KiB chunks, six give 98,304 bytes and go on;
    // the seventh gives 114,688, which is past 102,400, and aborts.
    abort.onData = [&](const char *, qint64 size) {
        delivered += size;
        return delivered < 100 * 1024;
    };
    HttpRequest small = get(a.url("/file"));
    // A small buffer keeps the chunks small, so the abort comes long before the whole 1 MiB has
    // been delivered.
    small.receiveBufferBytes = 16 * 1024;
    result = client.perform(small, abort);
    EXPECT_EQ(result.error, HttpError::Aborted);
    EXPECT_EQ(result.bytesReceived, delivered);
    EXPECT_LT(delivered, 1024 * 1024);
}

TEST_F(HttpClientTest, SleepingReceiverIsNotIdle) {
    const QByteArray big = test::patternBytes(64 * 1024);
    a.serveBytes("/file", big);
    HttpRequest request = get(a.url("/file"));
    // At most 16 KiB per call means that 64 KiB need at least four calls. Each sleeps 1.5 s, so
    // the transfer spends 6 s or more in the hook with an idle limit of 1 s.
    request.receiveBufferBytes = 16 * 1024;
    request.idleTimeoutMs = 1000;
    QByteArray received;
    int calls = 0;
    HttpHooks hooks;
    hooks.onData = [&](const char *data, qint64 size) {
        received.append(data, size);
        ++calls;
        // A rate limiter holding the transfer back for longer than the idle timeout.
        std::this_thread::sleep_for(1500ms);
        return true;
    };
    const HttpResult result = client.perform(request, hooks);
    ASSERT_TRUE(result.ok()) << result.errorText.toStdString();
    EXPECT_GE(calls, 4);
    EXPECT_EQ(received, big);
    // With an onData hook the body goes to the hook and not into the result as well; bytesReceived
    // counts it all the same.
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_EQ(result.bytesReceived, big.size());
}

TEST_F(HttpClientTest, IdleAndTotalTimeouts) {
    // Three answers that differ in how they are slow: one stops after 1000 bytes, one trickles but
    // finishes, and one trickles for longer than its total limit.
    TestResponse stalled;
    stalled.body = body;
    stalled.stallAfterBytes = 1000;
    stalled.stallMs = 20'000;
    a.serve("/stalled", stalled);
    TestResponse steady;
    steady.body = test::patternBytes(16 * 1024);
    steady.bytesPerSecond = 20 * 1024;  // a chunk every 50 ms, for 0.8 s
    a.serve("/steady", steady);
    TestResponse slow;
    slow.body = test::patternBytes(200 * 1024);
    slow.bytesPerSecond = 20 * 1024;  // 10 s in all
    a.serve("/slow", slow);

    struct Case {
        const char *path;
        int idleMs;
        int totalMs;
        HttpError error;
        qint64 bytes;  // -1: not checked
    };
    // A limit of 0 switches that time-out off. "/steady" takes 0.8 s in all, well over its idle
    // limit of 300 ms, yet passes because the gaps between chunks are short. "/slow" is never idle
    // either, so the total limit is what ends it.
    const Case cases[] = {
        {"/stalled", 300, 0, HttpError::IdleTimeout, 1000},
        {"/steady", 300, 0, HttpError::None, 16 * 1024},
        {"/slow", 300, 600, HttpError::TotalTimeout, -1},
        {"/stalled", 0, 500, HttpError::TotalTimeout, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest request = get(a.url(c.path));
        request.idleTimeoutMs = c.idleMs;
        request.totalTimeoutMs = c.totalMs;
        const auto started = Clock::now();
        const HttpResult result = client.perform(request);
        const qint64 took = elapsedMs(started);
        EXPECT_EQ(result.error, c.error) << result.errorText.toStdString();
        // The head arrived before the time-out, so its status stays in the result even when the
        // transfer failed.
        EXPECT_EQ(result.status, 200);
        if (c.bytes >= 0) {
            EXPECT_EQ(result.bytesReceived, c.bytes);
        }
        if (c.error != HttpError::None) {
            // The larger value is the limit that ends each of these cases: 300 for max(300, 0),
            // 600 for max(300, 600), 500 for max(0, 500). The 5 ms allow for rounding.
            EXPECT_GE(took, std::max(c.idleMs, c.totalMs) - 5);
            EXPECT_LT(took, 5000);
        }
    }
}

TEST_F(HttpClientTest, CancelFromAnotherThreadEndsPromptly) {
    TestResponse stalled;
    stalled.body = body;
    stalled.stallAfterBytes = 0;
    stalled.stallMs = 30'000;
    a.serve("/stalled", stalled);
    TestResponse slow;
    slow.body = test::patternBytes(1024 * 1024);
    slow.bytesPerSecond = 64 * 1024;
    a.serve("/slow", slow);

    for (const char *path : {"/stalled", "/slow"}) {
        SCOPED_TRACE(path);
        // Each path gets its own token, as the one from the pass before has been cancelled.
        CancellationToken cancel;
        // The hook adds to this on the worker thread while the test thread polls it, hence the
        // atomic.
        std::atomic<qint64> received = 0;
        HttpHooks hooks;
        hooks.onData = [&](const char *, qint64 size) {
            received += size;
            return true;
        };
        HttpResult result;
        // perform() blocks, so it runs on a thread of its own. `result` is written there and may
        // be read only after join().
        std::thread worker([&] { result = client.perform(get(a.url(path)), hooks, &cancel); });
        // Cancel once the transfer is under way: the stalled one has its head, the slow one
        // some of its body.
        const bool underWay = test::waitUntil(
            [&] {
                // The stalled answer delivers no body bytes, so the server's log is the sign that
                // its request is in progress. The slow one sends 64 KiB per second and passes 8
                // KiB after a fraction of a second.
                return std::string_view(path) == "/stalled" ? !a.requestsTo(path).empty()
                                                            : received.load() > 8 * 1024;
            },
            10s);
        const auto cancelledAt = Clock::now();
        cancel.cancel();
        worker.join();
        // Checked after the join and not fatal at the wait: leaving the scope with a joinable
        // thread would terminate the whole program.
        EXPECT_TRUE(underWay);
        // Left alone, the stall would last 30 s and the slow body 1024 / 64 = 16 s, so either
        // would break this bound without the cancellation.
        EXPECT_LT(elapsedMs(cancelledAt), 5000);
        EXPECT_EQ(result.error, HttpError::Cancelled);
        EXPECT_LT(result.bytesReceived, slow.body.size());
    }
}

// A listening socket that never accepts, with its queue already full: connecting to it hangs.
class BlackholeListener {
public:
    // Any failing step returns early and leaves m_port at 0, which the test checks before using
    // the listener.
    BlackholeListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the address is 0, so the kernel picks a free one and getsockname reads it
        // back. The filled-in address then serves as the target of the fillers.
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // With a backlog of 0 the queue holds very few connections. Since nobody accepts, a few
        // attempts fill it and later ones get no completed handshake.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, since connecting to the full queue would otherwise hang right here.
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            // Kept open until the destructor: closing a filler early would end its part in keeping
            // the queue full.
            m_fillers.push_back(filler);
        }
    }
    ~BlackholeListener() {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_fd);
    }
    int port() const { return m_port; }

    // The sockets of this machine that connect to the listener (the fillers' among them), as
    // the kernel lists them in /proc/net/tcp.
    int connectingSockets() const {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray remote = QByteArray("0100007F:") + QByteArray::number(m_port, 16).toUpper().rightJustified(4, '0');
        int count = 0;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Split at spaces, a line gives the entry number, the local address and then the
            // remote one. Matching the third field counts the connecting side; the listener's own
            // entry has this address as its local one.
            if (fields.size() > 2 && fields[2] == remote)
                ++count;
        }
        return count;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

TEST_F(HttpClientTest, ConnectTimesOutAndCancelsWhileConnecting) {
    BlackholeListener blackhole;
    ASSERT_GT(blackhole.port(), 0);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/x").arg(blackhole.port()));

    HttpRequest request = get(url);
    // Much shorter than the total limit, so ConnectFailed shows that the connect limit ended the
    // attempt; the total limit would have been a different error.
    request.connectTimeoutMs = 300;
    request.totalTimeoutMs = 10'000;
    auto started = Clock::now();
    HttpResult result = client.perform(request);
    EXPECT_EQ(result.error, HttpError::ConnectFailed) << result.errorText.toStdString();
    EXPECT_LT(elapsedMs(started), 5000);

    request.connectTimeoutMs = 30'000;
    CancellationToken cancel;
    // The fillers are part of this count, so the new attempt shows up as a rise above it. A value
    // of -1 means the table could not be read.
    const int before = blackhole.connectingSockets();
    ASSERT_GE(before, 0);
    // perform() occupies the test thread, so the cancellation has to come from another one. The
    // wait also returns when its 20 s run out, so this thread always comes to its end.
    std::thread canceller([&] {
        // Cancelled once the kernel lists the request's connection attempt.
        (void)test::waitUntil([&] { return blackhole.connectingSockets() > before; }, 20s);
        cancel.cancel();
    });
    started = Clock::now();
    result = client.perform(request, {}, &cancel);
    canceller.join();
    // Without the cancellation the total time-out would end it, after 10 s and with another error.
    EXPECT_EQ(result.error, HttpError::Cancelled);
    EXPECT_LT(elapsedMs(started), 9000);
}

TEST_F(HttpClientTest, DroppedConnectionReportsThePartialCount) {
    TestResponse dropped;
    dropped.body = test::patternBytes(20'000);
    // The server announces or intends 20,000 bytes but closes after 5,000. Status, count and the
    // bytes that did arrive all stay in the result next to the error.
    dropped.dropAfterBytes = 5000;
    a.serve("/dropped", dropped);
    const HttpResult result = client.perform(get(a.url("/dropped")));
    EXPECT_EQ(result.error, HttpError::Transport);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.bytesReceived, 5000);
    EXPECT_EQ(result.body, dropped.body.left(5000));
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
    const QByteArray big = test::patternBytes(256 * 1024);
    a.serveBytes("/file", big);
    // One after another, the ten requests can share a single connection, as the count below
    // demands.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(client.perform(get(a.url("/file"))).ok());
    EXPECT_EQ(a.connectionCount(), 1);

    constexpr int kThreads = 6;
    constexpr int kPerThread = 15;
    std::atomic<int> good = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The modulus keeps all 1,000 bytes inside the body of 262,144: t = 1, i = 3 gives
                // 322,106 % 261,144 = 60,962, so the range is 60962-61961. Differing ranges let an
                // answer that reached the wrong thread show up as a wrong body.
                const qint64 first = (t * 7919 + i * 104729) % (big.size() - 1000);
                HttpRequest request = get(a.url("/file"));
                setHeader(request.headers, "Range",
                          QStringLiteral("bytes=%1-%2").arg(first).arg(first + 999).toLatin1());
                const HttpResult result = client.perform(request);
                if (result.ok() && result.status == 206 && result.body == big.mid(first, 1000))
                    ++good;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), kThreads * kPerThread);
    // Never more connections than transfers running at once, plus the first one.
    EXPECT_LE(a.connectionCount(), kThreads + 1);
}

// ---- Proxies: Debian's microsocks (SOCKS5) and tinyproxy (HTTP), started per test. ----

int freeLoopbackPort() {
    // Binding to port 0 lets the kernel choose. The socket is closed before returning so that the
    // proxy process can bind the port itself. Returns 0 when no port could be had.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool acceptsConnections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    // On loopback a port without a listener refuses at once, so this returns quickly and suits
    // polling. The probe sends nothing and closes straight away.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Starts the proxies with posix_spawn rather than fork: a thread sanitizer build forbids new
// threads after a fork of this (multi-threaded) process.
class HttpClientProxyTest : public HttpClientTest {
protected:
    // Waits for each child after the signal, so none is left as a zombie. It runs before the
    // members are destroyed, so the proxies are gone before m_dir removes their files, and it also
    // runs after a skipped or failed test.
    void TearDown() override {
        for (const pid_t pid : m_children) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    // Searches these directories in place of PATH, which may lack /usr/sbin for an ordinary user.
    // The result is empty when the program is not found.
    static QString findProgram(const QString &name) {
        return QStandardPaths::findExecutable(name, {"/usr/bin", "/usr/sbin", "/usr/local/bin"});
    }

    // Runs `program` with `arguments`, its output discarded; returns false when it cannot start.
    bool spawn(const QString &program, const QStringList &arguments) {
        // Owns the bytes the argument pointers refer to. It is filled completely before the
        // pointers are taken and lives until the child has been started.
        std::vector<QByteArray> storage{QFile::encodeName(program)};
        for (const QString &argument : arguments)
            storage.push_back(argument.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &argument : storage)
            argv.push_back(argument.data());
        // The argument list has to end with a null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // Reports failure through its return value and not through errno.
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            return false;
        // Recorded at once, so TearDown also stops a child that starts but never accepts a
        // connection.
        m_children.push_back(pid);
        return true;
    }

    // Starts microsocks on a free port; returns the port once it accepts connections, 0 when
    // microsocks is not installed, -1 when it does not come up.
    int startSocks(QStringList extraArguments = {}) {
        const QString program = findProgram("microsocks");
        if (program.isEmpty())
            return 0;
        const int port = freeLoopbackPort();
        if (!spawn(program, QStringList{"-i", "127.0.0.1", "-p", QString::number(port)} + extraArguments))
            return -1;
        // A started process need not be listening yet, so the port is returned only after a
        // connection to it has succeeded.
        return test::waitUntil([&] { return acceptsConnections(port); }, 10s) ? port : -1;
    }

    std::vector<pid_t> m_children;
    QTemporaryDir m_dir;
};

TEST_F(HttpClientProxyTest, FetchesThroughSocks5) {
    a.serveBytes("/file", body);
    // 0 skips the test, since the program is missing; -1 fails it, since an installed program did
    // not come up.
    const int open = startSocks();
    if (open == 0)
        GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh installs it)";
    ASSERT_GT(open, 0);
    const int guarded = startSocks({"-u", "tarvio", "-P", "s3cret"});
    ASSERT_GT(guarded, 0);

    struct Case {
        const char *name;
        HttpProxy proxy;
        HttpError error;
    };
    // Wrong or missing credentials count as ConnectFailed although the proxy itself can be
    // reached: the route to the server was never established.
    const Case cases[] = {
        {"no auth", {HttpProxy::Kind::Socks5, "127.0.0.1", open}, HttpError::None},
        {"auth", {HttpProxy::Kind::Socks5, "127.0.0.1", guarded, "tarvio", "s3cret"}, HttpError::None},
        {"wrong password", {HttpProxy::Kind::Socks5, "127.0.0.1", guarded, "tarvio", "wrong"},
         HttpError::ConnectFailed},
        {"no credentials", {HttpProxy::Kind::Socks5, "127.0.0.1", guarded}, HttpError::ConnectFailed},
        {"nobody listening", {HttpProxy::Kind::Socks5, "127.0.0.1", freeLoopbackPort()},
         HttpError::ConnectFailed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's log grows from case to case, so each case compares with the count before
        // it.
        const size_t before = a.requests().size();
        HttpRequest request = get(a.url("/file"));
        request.proxy = c.proxy;
        const HttpResult result = client.perform(request);
        EXPECT_EQ(result.error, c.error) << result.errorText.toStdString();
        // Error texts may end up in logs or on screen, so the password must not be part of them.
        EXPECT_FALSE(result.errorText.contains(QLatin1String("s3cret")));
        if (c.error == HttpError::None) {
            EXPECT_EQ(result.body, body);
            EXPECT_EQ(a.requests().size(), before + 1);
        } else {
            EXPECT_EQ(result.status, 0);
            // An unchanged count shows that the client does not fall back to a direct connection
            // when the proxy fails.
            EXPECT_EQ(a.requests().size(), before);
        }
    }
}

TEST_F(HttpClientProxyTest, FetchesThroughHttpProxy) {
    a.serveBytes("/file", body);
    const QString program = findProgram("tinyproxy");
    if (program.isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(m_dir.isValid());
    const int port = freeLoopbackPort();
    const QString configPath = m_dir.filePath("tinyproxy.conf");
    QFile config(configPath);
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The log goes into the temporary directory too, so the proxy needs no write access elsewhere
    // and leaves nothing behind.
    config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                "Allow 127.0.0.1\nLogLevel Critical\nLogFile \"%2\"\n")
                     .arg(port)
                     .arg(m_dir.filePath("tinyproxy.log"))
                     .toUtf8());
    // Closing writes out the buffered text; the child started next must find the complete file.
    config.close();
    // "-d" keeps tinyproxy in the foreground, so the recorded pid is that of the server itself and
    // TearDown can stop it.
    ASSERT_TRUE(spawn(program, {"-d", "-c", configPath}));
    ASSERT_TRUE(test::waitUntil([&] { return acceptsConnections(port); }, 10s));

    HttpRequest request = get(a.url("/file"));
    setHeader(request.headers, "Range", "bytes=0-99");
    request.proxy = {HttpProxy::Kind::Http, "127.0.0.1", port};
    const HttpResult result = client.perform(request);
    ASSERT_TRUE(result.ok()) << result.errorText.toStdString();
    EXPECT_EQ(result.status, 206);
    EXPECT_EQ(result.body, body.left(100));
    const auto seen = a.requestsTo("/file");
    ASSERT_EQ(seen.size(), 1u);
    // A proxy adds Via to what it passes on. Without this check a request that went directly to
    // the server would satisfy all the others.
    EXPECT_TRUE(seen[0].header("Via")) << "the request did not pass the proxy";
}

} // namespace
} // namespace tarvio::platform
