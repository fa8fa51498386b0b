#include "engines/fragment_download_engine.h"
#include "support/files.h"
#include "engines/fragment_plan_builder.h"
#include "engines/fragment_resume_record.h"
#include "engine_test_env.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "sites/dash_mpd_parser.h"
#include "support/test_http_server.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace tarvio {
namespace {

using test::readFile;
using test::readText;
using test::writeFile;

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestResponse;

const QByteArray kKey = "0123456789abcdef";

// Runs a tool to its end; its standard output, or nothing when it failed.
std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments) {
    platform::ChildProcess process(program, arguments);
    if (!process.start())
        return std::nullopt;
    if (!process.waitForExit(120s)) {
        process.kill();
        process.waitForExit(5s);
        return std::nullopt;
    }
    if (!process.exitStatus().succeeded())
        return std::nullopt;
    return process.stdoutData();
}

// Seconds of media that ffprobe finds in the file; 0 when it cannot read it.
double probedDuration(const QString &path) {
    const auto out = runTool(QStringLiteral("ffprobe"),
                             {"-v", "error", "-show_entries", "format=duration", "-of",
                              "default=noprint_wrappers=1:nokey=1", path});
    return out ? out->trimmed().toDouble() : 0;
}

// Tiny streams made by ffmpeg once per process: a plain HLS (4 segments), an AES-128 HLS whose
// media sequence starts at 5, a DASH representation, and an HLS of byte ranges in one file.
struct Fixtures {
    QTemporaryDir dir;
    bool ok = false;
    QString vod, enc, dash, single;

    Fixtures() {
        vod = dir.filePath("vod");
        enc = dir.filePath("enc");
        dash = dir.filePath("dash");
        single = dir.filePath("single");
        for (const QString &sub : {vod, enc, dash, single})
            QDir().mkpath(sub);
        EXPECT_TRUE(writeFile(dir.filePath("key.bin"), kKey));
        EXPECT_TRUE(writeFile(dir.filePath("keyinfo"), "key.bin\n" + QFile::encodeName(dir.filePath("key.bin")) + "\n"));
        const QStringList video = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10:duration=%1"};
        const auto source = [&](int seconds) {
            QStringList args = video;
            args.last() = args.last().arg(seconds);
            return args;
        };
        const QStringList h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10"};
        const QStringList hls = {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"};
        ok = runTool("ffmpeg", source(4) + QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=4"} + h264 +
                                   QStringList{"-c:a", "aac", "-b:a", "32k"} + hls +
                                   QStringList{"-hls_segment_filename", vod + "/seg%d.ts", vod + "/index.m3u8"}) &&
             runTool("ffmpeg", source(3) + h264 + QStringList{"-an"} + hls +
                                   QStringList{"-hls_key_info_file", dir.filePath("keyinfo"), "-start_number", "5",
                                               "-hls_segment_filename", enc + "/e%d.ts", enc + "/index.m3u8"}) &&
             runTool("ffmpeg", source(3) + h264 + QStringList{"-an", "-f", "dash", "-seg_duration", "1",
                                                              "-use_template", "1", "-use_timeline", "1",
                                                              dash + "/manifest.mpd"}) &&
             runTool("ffmpeg", source(3) + h264 + QStringList{"-an"} + hls +
                                   QStringList{"-hls_flags", "single_file", single + "/index.m3u8"});
    }
};

const Fixtures &fixtures() {
    static Fixtures instance;
    return instance;
}

struct Outcome {
    bool completed = false;
    QString path;
    QString sha256;
    std::optional<FragmentFailure> failure;
};

// Records what an engine reports.
class Recorder {
public:
    void attach(FragmentDownloadEngine &engine) {
        engine.onProgress = [this](const FragmentProgress &progress) {
            std::lock_guard guard(m_lock);
            m_progress.push_back(progress);
        };
        engine.onComplete = [this](qint64 id, const QString &path, const QString &sha) {
            std::lock_guard guard(m_lock);
            m_outcomes[id].push_back({true, path, sha, std::nullopt});
        };
        engine.onFailed = [this](qint64 id, const FragmentFailure &failure) {
            std::lock_guard guard(m_lock);
            m_outcomes[id].push_back({false, {}, {}, failure});
        };
    }
    std::vector<Outcome> outcomes(qint64 id) {
        std::lock_guard guard(m_lock);
        return m_outcomes[id];
    }
    std::vector<FragmentProgress> progress(qint64 id) {
        std::lock_guard guard(m_lock);
        std::vector<FragmentProgress> result;
        for (const auto &p : m_progress)
            if (p.taskId == id)
                result.push_back(p);
        return result;
    }
    int lastFragmentIndex(qint64 id) {
        const auto all = progress(id);
        return all.empty() ? 0 : all.back().fragmentIndex;
    }

private:
    std::mutex m_lock;
    std::vector<FragmentProgress> m_progress;
    std::map<qint64, std::vector<Outcome>> m_outcomes;
};

// Captures the engine's log lines.
class LogCapture {
public:
    LogCapture() {
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_lock);
            m_lines.append(line);
        });
    }
    ~LogCapture() { platform::setLogSinkForTesting({}); }
    [[nodiscard]] bool contains(const QString &text) {
        std::lock_guard guard(m_lock);
        for (const QString &line : m_lines)
            if (line.contains(text))
                return true;
        return false;
    }

private:
    std::mutex m_lock;
    QStringList m_lines;
};

class FragmentDownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures().ok) << "ffmpeg could not make the test streams";
        ASSERT_TRUE(m_server.start());
    }

    std::unique_ptr<FragmentDownloadEngine> makeEngine(int retries = 10) {
        auto engine = std::make_unique<FragmentDownloadEngine>(retries);
        FragmentDownloadEngine::Timing timing;
        timing.retryDelayUnit = 5ms;
        timing.fragmentIdleTimeout = 5s;
        timing.keyIdleTimeout = 5s;
        timing.textIdleTimeout = 5s;
        engine->setTiming(timing);
        m_recorder.attach(*engine);
        return engine;
    }

    // Serves every file of `dir` under `prefix`, with `options` as the template response.
    void serveDir(const QString &prefix, const QString &dir, TestResponse options = {}) {
        for (const QString &name : QDir(dir).entryList(QDir::Files)) {
            TestResponse response = options;
            response.filePath = QDir(dir).filePath(name);
            m_server.serve(prefix + "/" + name, response);
        }
    }

    // The plan of an HLS playlist text as the server would serve it at `path`.
    FragmentPlan hlsPlan(const QString &text, const QString &path, const QString &output, int concurrency = 1) {
        const QString url = m_server.url(path).toString();
        const auto fragments = FragmentPlanBuilder::parseMediaPlaylist(text, url);
        EXPECT_TRUE(fragments);
        FragmentPlan plan;
        plan.fragments = fragments.value_or(QList<FragmentRef>{});
        plan.concurrency = concurrency;
        plan.outputPath = m_env.path(output);
        plan.m3u8Url = url;
        return plan;
    }

    QByteArray vodSegments(int first, int last) const {
        QByteArray bytes;
        for (int i = first; i <= last; ++i)
            bytes += readFile(fixtures().vod + QStringLiteral("/seg%1.ts").arg(i));
        return bytes;
    }

    bool waitForOutcome(qint64 id, std::chrono::milliseconds timeout = 30s) {
        return test::waitUntil([&] { return !m_recorder.outcomes(id).empty(); }, timeout);
    }

    // Checks a completed task: one completion, the digest of the file, no sidecar left.
    void expectCompleted(qint64 id, const QString &output) {
        const auto outcomes = m_recorder.outcomes(id);
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_TRUE(outcomes[0].completed) << describe(*outcomes[0].failure).toStdString();
        EXPECT_EQ(outcomes[0].path, output);
        EXPECT_EQ(outcomes[0].sha256, platform::sha256File(output).value_or("?"));
        EXPECT_FALSE(QFile::exists(output + ".part"));
        EXPECT_FALSE(QFile::exists(output + ".ytdl"));
    }

    test::EngineTestEnv m_env;
    TestHttpServer m_server;
    Recorder m_recorder;
};

TEST_F(FragmentDownloadEngineTest, VodHlsIsWrittenInOrderAndPlays) {
    serveDir("/vod", fixtures().vod);
    // The first segment arrives last.
    TestResponse slow;
    slow.filePath = fixtures().vod + "/seg0.ts";
    slow.stallAfterBytes = 0;
    slow.stallMs = 400;
    m_server.serve("/vod/seg0.ts", slow);

    auto engine = makeEngine();
    FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "vod.ts", 4);
    ASSERT_EQ(plan.fragments.size(), 4);
    engine->startDownload(1, DownloadExecutionPlan{plan}, 0);
    EXPECT_FALSE(engine->beginDownload(1, plan, 0));
    ASSERT_TRUE(waitForOutcome(1));
    expectCompleted(1, plan.outputPath);

    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    const double seconds = probedDuration(plan.outputPath);
    EXPECT_GT(seconds, 3.5);
    EXPECT_LT(seconds, 4.6);

    const auto progress = m_recorder.progress(1);
    ASSERT_EQ(progress.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(progress[i].fragmentIndex, i + 1);
        EXPECT_EQ(progress[i].fragmentCount, 4);
        EXPECT_EQ(progress[i].downloadedBytes, vodSegments(0, i).size());
        ASSERT_TRUE(progress[i].totalBytesEstimate);
    }
    EXPECT_EQ(*progress.back().totalBytesEstimate, vodSegments(0, 3).size());
    EXPECT_TRUE(engine->waitUntilIdle(5s));
    EXPECT_FALSE(engine->isActive(1));
}

TEST_F(FragmentDownloadEngineTest, AesHlsDecryptsWithTheSequenceIvAndFetchesTheKeyOnce) {
    serveDir("/enc", fixtures().enc);
    m_server.serveBytes("/enc/key.bin", kKey);
    // Without the IV attribute the media sequence number (5, 6, 7) is the IV.
    QString text = readFile(fixtures().enc + "/index.m3u8");
    text.remove(QRegularExpression(",IV=0x[0-9a-fA-F]+"));
    ASSERT_FALSE(text.contains("IV="));

    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(text, "/enc/index.m3u8", "enc.ts", 2);
    ASSERT_EQ(plan.fragments.size(), 3);
    ASSERT_TRUE(engine->beginDownload(2, plan, 0));
    ASSERT_TRUE(waitForOutcome(2));
    expectCompleted(2, plan.outputPath);

    QByteArray expected;
    for (int i = 5; i <= 7; ++i) {
        const auto plain = platform::aes128CbcDecrypt(readFile(fixtures().enc + QStringLiteral("/e%1.ts").arg(i)), kKey,
                                                      FragmentDownloadEngine::ivForSequence(i));
        ASSERT_TRUE(plain);
        expected += *plain;
    }
    EXPECT_EQ(readFile(plan.outputPath), expected);
    EXPECT_GT(probedDuration(plan.outputPath), 2.5);
    EXPECT_EQ(m_server.requestsTo("/enc/key.bin").size(), 1u);
}

TEST_F(FragmentDownloadEngineTest, ByteRangesOfOneFileEvenWhenTheServerIgnoresRanges) {
    const QString text = readFile(fixtures().single + "/index.m3u8");
    std::optional<FragmentPlanBuilder::ByteRange> firstRange;
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "server honours ranges" : "server ignores ranges");
        TestResponse options;
        options.supportsRanges = ranges;
        serveDir("/single", fixtures().single, options);
        auto engine = makeEngine();
        const qint64 id = ranges ? 3 : 4;
        const FragmentPlan plan = hlsPlan(text, "/single/index.m3u8", QStringLiteral("single%1.ts").arg(id), 2);
        ASSERT_EQ(plan.fragments.size(), 3);
        ASSERT_TRUE(plan.fragments[2].byteRange);
        firstRange = plan.fragments[0].byteRange;
        ASSERT_TRUE(engine->beginDownload(id, plan, 0));
        ASSERT_TRUE(waitForOutcome(id));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(readFile(plan.outputPath),
                  readFile(fixtures().single + "/index.ts").left(plan.fragments[2].byteRange->second));
        EXPECT_GT(probedDuration(plan.outputPath), 2.5);
    }
    ASSERT_TRUE(firstRange);
    const QByteArray expectedRange = "bytes=0-" + QByteArray::number(firstRange->second - 1);
    int withRange = 0;
    for (const auto &request : m_server.requestsTo("/single/index.ts"))
        withRange += request.header("Range") == expectedRange ? 1 : 0;
    EXPECT_EQ(withRange, 2);
}

TEST_F(FragmentDownloadEngineTest, DashRepresentationFromItsManifest) {
    serveDir("/dash", fixtures().dash);
    const QString mpdUrl = m_server.url("/dash/manifest.mpd").toString();
    const auto formats = DashMPDParser::parse(readFile(fixtures().dash + "/manifest.mpd"), mpdUrl);
    ASSERT_TRUE(formats);
    ASSERT_FALSE(formats->isEmpty());
    const auto &format = formats->first();

    FragmentPlan plan;
    plan.fragments = FragmentPlanBuilder::fragmentsFromDash(format.fragments, format.fragmentBaseUrl);
    ASSERT_EQ(plan.fragments.size(), 4);  // the initialisation section and three segments
    plan.concurrency = 3;
    plan.outputPath = m_env.path("dash.mp4");
    auto engine = makeEngine();
    ASSERT_TRUE(engine->beginDownload(5, plan, 0));
    ASSERT_TRUE(waitForOutcome(5));
    expectCompleted(5, plan.outputPath);

    QByteArray expected = readFile(fixtures().dash + "/init-stream0.m4s");
    for (int i = 1; i <= 3; ++i)
        expected += readFile(fixtures().dash + QStringLiteral("/chunk-stream0-%1.m4s").arg(i, 5, 10, QLatin1Char('0')));
    EXPECT_EQ(readFile(plan.outputPath), expected);
    const double seconds = probedDuration(plan.outputPath);
    EXPECT_GT(seconds, 2.5);
    EXPECT_LT(seconds, 3.6);
}

TEST_F(FragmentDownloadEngineTest, LivePlaylistIsFollowedUntilItStopsChanging) {
    serveDir("/live", fixtures().vod);
    const auto playlist = [](int sequence, QList<int> segments, bool ended, const QString &extra = {}) {
        QString text = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:%1\n").arg(sequence);
        for (int i : segments)
            text += QStringLiteral("#EXTINF:1.0,\nseg%1.ts\n").arg(i);
        text += extra;
        if (ended)
            text += "#EXT-X-ENDLIST\n";
        return text.toUtf8();
    };
    // The window slides by one segment per refresh; one refresh also names a local file, one
    // answers with an error page.
    TestResponse moved;
    moved.body = playlist(1, {1, 2}, false, "#EXTINF:1.0,\nfile:///etc/passwd\n");
    TestResponse broken;
    broken.status = 500;
    broken.body = "<html><body>oops</body></html>\nseg9.ts\n";
    TestResponse last;
    last.body = playlist(2, {2, 3}, true);
    m_server.serveNext("/live/index.m3u8", moved);
    m_server.serveNext("/live/index.m3u8", broken);
    m_server.serve("/live/index.m3u8", last);

    LogCapture log;
    auto engine = makeEngine();
    FragmentPlan plan = hlsPlan(playlist(0, {0, 1}, false), "/live/index.m3u8", "live.ts", 2);
    plan.liveHLSMode = HlsLive{0.05};
    ASSERT_TRUE(engine->beginDownload(6, plan, 0));
    ASSERT_TRUE(waitForOutcome(6));
    expectCompleted(6, plan.outputPath);

    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    EXPECT_GT(probedDuration(plan.outputPath), 3.5);
    // moved, broken (no news), last, then four unchanged answers in a row.
    EXPECT_EQ(m_server.requestsTo("/live/index.m3u8").size(), 7u);
    EXPECT_TRUE(log.contains("连续 4 轮无新片段"));
    EXPECT_TRUE(log.contains("无效的 URL: file:///etc/passwd"));
    EXPECT_TRUE(m_server.requestsTo("/live/seg9.ts").empty());
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/live/seg%1.ts").arg(i)).size(), 1u) << i;

    const auto progress = m_recorder.progress(6);
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[1].fragmentCount, 2);
    EXPECT_FALSE(progress[2].fragmentCount);
    EXPECT_FALSE(progress[3].totalBytesEstimate);
    EXPECT_EQ(progress[3].fragmentIndex, 4);
}

// A live DASH plan made before the last segment existed picks it up from the manifest, unless
// the representation it follows is not in the manifest.
TEST_F(FragmentDownloadEngineTest, LiveDashManifestAddsItsNewSegments) {
    serveDir("/dash", fixtures().dash);
    const QString mpdUrl = m_server.url("/dash/manifest.mpd").toString();
    const auto formats = DashMPDParser::parse(readFile(fixtures().dash + "/manifest.mpd"), mpdUrl);
    ASSERT_TRUE(formats && !formats->isEmpty());
    const auto all = FragmentPlanBuilder::fragmentsFromDash(formats->first().fragments,
                                                            formats->first().fragmentBaseUrl);
    ASSERT_EQ(all.size(), 4);
    const struct {
        QString representation;
        int fragments;
    } cases[] = {{formats->first().formatId, 4}, {"no-such-representation", 3}};
    qint64 id = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.representation.toStdString());
        ++id;
        FragmentPlan plan;
        plan.fragments = all.mid(0, 3);
        plan.outputPath = m_env.path(QStringLiteral("live%1.mp4").arg(id));
        plan.liveHLSMode = DashLive{0.02};
        plan.mpdUrl = mpdUrl;
        plan.dashRepresentationId = c.representation;
        auto engine = makeEngine();
        ASSERT_TRUE(engine->beginDownload(id, plan, 0));
        ASSERT_TRUE(waitForOutcome(id));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(m_recorder.lastFragmentIndex(id), c.fragments);
    }
    const auto length = [](const QString &name) { return QFileInfo(fixtures().dash + "/" + name).size(); };
    EXPECT_EQ(QFileInfo(m_env.path("live301.mp4")).size(),
              length("init-stream0.m4s") + length("chunk-stream0-00001.m4s") + length("chunk-stream0-00002.m4s") +
                  length("chunk-stream0-00003.m4s"));
    EXPECT_GT(probedDuration(m_env.path("live301.mp4")), 2.5);
}

TEST_F(FragmentDownloadEngineTest, AFragmentThatFailsOnceIsRetried) {
    serveDir("/vod", fixtures().vod);
    TestResponse missing;
    missing.status = 404;
    m_server.serveNext("/vod/seg2.ts", missing);
    LogCapture log;
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "retry.ts", 2);
    ASSERT_TRUE(engine->beginDownload(7, plan, 0));
    ASSERT_TRUE(waitForOutcome(7));
    expectCompleted(7, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    EXPECT_EQ(m_server.requestsTo("/vod/seg2.ts").size(), 2u);
    EXPECT_TRUE(log.contains("frag 2 重试 1/10: HTTP 404 (fragment 2)"));
}

// The second fragment of a two-fragment plan goes wrong for good: the task fails with the
// error, and the first fragment stays written and recorded for a later resume.
TEST_F(FragmentDownloadEngineTest, FailuresEndTheTaskAndKeepTheFinishedPart) {
    serveDir("/vod", fixtures().vod);
    m_server.serveBytes("/long-key", QByteArray(17, 'k'));
    m_server.redirect("/to-file", "file:///etc/passwd");
    TestResponse gone;
    gone.status = 404;
    m_server.serve("/gone.ts", gone);
    const QString base = m_server.url("/").toString();
    const auto aesKey = [&](const QString &path) {
        HLSDecryptInfo info;
        info.method = "AES-128";
        info.keyUrl = base + path.mid(1);
        return info;
    };
    const struct {
        const char *name;
        QString url;
        std::optional<HLSDecryptInfo> key;
        QString description;
    } cases[] = {
        {"key answers 404", base + "vod/seg1.ts", aesKey("/no-key"), "密钥长度错误: 9 (期望 16)"},
        {"key of 17 bytes", base + "vod/seg1.ts", aesKey("/long-key"), "密钥长度错误: 17 (期望 16)"},
        {"key from a local file", base + "vod/seg1.ts", HLSDecryptInfo{"AES-128", QString("file:///etc/passwd")},
         "无效的 URL: file:///etc/passwd"},
        {"key without address", base + "vod/seg1.ts", HLSDecryptInfo{"AES-128"}, "缺少 AES-128 解密密钥"},
        {"fragment from a local file", "file:///etc/passwd", std::nullopt, "无效的 URL: file:///etc/passwd"},
        {"fragment as data", "data:text/plain;base64,SGVsbG8=", std::nullopt, "无效的 URL: data:text/plain;base64,SGVsbG8="},
        {"fragment always 404", base + "gone.ts", std::nullopt, "HTTP 404 (fragment 1)"},
        {"redirect to a local file", base + "to-file", std::nullopt, ""},
    };
    qint64 id = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        auto engine = makeEngine(3);
        FragmentPlan plan;
        plan.outputPath = m_env.path(QStringLiteral("fail%1.ts").arg(id));
        plan.fragments = {FragmentRef{0, base + "vod/seg0.ts"}, FragmentRef{1, c.url}};
        plan.fragments[1].decryptInfo = c.key;
        ASSERT_TRUE(engine->beginDownload(id, plan, 0));
        ASSERT_TRUE(waitForOutcome(id));
        const auto outcomes = m_recorder.outcomes(id);
        ASSERT_EQ(outcomes.size(), 1u);
        ASSERT_FALSE(outcomes[0].completed);
        if (!c.description.isEmpty())
            EXPECT_EQ(describe(*outcomes[0].failure), c.description);
        else
            EXPECT_TRUE(std::holds_alternative<TransferError>(*outcomes[0].failure));
        EXPECT_FALSE(QFile::exists(plan.outputPath));
        EXPECT_EQ(readFile(plan.outputPath + ".part"), vodSegments(0, 0));
        const auto record = decodeFragmentResumeRecord(readFile(plan.outputPath + ".ytdl"));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->index, 1);
        EXPECT_EQ(record->fragmentCount, 2);
    }
}

TEST_F(FragmentDownloadEngineTest, PauseKeepsAConsistentPairAndResumeFetchesOnlyTheRest) {
    TestResponse slow;
    slow.bytesPerSecond = 60'000;
    serveDir("/vod", fixtures().vod, slow);
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "paused.ts");
    ASSERT_TRUE(engine->beginDownload(8, plan, 0));
    ASSERT_TRUE(test::waitUntil([&] { return m_recorder.lastFragmentIndex(8) >= 2; }, 20s));
    ASSERT_TRUE(engine->pauseDownload(8));
    EXPECT_FALSE(engine->pauseDownload(8));
    EXPECT_FALSE(engine->isActive(8));
    ASSERT_TRUE(engine->waitUntilIdle(10s));
    EXPECT_TRUE(m_recorder.outcomes(8).empty());

    const auto record = decodeFragmentResumeRecord(readFile(plan.outputPath + ".ytdl"));
    ASSERT_TRUE(record);
    const int done = record->index;
    ASSERT_GE(done, 2);
    ASSERT_LT(done, 4);
    EXPECT_EQ(readFile(plan.outputPath + ".part"), vodSegments(0, done - 1));
    EXPECT_EQ(record->partSize, vodSegments(0, done - 1).size());

    serveDir("/vod", fixtures().vod);
    ASSERT_TRUE(engine->beginDownload(8, plan, 0));
    ASSERT_TRUE(waitForOutcome(8));
    expectCompleted(8, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    for (int i = 0; i < done; ++i)
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/vod/seg%1.ts").arg(i)).size(), 1u) << i;
    EXPECT_EQ(m_recorder.progress(8).back().fragmentIndex, 4);
}

// A start right after a pause must not interleave with the earlier run's last writes.
TEST_F(FragmentDownloadEngineTest, StartRightAfterPauseWaitsForTheEarlierRun) {
    TestResponse slow;
    slow.bytesPerSecond = 80'000;
    serveDir("/vod", fixtures().vod, slow);
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "restart.ts", 2);
    bool finished = false;
    for (int round = 0; round < 2 && !finished; ++round) {
        ASSERT_TRUE(engine->beginDownload(9, plan, 0));
        ASSERT_TRUE(test::waitUntil([&] { return m_recorder.progress(9).size() > size_t(round); }, 20s));
        // False only when the run had already finished by itself.
        finished = !engine->pauseDownload(9);
    }
    if (!finished) {
        ASSERT_TRUE(engine->beginDownload(9, plan, 0));
    }
    ASSERT_TRUE(waitForOutcome(9));
    expectCompleted(9, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
}

TEST_F(FragmentDownloadEngineTest, CancelEndsWithoutACallback) {
    TestResponse slow;
    slow.bytesPerSecond = 40'000;
    serveDir("/vod", fixtures().vod, slow);
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "cancel.ts", 2);
    ASSERT_TRUE(engine->beginDownload(10, plan, 0));
    ASSERT_TRUE(test::waitUntil([&] { return m_recorder.lastFragmentIndex(10) >= 1; }, 20s));
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->cancelDownload(10));
    EXPECT_FALSE(engine->cancelDownload(10));
    ASSERT_TRUE(engine->waitUntilIdle(10s));
    // The requests on the wire were cut, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 2s);
    const size_t reports = m_recorder.progress(10).size();
    EXPECT_TRUE(m_recorder.outcomes(10).empty());
    EXPECT_TRUE(QFile::exists(plan.outputPath + ".part"));
    EXPECT_TRUE(QFile::exists(plan.outputPath + ".ytdl"));
    EXPECT_FALSE(QFile::exists(plan.outputPath));
    EXPECT_EQ(m_recorder.progress(10).size(), reports);
}

// Bytes in the partial file that no sidecar vouches for are not kept.
TEST_F(FragmentDownloadEngineTest, UnvouchedBytesInThePartialFileAreDropped) {
    serveDir("/vod", fixtures().vod);
    const QString text = readFile(fixtures().vod + "/index.m3u8");
    const struct {
        const char *name;
        QByteArray part;
        std::optional<FragmentResumeRecord> record;
        int firstFetched;
    } cases[] = {
        {"stale part, no sidecar", "garbage from an earlier download", std::nullopt, 0},
        {"fragment written after the sidecar", vodSegments(0, 1) + "half of seg2",
         FragmentResumeRecord{2, 4, std::nullopt, vodSegments(0, 1).size()}, 2},
        {"sidecar beyond the plan", vodSegments(0, 1), FragmentResumeRecord{9}, 0},
        {"short sidecar of another writer", vodSegments(0, 0), FragmentResumeRecord{1}, 1},
    };
    qint64 id = 200;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const FragmentPlan plan = hlsPlan(text, "/vod/index.m3u8", QStringLiteral("resume%1.ts").arg(id), 2);
        ASSERT_TRUE(writeFile(plan.outputPath + ".part", c.part));
        if (c.record) {
            ASSERT_TRUE(writeFile(plan.outputPath + ".ytdl", encodeFragmentResumeRecord(*c.record)));
        }
        const auto before = m_server.requestsTo("/vod/seg0.ts").size();
        auto engine = makeEngine();
        ASSERT_TRUE(engine->beginDownload(id, plan, 0));
        ASSERT_TRUE(waitForOutcome(id));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
        EXPECT_EQ(m_server.requestsTo("/vod/seg0.ts").size() - before, c.firstFetched == 0 ? 1u : 0u);
    }
}

TEST_F(FragmentDownloadEngineTest, OtherPlansAndEmptyPlans) {
    LogCapture log;
    auto engine = makeEngine();
    engine->startDownload(11, DownloadExecutionPlan{ProgressiveDownloadPlan{}}, 0);
    engine->startDownload(11, DownloadExecutionPlan{ExternalDownloadPlan{"rtsp://x", "/tmp/x", std::nullopt,
                                                                         ExternalDownloadPlan::ExternalProtocol::rtsp}},
                          0);
    engine->startDownload(11, DownloadExecutionPlan{MagnetDownloadPlan{}}, 0);
    EXPECT_FALSE(engine->isActive(11));
    EXPECT_TRUE(log.contains("[FragDL] FragmentDownloadEngine 不支持 progressive 计划，忽略"));
    EXPECT_TRUE(log.contains("[FragDL] FragmentDownloadEngine 收到 external 计划 (rtsp)，应由 ExternalDownloadEngine 处理"));
    EXPECT_TRUE(log.contains("[FragDL] FragmentDownloadEngine 收到 torrent 计划，应由 Aria2cRPCDownloader 处理"));

    // Nothing to download is no finished file.
    FragmentPlan empty;
    empty.outputPath = m_env.path("empty.ts");
    ASSERT_TRUE(engine->beginDownload(12, empty, 0));
    ASSERT_TRUE(waitForOutcome(12));
    ASSERT_FALSE(m_recorder.outcomes(12)[0].completed);
    EXPECT_FALSE(QFile::exists(empty.outputPath));
    EXPECT_TRUE(m_recorder.outcomes(11).empty());
}

} // namespace
} // namespace tarvio
