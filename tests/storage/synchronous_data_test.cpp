#include "storage/synchronous_data.h"

#include "support/test_http_server.h"

#include <gtest/gtest.h>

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

    std::atomic<bool> cancel = true;
    const SynchronousResult cancelled = synchronousData(client, request, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
}

} // namespace
} // namespace tarvio
