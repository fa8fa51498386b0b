#include "engines/download_engine.h"
#include "support/files.h"
#include "engine_test_env.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "support/test_http_server.h"
#include "support/wait.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace tarvio {
namespace {

using test::readFile;
using test::readText;
using test::writeFile;

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestResponse;
using test::patternBytes;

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

struct Ended {
    qint64 taskId = 0;
    bool completed = false;
    QString path;
    QString sha256;
    std::optional<DownloadFailure> failure;
};

// Records what an engine reports.
class Recorder {
public:
    void attach(DownloadEngine &engine) {
        engine.onComplete = [this](qint64 id, const QString &path, const QString &sha) {
            std::lock_guard guard(m_lock);
            m_ended.push_back({id, true, path, sha, std::nullopt});
        };
        engine.onFailed = [this](qint64 id, const DownloadFailure &failure) {
            std::lock_guard guard(m_lock);
            m_ended.push_back({id, false, {}, {}, failure});
        };
        engine.onProgress = [this](qint64 id, qint64 downloaded, qint64 total, qint64 delta) {
            std::lock_guard guard(m_lock);
            m_lastDownloaded[id] = downloaded;
            m_lastTotal[id] = total;
            m_deltaSum[id] += delta;
        };
    }
    std::vector<Ended> ended(qint64 id) {
        std::lock_guard guard(m_lock);
        std::vector<Ended> result;
        for (const Ended &e : m_ended)
            if (e.taskId == id)
                result.push_back(e);
        return result;
    }
    qint64 lastDownloaded(qint64 id) {
        std::lock_guard guard(m_lock);
        return m_lastDownloaded.contains(id) ? m_lastDownloaded[id] : -1;
    }
    qint64 lastTotal(qint64 id) {
        std::lock_guard guard(m_lock);
        return m_lastTotal[id];
    }
    qint64 deltaSum(qint64 id) {
        std::lock_guard guard(m_lock);
        return m_deltaSum[id];
    }

private:
    std::mutex m_lock;
    std::vector<Ended> m_ended;
    std::map<qint64, qint64> m_lastDownloaded, m_lastTotal, m_deltaSum;
};

DownloadEngine::Timing fastTiming() {
    DownloadEngine::Timing timing;
    timing.requestIdleTimeout = 1'500ms;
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

class DownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_server.start()); }

    std::unique_ptr<DownloadEngine> makeEngine(std::shared_ptr<const ChunkStrategy> strategy = nullptr,
                                               DownloadEngine::Timing timing = fastTiming()) {
        auto engine = std::make_unique<DownloadEngine>(std::move(strategy));
        engine->setTiming(timing);
        m_recorder.attach(*engine);
        return engine;
    }

    ProgressiveDownloadPlan plan(const QUrl &url, qint64 total, const QString &file, int connections = 1,
                                 std::optional<TaskProgress> existing = std::nullopt) {
        ProgressiveDownloadPlan p;
        p.url = url.toString();
        p.totalSize = total;
        p.outputPath = m_env.path(file);
        p.maxConnections = connections;
        p.existingProgress = std::move(existing);
        return p;
    }

    // Starts the task and waits for its one end.
    Ended run(DownloadEngine &engine, qint64 id, const ProgressiveDownloadPlan &p, qint64 speedLimit = 0,
              std::chrono::milliseconds timeout = 60s) {
        const size_t before = m_recorder.ended(id).size();
        EXPECT_TRUE(engine.beginDownload(id, p, speedLimit));
        EXPECT_TRUE(test::waitUntil([&] { return m_recorder.ended(id).size() > before; }, timeout));
        EXPECT_TRUE(engine.waitUntilIdle(10s));
        const auto ended = m_recorder.ended(id);
        EXPECT_EQ(ended.size(), before + 1) << "a task ends exactly once";
        return ended.empty() ? Ended{} : ended.back();
    }

    std::optional<TaskProgress> storedProgress(qint64 id) {
        const auto record = m_env.store().fetchTask(id);
        if (!record || !record->progressJson)
            return std::nullopt;
        return decodeTaskProgress(*record->progressJson);
    }

    test::EngineTestEnv m_env;
    TestHttpServer m_server;
    Recorder m_recorder;
};

void expectCompleteWith(const Ended &ended, const QByteArray &body) {
    ASSERT_TRUE(ended.completed) << (ended.failure ? describe(*ended.failure).toStdString() : std::string());
    EXPECT_EQ(ended.sha256, platform::sha256Hex(body));
    EXPECT_EQ(readFile(ended.path), body);
}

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
        const qint64 id = m_env.newTask();
        const Ended ended = run(*engine, id, plan(m_server.url(QStringLiteral("/file")), c.totalKnown ? body.size() : 0,
                                                  QStringLiteral("seq%1.bin").arg(round++)));
        expectCompleteWith(ended, body);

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
        expectCompleteWith(run(*engine, m_env.newTask(), plan(m_server.url(path), body.size(), QStringLiteral("p%1.bin").arg(round++), c.connections)),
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
        const qint64 id = m_env.newTask();
        const auto first = plan(m_server.url(path), body.size(), QStringLiteral("pause%1.bin").arg(round++), c.connections);
        ASSERT_TRUE(engine->beginDownload(id, first, 0));
        // The timer writes the record while the task runs.
        ASSERT_TRUE(test::waitUntil([&] { return storedProgress(id) && m_recorder.lastDownloaded(id) > c.size / 5; }, 20s));
        ASSERT_TRUE(engine->pauseDownload(id));
        EXPECT_FALSE(engine->pauseDownload(id)) << "a second pause finds nothing to stop";
        ASSERT_TRUE(engine->waitUntilIdle(10s));
        EXPECT_TRUE(m_recorder.ended(id).empty()) << "pause ends a task without a callback";
        EXPECT_EQ(m_recorder.deltaSum(id), m_recorder.lastDownloaded(id));
        EXPECT_EQ(m_recorder.lastTotal(id), c.size);

        const auto record = m_env.store().fetchTask(id);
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
        ASSERT_TRUE(writeFile(m_env.path(file), c.onDisk));
        const size_t before = m_server.requestsTo(QStringLiteral("/f")).size();
        expectCompleteWith(run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/f")), body.size(), file, 1, c.record)),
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
    expectCompleteWith(run(*engine, m_env.newTask(), p), body);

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
    CookieManager::shared().saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}}, QStringLiteral("127.0.0.1"));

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
        ASSERT_TRUE(writeFile(m_env.path(file), body.left(1000)));
        auto p = plan(QUrl(QStringLiteral("http://%1:%2%3").arg(c.startHost).arg(m_server.port()).arg(hop)), body.size(), file, 1,
                      TaskProgress{{}, body.size()});
        DownloadRequestProfile profile;
        profile.sourceSite = QStringLiteral("127.0.0.1");
        p.requestProfile = profile;
        p.headers = {{QStringLiteral("Cookie"), QStringLiteral("leaked=1")}};
        const size_t before = other.requestsTo(QStringLiteral("/file")).size();
        expectCompleteWith(run(*engine, m_env.newTask(), p), body);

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

TEST_F(DownloadEngineTest, FaultsEndInRetryOrFailureNeverInAWrongFile) {
    const QByteArray body = patternBytes(300'000);
    TestResponse dropping;
    dropping.body = body;
    dropping.dropAfterBytes = 100'000;
    m_server.serve(QStringLiteral("/drop"), dropping);
    TestResponse stalling;
    stalling.body = body.left(150'000);
    stalling.stallAfterBytes = 50'000;
    stalling.stallMs = 4'000;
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
    auto engine = makeEngine(nullptr, timing);

    // Retried from where they stopped, then whole.
    {
        SCOPED_TRACE("mid-body drop");
        expectCompleteWith(run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/drop")), body.size(), QStringLiteral("drop.bin"))), body);
        QList<qint64> starts;
        for (const auto &request : m_server.requestsTo(QStringLiteral("/drop")))
            starts.append(requestedRange(request)->first);
        EXPECT_EQ(starts, (QList<qint64>{0, 100'000, 200'000}));
    }
    {
        SCOPED_TRACE("stall");
        expectCompleteWith(run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/stall")), 150'000, QStringLiteral("stall.bin"))),
                           body.left(150'000));
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/stall")).size(), 3u);
    }
    {
        SCOPED_TRACE("server without ranges, resumed sequentially");
        ASSERT_TRUE(writeFile(m_env.path(QStringLiteral("noranges.bin")), body.left(120'000)));
        expectCompleteWith(run(*engine, m_env.newTask(),
                               plan(m_server.url(QStringLiteral("/noranges")), body.size(), QStringLiteral("noranges.bin"), 1,
                                    TaskProgress{{}, body.size()})),
                           body);
    }

    // Failures, after the retries of the stream.
    struct Failing {
        QString path;
        std::function<bool(const DownloadFailure &)> expected;
        size_t requests;
    };
    const auto http = [](int status) {
        return [status](const DownloadFailure &f) {
            const auto *e = std::get_if<DownloadError>(&f);
            return e && e->kind == DownloadError::Kind::httpError && e->statusCode == status;
        };
    };
    const Failing failing[] = {
        {QStringLiteral("/status403"), http(403), 4},
        {QStringLiteral("/status404"), http(404), 4},
        {QStringLiteral("/status500"), http(500), 4},
        {QStringLiteral("/status503"), http(503), 4},
        {QStringLiteral("/loop"),
         [](const DownloadFailure &f) {
             const auto *e = std::get_if<TransferError>(&f);
             return e && e->code == platform::HttpError::TooManyRedirects;
         },
         4 * 21},
    };
    int round = 0;
    for (const Failing &f : failing) {
        SCOPED_TRACE(f.path.toStdString());
        const Ended ended = run(*engine, m_env.newTask(), plan(m_server.url(f.path), body.size(), QStringLiteral("fail%1.bin").arg(round++)));
        ASSERT_FALSE(ended.completed);
        ASSERT_TRUE(ended.failure);
        EXPECT_TRUE(f.expected(*ended.failure)) << describe(*ended.failure).toStdString();
        EXPECT_EQ(m_server.requestsTo(f.path).size(), f.requests);
    }

    // A parallel run against a server that ignores ranges fails at once.
    const QByteArray big = patternBytes(6'000'000);
    TestResponse bigNoRanges;
    bigNoRanges.body = big;
    bigNoRanges.supportsRanges = false;
    m_server.serve(QStringLiteral("/bignoranges"), bigNoRanges);
    const Ended ignored = run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/bignoranges")), big.size(), QStringLiteral("bnr.bin"), 3));
    ASSERT_FALSE(ignored.completed);
    EXPECT_EQ(describe(*ignored.failure), QStringLiteral("服务端忽略 Range（并行需要 206）"));

    // A parallel range that loses its connection fails the task once.
    TestResponse bigDrop;
    bigDrop.body = big;
    bigDrop.dropAfterBytes = 500'000;
    m_server.serve(QStringLiteral("/bigdrop"), bigDrop);
    const Ended dropped = run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/bigdrop")), big.size(), QStringLiteral("bd.bin"), 3));
    ASSERT_FALSE(dropped.completed);
    EXPECT_TRUE(std::holds_alternative<TransferError>(*dropped.failure)) << describe(*dropped.failure).toStdString();
}

TEST_F(DownloadEngineTest, Answer416CompletesOnlyWhenTheBytesAreOnDisk) {
    const QByteArray body = patternBytes(300'000);
    m_server.serveBytes(QStringLiteral("/whole"), body);
    TestResponse always416;
    always416.status = 416;
    always416.headers.append(std::pair<QByteArray, QByteArray>("Content-Range", "bytes */300000"));
    m_server.serve(QStringLiteral("/416"), always416);
    auto timing = fastTiming();
    timing.maxAttempts = 3;
    auto engine = makeEngine(nullptr, timing);

    {
        SCOPED_TRACE("size unknown, the whole file on disk");
        ASSERT_TRUE(writeFile(m_env.path(QStringLiteral("whole.bin")), body));
        expectCompleteWith(run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/whole")), 0, QStringLiteral("whole.bin"), 1, TaskProgress{})),
                           body);
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/whole")).back().header("Range"), QByteArray("bytes=300000-"));
    }
    {
        SCOPED_TRACE("sequential, 50 bytes missing");
        ASSERT_TRUE(writeFile(m_env.path(QStringLiteral("seq416.bin")), body.left(body.size() - 50)));
        const TaskProgress record{{ChunkProgress{0, 0, body.size() - 1, body.size() - 50, false}}, body.size()};
        const Ended ended = run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/416")), body.size(), QStringLiteral("seq416.bin"), 1, record));
        ASSERT_FALSE(ended.completed);
        EXPECT_EQ(describe(*ended.failure), QStringLiteral("HTTP 416"));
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
        ASSERT_TRUE(writeFile(m_env.path(QStringLiteral("par416.bin")), onDisk));
        const Ended ended = run(*engine, m_env.newTask(),
                                plan(m_server.url(QStringLiteral("/416")), size, QStringLiteral("par416.bin"), 3, TaskProgress{chunks, size}));
        ASSERT_FALSE(ended.completed);
        EXPECT_EQ(describe(*ended.failure), QStringLiteral("HTTP 416"));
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

    ASSERT_TRUE(writeFile(m_env.path(QStringLiteral("changing.bin")), before.left(100'000)));
    const Ended stale = run(*engine, m_env.newTask(),
                            plan(m_server.url(QStringLiteral("/changing")), before.size(), QStringLiteral("changing.bin"), 1, record));
    ASSERT_FALSE(stale.completed);
    const auto *error = std::get_if<DownloadError>(&*stale.failure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, DownloadError::Kind::sizeChanged);
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/changing")).size(), 1u) << "no retry can mend it";

    // With the new size the old record no longer counts: the file starts over.
    expectCompleteWith(run(*engine, m_env.newTask(),
                           plan(m_server.url(QStringLiteral("/changing")), after.size(), QStringLiteral("changing.bin"), 1, record)),
                       after);
}

TEST_F(DownloadEngineTest, RateLimitHoldsOverSeveralSeconds) {
    const qint64 limit = 200'000;
    const QByteArray body = patternBytes(3 * limit);
    m_server.serveBytes(QStringLiteral("/limited"), body);
    auto engine = makeEngine();
    const auto started = std::chrono::steady_clock::now();
    const Ended ended = run(*engine, m_env.newTask(), plan(m_server.url(QStringLiteral("/limited")), body.size(), QStringLiteral("limited.bin")), limit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expectCompleteWith(ended, body);
    const double rate = double(body.size()) / seconds;
    EXPECT_GT(rate, limit * 0.9) << seconds << " s";
    EXPECT_LT(rate, limit * 1.1) << seconds << " s";
}

TEST_F(DownloadEngineTest, OtherPlansAreIgnored) {
    auto engine = makeEngine();
    const qint64 id = m_env.newTask();
    EXPECT_FALSE(engine->beginDownload(id, FragmentPlan{}, 0));
    EXPECT_FALSE(engine->beginDownload(id, MagnetDownloadPlan{QStringLiteral("magnet:?xt=x")}, 0));
    EXPECT_FALSE(engine->isActive(id));
    EXPECT_TRUE(engine->waitUntilIdle(1s));
    EXPECT_TRUE(m_recorder.ended(id).empty());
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
    auto engine = makeEngine();
    std::mt19937 random(7);
    int round = 0;
    for (const auto &ordering : orderings) {
        for (int repeat = 0; repeat < 4; ++repeat) {
            SCOPED_TRACE(QStringLiteral("ordering %1 repeat %2").arg(&ordering - orderings.data()).arg(repeat).toStdString());
            const qint64 id = m_env.newTask();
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
                            accepted += engine->beginDownload(id, p, 0) ? 1 : 0;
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
            const auto ended = m_recorder.ended(id);
            EXPECT_EQ(accepted.load(), stopped.load() + int(ended.size()));
            for (const Ended &e : ended) {
                if (e.completed) {
                    EXPECT_EQ(e.sha256, platform::sha256Hex(body));
                }
            }

            // Whatever was left behind resumes to the right file.
            m_server.serveBytes(path, body);
            auto last = base;
            last.existingProgress = storedProgress(id);
            expectCompleteWith(run(*engine, id, last), body);
            m_server.serve(path, slow);
        }
    }
}

} // namespace
} // namespace tarvio
