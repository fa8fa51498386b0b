/*
 * Checks how the aria2c command line is built, how a downloader's executable is looked up, and how
 * Aria2cDownloadEngine runs and ends a task. The first two need no aria2c and compare plain
 * values. The fixture tests run a real aria2c against a local HTTP server: a plan goes into the
 * engine, the tool fetches from the server, and the results come back through RecordingEvents,
 * which the tests wait on by task id. The last test puts a script in aria2c's place to show that
 * refused input never starts it. Events arrive on other threads, so a test waits for an event or
 * for the idle engine before it checks results.
 */
#include "engines/aria2c_download_engine.h"
#include "engines/external_downloader.h"

#include "external_tool_support.h"
#include "platform/crypto.h"
#include "platform/tool_locator.h"
#include "storage/localization.h"
#include "support/recording_events.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::RecordingEvents;
using test::TestHttpServer;
using test::TestResponse;
using test::TestServices;
using test::waitUntil;
using test::writeToolScript;

// The options expected whatever the connection count, limit or headers. The folder and file name
// come from splitting /a/b/c.mp4, so this list fits that output path alone.
const QStringList kFixedOptions{"--min-split-size=1M",        "--file-allocation=prealloc",
                                "--dir=/a/b",                 "--out=c.mp4",
                                "--auto-file-renaming=false", "--allow-overwrite=true",
                                "--console-log-level=warn",   "--summary-interval=0"};

// Builds the expected list in the order the exact comparison needs: two connection options, the
// eight fixed ones, then `tail`. For 4 connections it begins with --max-connection-per-server=4
// and --split=4.
QStringList expectedArgs(int connections, const QStringList &tail) {
    QStringList arguments{QStringLiteral("--max-connection-per-server=%1").arg(connections),
                          QStringLiteral("--split=%1").arg(connections)};
    return arguments + kFixedOptions + tail;
}

// Compares whole argument lists, so a moved, added or lost option fails the test. The order after
// the fixed options is limit, headers, additional options, URL last.
TEST(Aria2cCommandLine, ArgumentOrderLimitsHeadersAndConnections) {
    const QString url = QStringLiteral("http://127.0.0.1:8080/c.mp4");
    // QMap iterates in key order, so Referer is expected before User-Agent whatever the order of
    // insertion.
    const QMap<QString, QString> twoHeaders{{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/")},
                                            {QStringLiteral("User-Agent"), QStringLiteral("UA/1")}};
    // One call and its full expected list. A limit of 0 or below (the -5 case) adds no limit
    // option, connection counts are clamped (0 gives 1, 64 gives 16), and a header holding a line
    // break is dropped whole rather than trimmed.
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
    // A file directly under the root must give "/" as its folder, not an empty one. Index 4
    // follows the two connection options and the first two fixed ones, so mid(4, 2) picks exactly
    // --dir and --out.
    EXPECT_EQ(ExternalDownloader::buildAria2cArgs(url, QStringLiteral("/c.mp4"), {}, 1, 0, {"--no-conf=true"}).mid(4, 2),
              (QStringList{"--dir=/", "--out=c.mp4"}));
    // Two connection options and eight fixed ones fill indexes 0 to 9, so mid(10) is the rest: the
    // additional options, with the URL still last. Adding a fixed option shifts this index.
    EXPECT_EQ(ExternalDownloader::buildAria2cArgs(url, QStringLiteral("/a/b/c.mp4"), {}, 1, 0, {"--no-conf=true"}).mid(10),
              (QStringList{"--no-conf=true", url}));
}

// The Bin folder first, then the search path; only executable files count, and each type looks
// for the executable of its own name.
TEST(ExternalDownloaderLookup, FirstExecutableFileOfTheTypesNameInTheLocatorsOrder) {
    TestServices files(QStringList{});
    // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value, which a lambda returning a
    // path cannot do.
    const auto folder = [&](const QString &name) {
        const QString path = files.path(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    };
    const QString empty = folder(QStringLiteral("empty"));
    // Holds a file with the right name but no execute permission, as QFile creates it. The lookup
    // has to pass over it and go on.
    const QString plainFile = folder(QStringLiteral("plain"));
    QFile notExecutable(QDir(plainFile).filePath(QStringLiteral("aria2c")));
    ASSERT_TRUE(notExecutable.open(QIODevice::WriteOnly));
    notExecutable.close();
    // Holds a directory named aria2c. Directories usually carry execute permission too, so
    // checking that permission alone would wrongly accept it.
    const QString withDirectory = folder(QStringLiteral("dir"));
    ASSERT_TRUE(QDir(withDirectory).mkpath(QStringLiteral("aria2c")));
    const QString tools = folder(QStringLiteral("tools"));
    const QString aria2c = writeToolScript(tools, QStringLiteral("aria2c"), "exit 0\n");
    const QString wget = writeToolScript(tools, QStringLiteral("wget"), "exit 0\n");
    const QString bundled = files.writeBinScript(QStringLiteral("aria2c"), QStringLiteral("exit 0\n"));

    // An empty `binFolder` leaves only the search path. The third case has its unusable candidate
    // in the Bin folder itself and must still reach `tools` through the search path. In the wget
    // case the Bin folder holds only aria2c, which must not be returned for another type.
    struct Case {
        ExternalDownloaderType type;
        QString binFolder;
        QStringList searchPath;
        std::optional<QString> expected;
    } const cases[] = {
        {ExternalDownloaderType::aria2c, {}, {empty, plainFile, withDirectory, tools}, aria2c},
        {ExternalDownloaderType::aria2c, files.binFolder(), {tools}, bundled},
        {ExternalDownloaderType::aria2c, plainFile, {withDirectory, tools}, aria2c},
        {ExternalDownloaderType::aria2c, {}, {empty, plainFile, withDirectory}, std::nullopt},
        {ExternalDownloaderType::wget, files.binFolder(), {tools}, wget},
        {ExternalDownloaderType::curl, files.binFolder(), {tools}, std::nullopt},
        {ExternalDownloaderType::aria2c, {}, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        // Built from the case's own folders, so tools installed on the machine do not count: curl
        // is expected to be missing even where the system has one.
        const platform::ToolLocator locator(c.binFolder, c.searchPath);
        EXPECT_EQ(ExternalDownloader::findDownloader(locator, c.type), c.expected)
            << c.binFolder.toStdString() << " | " << c.searchPath.join(' ').toStdString();
    }
}

// Real aria2c on loopback, with nothing switched on that could reach beyond the test server.
class Aria2cDownloadEngineTest : public ::testing::Test {
protected:
    // Skipping here leaves out the test body, but GoogleTest still calls TearDown, which then
    // waits on an engine that has started nothing.
    void SetUp() override {
        if (!ExternalDownloader::findDownloader(*m_services.services().tools, ExternalDownloaderType::aria2c))
            GTEST_SKIP() << "no aria2c";
        ASSERT_TRUE(m_server.start());
        m_engine.setTiming({100ms, 60s, 60s});
        // --no-conf keeps the user's own aria2 configuration out of the run, and --no-proxy keeps
        // loopback requests from going through a proxy set in the environment.
        m_engine.setAdditionalOptions({"--no-conf=true", "--enable-dht=false", "--enable-dht6=false",
                                       "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                       "--follow-torrent=false", "--follow-metalink=false",
                                       "--no-proxy=127.0.0.1", "--disable-ipv6=true"});
    }
    // Waits for running work to end before the members are destroyed, also when an assertion left
    // the test early.
    void TearDown() override { EXPECT_TRUE(m_engine.waitUntilIdle(60s)); }

    // The output path is the same for every plan of a test. That lets a second start find the
    // partial file and control file of the first.
    ProgressiveDownloadPlan plan(const QString &path, qint64 size, int connections) const {
        ProgressiveDownloadPlan p;
        p.url = m_server.url(path).toString();
        p.totalSize = size;
        p.outputPath = m_services.path(QStringLiteral("download.bin"));
        p.maxConnections = connections;
        return p;
    }
    int rangedRequests(const QString &path) const {
        int count = 0;
        for (const auto &request : m_server.requestsTo(path))
            count += request.header("Range").has_value() ? 1 : 0;
        return count;
    }

    TestServices m_services;
    TestHttpServer m_server;
    RecordingEvents m_events;
    // Declared last because it is built on m_services and m_events: it is constructed after them
    // and destroyed before them.
    Aria2cDownloadEngine m_engine{m_services, m_events};
};

// The extra 321 bytes make the size no whole number of MiB, so the end of the file is covered as
// well. The limited rate keeps the transfer going long enough for further connections to open.
TEST_F(Aria2cDownloadEngineTest, DownloadsOverSeveralConnectionsWithTheSourceDigest) {
    const QByteArray body = test::patternBytes(4 * 1024 * 1024 + 321);
    TestResponse response;
    response.body = body;
    response.bytesPerSecond = 2 * 1024 * 1024;
    m_server.serve(QStringLiteral("/file.bin"), response);

    const ProgressiveDownloadPlan p = plan(QStringLiteral("/file.bin"), body.size(), 4);
    ASSERT_TRUE(m_engine.startDownload(1, p, 0));
    const auto completion = m_events.waitForCompletion(1, 120s);
    ASSERT_TRUE(completion) << (m_events.waitForFailure(1, 0ms) ? m_events.waitForFailure(1, 0ms)->message.toStdString()
                                                                 : std::string("no end"));
    EXPECT_EQ(*completion, (DownloadCompletion{1, p.outputPath, platform::sha256Hex(body)}));
    EXPECT_EQ(platform::sha256File(p.outputPath).value_or(QString()), completion->sha256);
    // Only two are required of the four allowed, since how many open before the data runs out
    // depends on timing.
    EXPECT_GE(m_server.connectionCount(), 2);
    EXPECT_GE(rangedRequests(QStringLiteral("/file.bin")), 2);
    const auto progress = m_events.progress(1);
    ASSERT_FALSE(progress.empty());
    for (const auto &report : progress)
        EXPECT_EQ(report.totalBytes, body.size());
}

// Runs three starts on one output path: task 2 is paused, task 2 is resumed to the end, and task 3
// is cancelled. At 200 KiB per second, 3 MiB takes about 15 seconds over one connection, which
// leaves room to pause midway.
TEST_F(Aria2cDownloadEngineTest, PausedDownloadResumesFromItsControlFileAndCancelEndsSilently) {
    const QByteArray body = test::patternBytes(3 * 1024 * 1024);
    TestResponse slow;
    slow.body = body;
    slow.bytesPerSecond = 200 * 1024;
    m_server.serve(QStringLiteral("/slow.bin"), slow);
    const ProgressiveDownloadPlan p = plan(QStringLiteral("/slow.bin"), body.size(), 2);

    ASSERT_TRUE(m_engine.startDownload(2, p, 0));
    ASSERT_TRUE(waitUntil([&] { return m_server.requestsTo(QStringLiteral("/slow.bin")).size() >= 2; }, 60s));
    const auto reports = m_events.progress(2).size();
    // Asks for at least three reports beyond those counted once both requests were in, so the
    // pause falls into a moving transfer. With 1 report before, it waits for 4.
    ASSERT_TRUE(waitUntil([&] { return m_events.progress(2).size() > reports + 2; }, 60s));
    ASSERT_TRUE(m_engine.pauseDownload(2));
    // The task stops counting as active as soon as the pause returns, but its work may still be
    // ending. The control file is therefore checked only after the engine is idle.
    EXPECT_FALSE(m_engine.isActive(2));
    ASSERT_TRUE(m_engine.waitUntilIdle(60s));
    EXPECT_EQ(m_events.endCount(2), 0);
    EXPECT_TRUE(QFileInfo::exists(p.outputPath + QStringLiteral(".aria2"))) << "aria2c kept no control file";

    // The same command line again picks the transfer up where it stopped.
    TestResponse fast = slow;
    fast.bytesPerSecond = 0;
    m_server.serve(QStringLiteral("/slow.bin"), fast);
    // Remembered so that the loop below looks only at requests of the second run.
    const std::size_t requestsBefore = m_server.requestsTo(QStringLiteral("/slow.bin")).size();
    ASSERT_TRUE(m_engine.startDownload(2, p, 0));
    const auto completion = m_events.waitForCompletion(2, 120s);
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(body));
    bool resumedInside = false;
    const auto requests = m_server.requestsTo(QStringLiteral("/slow.bin"));
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        const QByteArray range = requests[i].header("Range").value_or(QByteArray());
        // Skips the six characters of "bytes=" and reads up to the dash. "bytes=1572864-2097151"
        // gives 1572864, which leaves 524288 modulo 1 MiB and so counts as resumed. Starts on a
        // whole MiB, as a fresh split would make, do not count, nor does a request without a Range
        // header, which reads as 0.
        const qint64 start = range.mid(6, range.indexOf('-') - 6).toLongLong();
        resumedInside = resumedInside || (start % (1024 * 1024) != 0);
    }
    EXPECT_TRUE(resumedInside) << "no request continued inside a range";
    EXPECT_FALSE(QFileInfo::exists(p.outputPath + QStringLiteral(".aria2")));

    // Cancel: no event at all, and the engine is free again.
    m_server.serve(QStringLiteral("/slow.bin"), slow);
    // Removes the finished file so that task 3 starts from nothing. The new id also keeps its
    // event count apart from the completion already recorded for task 2.
    QFile::remove(p.outputPath);
    ASSERT_TRUE(m_engine.startDownload(3, p, 0));
    ASSERT_TRUE(waitUntil([&] { return !m_events.progress(3).empty(); }, 60s));
    ASSERT_TRUE(m_engine.cancelDownload(3));
    ASSERT_TRUE(m_engine.waitUntilIdle(60s));
    EXPECT_EQ(m_events.endCount(3), 0);
    EXPECT_TRUE(m_engine.runningTaskIds().empty());
}

// Nothing is served at this path, so aria2c itself ends with an error, and the failure must carry
// its output, limited to 500 characters and naming the requested path.
TEST_F(Aria2cDownloadEngineTest, ServerErrorIsReportedWithTheToolsOutput) {
    ASSERT_TRUE(m_engine.startDownload(4, plan(QStringLiteral("/missing.bin"), 0, 2), 0));
    const auto failure = m_events.waitForFailure(4, 120s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::toolFailed);
    EXPECT_LE(failure->detail.size(), 500);
    EXPECT_TRUE(failure->detail.contains(QStringLiteral("/missing.bin"))) << failure->detail.toStdString();
    EXPECT_FALSE(failure->detail.contains(QChar(0x1b))) << "colour codes reached the message";
    // These checks cut the localized text at its placeholders, so they hold in any language. For a
    // text shaped "A %1 B %2", the message must start with "A " and end with " B " followed by the
    // detail.
    EXPECT_TRUE(failure->message.startsWith(L(QStringLiteral("engine.toolExited")).section(QStringLiteral("%1"), 0, 0))) << failure->message.toStdString();
    // For the same shape this builds "A 0 B ": a failure must not report exit status 0.
    EXPECT_FALSE(failure->message.startsWith(L(QStringLiteral("engine.toolExited")).section(QStringLiteral("%2"), 0, 0).arg(0))) << failure->message.toStdString();
    EXPECT_TRUE(failure->message.endsWith(L(QStringLiteral("engine.toolExited")).section(QStringLiteral("%1"), 1).section(QStringLiteral("%2"), 0, 0) + failure->detail));
}

// Separates two outcomes: a progressive plan is accepted and its bad input or missing tool arrives
// later as a failure event, while other kinds of plan are refused by the start itself and cause no
// event.
TEST(Aria2cDownloadEngineInput, RefusedInputAndMissingToolFailTheAcceptedStartAndOtherPlansAreRefused) {
    TestServices services;
    const QString ran = services.path(QStringLiteral("ran"));
    // Stands in for aria2c and leaves a file behind when run, which the last check uses to prove
    // that it never was.
    services.writeBinScript(QStringLiteral("aria2c"), QStringLiteral("echo ran > \"%1\"\n").arg(ran));

    RecordingEvents events;
    Aria2cDownloadEngine engine(services, events);
    const QString output = services.path(QStringLiteral("out.bin"));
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
    // Every case gets its own id because all results collect in one recorder. The nine cases use 1
    // to 9, leaving 10 for the engine without a tool.
    qint64 id = 1;
    for (const Case &c : cases) {
        ProgressiveDownloadPlan p;
        p.url = c.url;
        p.outputPath = c.output;
        ASSERT_TRUE(engine.startProgressiveDownload(id, p, 0)) << c.url.toStdString();
        const auto failure = events.waitForFailure(id);
        ASSERT_TRUE(failure) << c.url.toStdString();
        const ExternalDownloadError expected = c.kind == ExternalDownloadError::Kind::unsupportedURL
                                                   ? ExternalDownloadError::unsupportedURL(c.url)
                                                   : ExternalDownloadError::invalidOutputPath(c.output);
        EXPECT_EQ(*failure, toEngineFailure(expected)) << c.url.toStdString();
        EXPECT_EQ(failure->code, EngineFailure::Code::invalidInput);
        EXPECT_FALSE(engine.isActive(id));
        ++id;
    }

    // No aria2c where the services look.
    TestServices noTools(QStringList{});
    Aria2cDownloadEngine bare(noTools, events);
    ProgressiveDownloadPlan p;
    p.url = QStringLiteral("http://127.0.0.1/a");
    p.outputPath = output;
    ASSERT_TRUE(bare.startDownload(id, p, 0));
    const auto failure = events.waitForFailure(id);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::toolMissing);
    EXPECT_EQ(failure->message, L(QStringLiteral("engine.toolNotFound")).arg(QStringLiteral("aria2c")));

    ExternalDownloadPlan external;
    external.url = QStringLiteral("rtsp://127.0.0.1/a");
    external.outputPath = output;
    const DownloadExecutionPlan others[] = {external, FragmentPlan{}, MagnetDownloadPlan{}};
    for (const auto &plan : others) {
        const auto started = engine.startDownload(100, plan, 0);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().reason, StartRefused::Reason::unsupportedPlan);
    }
    // Both engines must be idle first, or an event or a tool run still on its way would escape the
    // checks that nothing happened.
    ASSERT_TRUE(engine.waitUntilIdle(60s));
    ASSERT_TRUE(bare.waitUntilIdle(60s));
    EXPECT_EQ(events.endCount(100), 0);
    // Failures have to come from another thread than the caller's, so a caller is never called
    // back in the middle of its own start.
    EXPECT_EQ(events.eventsOn(std::this_thread::get_id()), 0) << "a failure was reported inside the start";
    EXPECT_FALSE(QFileInfo::exists(ran)) << "aria2c ran";
}

} // namespace
} // namespace tarvio
