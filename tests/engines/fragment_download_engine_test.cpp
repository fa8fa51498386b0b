#include "engines/fragment_download_engine.h"

#include "engines/fragment_plan_builder.h"
#include "engines/fragment_resume_record.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "sites/dash_mpd_parser.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_events.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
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

// Runs ffmpeg or ffprobe of the system to its end; its standard output, or nothing when it
// failed.
std::optional<QByteArray> runTool(const QString &name, const QStringList &arguments) {
    const auto program = platform::ToolLocator({}, QStringList{"/usr/bin", "/bin"}).find(name);
    if (!program)
        return std::nullopt;
    platform::ChildProcess process(*program, arguments);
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

// ffmpeg writing a live stream into a folder as a real one does: 10 frames a second, a key
// frame and a segment every second, paced by the clock (-re), the playlist or manifest naming
// only the last three segments. Older segments stay on disk. The stream ends by itself after
// `seconds` (HLS then ends its playlist, DASH rewrites its manifest as static); the process is
// killed when the encoder goes.
class LiveEncoder {
public:
    enum class Format { hls, dash };

    LiveEncoder(Format format, int seconds) {
        QStringList args = {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                            QStringLiteral("testsrc=size=160x120:rate=10:duration=%1").arg(seconds),
                            "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-keyint_min", "10",
                            "-sc_threshold", "0", "-an"};
        if (format == Format::hls) {
            args += {"-f", "hls", "-hls_time", "1", "-hls_list_size", "3", "-hls_flags", "temp_file",
                     "-hls_segment_filename", m_dir.filePath("seg%d.ts"), m_dir.filePath("index.m3u8")};
        } else {
            args += {"-f", "dash", "-seg_duration", "1", "-window_size", "3", "-extra_window_size", "1000",
                     "-use_template", "1", "-use_timeline", "1", m_dir.filePath("manifest.mpd")};
        }
        const auto program = platform::ToolLocator({}, QStringList{"/usr/bin", "/bin"}).find("ffmpeg");
        if (!program)
            return;
        m_process = std::make_unique<platform::ChildProcess>(*program, args);
        m_started = m_process->start().has_value();
    }
    ~LiveEncoder() {
        if (m_started && !m_process->waitForExit(0ms)) {
            m_process->kill();
            m_process->waitForExit(30s);
        }
    }
    LiveEncoder(const LiveEncoder &) = delete;
    LiveEncoder &operator=(const LiveEncoder &) = delete;

    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] QString dir() const { return m_dir.path(); }
    [[nodiscard]] QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<platform::ChildProcess> m_process;
    bool m_started = false;
};

// The video packets' presentation times in the file, in stream order (empty when ffprobe
// cannot read it).
QList<qint64> packetTimes(const QString &path) {
    const auto out = runTool(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                         "packet=pts", "-of", "csv=p=0", path});
    QList<qint64> times;
    if (!out)
        return times;
    for (const QByteArray &line : out->split('\n')) {
        // "<pts>", followed by a comma for packets with side data.
        const QByteArray field = line.split(',').front().trimmed();
        bool ok = false;
        const qint64 value = field.toLongLong(&ok);
        if (ok)
            times.append(value);
    }
    return times;
}

// True when the frames follow one another at one fixed step: no frame twice, none missing.
::testing::AssertionResult framesAreContinuous(const QList<qint64> &times) {
    if (times.size() < 2)
        return ::testing::AssertionFailure() << "only " << times.size() << " frames";
    const qint64 step = times[1] - times[0];
    for (qsizetype i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] != step || step <= 0)
            return ::testing::AssertionFailure() << "frame " << i << " at " << times[i] << " after " << times[i - 1]
                                                 << " (step " << step << ")";
    }
    return ::testing::AssertionSuccess();
}

using End = test::RecordingEvents::End;
using Code = EngineFailure::Code;

constexpr auto kNever = std::chrono::milliseconds(std::chrono::minutes(10));

// A live media playlist naming segNN.ts of one second from `sequence` on, with `extra` lines
// after them and, when `ended`, its end.
QByteArray liveWindow(int sequence, const QList<int> &segments, bool ended = false, const QString &extra = {}) {
    QString text = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:%1\n").arg(sequence);
    for (int i : segments)
        text += QStringLiteral("#EXTINF:1.0,\nseg%1.ts\n").arg(i);
    text += extra;
    if (ended)
        text += "#EXT-X-ENDLIST\n";
    return text.toUtf8();
}

class FragmentDownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixtures().ok) << "ffmpeg could not make the test streams";
        ASSERT_TRUE(m_server.start());
    }

    static FragmentDownloadEngine::Timing testTiming() {
        FragmentDownloadEngine::Timing timing;
        timing.retryDelayUnit = 5ms;
        timing.fragmentIdleTimeout = 5s;
        timing.keyIdleTimeout = 5s;
        timing.textIdleTimeout = 5s;
        return timing;
    }

    std::unique_ptr<FragmentDownloadEngine> makeEngine(int retries = 10,
                                                       const FragmentDownloadEngine::Timing &timing = testTiming()) {
        auto engine = std::make_unique<FragmentDownloadEngine>(m_services.services(), m_events, retries);
        engine->setTiming(timing);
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

    // A response that sends its head and then nothing until the server stops.
    static TestResponse stalledFile(const QString &path) {
        TestResponse response;
        response.filePath = path;
        response.stallAfterBytes = 0;
        response.stallMs = int(kNever.count());
        return response;
    }

    // The plan of an HLS playlist text as the server would serve it at `path`.
    FragmentPlan hlsPlan(const QString &text, const QString &path, const QString &output, int concurrency = 1) {
        const QString url = m_server.url(path).toString();
        const auto fragments = FragmentPlanBuilder::parseMediaPlaylist(text, url);
        EXPECT_TRUE(fragments);
        FragmentPlan plan;
        plan.fragments = fragments.value_or(QList<FragmentRef>{});
        plan.concurrency = concurrency;
        plan.outputPath = m_services.path(output);
        plan.m3u8Url = url;
        return plan;
    }

    QByteArray vodSegments(int first, int last) const {
        QByteArray bytes;
        for (int i = first; i <= last; ++i)
            bytes += readFile(fixtures().vod + QStringLiteral("/seg%1.ts").arg(i));
        return bytes;
    }

    static bool start(FragmentDownloadEngine &engine, qint64 id, const FragmentPlan &plan, qint64 speedLimit = 0) {
        return engine.startDownload(id, DownloadExecutionPlan{plan}, speedLimit).has_value();
    }

    // The task's end (failing the test when none came in time).
    End waitForEnd(qint64 id) {
        const auto end = m_events.waitForEnd(id);
        EXPECT_TRUE(end) << "task " << id << " did not end";
        return end.value_or(End{EngineFailure{Code::network, QStringLiteral("no end")}});
    }

    // The fragment index of the task's last progress report; 0 before the first.
    int lastFragmentIndex(qint64 id) const {
        const auto all = m_events.progress(id);
        return all.isEmpty() ? 0 : all.back().fragmentIndex.value_or(-1);
    }

    // Checks a completed task: one completion, the digest of the file, no sidecar left.
    void expectCompleted(qint64 id, const QString &output) {
        const End end = waitForEnd(id);
        if (const auto *failure = std::get_if<EngineFailure>(&end))
            FAIL() << failure->message.toStdString();
        const auto &completion = std::get<DownloadCompletion>(end);
        EXPECT_EQ(completion.filePath, output);
        EXPECT_EQ(completion.sha256, platform::sha256File(output).value_or("?"));
        EXPECT_EQ(m_events.endCount(id), 1);
        EXPECT_EQ(m_events.reportsAfterEnd(id), 0);
        EXPECT_FALSE(QFile::exists(output + ".part"));
        EXPECT_FALSE(QFile::exists(output + ".ytdl"));
        EXPECT_FALSE(QFile::exists(output + ".ytdl.tmp"));
    }

    // The failure of a task that must have failed exactly once.
    EngineFailure expectFailed(qint64 id) {
        const End end = waitForEnd(id);
        EXPECT_TRUE(std::holds_alternative<EngineFailure>(end)) << "task " << id << " completed";
        EXPECT_EQ(m_events.endCount(id), 1);
        EXPECT_EQ(m_events.reportsAfterEnd(id), 0);
        const auto *failure = std::get_if<EngineFailure>(&end);
        return failure ? *failure : EngineFailure{};
    }

    test::TestServices m_services;
    test::RecordingEvents m_events;
    TestHttpServer m_server;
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
    ASSERT_TRUE(start(*engine, 1, plan));
    expectCompleted(1, plan.outputPath);

    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    const double seconds = probedDuration(plan.outputPath);
    EXPECT_GT(seconds, 3.5);
    EXPECT_LT(seconds, 4.6);

    const auto progress = m_events.progress(1);
    ASSERT_EQ(progress.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(progress[i].taskId, 1);
        EXPECT_EQ(progress[i].fragmentIndex, i + 1);
        EXPECT_EQ(progress[i].fragmentCount, 4);
        EXPECT_EQ(progress[i].downloadedBytes, vodSegments(0, i).size());
        EXPECT_GT(progress[i].totalBytes, 0);
    }
    EXPECT_EQ(progress.back().totalBytes, vodSegments(0, 3).size());
    EXPECT_TRUE(engine->waitUntilIdle(30s));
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
    ASSERT_TRUE(start(*engine, 2, plan));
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
        ASSERT_TRUE(start(*engine, id, plan));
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
    plan.outputPath = m_services.path("dash.mp4");
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine, 5, plan));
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
    // The window slides by one segment per refresh; one refresh also names a local file, one
    // answers with an error page.
    TestResponse moved;
    moved.body = liveWindow(1, {1, 2}, false, "#EXTINF:1.0,\nfile:///etc/passwd\n");
    TestResponse broken;
    broken.status = 500;
    broken.body = "<html><body>oops</body></html>\nseg9.ts\n";
    TestResponse last;
    last.body = liveWindow(2, {2, 3}, true);
    m_server.serveNext("/live/index.m3u8", moved);
    m_server.serveNext("/live/index.m3u8", broken);
    m_server.serve("/live/index.m3u8", last);

    auto engine = makeEngine();
    FragmentPlan plan = hlsPlan(liveWindow(0, {0, 1}, false), "/live/index.m3u8", "live.ts", 2);
    plan.liveHLSMode = HlsLive{0.05};
    ASSERT_TRUE(start(*engine, 6, plan));
    expectCompleted(6, plan.outputPath);

    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    EXPECT_GT(probedDuration(plan.outputPath), 3.5);
    // moved, broken (no news), last, then four unchanged answers in a row.
    EXPECT_EQ(m_server.requestsTo("/live/index.m3u8").size(), 7u);
    EXPECT_TRUE(m_server.requestsTo("/live/seg9.ts").empty());
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/live/seg%1.ts").arg(i)).size(), 1u) << i;

    // Fragments of the plan are counted against it; those a refresh found come without a
    // count or an estimate.
    const auto progress = m_events.progress(6);
    ASSERT_EQ(progress.size(), 4);
    EXPECT_EQ(progress[1].fragmentCount, 2);
    EXPECT_GT(progress[1].totalBytes, 0);
    EXPECT_FALSE(progress[2].fragmentCount);
    EXPECT_EQ(progress[3].totalBytes, 0);
    EXPECT_EQ(progress[3].fragmentIndex, 4);
    EXPECT_EQ(progress[3].downloadedBytes, vodSegments(0, 3).size());
}

// A stream whose media sequence starts again (a new encoder behind the same playlist) is still
// followed: within a run, segments are known by their address.
TEST_F(FragmentDownloadEngineTest, LivePlaylistWhoseNumberingStartsAgainIsFollowed) {
    serveDir("/restart", fixtures().vod);
    TestResponse moved;
    moved.body = liveWindow(6, {1, 2});
    m_server.serveNext("/restart/index.m3u8", moved);
    TestResponse restarted;
    restarted.body = liveWindow(0, {3});
    m_server.serve("/restart/index.m3u8", restarted);

    auto engine = makeEngine();
    FragmentPlan plan = hlsPlan(liveWindow(5, {0, 1}), "/restart/index.m3u8", "restart-live.ts");
    plan.liveHLSMode = HlsLive{0.02};
    ASSERT_TRUE(start(*engine, 620, plan));
    expectCompleted(620, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
}

// A live window that slides on at every refresh, for many refreshes: every segment it ever listed
// is in the file once and in order, while what the recording remembers to tell the new segments
// from the known ones stays at the length of two windows. One refresh answers with an older copy
// of the list (as a cache in front of the server may): none of its segments is fetched again.
TEST_F(FragmentDownloadEngineTest, ASlidingLiveWindowIsRecordedWholeWhileWhatIsRememberedStaysBounded) {
    constexpr int kWindow = 3;
    constexpr int kRefreshes = 60;
    constexpr int kStale = 30;
    // Segment URLs much longer than their bodies, as some live CDNs sign them.
    const QString signature = QStringLiteral("?sig=") + QString(2000, QLatin1Char('s'));
    const auto window = [&](int first) {
        QString text = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:%1\n").arg(first);
        for (int i = first; i < first + kWindow; ++i)
            text += QStringLiteral("#EXTINF:1.0,\nseg%1.ts%2\n").arg(i).arg(signature);
        return text.toUtf8();
    };
    const auto body = [](int i) { return QStringLiteral("segment %1;").arg(i).toUtf8(); };
    QByteArray expected;
    for (int i = 0; i < kRefreshes + kWindow; ++i) {
        m_server.serveBytes(QStringLiteral("/slide/seg%1.ts").arg(i), body(i));
        expected += body(i);
    }
    for (int refresh = 1; refresh <= kRefreshes; ++refresh) {
        TestResponse answer;
        answer.body = window(refresh == kStale ? refresh - 2 : refresh);
        m_server.serveNext("/slide/index.m3u8", answer);
    }
    // Then the window stops moving, and the recording ends.
    m_server.serveBytes("/slide/index.m3u8", window(kRefreshes));

    auto engine = makeEngine();
    FragmentPlan plan = hlsPlan(QString::fromUtf8(window(0)), "/slide/index.m3u8", "slide.ts");
    plan.liveHLSMode = HlsLive{0.001};
    ASSERT_TRUE(start(*engine, 640, plan));
    expectCompleted(640, plan.outputPath);

    EXPECT_EQ(readFile(plan.outputPath), expected);
    for (int i = 0; i < kRefreshes + kWindow; ++i)
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/slide/seg%1.ts").arg(i)).size(), 1u) << "segment " << i;
    EXPECT_GE(engine->peakRememberedLiveFragments(), kWindow);
    EXPECT_LE(engine->peakRememberedLiveFragments(), 2 * kWindow);
}

// A refresh that lists more new segments than one refresh may take appends the first of them,
// says so in the log, and takes the rest at the next refreshes while the window still lists
// them: nothing is lost, nothing comes twice.
TEST_F(FragmentDownloadEngineTest, ARefreshOverTheLimitTakesWhatItMayAndTheRestNext) {
    const auto body = [](int i) { return QStringLiteral("segment %1;").arg(i).toUtf8(); };
    QByteArray expected;
    QList<int> all;
    for (int i = 0; i < 12; ++i) {
        m_server.serveBytes(QStringLiteral("/burst/seg%1.ts").arg(i), body(i));
        expected += body(i);
        all.append(i);
    }
    // Ten new segments at once, then the same list until the recording ends.
    m_server.serveBytes("/burst/index.m3u8", liveWindow(0, all));

    FragmentDownloadEngine::Timing timing = testTiming();
    timing.maxNewLiveFragments = 4;
    auto engine = makeEngine(10, timing);
    FragmentPlan plan = hlsPlan(QString::fromUtf8(liveWindow(0, {0, 1})), "/burst/index.m3u8", "burst.ts");
    plan.liveHLSMode = HlsLive{0.001};
    ASSERT_TRUE(start(*engine, 641, plan));
    expectCompleted(641, plan.outputPath);

    EXPECT_EQ(readFile(plan.outputPath), expected);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/burst/seg%1.ts").arg(i)).size(), 1u) << "segment " << i;
    // Four of ten with six left, four of six with two left; the last two fit: the segments
    // fetched after each refresh of the list, refresh by refresh.
    QList<int> afterRefresh;
    QStringList order;
    for (const test::RecordedRequest &request : m_server.requests()) {
        order.append(request.path);
        if (request.path == QLatin1String("/burst/index.m3u8"))
            afterRefresh.append(0);
        else if (!afterRefresh.isEmpty())
            ++afterRefresh.last();
    }
    afterRefresh.removeAll(0);
    EXPECT_EQ(afterRefresh, (QList<int>{4, 4, 2})) << order.join(' ').toStdString();
}

// A live recording stopped after segment 1 (its sidecar says so) starts again from a window read
// anew, which has moved on meanwhile: it keeps what it recorded and appends the segments after
// segment 1, fetching none of them twice, whether the window has grown or kept its length.
TEST_F(FragmentDownloadEngineTest, AResumedLiveRecordingGoesOnAfterItsLastSegment) {
    serveDir("/moved", fixtures().vod);
    const QByteArray recorded = vodSegments(0, 1);
    const struct {
        const char *name;
        int sequence;
        QList<int> window;
    } cases[] = {{"the window grew", 1, {1, 2, 3}}, {"the window kept its length", 2, {2, 3}}};
    qint64 id = 630;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const QString path = QStringLiteral("/moved/index%1.m3u8").arg(id);
        TestResponse refreshed;
        refreshed.body = liveWindow(c.sequence, c.window);
        m_server.serve(path, refreshed);
        FragmentPlan plan = hlsPlan(liveWindow(c.sequence, c.window), path, QStringLiteral("moved%1.ts").arg(id));
        plan.liveHLSMode = HlsLive{0.02};
        ASSERT_TRUE(writeFile(plan.outputPath + ".part", recorded));
        ASSERT_TRUE(writeFile(plan.outputPath + ".ytdl",
                              encodeFragmentResumeRecord({2, 2, std::nullopt, recorded.size(), 1})));
        const size_t before = m_server.requests().size();

        auto engine = makeEngine();
        ASSERT_TRUE(start(*engine, id, plan));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
        QStringList fetched;
        const auto requests = m_server.requests();
        for (size_t i = before; i < requests.size(); ++i) {
            if (requests[i].path.endsWith(u".ts"))
                fetched.append(requests[i].path);
        }
        EXPECT_EQ(fetched, (QStringList{"/moved/seg2.ts", "/moved/seg3.ts"}));
    }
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
        plan.outputPath = m_services.path(QStringLiteral("live%1.mp4").arg(id));
        plan.liveHLSMode = DashLive{0.02};
        plan.mpdUrl = mpdUrl;
        plan.dashRepresentationId = c.representation;
        auto engine = makeEngine();
        ASSERT_TRUE(start(*engine, id, plan));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(lastFragmentIndex(id), c.fragments);
    }
    const auto length = [](const QString &name) { return QFileInfo(fixtures().dash + "/" + name).size(); };
    EXPECT_EQ(QFileInfo(m_services.path("live301.mp4")).size(),
              length("init-stream0.m4s") + length("chunk-stream0-00001.m4s") + length("chunk-stream0-00002.m4s") +
                  length("chunk-stream0-00003.m4s"));
    EXPECT_GT(probedDuration(m_services.path("live301.mp4")), 2.5);
}

// A live manifest that the parser refuses at every refresh (over the fragments its limits allow)
// fails the recording with the refusal's cause after four refreshes in a row; what was recorded
// stays in the partial file.
TEST_F(FragmentDownloadEngineTest, ARefusedLiveManifestFailsTheRecordingWithItsCause) {
    serveDir("/refusing", fixtures().dash);
    const QString mpdUrl = m_server.url("/refusing/manifest.mpd").toString();
    const auto formats = DashMPDParser::parse(readFile(fixtures().dash + "/manifest.mpd"), mpdUrl);
    ASSERT_TRUE(formats && !formats->isEmpty());
    FragmentPlan plan;
    plan.fragments =
        FragmentPlanBuilder::fragmentsFromDash(formats->first().fragments, formats->first().fragmentBaseUrl).mid(0, 2);
    plan.outputPath = m_services.path("refused-live.mp4");
    plan.liveHLSMode = DashLive{0.01};
    plan.mpdUrl = mpdUrl;
    plan.dashRepresentationId = formats->first().formatId;

    // The manifest's three media segments are over a limit of two.
    FragmentDownloadEngine::Timing timing = testTiming();
    timing.manifestLimits.fragmentsPerManifest = 2;
    auto engine = makeEngine(10, timing);
    ASSERT_TRUE(start(*engine, 650, plan));
    const EngineFailure failure = expectFailed(650);
    EXPECT_EQ(failure.code, Code::badMedia);
    EXPECT_EQ(failure.message,
              (ManifestError{ManifestError::Kind::invalidFormat, {}, ManifestError::Cause::tooManyFragments, 2})
                  .userText());
    EXPECT_EQ(m_server.requestsTo("/refusing/manifest.mpd").size(), 4u);
    EXPECT_EQ(readFile(plan.outputPath + ".part"),
              readFile(fixtures().dash + "/init-stream0.m4s") + readFile(fixtures().dash + "/chunk-stream0-00001.m4s"));
}

TEST_F(FragmentDownloadEngineTest, AFragmentThatFailsOnceIsRetried) {
    serveDir("/vod", fixtures().vod);
    TestResponse missing;
    missing.status = 404;
    m_server.serveNext("/vod/seg2.ts", missing);
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "retry.ts", 2);
    ASSERT_TRUE(start(*engine, 7, plan));
    expectCompleted(7, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    EXPECT_EQ(m_server.requestsTo("/vod/seg2.ts").size(), 2u);
}

// The second fragment of a two-fragment plan goes wrong for good: the task fails once with the
// error, and the first fragment stays written and recorded for a later resume.
TEST_F(FragmentDownloadEngineTest, FailuresEndTheTaskAndKeepTheFinishedPart) {
    serveDir("/vod", fixtures().vod);
    m_server.serveBytes("/long-key", QByteArray(17, 'k'));
    TestResponse forbiddenKey;
    forbiddenKey.status = 403;
    forbiddenKey.body = kKey;
    m_server.serve("/forbidden-key", forbiddenKey);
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
        Code code;
        QString description;  // empty: the HTTP client's own text
    } cases[] = {
        {"key answers 404", base + "vod/seg1.ts", aesKey("/no-key"), Code::httpStatus, "HTTP 404 (fragment 1)"},
        {"key answers 403 with 16 bytes", base + "vod/seg1.ts", aesKey("/forbidden-key"), Code::httpStatus,
         "HTTP 403 (fragment 1)"},
        {"key of 17 bytes", base + "vod/seg1.ts", aesKey("/long-key"), Code::badMedia,
         L(QStringLiteral("engine.keyLength")).arg(17)},
        {"key from a local file", base + "vod/seg1.ts", HLSDecryptInfo{"AES-128", QString("file:///etc/passwd")},
         Code::invalidInput, L(QStringLiteral("engine.invalidUrl")).arg(QStringLiteral("file:///etc/passwd"))},
        {"key without address", base + "vod/seg1.ts", HLSDecryptInfo{"AES-128"}, Code::badMedia,
         L(QStringLiteral("engine.missingKey"))},
        {"fragment from a local file", "file:///etc/passwd", std::nullopt, Code::invalidInput,
         L(QStringLiteral("engine.invalidUrl")).arg(QStringLiteral("file:///etc/passwd"))},
        {"fragment as data", "data:text/plain;base64,SGVsbG8=", std::nullopt, Code::invalidInput,
         L(QStringLiteral("engine.invalidUrl")).arg(QStringLiteral("data:text/plain;base64,SGVsbG8="))},
        {"fragment always 404", base + "gone.ts", std::nullopt, Code::httpStatus, "HTTP 404 (fragment 1)"},
        {"redirect to a local file", base + "to-file", std::nullopt, Code::invalidInput, ""},
    };
    qint64 id = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        auto engine = makeEngine(3);
        FragmentPlan plan;
        plan.outputPath = m_services.path(QStringLiteral("fail%1.ts").arg(id));
        plan.fragments = {FragmentRef{0, base + "vod/seg0.ts"}, FragmentRef{1, c.url}};
        plan.fragments[1].decryptInfo = c.key;
        ASSERT_TRUE(start(*engine, id, plan));
        const EngineFailure failure = expectFailed(id);
        EXPECT_EQ(failure.code, c.code);
        // The server's status goes with its failure, for the manager to decide on.
        if (c.code == Code::httpStatus)
            EXPECT_EQ(QStringLiteral("HTTP %1 (fragment 1)").arg(failure.httpStatus), c.description);
        else
            EXPECT_EQ(failure.httpStatus, 0);
        if (!c.description.isEmpty()) {
            EXPECT_EQ(failure.message, c.description);
        }
        EXPECT_FALSE(failure.message.isEmpty());
        EXPECT_EQ(failure.detail, QStringLiteral("taskId=%1 失败: %2").arg(id).arg(failure.message));
        EXPECT_FALSE(QFile::exists(plan.outputPath));
        EXPECT_EQ(readFile(plan.outputPath + ".part"), vodSegments(0, 0));
        const auto record = decodeFragmentResumeRecord(readFile(plan.outputPath + ".ytdl"));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->index, 1);
        EXPECT_EQ(record->fragmentCount, 2);
    }
    // A key that was refused is asked for again on every attempt: nothing of the answer is kept.
    EXPECT_EQ(m_server.requestsTo("/forbidden-key").size(), 3u);
}

// A segment, key or map address the engine refuses (a local file, inline data) is refused on
// every attempt: the task fails at the first, without waiting to try again. The wait before a
// retry is ten minutes here, so a retry would keep the task from ending in the time given.
TEST_F(FragmentDownloadEngineTest, ARefusedAddressFailsAtTheFirstAttempt) {
    serveDir("/vod", fixtures().vod);
    const QString refusedKey = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
                                              "#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/passwd\"\n"
                                              "#EXTINF:1,\nvod/seg0.ts\n#EXT-X-ENDLIST\n");
    const QString refusedMap = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"data:video/mp4;base64,AAAA\"\n"
                                              "#EXTINF:1,\nvod/seg0.ts\n#EXT-X-ENDLIST\n");
    const QString refusedSegment =
        QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n");
    const struct {
        const char *name;
        QString playlist;
        QString refused;
    } cases[] = {
        {"segment", refusedSegment, QStringLiteral("file:///etc/passwd")},
        {"key", refusedKey, QStringLiteral("file:///etc/passwd")},
        {"map", refusedMap, QStringLiteral("data:video/mp4;base64,AAAA")},
    };
    FragmentDownloadEngine::Timing timing = testTiming();
    timing.retryDelayUnit = kNever;
    auto engine = makeEngine(10, timing);
    qint64 id = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const FragmentPlan plan = hlsPlan(c.playlist, "/refused.m3u8", QStringLiteral("refused%1.ts").arg(id));
        ASSERT_FALSE(plan.fragments.isEmpty());
        ASSERT_TRUE(start(*engine, id, plan));
        const EngineFailure failure = expectFailed(id);
        EXPECT_EQ(failure.code, Code::invalidInput);
        EXPECT_EQ(failure.message, L(QStringLiteral("engine.invalidUrl")).arg(c.refused));
        EXPECT_FALSE(QFile::exists(plan.outputPath));
    }
}

// What no attempt changes fails the fragment, and the task, at its first answer: the server
// sees one request. What an attempt may mend is asked again, and each wait is reported as it
// begins, with the retry to come, of how many, why, and the bytes the partial file holds.
TEST_F(FragmentDownloadEngineTest, RefusalsThatNoRetryChangesFailAtTheFirstAnswer) {
    serveDir("/vod", fixtures().vod);
    const auto withHeaders = [](QList<std::pair<QByteArray, QByteArray>> headers) {
        TestResponse response;
        response.filePath = fixtures().vod + "/seg1.ts";
        response.headers = std::move(headers);
        return response;
    };
    QList<std::pair<QByteArray, QByteArray>> bigHead;
    for (int i = 0; i < 300; ++i)
        bigHead.append({"X-Filler-" + QByteArray::number(i), QByteArray(1000, 'h')});
    m_server.redirect("/loop.ts", "/loop-hop.ts");
    m_server.redirect("/loop-hop.ts", "/loop-hop.ts");
    m_server.serve("/big-head.ts", withHeaders(bigHead));
    m_server.serve("/long-line.ts", withHeaders({{"X-Filler", QByteArray(200 * 1024, 'h')}}));
    m_server.serve("/bad-length.ts", withHeaders({{"Content-Length", "-1"}}));
    TestResponse badKey;
    badKey.body = kKey;
    badKey.headers = {{"Content-Length", "sixteen"}};
    m_server.serve("/bad-length.key", badKey);
    for (int status : {401, 404, 503}) {
        TestResponse failing;
        failing.status = status;
        failing.body = "no";
        m_server.serve(QStringLiteral("/status%1.ts").arg(status), failing);
    }
    const QString base = m_server.url("/").toString();
    const struct {
        const char *name;
        const char *path;  // asked for once per attempt
        bool keyed;        // the path is the fragment's key; the fragment itself is seg1.ts
        Code code;
        int status;
        bool retried;
    } cases[] = {
        {"redirect loop", "/loop.ts", false, Code::redirects, 0, false},
        {"head over the limit", "/big-head.ts", false, Code::badResponse, 0, false},
        {"header line over the limit", "/long-line.ts", false, Code::badResponse, 0, false},
        {"length not a number", "/bad-length.ts", false, Code::badResponse, 0, false},
        {"key whose length is not a number", "/bad-length.key", true, Code::badResponse, 0, false},
        {"401", "/status401.ts", false, Code::httpStatus, 401, false},
        {"404", "/status404.ts", false, Code::httpStatus, 404, true},
        {"503", "/status503.ts", false, Code::httpStatus, 503, true},
    };
    constexpr int kAttempts = 3;
    auto engine = makeEngine(kAttempts);
    qint64 id = 400;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const QString path = QString::fromLatin1(c.path);
        FragmentPlan plan;
        plan.outputPath = m_services.path(QStringLiteral("refusal%1.ts").arg(id));
        plan.fragments = {FragmentRef{0, base + "vod/seg0.ts"}, FragmentRef{1, base + path.mid(1)}};
        if (c.keyed) {
            plan.fragments[1].url = base + "vod/seg1.ts";
            plan.fragments[1].decryptInfo = HLSDecryptInfo{"AES-128", base + path.mid(1)};
        }
        ASSERT_TRUE(start(*engine, id, plan));
        const EngineFailure failure = expectFailed(id);
        EXPECT_EQ(failure.code, c.code) << failure.message.toStdString();
        EXPECT_EQ(failure.httpStatus, c.status);
        const int attempts = c.retried ? kAttempts : 1;
        EXPECT_EQ(m_server.requestsTo(path).size(), size_t(attempts));
        const QList<DownloadRetry> retries = m_events.retries(id);
        ASSERT_EQ(retries.size(), attempts - 1);
        for (int i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i].attempt, i + 1);
            EXPECT_EQ(retries[i].attempts, kAttempts - 1);
            EXPECT_EQ(retries[i].failure.code, failure.code);
            EXPECT_EQ(retries[i].failure.httpStatus, failure.httpStatus);
            EXPECT_EQ(retries[i].failure.message, failure.message);
            // The first fragment is written: the partial file holds it.
            EXPECT_EQ(retries[i].downloadedBytes, vodSegments(0, 0).size());
        }
    }
}

// A key answered with an error (even one of 16 bytes) is never used; the next attempt fetches
// it again, and the stream decrypts with the real key.
TEST_F(FragmentDownloadEngineTest, AKeyFromAFailedAnswerIsNeverKept) {
    serveDir("/enc", fixtures().enc);
    m_server.serveBytes("/enc/key.bin", kKey);
    TestResponse refused;
    refused.status = 403;
    refused.body = "FEDCBA9876543210";
    m_server.serveNext("/enc/key.bin", refused);
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().enc + "/index.m3u8"), "/enc/index.m3u8", "refused-key.ts");
    ASSERT_TRUE(start(*engine, 30, plan));
    expectCompleted(30, plan.outputPath);
    EXPECT_EQ(m_server.requestsTo("/enc/key.bin").size(), 2u);
    EXPECT_GT(probedDuration(plan.outputPath), 2.5);
}

// A byte-range fragment is exactly its range, whatever the server answers; answers that cannot
// give it are errors, retried like any other.
TEST_F(FragmentDownloadEngineTest, RangeAnswersGiveExactlyTheRangeOrFail) {
    const QByteArray source = test::patternBytes(10240);
    const auto partial = [](const QByteArray &body, const QByteArray &contentRange) {
        TestResponse response;
        response.status = 206;
        response.body = body;
        response.supportsRanges = false;
        if (!contentRange.isEmpty())
            response.headers.append({"Content-Range", contentRange});
        return response;
    };
    TestResponse whole;
    whole.body = source;
    whole.supportsRanges = false;
    // One part, framed as a multipart answer frames it: the framing is no part of the range.
    TestResponse multipart = partial("--SEP\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Range: bytes 1000-5095/10240\r\n\r\n" +
                                         source.mid(1000, 4096) + "\r\n--SEP--\r\n",
                                     {});
    multipart.contentType = "multipart/byteranges; boundary=SEP";
    const struct {
        const char *name;
        TestResponse answer;
        std::pair<qint64, qint64> range;
        qint64 maxFragmentBytes;
        std::optional<QByteArray> expected;  // nothing: the task fails
    } cases[] = {
        {"206 that runs past the asked end", partial(source.mid(1000), "bytes 1000-10239/10240"), {1000, 5096},
         FragmentDownloadEngine::kMaxFragmentBytes, source.mid(1000, 4096)},
        {"206 up to the end of the resource", partial(source.mid(8000), "bytes 8000-10239/10240"), {8000, 12096},
         FragmentDownloadEngine::kMaxFragmentBytes, source.mid(8000)},
        {"206 without Content-Range", partial(source.left(4096), {}), {1000, 5096},
         FragmentDownloadEngine::kMaxFragmentBytes, std::nullopt},
        {"206 multipart/byteranges", multipart, {1000, 5096}, FragmentDownloadEngine::kMaxFragmentBytes, std::nullopt},
        {"whole resource within the limit", whole, {1000, 5096}, FragmentDownloadEngine::kMaxFragmentBytes,
         source.mid(1000, 4096)},
        {"206 that starts elsewhere", partial(source.left(4096), "bytes 0-4095/10240"), {1000, 5096},
         FragmentDownloadEngine::kMaxFragmentBytes, std::nullopt},
        {"206 cut short", partial(source.mid(1000, 2000), "bytes 1000-2999/10240"), {1000, 5096},
         FragmentDownloadEngine::kMaxFragmentBytes, std::nullopt},
        {"whole resource over the limit", whole, {1000, 5096}, 8192, std::nullopt},
    };
    qint64 id = 500;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const QString path = QStringLiteral("/range%1.bin").arg(id);
        m_server.serve(path, c.answer);
        FragmentDownloadEngine::Timing timing = testTiming();
        timing.maxFragmentBytes = c.maxFragmentBytes;
        auto engine = makeEngine(3, timing);
        FragmentPlan plan;
        plan.outputPath = m_services.path(QStringLiteral("range%1.bin").arg(id));
        plan.fragments = {FragmentRef{0, m_server.url(path).toString(), c.range}};
        ASSERT_TRUE(start(*engine, id, plan));
        if (c.expected) {
            expectCompleted(id, plan.outputPath);
            EXPECT_EQ(readFile(plan.outputPath), *c.expected);
            EXPECT_EQ(m_server.requestsTo(path).size(), 1u);
        } else {
            const EngineFailure failure = expectFailed(id);
            EXPECT_EQ(failure.code, Code::network) << failure.message.toStdString();
            EXPECT_EQ(m_server.requestsTo(path).size(), 3u);
            EXPECT_EQ(readFile(plan.outputPath + ".part"), QByteArray());
        }
        ASSERT_FALSE(m_server.requestsTo(path).empty());
        EXPECT_EQ(m_server.requestsTo(path).front().header("Range"),
                  "bytes=" + QByteArray::number(c.range.first) + "-" + QByteArray::number(c.range.second - 1));
    }
}

// The size of a resource that answers name must fit the plan (a fragment of it starts later)
// and every other answer for it; an answer that contradicts either fails its fragment, which is
// retried, so the file never ends early with "completed".
TEST_F(FragmentDownloadEngineTest, ResourceSizesThatContradictThePlanOrAnEarlierAnswerFail) {
    const QByteArray source = test::patternBytes(12288);
    const auto partial = [&](qint64 first, qint64 last, const QByteArray &total) {
        TestResponse response;
        response.status = 206;
        response.body = source.mid(first, last - first + 1);
        response.supportsRanges = false;
        response.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + "-" +
                                                      QByteArray::number(last) + "/" + total});
        return response;
    };
    const struct {
        const char *name;
        QList<TestResponse> firstAnswers;  // in request order, then the path answers properly
    } cases[] = {
        {"the first fragment claims the resource ends inside it", {partial(0, 2047, "2048")}},
        {"the second contradicts the first's total",
         {partial(0, 4095, "12288"), partial(4096, 8191, "99999")}},
        {"a total of the first fragment that ends before the last fragment starts",
         {partial(0, 4095, "8192")}},
    };
    qint64 id = 560;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const QString path = QStringLiteral("/sized%1.bin").arg(id);
        m_server.serveBytes(path, source);
        for (const TestResponse &answer : c.firstAnswers)
            m_server.serveNext(path, answer);
        auto engine = makeEngine(3);
        FragmentPlan plan;
        plan.outputPath = m_services.path(QStringLiteral("sized%1.bin").arg(id));
        const QString url = m_server.url(path).toString();
        plan.fragments = {FragmentRef{0, url, std::pair<qint64, qint64>{0, 4096}},
                          FragmentRef{1, url, std::pair<qint64, qint64>{4096, 8192}},
                          FragmentRef{2, url, std::pair<qint64, qint64>{8192, 12288}}};
        ASSERT_TRUE(start(*engine, id, plan));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(readFile(plan.outputPath), source);
        // One retry for the answer that was refused.
        EXPECT_EQ(m_server.requestsTo(path).size(), 4u);
    }
}

// What fragment bodies hold in memory is bounded by the engine's byte budget whatever their
// size: while the first fragment stalls, the later ones (each larger than the whole budget) wait
// on disk, and the file is written from there once the first arrives.
TEST_F(FragmentDownloadEngineTest, FragmentMemoryIsBoundedByBytes) {
    constexpr qint64 kBudget = 1 << 20;
    constexpr int kLater = 4;
    const QByteArray first = test::patternBytes(100'000);
    QByteArray expected = first;
    m_server.serveBytes("/mem/0.bin", first);
    TestResponse stalled;
    stalled.body = first;
    stalled.stallAfterBytes = 0;
    stalled.stallMs = int(kNever.count());
    m_server.serveNext("/mem/0.bin", stalled);
    FragmentPlan plan;
    plan.outputPath = m_services.path("memory.bin");
    plan.concurrency = 4;
    plan.fragments = {FragmentRef{0, m_server.url("/mem/0.bin").toString()}};
    for (int i = 1; i <= kLater; ++i) {
        const QByteArray body = test::patternBytes(3 * kBudget + i).right(3 * kBudget);
        expected += body;
        const QString path = QStringLiteral("/mem/%1.bin").arg(i);
        m_server.serveBytes(path, body);
        plan.fragments.append(FragmentRef{i, m_server.url(path).toString()});
    }
    FragmentDownloadEngine::Timing timing = testTiming();
    timing.fragmentIdleTimeout = kNever;
    timing.heldBytesBudget = kBudget;
    auto engine = makeEngine(3, timing);

    // Every later fragment has arrived while the first still stalls: all but the budget of them
    // is on disk, and nothing is in the partial file yet.
    ASSERT_TRUE(start(*engine, 601, plan));
    const qint64 later = expected.size() - first.size();
    ASSERT_TRUE(test::waitUntil([&] { return engine->spilledBytes() >= later - kBudget; }, 120s))
        << "spilled " << engine->spilledBytes();
    EXPECT_LE(engine->heldBytes(), kBudget);
    EXPECT_EQ(readFile(plan.outputPath + ".part"), QByteArray());
    ASSERT_TRUE(engine->cancelDownload(601));
    ASSERT_TRUE(engine->waitUntilIdle(60s));
    EXPECT_EQ(engine->heldBytes(), 0);
    EXPECT_EQ(engine->spilledBytes(), 0);

    // Again with a first fragment that comes at once: the bodies from disk make the file.
    ASSERT_TRUE(start(*engine, 602, plan));
    expectCompleted(602, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), expected);
    EXPECT_LE(engine->peakHeldBytes(), kBudget);
    EXPECT_GT(engine->peakHeldBytes(), 0);
    EXPECT_EQ(engine->heldBytes(), 0);
    EXPECT_EQ(engine->spilledBytes(), 0);
}

// A body that lands in the memory of one already written holds its own bytes and nothing of the
// earlier one's, also when it is smaller, grows past what it reserved or is decrypted where it
// lies; and what is kept for later bodies stays within its bound however many bodies go.
TEST(FragmentBody, ABodyInTheMemoryOfAWrittenOneHoldsOnlyItsOwnBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    HeldBytes held(qint64(64) << 20);
    const QByteArray key(16, 'k');
    const QByteArray iv(16, 'i');
    const struct {
        const char *name;
        qint64 size;
        qint64 reserved;  // announced length, or -1 for none
        bool encrypted;
    } cases[] = {
        {"first, reserved", 300'000, 300'000, false},
        {"smaller, in the first one's memory", 1'000, 1'000, false},
        {"unannounced, grows step by step", 250'000, -1, false},
        {"larger than it announced", 400'000, 100'000, false},
        {"encrypted, decrypted in place", 299'999, 300'000, true},
        {"empty after a large one", 0, 300'000, false},
    };
    int seed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray plain = test::patternBytes(c.size + ++seed).right(c.size);
        const QByteArray sent = c.encrypted ? *platform::aes128CbcEncrypt(plain, key, iv) : plain;
        {
            FragmentBody body(&held, dir.path());
            body.reserve(c.reserved);
            for (qint64 at = 0; at < sent.size(); at += 16'384)
                ASSERT_TRUE(body.append(sent.constData() + at, std::min<qint64>(16'384, sent.size() - at)));
            if (c.encrypted) {
                ASSERT_TRUE(body.decryptInPlace(key, iv));
            }
            EXPECT_FALSE(body.isSpilled());
            EXPECT_EQ(body.memory(), plain);
        }
        EXPECT_EQ(held.held(), 0);
    }
    EXPECT_GT(held.spareBytes(), 0);

    // Many large bodies at once, then all gone: only a few of them are kept.
    {
        std::vector<FragmentBody> bodies;
        const QByteArray megabyte = test::patternBytes(1 << 20);
        for (int i = 0; i < 3 * HeldBytes::kMaxSpareBuffers; ++i) {
            bodies.emplace_back(&held, dir.path());
            ASSERT_TRUE(bodies.back().append(megabyte.constData(), megabyte.size()));
        }
    }
    EXPECT_EQ(held.held(), 0);
    EXPECT_LE(held.spareBytes(), HeldBytes::kMaxSpareBytes);
}

// The partial file that cannot be opened and the output that cannot take its place are
// failures of the file system.
TEST_F(FragmentDownloadEngineTest, FileSystemFailuresAreReportedAsSuch) {
    serveDir("/vod", fixtures().vod);
    ASSERT_TRUE(writeFile(m_services.path("a-file"), "not a folder"));
    // A folder with something in it cannot be replaced by the finished file.
    ASSERT_TRUE(writeFile(m_services.path("occupied.ts/inside"), "kept"));
    const QString base = m_server.url("/").toString();
    const struct {
        const char *name;
        QString output;
        QString message;
        QString detailStart;
    } cases[] = {
        {"partial file in a file", m_services.path("a-file/out.ts"),
         L(QStringLiteral("engine.fileOpenFailed")).arg(m_services.path("a-file/out.ts.part")), "taskId=401 失败: " + L(QStringLiteral("engine.fileOpenFailed")).arg(QString())},
        {"output is a folder", m_services.path("occupied.ts"), "", ".part → 最终文件 rename 失败: "},
    };
    qint64 id = 400;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        auto engine = makeEngine(1);
        FragmentPlan plan;
        plan.outputPath = c.output;
        plan.fragments = {FragmentRef{0, base + "vod/seg0.ts"}};
        ASSERT_TRUE(start(*engine, id, plan));
        const EngineFailure failure = expectFailed(id);
        EXPECT_EQ(failure.code, Code::fileSystem);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(failure.message, c.message);
        }
        EXPECT_FALSE(failure.message.isEmpty());
        EXPECT_TRUE(failure.detail.startsWith(c.detailStart)) << failure.detail.toStdString();
    }
    EXPECT_EQ(readFile(m_services.path("occupied.ts/inside")), "kept");
}

// Fragment and key requests carry the cookies of the engine's cookie store (also after a
// redirect) and go through the proxy of its settings.
TEST_F(FragmentDownloadEngineTest, RequestsUseTheCookieStoreAndProxyOfTheServices) {
    serveDir("/enc", fixtures().enc);
    m_server.serveBytes("/enc/key.bin", kKey);
    m_server.redirect("/hop/e5.ts", m_server.url("/enc/e5.ts").toString().toUtf8());
    m_services.services().cookieStore->saveCookies({{QStringLiteral("sid"), QStringLiteral("abc")}},
                                                   QStringLiteral("127.0.0.1"));
    QString text = readFile(fixtures().enc + "/index.m3u8");
    text.replace("e5.ts", m_server.url("/hop/e5.ts").toString());
    FragmentPlan plan = hlsPlan(text, "/enc/index.m3u8", "cookies.ts", 2);
    DownloadRequestProfile profile;
    profile.sourceSite = QStringLiteral("127.0.0.1");
    plan.requestProfile = profile;
    plan.headers = {{QStringLiteral("Cookie"), QStringLiteral("leaked=1")}};

    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine, 20, plan));
    expectCompleted(20, plan.outputPath);
    for (const QString path : {"/hop/e5.ts", "/enc/e5.ts", "/enc/e6.ts", "/enc/key.bin"}) {
        SCOPED_TRACE(path.toStdString());
        const auto requests = m_server.requestsTo(path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Cookie"), QByteArray("sid=abc"));
    }

    // Every request now goes to a proxy that knows no address: the fragment fails with its
    // answer, and the server behind it sees nothing.
    TestHttpServer proxy;
    ASSERT_TRUE(proxy.start());
    auto &settings = *m_services.services().settings;
    settings.setValue(QStringLiteral("useProxy"), true);
    settings.setValue(QStringLiteral("proxyType"), QStringLiteral("https"));
    settings.setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("proxyPort"), QString::number(proxy.port()));
    FragmentPlan proxied;
    proxied.outputPath = m_services.path("proxied.ts");
    m_server.serveFile("/proxied.ts", fixtures().enc + "/e7.ts");
    proxied.fragments = {FragmentRef{0, m_server.url("/proxied.ts").toString()}};
    auto proxiedEngine = makeEngine(1);
    ASSERT_TRUE(start(*proxiedEngine, 21, proxied));
    const EngineFailure failure = expectFailed(21);
    EXPECT_EQ(failure.code, Code::httpStatus);
    EXPECT_EQ(failure.message, "HTTP 404 (fragment 0)");
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(m_server.requestsTo("/proxied.ts").empty());
}

// A fragment's and a key's request carry the site's headers to their own origin only: where a
// redirect leads to another origin they stay behind; a redirect within the origin keeps them.
TEST_F(FragmentDownloadEngineTest, CredentialsStayOnTheOriginTheyWereGivenFor) {
    TestHttpServer other;
    ASSERT_TRUE(other.start());
    serveDir("/enc", fixtures().enc);
    for (const QString &name : QDir(fixtures().enc).entryList(QDir::Files))
        other.serveFile("/enc/" + name, QDir(fixtures().enc).filePath(name));
    other.serveBytes("/enc/key.bin", kKey);
    m_server.redirect("/hop/e5.ts", other.url("/enc/e5.ts").toEncoded());
    m_server.redirect("/hop/e6.ts", m_server.url("/enc/e6.ts").toEncoded());
    m_server.redirect("/hop/key.bin", other.url("/enc/key.bin").toEncoded());
    QString text = readFile(fixtures().enc + "/index.m3u8");
    ASSERT_TRUE(text.contains("\"key.bin\""));
    text.replace("\"key.bin\"", "\"" + m_server.url("/hop/key.bin").toString() + "\"");
    text.replace("e5.ts", m_server.url("/hop/e5.ts").toString());
    text.replace("e6.ts", m_server.url("/hop/e6.ts").toString());
    FragmentPlan plan = hlsPlan(text, "/enc/index.m3u8", "credentials.ts", 2);
    DownloadRequestProfile profile;
    profile.cookiePolicy = DownloadCookiePolicy::none;
    profile.httpHeaders = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")},
                           {QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/watch")}};
    plan.requestProfile = profile;
    plan.headers = {{QStringLiteral("X-Site-Token"), QStringLiteral("t")}};

    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine, 22, plan));
    expectCompleted(22, plan.outputPath);
    struct Case {
        const TestHttpServer *server;
        const char *path;
        bool credentials;
    };
    const Case cases[] = {
        {&m_server, "/hop/e5.ts", true}, {&other, "/enc/e5.ts", false},     {&m_server, "/hop/e6.ts", true},
        {&m_server, "/enc/e6.ts", true}, {&m_server, "/hop/key.bin", true}, {&other, "/enc/key.bin", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const auto requests = c.server->requestsTo(c.path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization").has_value(), c.credentials);
        EXPECT_EQ(requests[0].header("X-Site-Token").has_value(), c.credentials);
        EXPECT_EQ(requests[0].header("Referer"), QByteArray("http://127.0.0.1/watch"));
    }
}

// The run cannot get past fragment 2 (its answer never comes) until it is paused; the pair it
// leaves says exactly two fragments, and a new start fetches only the rest.
TEST_F(FragmentDownloadEngineTest, PauseKeepsAConsistentPairAndResumeFetchesOnlyTheRest) {
    serveDir("/vod", fixtures().vod);
    m_server.serve("/vod/seg2.ts", stalledFile(fixtures().vod + "/seg2.ts"));
    auto engine = makeEngine();
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "paused.ts");
    ASSERT_TRUE(start(*engine, 8, plan));
    ASSERT_TRUE(test::waitUntil([&] { return lastFragmentIndex(8) == 2; }, 30s));
    const auto again = engine->startDownload(8, DownloadExecutionPlan{plan}, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().reason, StartRefused::Reason::alreadyRunning);
    EXPECT_EQ(engine->runningTaskIds(), std::vector<qint64>{8});

    ASSERT_TRUE(engine->pauseDownload(8));
    EXPECT_FALSE(engine->pauseDownload(8));
    EXPECT_FALSE(engine->cancelDownload(8));
    EXPECT_TRUE(engine->runningTaskIds().empty());
    ASSERT_TRUE(engine->waitUntilIdle(30s));
    EXPECT_EQ(m_events.endCount(8), 0);

    const auto record = decodeFragmentResumeRecord(readFile(plan.outputPath + ".ytdl"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->index, 2);
    EXPECT_EQ(readFile(plan.outputPath + ".part"), vodSegments(0, 1));
    EXPECT_EQ(record->partSize, vodSegments(0, 1).size());

    serveDir("/vod", fixtures().vod);
    ASSERT_TRUE(start(*engine, 8, plan));
    expectCompleted(8, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(m_server.requestsTo(QStringLiteral("/vod/seg%1.ts").arg(i)).size(), 1u) << i;
    const auto progress = m_events.progress(8);
    EXPECT_EQ(progress[2].fragmentIndex, 3);  // the first report of the resumed run
    EXPECT_EQ(progress.back().fragmentIndex, 4);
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
        ASSERT_TRUE(start(*engine, 9, plan));
        ASSERT_TRUE(test::waitUntil([&] { return m_events.progress(9).size() > round; }, 30s));
        // False only when the run had already finished by itself.
        finished = !engine->pauseDownload(9);
    }
    if (!finished) {
        ASSERT_TRUE(start(*engine, 9, plan));
    }
    expectCompleted(9, plan.outputPath);
    EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
}

// The answer of fragment 1 never comes and no time-out would end its request: only cutting it
// lets the run end.
TEST_F(FragmentDownloadEngineTest, CancelEndsWithoutAnEventAndCutsTheRequestsOnTheWire) {
    serveDir("/vod", fixtures().vod);
    m_server.serve("/vod/seg1.ts", stalledFile(fixtures().vod + "/seg1.ts"));
    FragmentDownloadEngine::Timing timing = testTiming();
    timing.fragmentIdleTimeout = kNever;
    timing.fragmentTotalTimeout = kNever;
    auto engine = makeEngine(10, timing);
    const FragmentPlan plan = hlsPlan(readFile(fixtures().vod + "/index.m3u8"), "/vod/index.m3u8", "cancel.ts", 2);
    ASSERT_TRUE(start(*engine, 10, plan));
    ASSERT_TRUE(test::waitUntil([&] { return !m_server.requestsTo("/vod/seg1.ts").empty(); }, 30s));
    ASSERT_TRUE(engine->cancelDownload(10));
    EXPECT_FALSE(engine->cancelDownload(10));
    EXPECT_FALSE(engine->pauseDownload(10));
    const int reports = m_events.progress(10).size();
    if (!engine->waitUntilIdle(60s)) {
        m_server.stop();  // ends the stall, so that the engine can go
        FAIL() << "the stalled request was not cut";
    }
    EXPECT_EQ(m_events.endCount(10), 0);
    EXPECT_EQ(m_events.progress(10).size(), reports);
    EXPECT_TRUE(QFile::exists(plan.outputPath + ".part"));
    EXPECT_TRUE(QFile::exists(plan.outputPath + ".ytdl"));
    EXPECT_FALSE(QFile::exists(plan.outputPath));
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
        ASSERT_TRUE(start(*engine, id, plan));
        expectCompleted(id, plan.outputPath);
        EXPECT_EQ(readFile(plan.outputPath), vodSegments(0, 3));
        EXPECT_EQ(m_server.requestsTo("/vod/seg0.ts").size() - before, c.firstFetched == 0 ? 1u : 0u);
    }
}

TEST_F(FragmentDownloadEngineTest, OtherPlansAreRefusedAndEmptyPlansFail) {
    auto engine = makeEngine();
    const DownloadExecutionPlan others[] = {
        ProgressiveDownloadPlan{},
        ExternalDownloadPlan{"rtsp://x", "/tmp/x", std::nullopt, ExternalDownloadPlan::ExternalProtocol::rtsp},
        MagnetDownloadPlan{},
    };
    for (const auto &other : others) {
        const auto refused = engine->startDownload(11, other, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, StartRefused::Reason::unsupportedPlan);
    }
    EXPECT_FALSE(engine->isActive(11));

    // Nothing to download is no finished file.
    FragmentPlan empty;
    empty.outputPath = m_services.path("empty.ts");
    ASSERT_TRUE(start(*engine, 12, empty));
    EXPECT_EQ(expectFailed(12).code, Code::badMedia);
    EXPECT_FALSE(QFile::exists(empty.outputPath));
    ASSERT_TRUE(engine->waitUntilIdle(30s));
    EXPECT_EQ(m_events.totalEvents(), 1);
}

// A live recording of ffmpeg's stream follows it past the first window, is paused while it
// appends live segments and resumed: every segment lands in the file once, in order, so the
// frames run on without a repeat or a gap.
TEST_F(FragmentDownloadEngineTest, LiveStreamsFromFfmpegAreRecordedOnceAcrossAPause) {
    for (const auto format : {LiveEncoder::Format::hls, LiveEncoder::Format::dash}) {
        const bool hls = format == LiveEncoder::Format::hls;
        SCOPED_TRACE(hls ? "HLS" : "DASH");
        LiveEncoder encoder(format, 14);
        ASSERT_TRUE(encoder.started());
        const QString prefix = hls ? "/live-hls" : "/live-dash";
        const QString manifest = hls ? "index.m3u8" : "manifest.mpd";
        m_server.serveFolder(prefix, encoder.dir());
        const QString url = m_server.url(prefix + "/" + manifest).toString();

        // The plan is the first window with two segments, as the application would make it.
        const qint64 id = hls ? 600 : 601;
        FragmentPlan plan;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const QByteArray text = readFile(encoder.path(manifest));
                if (hls) {
                    const auto fragments = FragmentPlanBuilder::parseMediaPlaylist(QString::fromUtf8(text), url);
                    plan.fragments = fragments.value_or(QList<FragmentRef>{});
                } else {
                    const auto formats = DashMPDParser::parse(text, url);
                    if (!formats || formats->isEmpty())
                        return false;
                    plan.fragments = FragmentPlanBuilder::fragmentsFromDash(formats->first().fragments,
                                                                            formats->first().fragmentBaseUrl);
                    plan.dashRepresentationId = formats->first().formatId;
                }
                return plan.fragments.size() >= (hls ? 2 : 3);
            },
            60s));
        plan.outputPath = m_services.path(hls ? "live-ffmpeg.ts" : "live-ffmpeg.mp4");
        if (hls) {
            plan.m3u8Url = url;
            plan.liveHLSMode = HlsLive{0.5};
        } else {
            plan.mpdUrl = url;
            plan.liveHLSMode = DashLive{0.5};
        }
        const int planned = int(plan.fragments.size());

        auto engine = makeEngine();
        ASSERT_TRUE(start(*engine, id, plan));
        const auto liveReports = [&] {
            int count = 0;
            for (const auto &report : m_events.progress(id))
                count += report.fragmentCount ? 0 : 1;
            return count;
        };
        ASSERT_TRUE(test::waitUntil([&] { return liveReports() >= 1; }, 60s));
        ASSERT_TRUE(engine->pauseDownload(id));
        ASSERT_TRUE(engine->waitUntilIdle(60s));
        const int beforePause = liveReports();

        ASSERT_TRUE(start(*engine, id, plan));
        expectCompleted(id, plan.outputPath);
        EXPECT_GT(liveReports(), beforePause);

        const QList<qint64> times = packetTimes(plan.outputPath);
        EXPECT_TRUE(framesAreContinuous(times));
        // More than the planned window: at ten frames a segment, the live ones came on top.
        EXPECT_GT(times.size(), 10 * (planned - (hls ? 0 : 1)));
        if (hls) {
            // The file is exactly the segments ffmpeg wrote, from the first planned one on.
            QByteArray expected;
            for (qint64 sequence = *plan.fragments.front().sequence; expected.size() < QFileInfo(plan.outputPath).size();
                 ++sequence) {
                const QString segment = encoder.path(QStringLiteral("seg%1.ts").arg(sequence));
                if (!QFile::exists(segment))
                    break;
                expected += readFile(segment);
            }
            EXPECT_EQ(readFile(plan.outputPath), expected);
        }
    }
}

// The live playlist refuses the recording (403) four times in a row: the task fails with that
// answer and keeps what it recorded. Every refresh went out like a fragment request, with the
// task's headers and the cookies of its site.
TEST_F(FragmentDownloadEngineTest, RefusedRefreshesFailTheRecordingAndKeepItsFile) {
    LiveEncoder encoder(LiveEncoder::Format::hls, 60);
    ASSERT_TRUE(encoder.started());
    m_server.serveFolder("/refused", encoder.dir());
    const QString url = m_server.url("/refused/index.m3u8").toString();
    QString text;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            text = QString::fromUtf8(readFile(encoder.path("index.m3u8")));
            return text.count(".ts") >= 2;
        },
        60s));
    TestResponse forbidden;
    forbidden.status = 403;
    forbidden.body = "#EXTM3U\n";
    for (int i = 0; i < 4; ++i)
        m_server.serveNext("/refused/index.m3u8", forbidden);
    m_services.services().cookieStore->saveCookies({{QStringLiteral("sid"), QStringLiteral("live")}},
                                                   QStringLiteral("127.0.0.1"));

    FragmentPlan plan = hlsPlan(text, "/refused/index.m3u8", "refused.ts");
    DownloadRequestProfile profile;
    profile.sourceSite = QStringLiteral("127.0.0.1");
    plan.requestProfile = profile;
    plan.headers = {{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/watch")}};
    plan.liveHLSMode = HlsLive{0.05};
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine, 610, plan));
    const EngineFailure failure = expectFailed(610);
    EXPECT_EQ(failure.code, Code::httpStatus);
    EXPECT_EQ(failure.message, QStringLiteral("HTTP 403 (fragment %1)").arg(plan.fragments.size()));
    // Four refreshes, each refused.
    EXPECT_EQ(m_server.requestsTo("/refused/index.m3u8").size(), 4u);

    QByteArray planned;
    for (const FragmentRef &fragment : plan.fragments)
        planned += readFile(encoder.path(QUrl(fragment.url).fileName()));
    EXPECT_FALSE(QFile::exists(plan.outputPath));
    EXPECT_EQ(readFile(plan.outputPath + ".part"), planned);
    const auto record = decodeFragmentResumeRecord(readFile(plan.outputPath + ".ytdl"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->index, plan.fragments.size());
    EXPECT_EQ(record->partSize, planned.size());

    const auto refreshes = m_server.requestsTo("/refused/index.m3u8");
    ASSERT_EQ(refreshes.size(), 4u);
    for (const auto &request : refreshes) {
        EXPECT_EQ(request.header("Cookie"), QByteArray("sid=live"));
        EXPECT_EQ(request.header("Referer"), QByteArray("http://127.0.0.1/watch"));
    }
}

// Two live streams recorded together (a picture and its sound) end together. The picture's
// stream goes on as long as the test runs (every refresh finds a new segment): it can end only
// with the sound. A sound whose segments are gone fails the recording with its reason, ends the
// picture's recording at once and leaves both partial files; a sound whose stream ends lets the
// picture's recording end too, and both files are complete.
TEST_F(FragmentDownloadEngineTest, StreamsRecordedTogetherEndTogether) {
    serveDir("/pic", fixtures().vod);
    serveDir("/snd", fixtures().vod);
    QTemporaryDir feed;
    m_server.serveFolder("/feed", feed.path());
    const auto playlist = [&](const QStringList &paths) {
        QString text = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
        for (const QString &path : paths)
            text += QStringLiteral("#EXTINF:1.0,\n") + m_server.url(path).toString() + QLatin1Char('\n');
        return text;
    };
    const auto write = [&](const QString &name, const QStringList &paths) {
        QSaveFile file(feed.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(playlist(paths).toUtf8()) >= 0 && file.commit();
    };
    const QByteArray first = readFile(fixtures().vod + "/seg0.ts");
    qint64 id = 700;
    for (const bool soundFails : {true, false}) {
        SCOPED_TRACE(soundFails ? "the sound fails" : "the sound's stream ends");
        ++id;
        const QString picturePlaylist = QStringLiteral("pic%1.m3u8").arg(id);
        const QString soundPlaylist = QStringLiteral("snd%1.m3u8").arg(id);
        const QStringList gone{"/snd/seg0.ts", "/snd/gone1.ts", "/snd/gone2.ts", "/snd/gone3.ts", "/snd/gone4.ts"};
        ASSERT_TRUE(write(picturePlaylist, {"/pic/seg0.ts"}));
        ASSERT_TRUE(write(soundPlaylist, soundFails ? gone : QStringList{"/snd/seg0.ts"}));

        FragmentPlan picture = hlsPlan(playlist({"/pic/seg0.ts"}), "/feed/" + picturePlaylist,
                                       QStringLiteral("pic%1.ts").arg(id));
        picture.liveHLSMode = HlsLive{0.2};
        FragmentPlan sound = hlsPlan(playlist({"/snd/seg0.ts"}), "/feed/" + soundPlaylist,
                                     QStringLiteral("snd%1.ts").arg(id));
        sound.liveHLSMode = HlsLive{0.2};
        picture.alongside = {sound};
        auto engine = makeEngine();
        ASSERT_TRUE(start(*engine, id, picture));
        // The picture always finds a new segment; the sound does until the picture has recorded
        // two live segments of its own, and then its stream has ended.
        int n = 0;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                ++n;
                write(picturePlaylist, {"/pic/seg0.ts", QStringLiteral("/pic/seg1.ts?n=%1").arg(n)});
                if (!soundFails && m_server.requestsTo("/pic/seg1.ts").size() < 2)
                    write(soundPlaylist, {"/snd/seg0.ts", QStringLiteral("/snd/seg1.ts?n=%1").arg(n)});
                return m_events.hasEnded(id);
            },
            60s));

        if (soundFails) {
            const EngineFailure failure = expectFailed(id);
            EXPECT_EQ(failure.code, Code::httpStatus);
            EXPECT_EQ(failure.httpStatus, 404);
            EXPECT_TRUE(readFile(picture.outputPath + ".part").startsWith(first));
            EXPECT_EQ(readFile(sound.outputPath + ".part"), first);
            EXPECT_FALSE(QFile::exists(picture.outputPath));
            EXPECT_FALSE(QFile::exists(sound.outputPath));
            continue;
        }
        expectCompleted(id, picture.outputPath);
        EXPECT_FALSE(QFile::exists(sound.outputPath + ".part"));
        EXPECT_FALSE(QFile::exists(sound.outputPath + ".ytdl"));
        const qint64 pictureBytes = QFileInfo(picture.outputPath).size();
        const qint64 soundBytes = QFileInfo(sound.outputPath).size();
        EXPECT_GE(m_server.requestsTo("/pic/seg1.ts").size(), 2u);
        EXPECT_GT(soundBytes, first.size());
        // The progress counted both.
        const auto progress = m_events.progress(id);
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.back().downloadedBytes, pictureBytes + soundBytes);
    }
}

} // namespace
} // namespace tarvio
