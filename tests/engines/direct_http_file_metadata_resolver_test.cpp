#include "engines/download_request_headers.h"
#include "engines/direct_http_file_metadata_resolver.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "storage/proxy_config.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvio {
namespace {

using Result = DirectHTTPFileMetadataResolver::Result;

// Answers each request with a raw response chosen by its method, then closes the connection.
// For the heads that the library server cannot send: a HEAD answer without any of the entity
// headers, or a HEAD and a GET to the same path answered differently.
class MethodServer {
public:
    explicit MethodServer(std::map<std::string, std::string> answers) : m_answers(std::move(answers)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~MethodServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QString url(const char *path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QLatin1String(path));
    }
    // The heads of the requests received, in order.
    [[nodiscard]] std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd listening{m_fd, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd readable{client, POLLIN, 0};
                if (::poll(&readable, 1, 5000) <= 0)
                    break;
                const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                head.append(buffer, size_t(got));
            }
            const std::string method = head.substr(0, head.find(' '));
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(head);
            }
            const auto answer = m_answers.find(method);
            const std::string response = answer != m_answers.end()
                                             ? answer->second
                                             : "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n";
            (void)!::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    std::map<std::string, std::string> m_answers;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// One probe's answers, as the completion delivered them.
struct ProbeOutcome {
    std::mutex mutex;
    std::vector<Result> results;
    bool calledOnMainThread = false;

    DirectHTTPFileMetadataResolver::Completion completion() {
        return [this](const Result &result) {
            std::lock_guard lock(mutex);
            results.push_back(result);
            calledOnMainThread = calledOnMainThread || platform::isMainThread();
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }
};

class DirectHTTPProbe : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard lock(m_logMutex);
            m_log.append(line);
        });
        ASSERT_TRUE(m_server.start());
    }
    void TearDown() override { platform::setLogSinkForTesting({}); }

    // Runs one probe to its end; the completion must come once, off the main thread.
    Result probe(const QString &url) { return probe(m_resolver, url); }
    Result probe(const DirectHTTPFileMetadataResolver &resolver, const QString &url) {
        ProbeOutcome outcome;
        resolver.resolve(url, outcome.completion());
        EXPECT_TRUE(test::waitUntil([&] { return outcome.count() > 0; }, std::chrono::seconds(30))) << url.toStdString();
        std::lock_guard lock(outcome.mutex);
        EXPECT_EQ(outcome.results.size(), 1u);
        EXPECT_FALSE(outcome.calledOnMainThread);
        if (outcome.results.empty())
            return std::unexpected(DirectHTTPFileError::noHTTPResponse());
        return outcome.results.front();
    }

    QStringList log() {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }

    static int closedPort() {
        test::TestHttpServer server;
        EXPECT_TRUE(server.start());
        const int port = server.port();
        server.stop();
        return port;
    }

    test::TestServices m_services;
    test::TestHttpServer m_server;
    DirectHTTPFileMetadataResolver m_resolver{
        ProxyConfig(m_services.services().settings, m_services.services().secrets)};
    std::mutex m_logMutex;
    QStringList m_log;
};

TEST_F(DirectHTTPProbe, RejectsTextsThatAreNoHttpURLAtOnce) {
    const QString texts[] = {
        QStringLiteral("ftp://127.0.0.1:%1/file.zip").arg(m_server.port()),
        QStringLiteral("not a url"),
        QStringLiteral("http:///file.zip"),
        QStringLiteral("http://"),
        QString(),
    };
    for (const QString &text : texts) {
        ProbeOutcome outcome;
        m_resolver.resolve(text, outcome.completion());
        ASSERT_EQ(outcome.count(), 1u) << text.toStdString();
        ASSERT_FALSE(outcome.results.front().has_value());
        EXPECT_EQ(outcome.results.front().error(), DirectHTTPFileError::invalidURL());
        EXPECT_EQ(outcome.results.front().error().description(), QStringLiteral("Invalid direct HTTP URL"));
    }
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(DirectHTTPProbe, UsableHeadAnswerSettlesTheProbe) {
    test::TestResponse file;
    file.body = test::patternBytes(5000);
    file.contentType = "video/mp4";
    file.headers = {{"ETag", "\"abc\""}, {"X-Other", "dropped"}};
    m_server.serve(QStringLiteral("/files/movie.mp4"), file);
    const QString url = m_server.url(QStringLiteral("/files/movie.mp4")).toString();

    const Result result = probe(url);
    ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
    const DirectHTTPFileMetadata *metadata = result->metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->originalURL, url);
    EXPECT_EQ(metadata->finalURL, url);
    EXPECT_EQ(metadata->suggestedFileName, QStringLiteral("movie.mp4"));
    EXPECT_EQ(metadata->fileExtension, QStringLiteral("mp4"));
    EXPECT_EQ(metadata->mimeType, QStringLiteral("video/mp4"));
    EXPECT_EQ(metadata->contentLength, 5000);
    EXPECT_TRUE(metadata->acceptsRanges);
    EXPECT_EQ(metadata->statusCode, 200);
    EXPECT_EQ(metadata->sourceHost, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(metadata->responseHeaders.value(QStringLiteral("ETag")), QStringLiteral("\"abc\""));
    EXPECT_EQ(metadata->responseHeaders.value(QStringLiteral("Content-Length")), QStringLiteral("5000"));
    EXPECT_FALSE(metadata->responseHeaders.contains(QStringLiteral("X-Other")));

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].header("User-Agent"), DownloadRequestHeaders::defaultUserAgent().toUtf8());
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_FALSE(requests[0].header("Cookie"));
}

TEST_F(DirectHTTPProbe, UnusableHeadFallsBackToOneByteGet) {
    const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/5000\r\n"
                                "Content-Length: 1\r\nConnection: close\r\n\r\nx";
    struct Case {
        const char *name;
        std::string head;
        std::string get;
        std::optional<int> rejectedStatus;  // else downloadable through the GET
    };
    const Case cases[] = {
        {"405", "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", partial, {}},
        {"no entity headers", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", partial, {}},
        {"server errors", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 503},
        // A link signed for GET alone refuses HEAD.
        {"HEAD forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", partial, {}},
        {"HEAD not implemented", "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         partial, {}},
        {"HEAD and GET unauthorized", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MethodServer server({{"HEAD", c.head}, {"GET", c.get}});
        ASSERT_GT(server.port(), 0);
        const Result result = probe(server.url("/blob"));
        if (c.rejectedStatus) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), DirectHTTPFileError::serverRejected(*c.rejectedStatus));
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
            const DirectHTTPFileMetadata *metadata = result->metadata();
            ASSERT_TRUE(metadata);
            EXPECT_EQ(metadata->contentLength, 5000);
            EXPECT_TRUE(metadata->acceptsRanges);
            EXPECT_EQ(metadata->statusCode, 206);
            EXPECT_EQ(metadata->fileExtension, QStringLiteral("bin"));
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].rfind("HEAD ", 0), 0u);
        EXPECT_EQ(requests[1].rfind("GET /blob ", 0), 0u);
        EXPECT_NE(requests[1].find("\r\nRange: bytes=0-0\r\n"), std::string::npos);
    }
}

TEST_F(DirectHTTPProbe, FollowsRedirectToAnotherPort) {
    test::TestHttpServer target;
    ASSERT_TRUE(target.start());
    test::TestResponse file;
    file.body = "%PDF";
    file.contentType = "application/pdf";
    file.headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}};
    target.serve(QStringLiteral("/dl/get"), file);
    const QUrl finalURL = target.url(QStringLiteral("/dl/get"));
    m_server.redirect(QStringLiteral("/go"), finalURL.toEncoded());
    const QString url = m_server.url(QStringLiteral("/go")).toString();

    const Result result = probe(url);
    ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
    const DirectHTTPFileMetadata *metadata = result->metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->originalURL, url);
    EXPECT_EQ(metadata->finalURL, finalURL.toString());
    EXPECT_EQ(metadata->suggestedFileName, QStringLiteral("report.pdf"));
    EXPECT_EQ(metadata->contentLength, 4);
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].method, "HEAD");
}

TEST_F(DirectHTTPProbe, WebPageIsNotAFileAndMissingFilesEndTheProbe) {
    test::TestResponse page;
    page.body = "<html><body>hello</body></html>";
    page.contentType = "text/html; charset=utf-8";
    m_server.serve(QStringLiteral("/page"), page);
    test::TestResponse gone;
    gone.status = 410;
    m_server.serve(QStringLiteral("/gone.zip"), gone);
    test::TestResponse forbidden;
    forbidden.status = 403;
    m_server.serve(QStringLiteral("/forbidden.zip"), forbidden);

    EXPECT_EQ(probe(m_server.url(QStringLiteral("/page")).toString()),
              DirectHTTPFileDetectionResult::notAFile(QStringLiteral("Response is not a direct downloadable file")));

    struct Case {
        const char *path;
        int status;
        QList<QByteArray> methods;
    };
    const Case cases[] = {
        // Not there: no GET follows.
        {"/missing.zip", 404, {"HEAD"}},
        {"/gone.zip", 410, {"HEAD"}},
        // Refused to GET as well.
        {"/forbidden.zip", 403, {"HEAD", "GET"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const QString path = QString::fromLatin1(c.path);
        const Result result = probe(m_server.url(path).toString());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().description(),
                  QStringLiteral("Direct HTTP server rejected request with status %1").arg(c.status));
        QList<QByteArray> methods;
        for (const auto &request : m_server.requestsTo(path))
            methods.append(request.method);
        EXPECT_EQ(methods, c.methods);
    }
}

TEST_F(DirectHTTPProbe, TransportFailureLogsHeadAndReportsTheGet) {
    const QString url = QStringLiteral("http://user:secret@127.0.0.1:%1/file.zip").arg(closedPort());
    const Result result = probe(url);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DirectHTTPFileError::Kind::requestFailed);
    EXPECT_FALSE(result.error().description().isEmpty());

    // Neither the password nor the user name is logged.
    const QStringList lines = log().filter(QStringLiteral("[DirectHTTP] HEAD failed url=http://127.0.0.1:"));
    ASSERT_EQ(lines.size(), 1) << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("/file.zip error=")));
    EXPECT_FALSE(log().join(QLatin1Char('\n')).contains(QStringLiteral("secret")));
    EXPECT_FALSE(log().join(QLatin1Char('\n')).contains(QStringLiteral("user@")));
}

TEST_F(DirectHTTPProbe, UsesTheProxyOfTheSettingsItWasGiven) {
    m_server.serveBytes(QStringLiteral("/file.zip"), "zip");
    auto settings = m_services.services().settings;
    settings->setValue(QStringLiteral("useProxy"), true);
    settings->setValue(QStringLiteral("proxyType"), QStringLiteral("http"));
    settings->setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
    settings->setValue(QStringLiteral("proxyPort"), QString::number(closedPort()));

    const Result result = probe(m_server.url(QStringLiteral("/file.zip")).toString());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DirectHTTPFileError::Kind::requestFailed);
    EXPECT_TRUE(m_server.requests().empty());

    // A resolver made without proxy settings goes direct, whatever the settings say.
    const DirectHTTPFileMetadataResolver direct(std::nullopt);
    const Result directResult = probe(direct, m_server.url(QStringLiteral("/file.zip")).toString());
    ASSERT_TRUE(directResult.has_value()) << directResult.error().description().toStdString();
    EXPECT_EQ(m_server.requests().size(), 1u);
}

} // namespace
} // namespace tarvio
