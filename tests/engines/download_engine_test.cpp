#include "engines/download_engine.h"
#include "engines/download_error.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/recording_events.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace tarvio {
namespace {

using test::readFile;
using test::writeFile;

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestHeaders;
using test::TestResponse;
using test::patternBytes;
using End = test::RecordingEvents::End;
using Code = EngineFailure::Code;

// Chunks of a fixed cap, for ranged sequential streams.
class FixedChunkStrategy final : public ChunkStrategy {
public:
    explicit FixedChunkStrategy(qint64 size) : m_size(size) {}
    qint64 chunkSize(const QString &) const override { return m_size; }
    int maxConnections(const QString &, int connections) const override { return connections; }
    std::optional<qint64> nextChunkSizeAfter403(const QString &, qint64) const override { return std::nullopt; }
    qint64 chunkRandomizationFloor(const QString &, qint64) const override { return 1; }

private:
    qint64 m_size;
};

DownloadEngine::Timing fastTiming() {
    DownloadEngine::Timing timing;
    // Long enough for a loaded machine; the test of a stalled server shortens it.
    timing.requestIdleTimeout = 15s;
    timing.connectTimeout = 5'000ms;
    timing.retryDelayUnit = 20ms;
    timing.progressInterval = 100ms;
    return timing;
}

// (first, last) of a "bytes=a-b" request header; last is -1 for "bytes=a-"; nothing without one.
std::optional<std::pair<qint64, qint64>> requestedRange(const test::RecordedRequest &request) {
    const auto header = request.header("Range");
    if (!header)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral(R"(^bytes=(\d+)-(\d*)$)"));
    const auto match = pattern.match(QString::fromLatin1(*header));
    if (!match.hasMatch())
        return std::pair<qint64, qint64>{-2, -2};
    return std::pair<qint64, qint64>{match.captured(1).toLongLong(),
                                     match.captured(2).isEmpty() ? -1 : match.captured(2).toLongLong()};
}

std::string describeEnd(const End &end) {
    if (const auto *failure = std::get_if<EngineFailure>(&end))
        return (failure->message + QStringLiteral(" [") + failure->detail + QLatin1Char(']')).toStdString();
    return "completed";
}

void expectCompleteWith(const std::optional<End> &end, const QByteArray &body) {
    ASSERT_TRUE(end) << "the task did not end";
    const auto *completion = std::get_if<DownloadCompletion>(&*end);
    ASSERT_TRUE(completion) << describeEnd(*end);
    EXPECT_EQ(completion->sha256, platform::sha256Hex(body));
    EXPECT_EQ(readFile(completion->filePath), body);
}

// The failure as text, so that a mismatch shows what differs.
std::string text(const EngineFailure &failure) {
    return QStringLiteral("code=%1 status=%2 message=\"%3\" detail=\"%4\"")
        .arg(int(failure.code))
        .arg(failure.httpStatus)
        .arg(failure.message, failure.detail)
        .toStdString();
}

EngineFailure failureOf(const std::optional<End> &end) {
    EXPECT_TRUE(end) << "the task did not end";
    if (!end)
        return {};
    const auto *failure = std::get_if<EngineFailure>(&*end);
    EXPECT_TRUE(failure) << "the task completed";
    return failure ? *failure : EngineFailure{};
}

// Every end of every task, for a test that starts one task many times.
class EndLog final : public DownloadEvents {
public:
    void downloadProgress(const DownloadProgress &) override {}
    void downloadRetrying(const DownloadRetry &) override {}
    void downloadCompleted(const DownloadCompletion &completion) override {
        std::lock_guard guard(m_lock);
        m_ends[completion.taskId].append(completion);
    }
    void downloadFailed(qint64 taskId, const EngineFailure &failure) override {
        std::lock_guard guard(m_lock);
        m_ends[taskId].append(failure);
    }
    [[nodiscard]] QList<End> ends(qint64 taskId) const {
        std::lock_guard guard(m_lock);
        const auto it = m_ends.find(taskId);
        return it == m_ends.end() ? QList<End>{} : it->second;
    }

private:
    mutable std::mutex m_lock;
    std::map<qint64, QList<End>> m_ends;
};

class DownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.start()); }

    std::unique_ptr<DownloadEngine> makeEngine(std::shared_ptr<const ChunkStrategy> strategy = nullptr,
                                               DownloadEngine::Timing timing = fastTiming(),
                                               DownloadEvents *events = nullptr) {
        auto engine = std::make_unique<DownloadEngine>(m_services.services(), events ? *events : m_events,
                                                       std::move(strategy));
        engine->setTiming(timing);
        return engine;
    }

    ProgressiveDownloadPlan plan(const QUrl &url, qint64 total, const QString &file, int connections = 1,
                                 std::optional<TaskProgress> existing = std::nullopt) {
        ProgressiveDownloadPlan p;
        p.url = url.toString();
        p.totalSize = total;
        p.outputPath = m_services.path(file);
        p.maxConnections = connections;
        p.existingProgress = std::move(existing);
        return p;
    }

    // Starts a task that has not ended on `events` yet and waits for its one end.
    std::optional<End> run(DownloadEngine &engine, qint64 id, const ProgressiveDownloadPlan &p, qint64 speedLimit = 0,
                           test::RecordingEvents *events = nullptr, std::chrono::milliseconds timeout = 60s) {
        test::RecordingEvents &recorded = events ? *events : m_events;
        EXPECT_EQ(recorded.endCount(id), 0);
        EXPECT_TRUE(engine.startDownload(id, p, speedLimit).has_value());
        const auto end = recorded.waitForEnd(id, timeout);
        EXPECT_TRUE(engine.waitUntilIdle(10s));
        EXPECT_EQ(recorded.endCount(id), 1) << "a task ends exactly once";
        EXPECT_EQ(recorded.reportsAfterEnd(id), 0) << "nothing follows the end";
        return end;
    }

    std::optional<TaskProgress> storedProgress(qint64 id) {
        const auto record = m_services.services().taskStore->fetchTask(id).value_or(std::nullopt);
        if (!record || !record->progressJson)
            return std::nullopt;
        return decodeTaskProgress(*record->progressJson);
    }

    test::TestServices m_services;
    test::RecordingEvents m_events;
    TestHttpServer m_server;
};

TEST_F(DownloadEngineTest, SequentialStreamsOpenEndedAndChunked) {
    const QByteArray body = patternBytes(300'000);
    m_server.serveBytes(QStringLiteral("/file"), body);
    struct Case {
        const char *name;
        bool totalKnown;
        qint64 chunk;
    };
    const Case cases[] = {
        {"open-ended, size known", true, 0},
        {"open-ended, size unknown", false, 0},
        {"chunked, size known", true, 65'536},
        {"chunked, size unknown", false, 65'536},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine(c.chunk ? std::make_shared<FixedChunkStrategy>(c.chunk) : nullptr);
        const size_t before = m_server.requests().size();
        const qint64 id = m_services.newTask();
        expectCompleteWith(run(*engine, id, plan(m_server.url(QStringLiteral("/file")), c.totalKnown ? body.size() : 0,
                                                 QStringLiteral("seq%1.bin").arg(round++))),
                           body);
        // An unknown size is reported as 0 until the server names it, then as the server's.
        for (const DownloadProgress &report : m_events.progress(id)) {
            if (c.totalKnown || report.totalBytes != 0) {
                EXPECT_EQ(report.totalBytes, body.size());
            }
        }

        const auto requests = m_server.requests();
        std::vector<test::RecordedRequest> mine(requests.begin() + qsizetype(before), requests.end());
        if (c.chunk == 0) {
            ASSERT_EQ(mine.size(), 1u);
            const auto range = requestedRange(mine[0]);
            if (c.totalKnown)
                EXPECT_EQ(range, (std::pair<qint64, qint64>{0, body.size() - 1}));
            else
                EXPECT_FALSE(range) << "a fresh open-ended download sends no Range";
            continue;
        }
        // Ranged chunks: contiguous, each between 95% of the cap and the cap.
        qint64 expectedStart = 0;
        for (const auto &request : mine) {
            const auto range = requestedRange(request);
            ASSERT_TRUE(range);
            EXPECT_EQ(range->first, expectedStart);
            const qint64 length = range->second - range->first + 1;
            EXPECT_LE(length, c.chunk);
            if (range->second < body.size() - 1) {
                EXPECT_GE(length, c.chunk * 95 / 100);
            }
            expectedStart = range->second + 1;
        }
        EXPECT_GE(expectedStart, body.size());
    }
}

TEST_F(DownloadEngineTest, ParallelRangesSplitTheFile) {
    struct Case {
        qint64 size;
        int connections;
    };
    // Ranges of more than 8 MiB go in several requests, one after the other.
    const Case cases[] = {{6'000'001, 4}, {20'000'000, 2}};
    auto engine = makeEngine();
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray body = patternBytes(c.size);
        const QString path = QStringLiteral("/big%1").arg(round);
        m_server.serveBytes(path, body);
        expectCompleteWith(run(*engine, m_services.newTask(), plan(m_server.url(path), body.size(), QStringLiteral("p%1.bin").arg(round++), c.connections)),
                           body);

        QList<std::pair<qint64, qint64>> ranges;
        for (const auto &request : m_server.requestsTo(path))
            ranges.append(requestedRange(request).value_or(std::pair<qint64, qint64>{-1, -1}));
        std::sort(ranges.begin(), ranges.end());
        QList<std::pair<qint64, qint64>> expected;
        for (const ChunkProgress &chunk : DownloadEngine::buildParallelChunkList(body.size(), 0, c.connections)) {
            for (qint64 start = chunk.rangeStart; start <= chunk.rangeEnd; start += 8 * 1024 * 1024)
                expected.append({start, std::min(chunk.rangeEnd, start + 8 * 1024 * 1024 - 1)});
        }
        EXPECT_EQ(ranges, expected);
    }
}

TEST_F(DownloadEngineTest, PauseStoresTheRecordAndTheNextStartResumesFromIt) {
    struct Case {
        const char *name;
        qint64 size;
        int connections;
    };
    const Case cases[] = {{"sequential", 3'000'000, 1}, {"parallel", 6'000'000, 3}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = patternBytes(c.size);
        const QString path = QStringLiteral("/pause%1").arg(round);
        TestResponse slow;
        slow.body = body;
        slow.bytesPerSecond = 1'000'000;
        m_server.serve(path, slow);
        auto engine = makeEngine();
        const qint64 id = m_services.newTask();
        const auto first = plan(m_server.url(path), body.size(), QStringLiteral("pause%1.bin").arg(round++), c.connections);
        ASSERT_TRUE(engine->startDownload(id, first, 0));
        // The timer reports and writes the record while the task runs.
        ASSERT_TRUE(m_events.waitForProgress(id, c.size / 5, 20s));
        ASSERT_TRUE(test::waitUntil([&] { return storedProgress(id).has_value(); }, 20s));
        ASSERT_TRUE(engine->pauseDownload(id));
        EXPECT_FALSE(engine->pauseDownload(id)) << "a second pause finds nothing to stop";
        EXPECT_TRUE(engine->runningTaskIds().empty());
        ASSERT_TRUE(engine->waitUntilIdle(10s));
        EXPECT_EQ(m_events.endCount(id), 0) << "pause ends a task without an event";
        // Each report: the size, the bytes so far, and a rate that is there exactly when bytes
        // arrived since the report before.
        qint64 previous = 0;
        for (const DownloadProgress &report : m_events.progress(id)) {
            EXPECT_EQ(report.totalBytes, c.size);
            EXPECT_GE(report.downloadedBytes, previous);
            EXPECT_EQ(report.bytesPerSecond > 0, report.downloadedBytes > previous);
            previous = report.downloadedBytes;
        }

        const auto record = m_services.services().taskStore->fetchTask(id).value_or(std::nullopt);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status, QStringLiteral("paused"));
        const auto stored = storedProgress(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(record->downloadedSize, stored->downloadedBytes());
        EXPECT_EQ(stored->totalSize, c.size);
        EXPECT_EQ(stored->chunks.size(), c.connections == 1 ? 1 : c.connections);
        EXPECT_GT(stored->downloadedBytes(), 0);
        EXPECT_LT(stored->downloadedBytes(), c.size);
        // What the record claims is on disk.
        const QByteArray partial = readFile(first.outputPath);
        for (const ChunkProgress &chunk : stored->chunks)
            EXPECT_EQ(partial.mid(chunk.rangeStart, chunk.downloaded), body.mid(chunk.rangeStart, chunk.downloaded));

        const size_t before = m_server.requestsTo(path).size();
        m_server.serveBytes(path, body);
        auto second = first;
        second.existingProgress = stored;
        expectCompleteWith(run(*engine, id, second), body);
        // Every request of the second run starts where the record left off.
        std::set<qint64> expectedStarts;
        for (const ChunkProgress &chunk : stored->chunks)
            if (chunk.downloaded < chunk.length())
                expectedStarts.insert(chunk.rangeStart + chunk.downloaded);
        std::set<qint64> starts;
        const auto requests = m_server.requestsTo(path);
        for (size_t i = before; i < requests.size(); ++i)
            starts.insert(requestedRange(requests[i]).value_or(std::pair<qint64, qint64>{-1, -1}).first);
        if (c.connections == 1)
            EXPECT_EQ(*starts.begin(), *expectedStarts.begin());
        else
            EXPECT_EQ(starts, expectedStarts);
    }
}

TEST_F(DownloadEngineTest, ResumeFromTheFileOnlyWithoutContraryRecord) {
    const QByteArray body = patternBytes(500'000);
    m_server.serveBytes(QStringLiteral("/f"), body);
    auto engine = makeEngine();
    struct Case {
        const char *name;
        QByteArray onDisk;
        std::optional<TaskProgress> record;
        qint64 firstRangeStart;
    };
    QByteArray wrong = body.left(400'000);
    wrong[10] = char(wrong[10] ^ 0x55);
    const Case cases[] = {
        {"empty record: the file is the prefix", body.left(400'000), TaskProgress{{}, body.size()}, 400'000},
        {"no record: the file is emptied", body.left(400'000), std::nullopt, 0},
        {"record for another total: restart", wrong, TaskProgress{{ChunkProgress{0, 0, 399'999, 400'000, true}}, 400'000}, 0},
        {"file longer than the total: restart", body + QByteArray(100, 'x'), TaskProgress{{}, body.size()}, 0},
        {"preallocated file, record says nothing yet", QByteArray(body.size(), '\0'),
         TaskProgress{{ChunkProgress{0, 0, body.size() - 1, 0, false}}, body.size()}, 0},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = QStringLiteral("resume%1.bin").arg(round++);
        ASSERT_TRUE(writeFile(m_services.path(file), c.onDisk));
        const size_t before = m_server.requestsTo(QStringLiteral("/f")).size();
        expectCompleteWith(run(*engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/f")), body.size(), file, 1, c.record)),
                           body);
        const auto requests = m_server.requestsTo(QStringLiteral("/f"));
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requestedRange(requests[before]).value_or(std::pair<qint64, qint64>{-1, -1}).first, c.firstRangeStart);
    }
}

TEST_F(DownloadEngineTest, Forbidden403ShrinksTheChunkOfRestrictedMediaURLs) {
    const QByteArray body = patternBytes(3'000'000);
    TestResponse strict;
    strict.body = body;
    strict.forbidLongerThan = 1'100'000;
    m_server.serve(QStringLiteral("/videoplayback"), strict);
    auto engine = makeEngine();
    auto p = plan(m_server.url(QStringLiteral("/videoplayback?host=rr1.googlevideo.com&c=ANDROID&itag=137")), body.size(),
                  QStringLiteral("yt.bin"), 4);
    DownloadRequestProfile profile;
    profile.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo};
    profile.cookiePolicy = DownloadCookiePolicy::none;
    p.requestProfile = profile;
    expectCompleteWith(run(*engine, m_services.newTask(), p), body);

    const auto requests = m_server.requestsTo(QStringLiteral("/videoplayback"));
    ASSERT_GE(requests.size(), 5u);
    // 4 MiB and 2 MiB are refused (the ranges reach the end of the 3 MB file), then 1 MiB chunks.
    qint64 refused = 0;
    for (const auto &request : requests) {
        const auto range = requestedRange(request);
        ASSERT_TRUE(range);
        if (range->second - range->first + 1 > strict.forbidLongerThan)
            ++refused;
        else
            EXPECT_LE(range->second - range->first + 1, 1'048'576);
    }
    EXPECT_EQ(refused, 2);
}

TEST_F(DownloadEngineTest, RedirectToAnotherHostRescopesCookiesAndKeepsTheRange) {
    TestHttpServer other;
    ASSERT_TRUE(other.start());
    const QByteArray body = patternBytes(200'000);
    other.serveBytes(QStringLiteral("/file"), body);
    m_server.serveBytes(QStringLiteral("/file"), body);
    m_services.services().cookieStore->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}},
                                                   QStringLiteral("127.0.0.1"));

    struct Case {
        const char *name;
        QString startHost;
        QString targetHost;
        bool cookieAtStart;
        bool cookieAtTarget;
    };
    const Case cases[] = {
        {"site host to a foreign host", QStringLiteral("127.0.0.1"), QStringLiteral("localhost"), true, false},
        {"foreign host to the site host", QStringLiteral("localhost"), QStringLiteral("127.0.0.1"), false, true},
    };
    auto engine = makeEngine();
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString hop = QStringLiteral("/hop%1").arg(round);
        m_server.redirect(hop, QStringLiteral("http://%1:%2/file").arg(c.targetHost).arg(other.port()).toUtf8());
        const QString file = QStringLiteral("redirect%1.bin").arg(round++);
        ASSERT_TRUE(writeFile(m_services.path(file), body.left(1000)));
        auto p = plan(QUrl(QStringLiteral("http://%1:%2%3").arg(c.startHost).arg(m_server.port()).arg(hop)), body.size(), file, 1,
                      TaskProgress{{}, body.size()});
        DownloadRequestProfile profile;
        profile.sourceSite = QStringLiteral("127.0.0.1");
        p.requestProfile = profile;
        p.headers = {{QStringLiteral("Cookie"), QStringLiteral("leaked=1")}};
        const size_t before = other.requestsTo(QStringLiteral("/file")).size();
        expectCompleteWith(run(*engine, m_services.newTask(), p), body);

        const auto first = m_server.requestsTo(hop).back();
        const auto second = other.requestsTo(QStringLiteral("/file")).at(before);
        EXPECT_EQ(first.header("Cookie").has_value(), c.cookieAtStart);
        EXPECT_EQ(second.header("Cookie").has_value(), c.cookieAtTarget);
        if (c.cookieAtStart) {
            EXPECT_EQ(first.header("Cookie"), QByteArray("sid=abc"));
        }
        if (c.cookieAtTarget) {
            EXPECT_EQ(second.header("Cookie"), QByteArray("sid=abc"));
        }
        EXPECT_EQ(first.header("Range"), QByteArray("bytes=1000-199999"));
        EXPECT_EQ(second.header("Range"), QByteArray("bytes=1000-199999"));
    }
}

// The site's headers (here an Authorization and a token of its own) were given for the task's
// URL: a redirect to another origin, every later hop there and every later chunk sent straight to
// where the redirect led go without them; a redirect within the origin keeps them.
TEST_F(DownloadEngineTest, CredentialsStayOnTheOriginTheyWereGivenFor) {
    TestHttpServer other;
    ASSERT_TRUE(other.start());
    const QByteArray body = patternBytes(2'500'000);
    other.serveBytes(QStringLiteral("/file"), body);
    other.redirect(QStringLiteral("/hop"), "/file");
    m_server.serveBytes(QStringLiteral("/file"), body);

    struct Case {
        const char *name;
        QUrl target;
        int connections;
        bool credentialsAtTarget;
    };
    const Case cases[] = {
        {"to another origin, in chunks", other.url(QStringLiteral("/file")), 1, false},
        {"to another origin and on within it", other.url(QStringLiteral("/hop")), 1, false},
        {"to another origin, in parallel ranges", other.url(QStringLiteral("/file")), 3, false},
        {"within the origin", m_server.url(QStringLiteral("/file")), 1, true},
    };
    // Sequential downloads take three chunks: the later ones go straight to the redirect's target.
    auto engine = makeEngine(std::make_shared<FixedChunkStrategy>(1'000'000));
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString start = QStringLiteral("/start%1").arg(round);
        m_server.redirect(start, c.target.toEncoded());
        auto p = plan(m_server.url(start), body.size(), QStringLiteral("credentials%1.bin").arg(round++), c.connections);
        DownloadRequestProfile profile;
        profile.userAgent = QStringLiteral("UA/1");
        profile.cookiePolicy = DownloadCookiePolicy::none;
        profile.httpHeaders = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")},
                               {QStringLiteral("X-Site-Token"), QStringLiteral("t")},
                               {QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/watch")}};
        p.requestProfile = profile;
        p.headers = {{QStringLiteral("X-Fallback"), QStringLiteral("f")}};
        TestHttpServer *const targetServer = c.credentialsAtTarget ? &m_server : &other;
        const size_t before = targetServer->requestsTo(QStringLiteral("/file")).size();
        expectCompleteWith(run(*engine, m_services.newTask(), p), body);

        std::vector<test::RecordedRequest> atTarget = targetServer->requestsTo(QStringLiteral("/file"));
        atTarget.erase(atTarget.begin(), atTarget.begin() + qsizetype(before));
        if (c.target.path() == QLatin1String("/hop")) {
            const auto hop = other.requestsTo(QStringLiteral("/hop"));
            atTarget.insert(atTarget.end(), hop.begin(), hop.end());
        }
        EXPECT_GE(atTarget.size(), 3u) << "three chunks or ranges";
        const auto sent = m_server.requestsTo(start);
        ASSERT_FALSE(sent.empty());
        for (const auto &request : sent)
            EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer secret"));
        for (const auto &request : atTarget) {
            SCOPED_TRACE(request.path.toStdString() + " " + request.header("Range").value_or("").toStdString());
            for (const char *name : {"Authorization", "X-Site-Token", "X-Fallback"})
                EXPECT_EQ(request.header(name).has_value(), c.credentialsAtTarget) << name;
            EXPECT_EQ(request.header("User-Agent"), QByteArray("UA/1"));
            EXPECT_EQ(request.header("Referer"), QByteArray("http://127.0.0.1/watch"));
        }
    }
}

TEST_F(DownloadEngineTest, FaultsEndInRetryOrFailureNeverInAWrongFile) {
    const QByteArray body = patternBytes(300'000);
    TestResponse dropping;
    dropping.body = body;
    dropping.dropAfterBytes = 100'000;
    m_server.serve(QStringLiteral("/drop"), dropping);
    TestResponse stalling;
    stalling.body = body.left(150'000);
    stalling.stallAfterBytes = 50'000;
    stalling.stallMs = 10'000;
    m_server.serve(QStringLiteral("/stall"), stalling);
    m_server.redirect(QStringLiteral("/loop"), "/loop");
    TestResponse noRanges;
    noRanges.body = body;
    noRanges.supportsRanges = false;
    m_server.serve(QStringLiteral("/noranges"), noRanges);
    for (int status : {403, 404, 500, 503}) {
        TestResponse failing;
        failing.status = status;
        failing.body = "no";
        m_server.serve(QStringLiteral("/status%1").arg(status), failing);
    }

    auto timing = fastTiming();
    timing.maxAttempts = 4;
    timing.requestIdleTimeout = 3s;
    auto engine = makeEngine(nullptr, timing);

    // Retried from where they stopped, then whole.
    {
        SCOPED_TRACE("mid-body drop");
        expectCompleteWith(run(*engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/drop")), body.size(), QStringLiteral("drop.bin"))), body);
        QList<qint64> starts;
        for (const auto &request : m_server.requestsTo(QStringLiteral("/drop")))
            starts.append(requestedRange(request)->first);
        EXPECT_EQ(starts, (QList<qint64>{0, 100'000, 200'000}));
    }
    {
        SCOPED_TRACE("stall");
        expectCompleteWith(run(*engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/stall")), 150'000, QStringLiteral("stall.bin"))),
                           body.left(150'000));
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/stall")).size(), 3u);
    }
    {
        SCOPED_TRACE("server without ranges, resumed sequentially");
        ASSERT_TRUE(writeFile(m_services.path(QStringLiteral("noranges.bin")), body.left(120'000)));
        expectCompleteWith(run(*engine, m_services.newTask(),
                               plan(m_server.url(QStringLiteral("/noranges")), body.size(), QStringLiteral("noranges.bin"), 1,
                                    TaskProgress{{}, body.size()})),
                           body);
    }

    // Failures, after the retries of the stream (where a retry may help), each with the code,
    // the error's own text and the request's host and status for the log.
    const QString host = QStringLiteral("host=127.0.0.1");
    struct Failing {
        QString path;
        EngineFailure expected;
        size_t requests;
    };
    const auto http = [&](int status) {
        return EngineFailure{Code::httpStatus, QStringLiteral("HTTP %1").arg(status),
                             QStringLiteral("%1 status=%2").arg(host).arg(status), status};
    };
    const Failing failing[] = {
        {QStringLiteral("/status403"), http(403), 4},
        {QStringLiteral("/status404"), http(404), 4},
        {QStringLiteral("/status500"), http(500), 4},
        {QStringLiteral("/status503"), http(503), 4},
        // What no retry changes fails at its first answer: one request and its 20 redirects.
        {QStringLiteral("/loop"), {Code::redirects, QStringLiteral("more than 20 redirects"), host + QStringLiteral(" status=302")},
         21},
    };
    int round = 0;
    for (const Failing &f : failing) {
        SCOPED_TRACE(f.path.toStdString());
        EXPECT_EQ(text(failureOf(run(*engine, m_services.newTask(),
                                     plan(m_server.url(f.path), body.size(), QStringLiteral("fail%1.bin").arg(round++))))),
                  text(f.expected));
        EXPECT_EQ(m_server.requestsTo(f.path).size(), f.requests);
    }

    // Failures found before any request.
    {
        SCOPED_TRACE("output folder missing");
        ProgressiveDownloadPlan p = plan(m_server.url(QStringLiteral("/drop")), body.size(), QStringLiteral("none/x.bin"));
        const EngineFailure failure = failureOf(run(*engine, m_services.newTask(), p));
        EXPECT_EQ(failure.code, Code::fileSystem) << failure.message.toStdString();
    }
    {
        SCOPED_TRACE("unusable URL");
        ProgressiveDownloadPlan p = plan(m_server.url(QStringLiteral("/drop")), body.size(), QStringLiteral("bad.bin"));
        p.url = QStringLiteral("http:///nohost");
        const EngineFailure failure = failureOf(run(*engine, m_services.newTask(), p));
        EXPECT_EQ(failure.code, Code::invalidInput) << failure.message.toStdString();
    }

    // A server that ignores ranges can only send the file whole: a parallel run, new or resumed
    // from a record of ranges, starts over as one stream from byte 0, as one connection does.
    const QByteArray big = patternBytes(6'000'000);
    TestResponse bigNoRanges;
    bigNoRanges.body = big;
    bigNoRanges.supportsRanges = false;
    m_server.serve(QStringLiteral("/bignoranges"), bigNoRanges);
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed parallel run" : "new parallel run");
        const QString name = resumed ? QStringLiteral("bnr-resumed.bin") : QStringLiteral("bnr.bin");
        std::optional<TaskProgress> stored;
        if (resumed) {
            // Four ranges a third done each, the rest of the file still zeros.
            TaskProgress progress{DownloadEngine::buildParallelChunkList(big.size(), 0, 4), big.size()};
            QByteArray onDisk(big.size(), '\0');
            for (ChunkProgress &chunk : progress.chunks) {
                chunk.downloaded = chunk.length() / 3;
                onDisk.replace(chunk.rangeStart, chunk.downloaded, big.mid(chunk.rangeStart, chunk.downloaded));
            }
            ASSERT_TRUE(writeFile(m_services.path(name), onDisk));
            stored = progress;
        }
        const size_t before = m_server.requestsTo(QStringLiteral("/bignoranges")).size();
        expectCompleteWith(run(*engine, m_services.newTask(),
                               plan(m_server.url(QStringLiteral("/bignoranges")), big.size(), name, 4, stored)),
                           big);
        // The last request asked for the file from its start.
        const auto requests = m_server.requestsTo(QStringLiteral("/bignoranges"));
        ASSERT_GT(requests.size(), before);
        const auto range = requestedRange(requests.back());
        EXPECT_TRUE(!range || range->first == 0) << range->first;
    }

    // A parallel range that loses its connection fails the task once.
    TestResponse bigDrop;
    bigDrop.body = big;
    bigDrop.dropAfterBytes = 500'000;
    m_server.serve(QStringLiteral("/bigdrop"), bigDrop);
    const EngineFailure dropped = failureOf(run(*engine, m_services.newTask(),
                                                plan(m_server.url(QStringLiteral("/bigdrop")), big.size(), QStringLiteral("bd.bin"), 3)));
    EXPECT_EQ(dropped.code, Code::network) << dropped.message.toStdString();
    EXPECT_EQ(dropped.detail, host + QStringLiteral(" status=206"));
}

// A refusal that no retry changes ends the task at its first answer, one connection or several:
// the server sees one attempt. One that a retry may mend is asked again after each wait, and
// every wait is reported as it begins (the retry about to be made, of how many, and why). The
// waits here are a few milliseconds: no test waits out the real ones.
TEST_F(DownloadEngineTest, RefusalsThatNoRetryChangesFailAtTheFirstAnswer) {
    const QByteArray body = patternBytes(3 * 1024 * 1024);
    const auto answer = [&](int status, TestHeaders headers = {}) {
        TestResponse response;
        response.status = status;
        response.body = status == 200 ? body : QByteArray("no");
        response.headers = std::move(headers);
        return response;
    };
    TestHeaders bigHead;
    for (int i = 0; i < 300; ++i)
        bigHead.append({"X-Filler-" + QByteArray::number(i), QByteArray(1000, 'h')});
    // Every path is the first of its attempt: a redirect goes on to a path of its own.
    m_server.redirect(QStringLiteral("/loop"), "/loop-hop");
    m_server.redirect(QStringLiteral("/loop-hop"), "/loop-hop");
    m_server.redirect(QStringLiteral("/to-file"), "file:///etc/passwd");
    m_server.serve(QStringLiteral("/big-head"), answer(200, bigHead));
    m_server.serve(QStringLiteral("/long-line"), answer(200, {{"X-Filler", QByteArray(200 * 1024, 'h')}}));
    m_server.serve(QStringLiteral("/bad-length"), answer(200, {{"Content-Length", "abc"}}));
    for (int status : {400, 401, 403, 404, 408, 410, 429, 503})
        m_server.serve(QStringLiteral("/status%1").arg(status), answer(status));
    TestResponse dropped;
    dropped.body = body;
    dropped.dropAfterBytes = 0;
    m_server.serve(QStringLiteral("/dropped"), dropped);

    auto timing = fastTiming();
    timing.maxAttempts = 3;
    auto engine = makeEngine(nullptr, timing);
    const struct {
        const char *path;
        Code code;
        int status;
        bool retried;
    } cases[] = {
        {"/loop", Code::redirects, 0, false},
        {"/to-file", Code::invalidInput, 0, false},
        {"/big-head", Code::badResponse, 0, false},
        {"/long-line", Code::badResponse, 0, false},
        {"/bad-length", Code::badResponse, 0, false},
        {"/status400", Code::httpStatus, 400, false},
        {"/status401", Code::httpStatus, 401, false},
        {"/status410", Code::httpStatus, 410, false},
        {"/status403", Code::httpStatus, 403, true},
        {"/status404", Code::httpStatus, 404, true},
        {"/status408", Code::httpStatus, 408, true},
        {"/status429", Code::httpStatus, 429, true},
        {"/status503", Code::httpStatus, 503, true},
        {"/dropped", Code::network, 0, true},
    };
    int round = 0;
    for (const auto &c : cases) {
        for (int connections : {1, 4}) {
            SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(connections) + " connections");
            const QString path = QString::fromLatin1(c.path);
            const size_t before = m_server.requestsTo(path).size();
            const qint64 id = m_services.newTask();
            const EngineFailure failure = failureOf(
                run(*engine, id, plan(m_server.url(path), body.size(), QStringLiteral("refused%1.bin").arg(round++), connections)));
            EXPECT_EQ(failure.code, c.code) << text(failure);
            EXPECT_EQ(failure.httpStatus, c.status) << text(failure);
            const auto requests = m_server.requestsTo(path);
            QList<DownloadRetry> expected;
            if (connections == 1) {
                const int attempts = c.retried ? timing.maxAttempts : 1;
                EXPECT_EQ(requests.size() - before, size_t(attempts));
                for (int attempt = 1; attempt < attempts; ++attempt)
                    expected.append({id, attempt, timing.maxAttempts - 1, failure, 0});
            } else {
                // Parallel ranges are never retried: no range is asked for twice (the first
                // failure stops the ranges that have not asked yet).
                std::set<QByteArray> ranges;
                for (size_t i = before; i < requests.size(); ++i)
                    EXPECT_TRUE(ranges.insert(requests[i].header("Range").value_or("none")).second);
                EXPECT_GE(ranges.size(), 1u);
            }
            EXPECT_EQ(m_events.retries(id), expected);
        }
    }
}

// A retry is reported when its wait begins, so that the task can show it for the whole wait;
// a pause ends the wait at once, with no further report.
TEST_F(DownloadEngineTest, ARetryIsReportedAsItsWaitBegins) {
    const QByteArray body = patternBytes(100'000);
    TestResponse dropping;
    dropping.body = body;
    dropping.dropAfterBytes = 40'000;
    m_server.serve(QStringLiteral("/drops"), dropping);
    auto timing = fastTiming();
    timing.retryDelayUnit = std::chrono::hours(1);
    auto engine = makeEngine(nullptr, timing);
    const qint64 id = m_services.newTask();
    ASSERT_TRUE(engine->startDownload(id, plan(m_server.url(QStringLiteral("/drops")), body.size(), QStringLiteral("drops.bin")), 0));
    ASSERT_TRUE(m_events.waitForRetry(id));
    const QList<DownloadRetry> retries = m_events.retries(id);
    ASSERT_EQ(retries.size(), 1);
    EXPECT_EQ(retries[0].attempt, 1);
    EXPECT_EQ(retries[0].attempts, timing.maxAttempts - 1);
    EXPECT_EQ(retries[0].failure.code, Code::network) << text(retries[0].failure);
    // The bytes before the drop stay: progress past them is the retry at work.
    EXPECT_EQ(retries[0].downloadedBytes, 40'000);
    EXPECT_TRUE(engine->pauseDownload(id));
    EXPECT_TRUE(engine->waitUntilIdle(10s));
    EXPECT_FALSE(m_events.hasEnded(id));
    EXPECT_EQ(m_events.retries(id).size(), 1);
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/drops")).size(), 1u);
}

// A ranged answer counts only when it says which bytes it holds: a 206 without Content-Range
// (here the resource from byte 0) and a multipart one (its framing around the part) fail their
// request, one connection or several, and the task fails after its retries instead of ending
// "completed" with the wrong bytes.
TEST_F(DownloadEngineTest, RangeAnswersThatDoNotNameTheirBytesFail) {
    const QByteArray body = patternBytes(4 * 1024 * 1024);
    TestResponse unnamed;
    unnamed.status = 206;
    unnamed.body = body;
    unnamed.supportsRanges = false;
    m_server.serve(QStringLiteral("/unnamed"), unnamed);
    TestResponse multipart;
    multipart.status = 206;
    multipart.supportsRanges = false;
    multipart.contentType = "multipart/byteranges; boundary=SEP";
    multipart.body = "--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-" +
                     QByteArray::number(body.size() - 1) + "/" + QByteArray::number(body.size()) + "\r\n\r\n" + body +
                     "\r\n--SEP--\r\n";
    m_server.serve(QStringLiteral("/multipart"), multipart);

    auto timing = fastTiming();
    timing.maxAttempts = 2;
    auto engine = makeEngine(nullptr, timing);
    int round = 0;
    for (const QString &path : {QStringLiteral("/unnamed"), QStringLiteral("/multipart")}) {
        for (int connections : {1, 4}) {
            SCOPED_TRACE(path.toStdString() + " with " + std::to_string(connections) + " connections");
            const EngineFailure failure =
                failureOf(run(*engine, m_services.newTask(),
                              plan(m_server.url(path), body.size(), QStringLiteral("unnamed%1.bin").arg(round++), connections)));
            EXPECT_EQ(failure.code, Code::incomplete) << text(failure);
            EXPECT_EQ(failure.message, QStringLiteral("206 响应没有说明字节范围"));
        }
    }
}

// A disk that takes no more bytes (/dev/full stands in for it) fails the task with the cause
// named; the hidden working file goes with the failure, a file under its final name stays.
TEST_F(DownloadEngineTest, AFullDiskIsNamedAndTheWorkingFileRemoved) {
    const QByteArray body = patternBytes(200'000);
    m_server.serveBytes(QStringLiteral("/file"), body);
    auto engine = makeEngine();
    // The cause alone: the reason the user reads says what could not be written.
    const QString noSpace = L(QStringLiteral("error.writeCause.noSpace"));
    const struct {
        const char *name;
        QString file;
        bool removed;
    } cases[] = {
        {"working file", QStringLiteral(".41.dl"), true},
        {"final name", QStringLiteral("final.bin"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = m_services.path(c.file);
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), path));
        // A record without claims keeps the (empty) file, so the bytes go to the full device.
        const EngineFailure failure = failureOf(run(*engine, m_services.newTask(),
                                                    plan(m_server.url(QStringLiteral("/file")), body.size(), c.file, 1,
                                                         TaskProgress{{}, body.size()})));
        EXPECT_EQ(failure.code, Code::fileSystem);
        EXPECT_EQ(failure.message, noSpace);
        EXPECT_EQ(QFileInfo(path).isSymLink(), !c.removed);
        EXPECT_TRUE(QFileInfo(QStringLiteral("/dev/full")).exists());
    }

    // The causes a write reports, in the words the user reads.
    const struct {
        int error;
        const char *cause;
    } causes[] = {{ENOSPC, "error.writeCause.noSpace"}, {EDQUOT, "error.writeCause.noSpace"},
                  {EROFS, "error.writeCause.readOnly"}, {EACCES, "error.writeCause.noPermission"},
                  {EFBIG, "error.writeCause.tooLarge"}};
    for (const auto &c : causes)
        EXPECT_EQ(outputFileWriteFailed(c.error).message, L(QString::fromLatin1(c.cause))) << c.cause;
    EXPECT_TRUE(outputFileWriteFailed(EIO).message.contains(QString::fromLocal8Bit(std::strerror(EIO))));
}

// A failed working file that holds no downloaded byte goes with the failure, also when it was
// laid out at the file's full size for the ranges before the server refused them; one that
// holds downloaded bytes stays for a later resume.
TEST_F(DownloadEngineTest, AFailedWorkingFileStaysOnlyWhenItHoldsDownloadedBytes) {
    const QByteArray big = patternBytes(6'000'000);
    TestResponse gone;
    gone.status = 404;
    gone.body = "no";
    m_server.serve(QStringLiteral("/gone"), gone);
    TestResponse dropping;
    dropping.body = big;
    dropping.dropAfterBytes = 500'000;
    m_server.serve(QStringLiteral("/drops"), dropping);
    auto timing = fastTiming();
    timing.maxAttempts = 1;
    auto engine = makeEngine(nullptr, timing);

    const struct {
        const char *name;
        const char *path;
        const char *file;
        int connections;
        bool kept;
    } cases[] = {
        {"ranges refused at once", "/gone", ".61.dl", 3, false},
        {"one stream refused at once", "/gone", ".62.dl", 1, false},
        {"ranges dropped after some bytes", "/drops", ".63.dl", 3, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = m_services.newTask();
        failureOf(run(*engine, id,
                      plan(m_server.url(QString::fromLatin1(c.path)), big.size(), QString::fromLatin1(c.file),
                           c.connections)));
        EXPECT_EQ(QFileInfo::exists(m_services.path(QString::fromLatin1(c.file))), c.kept);
    }
}

TEST_F(DownloadEngineTest, Answer416CompletesOnlyWhenTheBytesAreOnDisk) {
    const QByteArray body = patternBytes(300'000);
    m_server.serveBytes(QStringLiteral("/whole"), body);
    TestResponse always416;
    always416.status = 416;
    always416.headers.append(std::pair<QByteArray, QByteArray>("Content-Range", "bytes */300000"));
    m_server.serve(QStringLiteral("/416"), always416);
    // The same for a resource of 3,000,000 bytes (a 416 that names another size says the
    // resource changed).
    TestResponse always416Big = always416;
    always416Big.headers = {std::pair<QByteArray, QByteArray>("Content-Range", "bytes */3000000")};
    m_server.serve(QStringLiteral("/416big"), always416Big);
    auto timing = fastTiming();
    timing.maxAttempts = 3;
    auto engine = makeEngine(nullptr, timing);

    {
        SCOPED_TRACE("size unknown, the whole file on disk");
        ASSERT_TRUE(writeFile(m_services.path(QStringLiteral("whole.bin")), body));
        expectCompleteWith(run(*engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/whole")), 0, QStringLiteral("whole.bin"), 1, TaskProgress{})),
                           body);
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/whole")).back().header("Range"), QByteArray("bytes=300000-"));
    }
    {
        SCOPED_TRACE("sequential, 50 bytes missing");
        ASSERT_TRUE(writeFile(m_services.path(QStringLiteral("seq416.bin")), body.left(body.size() - 50)));
        const TaskProgress record{{ChunkProgress{0, 0, body.size() - 1, body.size() - 50, false}}, body.size()};
        const EngineFailure failure = failureOf(
            run(*engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/416")), body.size(), QStringLiteral("seq416.bin"), 1, record)));
        EXPECT_EQ(failure.code, Code::httpStatus);
        EXPECT_EQ(failure.message, QStringLiteral("HTTP 416"));
    }
    {
        SCOPED_TRACE("parallel, 60 bytes missing in each range");
        const qint64 size = 3'000'000;
        auto chunks = DownloadEngine::buildParallelChunkList(size, 0, 3);
        QByteArray onDisk = patternBytes(size);
        for (ChunkProgress &chunk : chunks) {
            chunk.downloaded = chunk.length() - 60;
            onDisk.replace(chunk.rangeEnd - 59, 60, QByteArray(60, '\0'));
        }
        ASSERT_TRUE(writeFile(m_services.path(QStringLiteral("par416.bin")), onDisk));
        const EngineFailure failure = failureOf(run(
            *engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/416big")), size, QStringLiteral("par416.bin"), 3, TaskProgress{chunks, size})));
        EXPECT_EQ(failure.code, Code::httpStatus);
        EXPECT_EQ(failure.message, QStringLiteral("HTTP 416"));
    }
}

TEST_F(DownloadEngineTest, SizeChangeBetweenRunsNeverCompletesWithMixedBytes) {
    const QByteArray before = patternBytes(300'000);
    QByteArray after = patternBytes(400'000);
    for (qsizetype i = 0; i < after.size(); i += 4096)
        after[i] = char(after[i] ^ 0x5a);
    m_server.serveBytes(QStringLiteral("/changing"), after);
    auto engine = makeEngine();
    const TaskProgress record{{ChunkProgress{0, 0, before.size() - 1, 100'000, false}}, before.size()};

    ASSERT_TRUE(writeFile(m_services.path(QStringLiteral("changing.bin")), before.left(100'000)));
    const EngineFailure stale = failureOf(run(
        *engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/changing")), before.size(), QStringLiteral("changing.bin"), 1, record)));
    EXPECT_EQ(stale.code, Code::sizeChanged);
    EXPECT_EQ(stale.message, DownloadError::sizeChanged(before.size(), after.size()).description());
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/changing")).size(), 1u) << "no retry can mend it";

    // With the new size the old record no longer counts: the file starts over.
    expectCompleteWith(run(*engine, m_services.newTask(),
                           plan(m_server.url(QStringLiteral("/changing")), after.size(), QStringLiteral("changing.bin"), 1, record)),
                       after);
}

TEST_F(DownloadEngineTest, EstimatedTotalGivesWayToTheServersTotal) {
    // A plan's total may be an estimate (an extractor's approximate size). The server's total
    // decides as long as no byte on disk depends on the estimate.
    struct Case {
        const char *name;
        qint64 realSize;
        qint64 estimate;
        int connections;
        qint64 chunk;  // 0: one open-ended request
    };
    const Case cases[] = {
        {"sequential, estimate too large", 300'000, 320'000, 1, 0},
        {"sequential, estimate too small", 300'000, 280'000, 1, 0},
        {"sequential chunks, estimate too small", 300'000, 100'000, 1, 65'536},
        {"parallel, estimate too large", 6'000'000, 6'500'000, 4, 0},
        {"parallel, estimate too small", 6'000'000, 5'000'000, 4, 0},
        {"parallel estimate of a small file", 1'000'000, 6'000'000, 4, 0},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = patternBytes(c.realSize);
        const QString path = QStringLiteral("/estimated%1").arg(round);
        m_server.serveBytes(path, body);
        auto engine = makeEngine(c.chunk ? std::make_shared<FixedChunkStrategy>(c.chunk) : nullptr);
        const qint64 id = m_services.newTask();
        expectCompleteWith(run(*engine, id, plan(m_server.url(path), c.estimate, QStringLiteral("est%1.bin").arg(round++), c.connections)),
                           body);
        // Once bytes arrive, progress and the stored record name the server's total.
        for (const DownloadProgress &report : m_events.progress(id)) {
            if (report.downloadedBytes > 0) {
                EXPECT_EQ(report.totalBytes, c.realSize);
            }
        }
        if (const auto stored = storedProgress(id); stored && stored->downloadedBytes() > 0) {
            EXPECT_EQ(stored->totalSize, c.realSize);
        }
    }
}

TEST_F(DownloadEngineTest, RateLimitHoldsOverSeveralSeconds) {
    const qint64 limit = 200'000;
    const QByteArray body = patternBytes(3 * limit);
    m_server.serveBytes(QStringLiteral("/limited"), body);
    // Reports every half second: the bytes of each interval are about half of what a second
    // brings, the rate about the rate of the whole download.
    auto timing = fastTiming();
    timing.progressInterval = 500ms;
    auto engine = makeEngine(nullptr, timing);
    const qint64 id = m_services.newTask();
    const auto started = std::chrono::steady_clock::now();
    const auto end = run(*engine, id, plan(m_server.url(QStringLiteral("/limited")), body.size(), QStringLiteral("limited.bin")), limit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expectCompleteWith(end, body);
    const double rate = double(body.size()) / seconds;
    // The limit holds: a slower machine only makes the download slower still. How close the
    // engine comes to the limit is a benchmark figure (bench/http-engine.sh).
    EXPECT_LT(rate, limit * 1.1) << seconds << " s";

    QList<qint64> rates;
    for (const DownloadProgress &report : m_events.progress(id))
        rates.append(report.bytesPerSecond);
    ASSERT_GE(rates.size(), 3) << "about five reports in three seconds";
    std::sort(rates.begin(), rates.end());
    // The reports follow the bytes that arrived, and none shows more than the limit allows.
    const qint64 median = rates.at(rates.size() / 2);
    EXPECT_GT(median, rate * 0.7);
    EXPECT_LT(median, limit * 1.3);
}

TEST_F(DownloadEngineTest, RefusesOtherPlansAndASecondStartOfARunningTask) {
    auto engine = makeEngine();
    const qint64 id = m_services.newTask();
    FragmentPlan fragments;
    ExternalDownloadPlan external;
    external.url = QStringLiteral("rtmp://127.0.0.1/live");
    external.outputPath = m_services.path(QStringLiteral("live.flv"));
    const DownloadExecutionPlan others[] = {fragments, external, MagnetDownloadPlan{QStringLiteral("magnet:?xt=x")}};
    for (const DownloadExecutionPlan &other : others) {
        const auto refused = engine->startDownload(id, other, 0);
        ASSERT_FALSE(refused.has_value()) << planKindName(other).toStdString();
        EXPECT_EQ(refused.error().reason, StartRefused::Reason::unsupportedPlan);
    }
    EXPECT_TRUE(engine->runningTaskIds().empty());
    EXPECT_TRUE(engine->waitUntilIdle(10s));
    EXPECT_EQ(m_events.totalEvents(), 0) << "a refused plan is not reported";

    // A second start of a running task is refused; the first run goes on to its one end.
    const QByteArray body = patternBytes(1'000'000);
    TestResponse slow;
    slow.body = body;
    slow.bytesPerSecond = 2'000'000;
    m_server.serve(QStringLiteral("/slow"), slow);
    const auto p = plan(m_server.url(QStringLiteral("/slow")), body.size(), QStringLiteral("slow.bin"));
    ASSERT_TRUE(engine->startDownload(id, p, 0).has_value());
    EXPECT_EQ(engine->runningTaskIds(), std::vector<qint64>{id});
    const auto again = engine->startDownload(id, p, 0);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().reason, StartRefused::Reason::alreadyRunning);
    expectCompleteWith(m_events.waitForEnd(id), body);
    ASSERT_TRUE(engine->waitUntilIdle(10s));
    EXPECT_EQ(m_events.endCount(id), 1);
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/slow")).size(), 1u);
    EXPECT_TRUE(engine->runningTaskIds().empty());
}

// A URL may carry a user name and password ("http://user:secret@host/..."): the request uses
// them, no log line shows them, whichever way the engine takes (one stream, ranged chunks,
// parallel ranges, a refused plan).
TEST_F(DownloadEngineTest, URLPasswordsNeverReachTheLog) {
    std::mutex lock;
    QStringList lines;
    platform::setLogSinkForTesting([&](const QString &line) {
        std::lock_guard guard(lock);
        lines.append(line);
    });
    struct SinkRemoval {
        ~SinkRemoval() { platform::setLogSinkForTesting({}); }
    } sinkRemoval;

    const QByteArray body = patternBytes(300'000);
    m_server.serveBytes(QStringLiteral("/file"), body);
    QUrl url = m_server.url(QStringLiteral("/file"));
    url.setUserName(QStringLiteral("someone"));
    url.setPassword(QStringLiteral("pa55word"));
    const struct {
        const char *name;
        qint64 chunk;
        int connections;
    } cases[] = {{"one stream", 0, 1}, {"ranged chunks", 65'536, 1}, {"parallel ranges", 0, 3}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = makeEngine(c.chunk ? std::make_shared<FixedChunkStrategy>(c.chunk) : nullptr);
        expectCompleteWith(run(*engine, m_services.newTask(),
                               plan(url, body.size(), QStringLiteral("auth%1.bin").arg(round++), c.connections)),
                           body);
    }
    const QByteArray authorization = "Basic " + QByteArray("someone:pa55word").toBase64();
    for (const test::RecordedRequest &request : m_server.requestsTo(QStringLiteral("/file")))
        EXPECT_EQ(request.header("Authorization"), std::optional<QByteArray>(authorization));

    auto engine = makeEngine();
    ExternalDownloadPlan external;
    external.url = QStringLiteral("rtmp://someone:pa55word@127.0.0.1/live");
    external.outputPath = m_services.path(QStringLiteral("live.flv"));
    EXPECT_FALSE(engine->startDownload(m_services.newTask(), external, 0).has_value());

    std::lock_guard guard(lock);
    const QString shown = QStringLiteral("url=http://127.0.0.1:%1/file").arg(url.port());
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const QString &line) { return line.contains(shown); }))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(std::ranges::any_of(
        lines, [](const QString &line) { return line.contains(QLatin1String("rtmp://127.0.0.1/live")); }));
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(QLatin1String("pa55word"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("someone"))) << line.toStdString();
    }
}

TEST_F(DownloadEngineTest, RequestsGoThroughTheProxyOfTheSettings) {
    m_server.serveBytes(QStringLiteral("/file"), patternBytes(1000));
    int closedPort = 0;
    {
        TestHttpServer closed;
        ASSERT_TRUE(closed.start());
        closedPort = closed.port();
    }
    auto settings = m_services.services().settings;
    settings->setValue(QStringLiteral("useProxy"), true);
    settings->setValue(QStringLiteral("proxyType"), QStringLiteral("http"));
    settings->setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
    settings->setValue(QStringLiteral("proxyPort"), QString::number(closedPort));
    auto timing = fastTiming();
    timing.maxAttempts = 2;
    auto engine = makeEngine(nullptr, timing);

    const EngineFailure failure = failureOf(
        run(*engine, m_services.newTask(), plan(m_server.url(QStringLiteral("/file")), 1000, QStringLiteral("proxied.bin"))));
    EXPECT_EQ(failure.code, Code::network) << failure.message.toStdString();
    EXPECT_TRUE(m_server.requests().empty()) << "nothing went around the proxy";
}

// Once pause or cancel has returned, the task reports nothing more, not even the progress tick
// that was due, while another task of the same engine goes on reporting; and the stop ends the
// task's requests at once, even ones that wait for a server that has stopped sending.
TEST_F(DownloadEngineTest, StoppedTaskEndsItsRequestsAndReportsNothingAfterTheStop) {
    const QByteArray body = patternBytes(6'000'000);
    TestResponse stalled;
    stalled.body = body;
    stalled.stallAfterBytes = 100'000;
    stalled.stallMs = 120'000;
    m_server.serve(QStringLiteral("/stalled"), stalled);
    // The witness stalls too: its ticks go on as long as it runs, whatever the machine's speed.
    m_server.serve(QStringLiteral("/witness"), stalled);
    struct Case {
        const char *name;
        int connections;
        bool pause;
    };
    const Case cases[] = {
        {"sequential, paused", 1, true},
        {"sequential, cancelled", 1, false},
        {"parallel, paused", 3, true},
        {"parallel, cancelled", 3, false},
    };
    // Only a cancelled request ends while the server is silent.
    auto timing = fastTiming();
    timing.requestIdleTimeout = 120s;
    auto engine = makeEngine(nullptr, timing);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 id = m_services.newTask();
        const qint64 witness = m_services.newTask();
        ASSERT_TRUE(engine->startDownload(id, plan(m_server.url(QStringLiteral("/stalled")), body.size(),
                                                   QStringLiteral("stopped%1.bin").arg(round), c.connections),
                                          0));
        ASSERT_TRUE(engine->startDownload(witness, plan(m_server.url(QStringLiteral("/witness")), body.size(),
                                                        QStringLiteral("witness%1.bin").arg(round++)),
                                          0));
        ASSERT_TRUE(m_events.waitForProgress(id, 100'000));
        ASSERT_TRUE(m_events.waitForProgress(witness, 100'000));

        ASSERT_TRUE(c.pause ? engine->pauseDownload(id) : engine->cancelDownload(id));
        const int reportsAtStop = int(m_events.progress(id).size());
        // Several ticks of the witness later, the stopped task still has said nothing.
        const int witnessReports = int(m_events.progress(witness).size());
        ASSERT_TRUE(test::waitUntil([&] { return int(m_events.progress(witness).size()) >= witnessReports + 3; }, 60s));
        EXPECT_EQ(engine->runningTaskIds(), std::vector<qint64>{witness});
        ASSERT_TRUE(engine->cancelDownload(witness));
        const int witnessAtStop = int(m_events.progress(witness).size());
        ASSERT_TRUE(engine->waitUntilIdle(20s)) << "the stalled requests ended with the stop";

        EXPECT_EQ(int(m_events.progress(id).size()), reportsAtStop);
        EXPECT_EQ(int(m_events.progress(witness).size()), witnessAtStop);
        EXPECT_EQ(m_events.endCount(id), 0);
        EXPECT_EQ(m_events.endCount(witness), 0);
        const auto record = m_services.services().taskStore->fetchTask(id).value_or(std::nullopt);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->status == QStringLiteral("paused"), c.pause) << "only pause writes the status";
    }
}

// Start, pause and cancel from several threads at once: every accepted start ends exactly once
// (completion, failure, or the pause or cancel that stopped it), and the file left behind
// resumes to the right bytes.
TEST_F(DownloadEngineTest, RacedStartPauseCancelEndEveryRunExactlyOnce) {
    const QByteArray body = patternBytes(4'000'000);
    const QString path = QStringLiteral("/race");
    TestResponse slow;
    slow.body = body;
    slow.bytesPerSecond = 2'000'000;
    m_server.serve(path, slow);

    const std::vector<std::vector<std::string>> orderings = {
        {"S", "S", "S"},
        {"SP", "P", "C"},
        {"SCS", "PS", "SP"},
        {"SPSPS", "CSC", "SSP"},
        {"S", "C", "SPC"},
    };
    EndLog log;
    auto engine = makeEngine(nullptr, fastTiming(), &log);
    std::mt19937 random(7);
    int round = 0;
    for (const auto &ordering : orderings) {
        for (int repeat = 0; repeat < 4; ++repeat) {
            SCOPED_TRACE(QStringLiteral("ordering %1 repeat %2").arg(&ordering - orderings.data()).arg(repeat).toStdString());
            const qint64 id = m_services.newTask();
            const int connections = 1 + (round % 2) * 2;
            const auto base = plan(m_server.url(path), body.size(), QStringLiteral("race%1.bin").arg(round++), connections);
            std::atomic<int> accepted = 0, stopped = 0;
            std::vector<std::thread> threads;
            for (const std::string &script : ordering) {
                const unsigned seed = random();
                threads.emplace_back([&, script, seed] {
                    std::mt19937 jitter(seed);
                    for (char op : script) {
                        std::this_thread::sleep_for(std::chrono::microseconds(jitter() % 3000));
                        if (op == 'S') {
                            auto p = base;
                            p.existingProgress = storedProgress(id);
                            accepted += engine->startDownload(id, p, 0).has_value() ? 1 : 0;
                        } else if (op == 'P') {
                            stopped += engine->pauseDownload(id) ? 1 : 0;
                        } else {
                            stopped += engine->cancelDownload(id) ? 1 : 0;
                        }
                    }
                });
            }
            for (auto &thread : threads)
                thread.join();
            stopped += engine->cancelDownload(id) ? 1 : 0;
            ASSERT_TRUE(engine->waitUntilIdle(20s));
            const auto ends = log.ends(id);
            EXPECT_EQ(accepted.load(), stopped.load() + int(ends.size()));
            for (const End &end : ends) {
                if (const auto *completion = std::get_if<DownloadCompletion>(&end)) {
                    EXPECT_EQ(completion->sha256, platform::sha256Hex(body));
                }
            }

            // Whatever was left behind resumes to the right file.
            m_server.serveBytes(path, body);
            auto last = base;
            last.existingProgress = storedProgress(id);
            test::RecordingEvents resumed;
            auto resumer = makeEngine(nullptr, fastTiming(), &resumed);
            expectCompleteWith(run(*resumer, id, last, 0, &resumed), body);
            m_server.serve(path, slow);
        }
    }
}

} // namespace
} // namespace tarvio
