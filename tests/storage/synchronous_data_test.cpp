/*
 * Runs blocking requests against a local HTTP server to separate an answered request from a failed
 * one. An error status still yields a result until requireSuccess turns it into an error, while a
 * failed or cancelled transfer is an error from the start. Cancellation is tried before the call
 * and during it, the latter from a second thread because the call occupies the test's own.
 */
#include "storage/synchronous_data.h"

#include "platform/cancellation_token.h"
#include "support/test_http_server.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvio {
namespace {

TEST(SynchronousData, ReturnsStatusWithBodyAndRequireSuccessRefusesErrorPages) {
    test::TestHttpServer server;
    ASSERT_TRUE(server.start());
    server.serveBytes("/subtitle.vtt", "WEBVTT\n");
    test::TestResponse missing;
    missing.status = 404;
    missing.body = "<html>not here</html>";
    server.serve("/gone.vtt", missing);
    server.redirect("/moved.vtt", "/subtitle.vtt");
    platform::HttpClient client;

    platform::HttpRequest request;
    request.url = server.url("/moved.vtt");
    const SynchronousResult moved = synchronousData(client, request);
    ASSERT_TRUE(moved) << moved.error().description().toStdString();
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, "WEBVTT\n");
    // The result carries the address reached after the redirect, not the one requested.
    EXPECT_EQ(moved->url, server.url("/subtitle.vtt"));
    EXPECT_TRUE(requireSuccess(moved));

    // The error page is an answer with its status, never content that passes as success.
    request.url = server.url("/gone.vtt");
    const SynchronousResult gone = synchronousData(client, request);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, missing.body);
    const SynchronousResult refused = requireSuccess(gone);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 404);
    // No transfer error together with a status marks a refused answer, as opposed to the
    // ConnectFailed case below.
    EXPECT_EQ(refused.error().transfer, platform::HttpError::None);
    EXPECT_EQ(refused.error().body, missing.body);

    // A failed transfer is an error, whatever the caller does next.
    const int port = server.port();
    server.stop();
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/subtitle.vtt").arg(port));
    const SynchronousResult down = requireSuccess(synchronousData(client, request));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().transfer, platform::HttpError::ConnectFailed);
    EXPECT_FALSE(down.error().description().isEmpty());

    platform::CancellationToken cancel;
    cancel.cancel();
    // The server is already down here, so the result must report the cancellation and not a
    // connection failure.
    const SynchronousResult cancelled = synchronousData(client, request, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
}

// A token cancelled while the answer is on its way ends the request as cancelled, for both the
// unbounded and the bounded form; without the cancellation the stalled answer would arrive whole.
TEST(SynchronousData, CancellationEndsARunningRequest) {
    test::TestHttpServer server;
    ASSERT_TRUE(server.start());
    test::TestResponse stalled;
    stalled.body = "WEBVTT\n";
    // Stalls before the first body byte, and for longer than the canceller's 30 second wait.
    stalled.stallAfterBytes = 0;
    stalled.stallMs = 60'000;
    server.serve("/slow.vtt", stalled);
    platform::HttpClient client;
    platform::HttpRequest request;
    request.url = server.url("/slow.vtt");

    // -1 selects the overload without a limit; 1024 is far above the 7-byte body, so the limit
    // can't be what ends the request.
    for (const qint64 limit : {qint64(-1), qint64(1024)}) {
        SCOPED_TRACE(limit);
        // Both rounds use one server, so the canceller waits for a request beyond those already
        // counted.
        const size_t before = server.requestsTo("/slow.vtt").size();
        platform::CancellationToken cancel;
        std::thread canceller([&] {
            EXPECT_TRUE(test::waitUntil([&] { return server.requestsTo("/slow.vtt").size() > before; },
                                        std::chrono::seconds(30)));
            // Runs even if the wait times out, because EXPECT doesn't leave the lambda.
            cancel.cancel();
        });
        const SynchronousResult result = limit < 0 ? synchronousData(client, request, &cancel)
                                                   : synchronousData(client, request, limit, &cancel);
        // Must come before the ASSERT, which returns on failure: destroying a joinable thread
        // terminates the program, and the lambda refers to locals of this round.
        canceller.join();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().isCancelled()) << result.error().description().toStdString();
    }
}

} // namespace
} // namespace tarvio
