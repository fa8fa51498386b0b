#include "engines/aria2c_download_engine.h"
#include "engines/external_downloader.h"

#include "external_tool_support.h"
#include "platform/crypto.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::ExternalOutcomes;
using test::ScopedLogCapture;
using test::TestHttpServer;
using test::TestResponse;
using test::waitUntil;
using test::writeToolScript;

const QStringList kFixedOptions{"--min-split-size=1M",        "--file-allocation=prealloc",
                                "--dir=/a/b",                 "--out=c.mp4",
                                "--auto-file-renaming=false", "--allow-overwrite=true",
                                "--console-log-level=warn",   "--summary-interval=0"};

QStringList expectedArgs(int connections, const QStringList &tail) {
    QStringList arguments{QStringLiteral("--max-connection-per-server=%1").arg(connections),
                          QStringLiteral("--split=%1").arg(connections)};
    return arguments + kFixedOptions + tail;
}

TEST(Aria2cCommandLine, ArgumentOrderLimitsHeadersAndConnections) {
    const QString url = QStringLiteral("http://127.0.0.1:8080/c.mp4");
    const QMap<QString, QString> twoHeaders{{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/")},
                                            {QStringLiteral("User-Agent"), QStringLiteral("UA/1")}};
    struct Case {
        int connections;
        qint64 limit;
        QMap<QString, QString> headers;
        QStringList expected;
    } const cases[] = {
        {8, 0, {}, expectedArgs(8, {url})},
        {8, -5, {}, expectedArgs(8, {url})},
        {8, 500000, {}, expectedArgs(8, {"--max-overall-download-limit=500000", url})},
        {4, 0, twoHeaders, expectedArgs(4, {"--header=Referer: http://127.0.0.1/", "--header=User-Agent: UA/1", url})},
        {4, 1000, twoHeaders,
         expectedArgs(4, {"--max-overall-download-limit=1000", "--header=Referer: http://127.0.0.1/",
                          "--header=User-Agent: UA/1", url})},
        // aria2c refuses counts outside 1 to 16 and would fail every download.
        {0, 0, {}, expectedArgs(1, {url})},
        {64, 0, {}, expectedArgs(16, {url})},
        // A line break in a header would start a header of its own.
        {2, 0, {{QStringLiteral("X-A"), QStringLiteral("1\r\nCookie: stolen")}}, expectedArgs(2, {url})},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ExternalDownloader::buildAria2cArgs(url, QStringLiteral("/a/b/c.mp4"), c.headers, c.connections, c.limit),
                  c.expected);
    }
    EXPECT_EQ(ExternalDownloader::buildAria2cArgs(url, QStringLiteral("/c.mp4"), {}, 1, 0, {"--no-conf=true"}).mid(4, 2),
              (QStringList{"--dir=/", "--out=c.mp4"}));
    EXPECT_EQ(ExternalDownloader::buildAria2cArgs(url, QStringLiteral("/a/b/c.mp4"), {}, 1, 0, {"--no-conf=true"}).mid(10),
              (QStringList{"--no-conf=true", url}));
}

TEST(ExternalDownloaderLookup, FirstExecutableFileInTheFolderOrder) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto folder = [&](const QString &name) {
        const QString path = root.filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    };
    const QString empty = folder(QStringLiteral("empty"));
    const QString plainFile = folder(QStringLiteral("plain"));
    QFile notExecutable(QDir(plainFile).filePath(QStringLiteral("aria2c")));
    ASSERT_TRUE(notExecutable.open(QIODevice::WriteOnly));
    notExecutable.close();
    const QString withDirectory = folder(QStringLiteral("dir"));
    ASSERT_TRUE(QDir(withDirectory).mkpath(QStringLiteral("aria2c")));
    const QString tools = folder(QStringLiteral("tools"));
    const QString aria2c = writeToolScript(tools, QStringLiteral("aria2c"), "exit 0\n");
    const QString wget = writeToolScript(tools, QStringLiteral("wget"), "exit 0\n");

    struct Case {
        ExternalDownloaderType type;
        QStringList folders;
        std::optional<QString> expected;
    } const cases[] = {
        {ExternalDownloaderType::aria2c, {empty, plainFile, withDirectory, tools}, aria2c},
        {ExternalDownloaderType::aria2c, {empty, plainFile, withDirectory}, std::nullopt},
        {ExternalDownloaderType::wget, {tools}, wget},
        {ExternalDownloaderType::curl, {tools}, std::nullopt},
        {ExternalDownloaderType::aria2c, {}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExternalDownloader::findDownloader(c.type, c.folders), c.expected) << c.folders.join(' ').toStdString();
    EXPECT_EQ(ExternalDownloader::defaultSearchFolders(),
              (QStringList{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"}));
}

// Real aria2c on loopback, with nothing switched on that could reach beyond the test server.
class Aria2cDownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_aria2c = ExternalDownloader::findDownloader(ExternalDownloaderType::aria2c);
        if (!m_aria2c)
            GTEST_SKIP() << "no aria2c";
        ASSERT_TRUE(m_work.isValid());
        ASSERT_TRUE(m_server.start());
        m_outcomes.attach(m_engine);
        m_engine.setTiming({100ms, 10s, 5s});
        m_engine.setAdditionalOptions({"--no-conf=true", "--enable-dht=false", "--enable-dht6=false",
                                       "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                       "--follow-torrent=false", "--follow-metalink=false",
                                       "--no-proxy=127.0.0.1", "--disable-ipv6=true"});
    }
    void TearDown() override { EXPECT_TRUE(m_engine.waitUntilIdle(20s)); }

    ProgressiveDownloadPlan plan(const QString &path, qint64 size, int connections) const {
        ProgressiveDownloadPlan p;
        p.url = m_server.url(path).toString();
        p.totalSize = size;
        p.outputPath = m_work.filePath(QStringLiteral("download.bin"));
        p.maxConnections = connections;
        return p;
    }
    int rangedRequests(const QString &path) const {
        int count = 0;
        for (const auto &request : m_server.requestsTo(path))
            count += request.header("Range").has_value() ? 1 : 0;
        return count;
    }

    std::optional<QString> m_aria2c;
    QTemporaryDir m_work;
    TestHttpServer m_server;
    ExternalOutcomes m_outcomes;
    Aria2cDownloadEngine m_engine;
};

TEST_F(Aria2cDownloadEngineTest, DownloadsOverSeveralConnectionsWithTheSourceDigest) {
    const QByteArray body = test::patternBytes(4 * 1024 * 1024 + 321);
    TestResponse response;
    response.body = body;
    response.bytesPerSecond = 2 * 1024 * 1024;
    m_server.serve(QStringLiteral("/file.bin"), response);

    const ProgressiveDownloadPlan p = plan(QStringLiteral("/file.bin"), body.size(), 4);
    m_engine.startDownload(1, p, 0);
    const auto end = m_outcomes.waitForEnd(1, 60s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->completed) << end->error->description().toStdString();
    EXPECT_EQ(end->path, p.outputPath);
    EXPECT_EQ(end->sha256, platform::sha256Hex(body));
    EXPECT_EQ(platform::sha256File(p.outputPath).value_or(QString()), end->sha256);
    EXPECT_GE(m_server.connectionCount(), 2);
    EXPECT_GE(rangedRequests(QStringLiteral("/file.bin")), 2);
    const auto progress = m_outcomes.progress(1);
    ASSERT_FALSE(progress.empty());
    for (const auto &report : progress)
        EXPECT_EQ(report.total, body.size());
}

TEST_F(Aria2cDownloadEngineTest, PausedDownloadResumesFromItsControlFileAndCancelEndsSilently) {
    const QByteArray body = test::patternBytes(3 * 1024 * 1024);
    TestResponse slow;
    slow.body = body;
    slow.bytesPerSecond = 200 * 1024;
    m_server.serve(QStringLiteral("/slow.bin"), slow);
    const ProgressiveDownloadPlan p = plan(QStringLiteral("/slow.bin"), body.size(), 2);

    m_engine.startDownload(2, p, 0);
    ASSERT_TRUE(waitUntil([&] { return m_server.requestsTo(QStringLiteral("/slow.bin")).size() >= 2; }, 20s));
    const std::size_t reports = m_outcomes.progress(2).size();
    ASSERT_TRUE(waitUntil([&] { return m_outcomes.progress(2).size() > reports + 2; }, 20s));
    ASSERT_TRUE(m_engine.pauseDownload(2));
    EXPECT_FALSE(m_engine.isActive(2));
    ASSERT_TRUE(m_engine.waitUntilIdle(20s));
    EXPECT_TRUE(m_outcomes.ends(2).empty());
    EXPECT_TRUE(QFileInfo::exists(p.outputPath + QStringLiteral(".aria2"))) << "aria2c kept no control file";

    // The same command line again picks the transfer up where it stopped.
    TestResponse fast = slow;
    fast.bytesPerSecond = 0;
    m_server.serve(QStringLiteral("/slow.bin"), fast);
    const std::size_t requestsBefore = m_server.requestsTo(QStringLiteral("/slow.bin")).size();
    m_engine.startDownload(2, p, 0);
    const auto end = m_outcomes.waitForEnd(2, 60s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->completed) << end->error->description().toStdString();
    EXPECT_EQ(end->sha256, platform::sha256Hex(body));
    bool resumedInside = false;
    const auto requests = m_server.requestsTo(QStringLiteral("/slow.bin"));
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        const QByteArray range = requests[i].header("Range").value_or(QByteArray());
        const qint64 start = range.mid(6, range.indexOf('-') - 6).toLongLong();
        resumedInside = resumedInside || (start % (1024 * 1024) != 0);
    }
    EXPECT_TRUE(resumedInside) << "no request continued inside a range";
    EXPECT_FALSE(QFileInfo::exists(p.outputPath + QStringLiteral(".aria2")));

    // Cancel: no callback at all, and the engine is free again.
    m_server.serve(QStringLiteral("/slow.bin"), slow);
    QFile::remove(p.outputPath);
    m_engine.startDownload(3, p, 0);
    ASSERT_TRUE(waitUntil([&] { return !m_outcomes.progress(3).empty(); }, 20s));
    ASSERT_TRUE(m_engine.cancelDownload(3));
    ASSERT_TRUE(m_engine.waitUntilIdle(20s));
    EXPECT_TRUE(m_outcomes.ends(3).empty());
}

TEST_F(Aria2cDownloadEngineTest, ServerErrorIsReportedWithTheToolsOutput) {
    m_engine.startDownload(4, plan(QStringLiteral("/missing.bin"), 0, 2), 0);
    const auto end = m_outcomes.waitForEnd(4, 60s);
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->completed);
    ASSERT_EQ(end->error->kind, ExternalDownloadError::Kind::processFailed);
    EXPECT_NE(end->error->exitStatus, 0);
    EXPECT_LE(end->error->text.size(), 500);
    EXPECT_TRUE(end->error->text.contains(QStringLiteral("/missing.bin"))) << end->error->text.toStdString();
    EXPECT_FALSE(end->error->text.contains(QChar(0x1b))) << "colour codes reached the message";
    EXPECT_TRUE(end->error->description().startsWith(
        QStringLiteral("外部下载失败 (exit=%1): ").arg(end->error->exitStatus)));
}

TEST(Aria2cDownloadEngineInput, RefusesBeforeAnythingRunsAndDropsOtherPlans) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tools = dir.filePath(QStringLiteral("tools"));
    ASSERT_TRUE(QDir().mkpath(tools));
    const QString ran = dir.filePath(QStringLiteral("ran"));
    writeToolScript(tools, QStringLiteral("aria2c"), "echo ran > \"$(dirname \"$0\")/../ran\"\n");

    ExternalOutcomes outcomes;
    Aria2cDownloadEngine engine;
    outcomes.attach(engine);
    engine.setToolSearchFolders({tools});
    const QString output = dir.filePath(QStringLiteral("out.bin"));
    struct Case {
        QString url;
        QString output;
        ExternalDownloadError::Kind kind;
    } const cases[] = {
        {"-V", output, ExternalDownloadError::Kind::unsupportedURL},
        {"--on-download-complete=/bin/sh", output, ExternalDownloadError::Kind::unsupportedURL},
        {"file:///etc/passwd", output, ExternalDownloadError::Kind::unsupportedURL},
        {"magnet:?xt=urn:btih:0000000000000000000000000000000000000000", output, ExternalDownloadError::Kind::unsupportedURL},
        {"ftp://127.0.0.1/a", output, ExternalDownloadError::Kind::unsupportedURL},
        {"http://127.0.0.1/a\thttp://127.0.0.1/b", output, ExternalDownloadError::Kind::unsupportedURL},
        {"http:///a", output, ExternalDownloadError::Kind::unsupportedURL},
        {"http://127.0.0.1/a", "out.bin", ExternalDownloadError::Kind::invalidOutputPath},
        {"http://127.0.0.1/a", "", ExternalDownloadError::Kind::invalidOutputPath},
    };
    qint64 id = 1;
    for (const Case &c : cases) {
        ProgressiveDownloadPlan p;
        p.url = c.url;
        p.outputPath = c.output;
        engine.startProgressiveDownload(id, p, 0);
        const auto ends = outcomes.ends(id);
        ASSERT_EQ(ends.size(), 1u) << c.url.toStdString();
        EXPECT_EQ(ends[0].error->kind, c.kind) << c.url.toStdString();
        EXPECT_FALSE(engine.isActive(id));
        ++id;
    }

    // No aria2c in the folders looked in.
    engine.setToolSearchFolders({dir.filePath(QStringLiteral("nothing-here"))});
    ProgressiveDownloadPlan p;
    p.url = QStringLiteral("http://127.0.0.1/a");
    p.outputPath = output;
    engine.startDownload(id, p, 0);
    ASSERT_EQ(outcomes.ends(id).size(), 1u);
    EXPECT_EQ(outcomes.ends(id)[0].error->description(), QStringLiteral("未找到外部工具: aria2c"));

    ScopedLogCapture log;
    ExternalDownloadPlan external;
    external.url = QStringLiteral("rtsp://127.0.0.1/a");
    external.outputPath = output;
    const DownloadExecutionPlan others[] = {external, FragmentPlan{}, MagnetDownloadPlan{}};
    for (const auto &plan : others) {
        engine.startDownload(100, plan, 0);
        EXPECT_EQ(log.lines().last(), QStringLiteral("[Aria2cDL] Aria2cDownloadEngine 只处理 .progressive 计划"));
    }
    ASSERT_TRUE(engine.waitUntilIdle(5s));
    EXPECT_TRUE(outcomes.ends(100).empty());
    EXPECT_FALSE(QFileInfo::exists(ran)) << "aria2c ran";
}

} // namespace
} // namespace tarvio
