#include "engines/external_download_engine.h"
#include "engines/recording_parts.h"

#include "external_tool_support.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/tool_locator.h"
#include "storage/localization.h"
#include "support/local_rtmp_source.h"
#include "support/media_probe.h"
#include "support/recording_events.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::readLines;
using test::RecordingEvents;
using test::LocalRtmpSource;
using test::LogCapture;
using test::TestServices;
using test::waitUntil;
using P = ExternalDownloadPlan::ExternalProtocol;

// Quick progress; graces so long that no fake that answers a signal is ever hurried along by
// the next one, however slow the machine (the escalation test sets its own).
constexpr auto kTiming = ExternalProcessEngine::Timing{100ms, 60s, 60s};

ExternalDownloadPlan streamPlan(const QString &url, const QString &output, P protocol = P::rtsp) {
    ExternalDownloadPlan plan;
    plan.url = url;
    plan.outputPath = output;
    plan.protocol_ = protocol;
    return plan;
}

QStringList readArgv(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &piece : file.readAll().split('\0'))
        arguments << QString::fromUtf8(piece);
    arguments.removeLast();  // after the last terminator
    return arguments;
}

bool touch(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

bool processIsGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// What every recording's command line holds around the input options of the case: ffmpeg prints
// only the error that ends it, and writes each packet as it comes in the named muxer.
QStringList recorderArguments(const QStringList &inputOptions, const QString &url, const QString &muxer,
                              const QString &out) {
    return QStringList{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"} + inputOptions +
           QStringList{"-i", url, "-c", "copy", "-flush_packets", "1", "-f", muxer, out};
}

TEST(ExternalDownloadCommandLine, ArgumentsPerProtocolAndHeaders) {
    const QString out = QStringLiteral("/dl/live rec.mkv");
    const QMap<QString, QString> siteHeaders{{QStringLiteral("User-Agent"), QStringLiteral("UA/1")},
                                             {QStringLiteral("Referer"), QStringLiteral("https://site.example/p")},
                                             {QStringLiteral("Cookie"), QStringLiteral("a=b")}};
    const auto stall = 20s;
    const QString rw = QStringLiteral("20000000");
    struct Case {
        QString url;
        P protocol;
        QMap<QString, QString> headers;
        QStringList inputOptions;
        QStringList dropped;
    } const cases[] = {
        {"rtsp://cam.example/s", P::rtsp, {}, {"-y", "-rtsp_transport", "tcp", "-timeout", rw}, {}},
        {"rtmp://live.example/app/key", P::rtmp, {}, {"-y", "-rw_timeout", rw}, {}},
        {"rtmpe://live.example/app", P::rtmpe, {}, {"-y", "-rw_timeout", rw}, {}},
        {"mms://media.example/a.wmv", P::mms, {}, {"-y", "-rw_timeout", rw}, {}},
        // ffmpeg finds its protocols by the lower-case name only.
        {"RTSP://cam.example/S", P::rtsp, {}, {"-y", "-rtsp_transport", "tcp", "-timeout", rw}, {}},
        // Headers go only where the protocol has a place for them, ahead of the input.
        {"rtsp://cam.example/s", P::rtsp, siteHeaders,
         {"-user_agent", "UA/1", "-y", "-rtsp_transport", "tcp", "-timeout", rw}, {"Cookie", "Referer"}},
        {"rtmp://live.example/app", P::rtmp, siteHeaders,
         {"-rtmp_pageurl", "https://site.example/p", "-y", "-rw_timeout", rw}, {"Cookie", "User-Agent"}},
        {"mms://media.example/a", P::mms, siteHeaders, {"-y", "-rw_timeout", rw}, {"Cookie", "Referer", "User-Agent"}},
        // A value with a line break could smuggle a request line of its own.
        {"rtsp://cam.example/s", P::rtsp, {{"User-Agent", "UA\r\nX-Evil: 1"}},
         {"-y", "-rtsp_transport", "tcp", "-timeout", rw}, {"User-Agent"}},
    };
    for (const Case &c : cases) {
        ExternalDownloadPlan plan = streamPlan(c.url, out, c.protocol);
        plan.headers = c.headers;
        const QString url = c.url.startsWith(QStringLiteral("RTSP")) ? QStringLiteral("rtsp://cam.example/S") : c.url;
        EXPECT_EQ(ExternalDownloadEngine::buildArguments(plan, stall),
                  recorderArguments(c.inputOptions, url, QStringLiteral("matroska"), out))
            << c.url.toStdString();
        EXPECT_EQ(ExternalDownloadEngine::droppedHeaderNames(plan), c.dropped) << c.url.toStdString();
    }
    // Without a limit a stalled input is waited for as long as it takes.
    EXPECT_EQ(ExternalDownloadEngine::buildArguments(streamPlan("rtmp://live.example/app", out, P::rtmp), 0ms),
              recorderArguments({"-y"}, "rtmp://live.example/app", "matroska", out));
}

// The working file of a task has no extension ffmpeg could pick a muxer by: the plan's container
// names it, and a container that does not survive being cut off is recorded as Matroska.
TEST(ExternalDownloadCommandLine, TheRecordingContainerNamesTheMuxerWhateverTheFileIsCalled) {
    struct Case {
        const char *output;
        const char *container;
        const char *recorded;  // recordingContainerOf()
        const char *muxer;
    } const cases[] = {
        {"/dl/.7.dl", "flv", "flv", "flv"},
        {"/dl/.7.dl", "FLV", "flv", "flv"},
        {"/dl/.7.dl", "ts", "ts", "mpegts"},
        {"/dl/.7.dl", "mpegts", "ts", "mpegts"},
        {"/dl/.7.dl", "webm", "webm", "webm"},
        {"/dl/.7.dl", "mp3", "mp3", "mp3"},
        // An mp4 cut off has no index; what the extractor could not name is no container.
        {"/dl/.7.dl", "mp4", "mkv", "matroska"},
        {"/dl/.7.dl", "unknown_video", "mkv", "matroska"},
        {"/dl/.7.dl", "", "mkv", "matroska"},
        // Without a container the output's extension says it.
        {"/dl/show.flv", "", "flv", "flv"},
        {"/dl/show.mp4", "", "mkv", "matroska"},
        {"/dl/show.mkv.part2.mkv", "", "mkv", "matroska"},
    };
    for (const Case &c : cases) {
        ExternalDownloadPlan plan = streamPlan("rtmp://live.example/app", c.output, P::rtmp);
        plan.container = c.container;
        SCOPED_TRACE(std::string(c.output) + " " + c.container);
        EXPECT_EQ(ExternalDownloadEngine::recordingContainerOf(plan), c.recorded);
        EXPECT_EQ(ExternalDownloadEngine::buildArguments(plan, 0ms),
                  recorderArguments({"-y"}, "rtmp://live.example/app", c.muxer, c.output));
    }
}

TEST(ExternalDownloadCommandLine, AFailureSaysFFmpegsLastLineWithoutTheUsersPassword) {
    const QString url = QStringLiteral("rtmp://user:secret@127.0.0.1:1/live/x");
    const struct {
        QString tail;
        QString expected;
    } cases[] = {
        {"[tcp @ 0x55e8775acd80] Connection to tcp://127.0.0.1:1?tcp_nodelay=0 failed: Connection refused\n"
         "[rtmp @ 0x55e8775ac280] Cannot open connection tcp://127.0.0.1:1?tcp_nodelay=0\n"
         "rtmp://user:secret@127.0.0.1:1/live/x: Connection refused\n\n",
         "rtmp://127.0.0.1:1/live/x: Connection refused"},
        {"  Input/output error  ", "Input/output error"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExternalDownloadEngine::failureText(c.tail, url), c.expected) << c.tail.toStdString();
}

// Runs the engine with a fake ffmpeg in the Bin folder of the test's services.
class ExternalDownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override { m_engine.setTiming(kTiming); }
    void TearDown() override { EXPECT_TRUE(m_engine.waitUntilIdle(60s)); }

    // Installs Bin/ffmpeg: it records its arguments to Bin/argv and runs `body` with $dir set to
    // the Bin folder and $out to the output path (its last argument).
    void installFakeFFmpeg(const QByteArray &body) {
        m_services.writeBinScript(QStringLiteral("ffmpeg"),
                                  QString::fromUtf8("dir=$(dirname \"$0\")\n"
                                                    "for a in \"$@\"; do printf '%s\\0' \"$a\"; out=$a; done > \"$dir/argv\"\n" +
                                                    body));
    }
    QString binFile(const QString &name) const { return QDir(m_services.binFolder()).filePath(name); }
    QString output(const QString &name = QStringLiteral("out.mkv")) const { return m_services.path(name); }

    TestServices m_services;
    RecordingEvents m_events;
    ExternalDownloadEngine m_engine{m_services, m_events};
};

TEST_F(ExternalDownloadEngineTest, RecordsThroughTheBundledFFmpegAndReportsProgressAndDigest) {
    // The first part appears whole (renamed into place); the rest follows once the test has seen
    // the first part reported.
    installFakeFFmpeg("head -c 65536 /dev/zero | tr '\\0' a > \"$out.part\"; mv \"$out.part\" \"$out\"\n"
                      "while [ ! -e \"$dir/go\" ]; do sleep 0.02; done\n"
                      "printf 'bbbbbb' >> \"$out\"; exit 0\n");
    // Reports at least this far apart, so a rate that is not scaled to one second shows.
    constexpr auto kInterval = 1500ms;
    m_engine.setTiming({kInterval, 60s, 60s});
    const QByteArray content = QByteArray(65536, 'a') + "bbbbbb";
    struct Case {
        std::optional<qint64> totalSize;
        qint64 reportedTotal;
    } const cases[] = {{std::nullopt, 0}, {qint64(90000), 90000}};
    qint64 id = 1;
    for (const Case &c : cases) {
        QFile::remove(binFile(QStringLiteral("go")));
        const QString out = output(QStringLiteral("out%1.mkv").arg(id));
        ExternalDownloadPlan plan = streamPlan(QStringLiteral("rtsp://127.0.0.1:8554/live"), out);
        plan.totalSize = c.totalSize;
        ASSERT_TRUE(m_engine.startDownload(id, plan, /*speedLimit=*/123));
        EXPECT_TRUE(m_engine.isActive(id));
        EXPECT_EQ(m_engine.runningTaskIds(), std::vector<qint64>{id});
        ASSERT_TRUE(m_events.waitForProgress(id, 65536));
        ASSERT_TRUE(touch(binFile(QStringLiteral("go"))));
        const auto end = m_events.waitForEnd(id);
        ASSERT_TRUE(end);
        ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
        EXPECT_EQ(std::get<DownloadCompletion>(*end), (DownloadCompletion{id, out, platform::sha256Hex(content)}));
        EXPECT_FALSE(m_engine.isActive(id));
        EXPECT_TRUE(m_engine.runningTaskIds().empty());
        EXPECT_EQ(readArgv(binFile(QStringLiteral("argv"))),
                  recorderArguments({"-y", "-rtsp_transport", "tcp", "-timeout", "20000000"},
                                    "rtsp://127.0.0.1:8554/live", "matroska", out));

        // Progress is the file's size; the rate is the growth since the report before, per second
        // of the time between the two (at least the interval).
        ASSERT_TRUE(m_engine.waitUntilIdle(60s));
        const auto progress = m_events.progress(id);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().downloadedBytes, 65536);
        qint64 previous = 0;
        for (const DownloadProgress &p : progress) {
            EXPECT_EQ(p.totalBytes, c.reportedTotal);
            EXPECT_GE(p.downloadedBytes, previous);
            EXPECT_GE(p.bytesPerSecond, 0);
            EXPECT_LE(p.bytesPerSecond, (p.downloadedBytes - previous) * 1000 / kInterval.count() + 1);
            previous = p.downloadedBytes;
        }
        EXPECT_GT(progress.front().bytesPerSecond, 0);
        EXPECT_EQ(m_events.endCount(id), 1);
        EXPECT_EQ(m_events.reportsAfterEnd(id), 0);
        ++id;
    }
}

TEST_F(ExternalDownloadEngineTest, FailuresCarryTheExitStatusAndTheLastLineOfTheOutput) {
    struct Case {
        QByteArray body;
        int exitStatus;
        QString tail;
    } const cases[] = {
        // Many lines (a banner, a status line redrawn with "\r"): the one that ended it.
        {"i=0; while [ $i -lt 70 ]; do printf 'line%05d.\\r' $i >&2; i=$((i+1)); done; echo 'Broken pipe' >&2; exit 3\n",
         3, QStringLiteral("Broken pipe")},
        // Success without a file is no success.
        {"echo 'nothing written' >&2; exit 0\n", 0, QStringLiteral("nothing written")},
        {"printf 'partial' > \"$out\"; echo 'Connection refused' >&2; exit 1\n", 1, QStringLiteral("Connection refused")},
    };
    qint64 id = 10;
    for (const Case &c : cases) {
        QFile::remove(output());
        installFakeFFmpeg(c.body);
        ASSERT_TRUE(m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtmp://127.0.0.1/app/key"), output(), P::rtmp)));
        const auto failure = m_events.waitForFailure(id);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, EngineFailure::Code::toolFailed);
        EXPECT_EQ(failure->message, L(QStringLiteral("engine.toolExited")).arg(c.exitStatus).arg(c.tail));
        EXPECT_EQ(failure->detail, c.tail);
        ++id;
    }

    // A tool that exists but cannot be run (its interpreter is missing): the system's reason,
    // naming the tool.
    QFile broken(binFile(QStringLiteral("ffmpeg")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("#!/nonexistent/interpreter\n");
    broken.close();
    ASSERT_TRUE(m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtsp://127.0.0.1/x"), output())));
    const auto failure = m_events.waitForFailure(id);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::toolFailed);
    EXPECT_TRUE(failure->message.contains(binFile("ffmpeg"))) << failure->message.toStdString();
}

TEST_F(ExternalDownloadEngineTest, MissingFFmpegAndOutsideInputFailTheAcceptedStartBeforeAnythingRuns) {
    installFakeFFmpeg("exit 0\n");
    const QString argv = binFile(QStringLiteral("argv"));
    ExternalDownloadEngine engine(m_services, m_events);
    struct Case {
        QString url;
        QString output;
    } const cases[] = {
        {"file:///etc/passwd", ""},
        {"-f", ""},
        {"-filter_complex", ""},
        {"http://127.0.0.1/live.m3u8", ""},
        {"concat:rtsp://127.0.0.1/a|file:///etc/passwd", ""},
        {"subfile,,start,0,end,0,,:rtsp://127.0.0.1/a", ""},
        {"rtsp:/etc/passwd", ""},
        {"rtsp://127.0.0.1/a b", ""},
        {" rtsp://127.0.0.1/a", ""},
        {"rtsp://127.0.0.1/a\n-i", ""},
        {"", ""},
        {"rtsp://127.0.0.1/a", "-y.mkv"},
        {"rtsp://127.0.0.1/a", "relative/out.mkv"},
    };
    qint64 id = 20;
    for (const Case &c : cases) {
        const QString out = c.output.isEmpty() ? output() : c.output;
        const ExternalDownloadError expected = c.output.isEmpty() ? ExternalDownloadError::unsupportedURL(c.url)
                                                                  : ExternalDownloadError::invalidOutputPath(out);
        ASSERT_TRUE(engine.startExternalDownload(id, streamPlan(c.url, out))) << c.url.toStdString();
        const auto failure = m_events.waitForFailure(id);
        ASSERT_TRUE(failure) << c.url.toStdString();
        EXPECT_EQ(failure->code, EngineFailure::Code::invalidInput) << c.url.toStdString();
        EXPECT_EQ(*failure, toEngineFailure(expected)) << c.url.toStdString();
        EXPECT_FALSE(engine.isActive(id));
        ++id;
    }
    EXPECT_EQ(ExternalDownloadError::unsupportedURL(QStringLiteral("rtsp://user:secret@127.0.0.1/a")).description(),
              L(QStringLiteral("engine.unsupportedAddress")).arg(QStringLiteral("rtsp://127.0.0.1/a")));

    // No ffmpeg anywhere: the same, naming the tool.
    TestServices noTools(QStringList{});
    ExternalDownloadEngine bare(noTools, m_events);
    ASSERT_TRUE(bare.startExternalDownload(id, streamPlan(QStringLiteral("rtsp://127.0.0.1/a"), output())));
    const auto failure = m_events.waitForFailure(id);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (EngineFailure{EngineFailure::Code::toolMissing, L(QStringLiteral("engine.toolNotFound")).arg(QStringLiteral("ffmpeg")),
                                       QStringLiteral("ffmpeg")}));

    ASSERT_TRUE(engine.waitUntilIdle(60s));
    ASSERT_TRUE(bare.waitUntilIdle(60s));
    EXPECT_EQ(m_events.eventsOn(std::this_thread::get_id()), 0) << "a failure was reported inside the start";
    EXPECT_FALSE(QFileInfo::exists(argv)) << "ffmpeg ran";
    EXPECT_TRUE(m_events.progress(id).empty());
}

TEST_F(ExternalDownloadEngineTest, OtherPlansAreRefusedAsUnsupported) {
    installFakeFFmpeg("exit 0\n");
    ProgressiveDownloadPlan progressive;
    progressive.url = QStringLiteral("http://127.0.0.1/a");
    progressive.outputPath = output();
    const DownloadExecutionPlan others[] = {
        progressive,
        FragmentPlan{},
        MagnetDownloadPlan{QStringLiteral("magnet:?xt=urn:btih:0"), {}, {}},
    };
    for (const auto &plan : others) {
        const auto started = m_engine.startDownload(30, plan, 0);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().reason, StartRefused::Reason::unsupportedPlan);
        EXPECT_FALSE(m_engine.isActive(30));
    }
    ASSERT_TRUE(m_engine.waitUntilIdle(60s));
    EXPECT_EQ(m_events.totalEvents(), 0);
    EXPECT_FALSE(QFileInfo::exists(binFile(QStringLiteral("argv"))));
}

TEST_F(ExternalDownloadEngineTest, PauseInterruptsAndCancelTerminatesWithoutAnEvent) {
    installFakeFFmpeg("trap 'echo INT >> \"$dir/signals\"; exit 255' INT\n"
                      "trap 'echo TERM >> \"$dir/signals\"; exit 143' TERM\n"
                      "printf 'recorded' > \"$out\"\n"
                      "while :; do sleep 0.05; done\n");
    const QString signalLog = binFile(QStringLiteral("signals"));
    struct Case {
        bool pause;
        QString signal;
    } const cases[] = {{true, QStringLiteral("INT")}, {false, QStringLiteral("TERM")}};
    qint64 id = 40;
    for (const Case &c : cases) {
        QFile::remove(signalLog);
        // The file appears only once the fake's traps are set; it must not be an earlier one.
        QFile::remove(output());
        ASSERT_TRUE(m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtmp://127.0.0.1/app"), output(), P::rtmp)));
        ASSERT_TRUE(m_events.waitForProgress(id, 8));
        EXPECT_TRUE(c.pause ? m_engine.pauseDownload(id) : m_engine.cancelDownload(id));
        EXPECT_FALSE(m_engine.isActive(id));
        EXPECT_TRUE(m_engine.runningTaskIds().empty());
        EXPECT_FALSE(m_engine.pauseDownload(id));
        EXPECT_FALSE(m_engine.cancelDownload(id));
        const int reports = int(m_events.progress(id).size());
        ASSERT_TRUE(m_engine.waitUntilIdle(60s));
        EXPECT_EQ(readLines(signalLog), QStringList{c.signal});
        EXPECT_EQ(m_events.endCount(id), 0);
        EXPECT_EQ(m_events.progress(id).size(), reports) << "progress after the stop returned";
        EXPECT_TRUE(QFileInfo::exists(output())) << "the partial recording stays";
        ++id;
    }
    EXPECT_FALSE(m_engine.pauseDownload(999));
}

TEST_F(ExternalDownloadEngineTest, ToolThatIgnoresSignalsIsEndedAfterTheGraces) {
    // The fake notes each signal it gets and is ready once its traps are set.
    const QByteArray ready = "echo $$ > \"$dir/pid\"\n"
                             "while :; do sleep 0.05; done\n";
    const QString signalLog = binFile(QStringLiteral("signals"));
    struct Case {
        const char *name;
        QByteArray traps;
        ExternalProcessEngine::Timing timing;
        bool killed;
    } const cases[] = {
        // Ignores SIGINT, ends on SIGTERM: the pause's grace runs out and SIGTERM follows. The
        // long second grace keeps SIGKILL out of it, however late the fake gets to run.
        {"ends on SIGTERM",
         "trap 'echo INT >> \"$dir/signals\"' INT\ntrap 'echo TERM >> \"$dir/signals\"; exit 143' TERM\n",
         {100ms, 200ms, 60s},
         false},
        // Ignores both: killed after the second grace.
        {"ignores everything", "trap 'echo INT >> \"$dir/signals\"' INT\ntrap 'echo TERM >> \"$dir/signals\"' TERM\n",
         {100ms, 200ms, 200ms},
         true},
    };
    qint64 id = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(signalLog);
        QFile::remove(binFile(QStringLiteral("pid")));
        installFakeFFmpeg(c.traps + ready);
        ExternalDownloadEngine engine(m_services, m_events);
        engine.setTiming(c.timing);
        ASSERT_TRUE(engine.startExternalDownload(id, streamPlan(QStringLiteral("rtsp://127.0.0.1/a"), output())));
        ASSERT_TRUE(waitUntil([&] { return !readLines(binFile(QStringLiteral("pid"))).isEmpty(); }, 60s));
        const pid_t pid = readLines(binFile(QStringLiteral("pid"))).value(0).toInt();
        ASSERT_TRUE(engine.pauseDownload(id));
        ASSERT_TRUE(engine.waitUntilIdle(60s));
        EXPECT_TRUE(processIsGone(pid));
        const QStringList received = readLines(signalLog);
        if (c.killed) {
            // Killed: the traps may not have had their turn.
            EXPECT_EQ(received, QStringList({"INT", "TERM"}).mid(0, received.size()));
        } else {
            EXPECT_EQ(received, (QStringList{"INT", "TERM"}));
        }
        EXPECT_EQ(m_events.endCount(id), 0);
        ++id;
    }
}

TEST_F(ExternalDownloadEngineTest, RestartWaitsForTheStoppedRunAndRepeatedStartsAreRefused) {
    // On SIGINT the fake says so, then holds on until the test lets it close its file (ffmpeg
    // takes a moment to), so the stopped run is certainly still ending while the test starts the
    // task again.
    installFakeFFmpeg("trap 'echo \"int $$\" >> \"$dir/runs\"; "
                      "while [ ! -e \"$dir/release\" ]; do sleep 0.02; done; "
                      "echo \"end $$\" >> \"$dir/runs\"; exit 255' INT\n"
                      "trap 'echo \"end $$\" >> \"$dir/runs\"; exit 143' TERM\n"
                      "echo \"start $$\" >> \"$dir/runs\"\n"
                      "while :; do sleep 0.05; done\n");
    const QString runs = binFile(QStringLiteral("runs"));
    const auto starts = [&] { return int(readLines(runs).filter(QStringLiteral("start ")).size()); };
    const ExternalDownloadPlan plan = streamPlan(QStringLiteral("rtsp://127.0.0.1/a"), output());
    ASSERT_TRUE(m_engine.startExternalDownload(60, plan));
    ASSERT_TRUE(waitUntil([&] { return starts() == 1; }, 60s));

    // A second start while it runs is refused and leaves the run alone.
    const auto repeated = m_engine.startExternalDownload(60, plan);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().reason, StartRefused::Reason::alreadyRunning);
    EXPECT_TRUE(m_engine.isActive(60));

    // Paused; while the fake is still closing, the task is started again and that start is
    // cancelled before its tool could run, then started once more.
    ASSERT_TRUE(m_engine.pauseDownload(60));
    ASSERT_TRUE(waitUntil([&] { return readLines(runs).size() == 2; }, 60s));
    ASSERT_TRUE(m_engine.startExternalDownload(60, plan));
    EXPECT_TRUE(m_engine.isActive(60));
    ASSERT_TRUE(m_engine.cancelDownload(60));
    ASSERT_TRUE(m_engine.startExternalDownload(60, plan));

    ASSERT_TRUE(touch(binFile(QStringLiteral("release"))));
    ASSERT_TRUE(waitUntil([&] { return starts() == 2; }, 60s));
    // The last start waited for the cancelled one, which waited for the paused one: by the time
    // the last tool runs, the cancelled start is over, and it never ran its tool. A wrong engine
    // would have started a tool beside the one that was closing, before its end.
    const QStringList lines = readLines(runs);
    ASSERT_EQ(lines.size(), 4) << lines.join(QLatin1Char('|')).toStdString();
    const QString first = lines[0].section(QLatin1Char(' '), 1);
    EXPECT_EQ(lines[0], QStringLiteral("start ") + first);
    EXPECT_EQ(lines[1], QStringLiteral("int ") + first);
    EXPECT_EQ(lines[2], QStringLiteral("end ") + first);
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("start "))) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_NE(lines[3], lines[0]);

    ASSERT_TRUE(m_engine.cancelDownload(60));
    ASSERT_TRUE(m_engine.waitUntilIdle(60s));
    EXPECT_EQ(readLines(runs).size(), 5);
    EXPECT_EQ(m_events.totalEvents(), 0);
}

// --- Real ffmpeg on a local RTMP source --------------------------------------------------------

// The number of video frames ffprobe counts in the file (-1 when it cannot read it).
int probeVideoFrames(const QString &path) {
    platform::ChildProcess probe(QStringLiteral("/usr/bin/ffprobe"),
                                 {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=nb_read_frames", "-of", "csv=p=0", path});
    if (!probe.start())
        return -1;
    (void)probe.waitForExit();
    bool ok = false;
    const int frames = QString::fromUtf8(probe.stdoutData()).trimmed().toInt(&ok);
    return ok ? frames : -1;
}

QString probeStreams(const QString &path) {
    platform::ChildProcess probe(QStringLiteral("/usr/bin/ffprobe"),
                                 {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
    if (!probe.start())
        return {};
    (void)probe.waitForExit();
    return QString::fromUtf8(probe.stdoutData()).trimmed();
}

class ExternalDownloadRealFFmpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_services.services().tools->find(QStringLiteral("ffmpeg")))
            GTEST_SKIP() << "no ffmpeg";
        m_engine.setTiming({200ms, 60s, 60s});
    }
    void TearDown() override { EXPECT_TRUE(m_engine.waitUntilIdle(60s)); }

    TestServices m_services;
    RecordingEvents m_events;
    ExternalDownloadEngine m_engine{m_services, m_events};
};

TEST_F(ExternalDownloadRealFFmpegTest, RecordsALocalRtmpStreamToTheEnd) {
    LocalRtmpSource source(2);
    ASSERT_TRUE(source.start());
    const QString out = m_services.path(QStringLiteral("stream.flv"));
    ExternalDownloadPlan plan = streamPlan(source.url(), out, P::rtmp);
    plan.headers = {{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/page")},
                    {QStringLiteral("User-Agent"), QStringLiteral("Tarvio-Test")}};
    ASSERT_TRUE(m_engine.startExternalDownload(70, plan));

    const auto end = m_events.waitForEnd(70, 60s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    const auto &completion = std::get<DownloadCompletion>(*end);
    EXPECT_EQ(completion.filePath, out);
    EXPECT_EQ(completion.sha256, platform::sha256File(out).value_or(QString()));
    EXPECT_GT(QFileInfo(out).size(), 1000);
    EXPECT_EQ(probeStreams(out), QStringLiteral("video"));
}

TEST_F(ExternalDownloadRealFFmpegTest, PauseStopsTheRecordingWithAPlayableFile) {
    LocalRtmpSource source(60);
    ASSERT_TRUE(source.start());
    const QString out = m_services.path(QStringLiteral("paused.flv"));
    LogCapture log;
    ASSERT_TRUE(m_engine.startExternalDownload(71, streamPlan(source.url(), out, P::rtmp)));
    // A report means the file exists: ffmpeg has read the stream's head and opened its output
    // (whose bytes it buffers in large blocks, so the size may still be 0).
    ASSERT_TRUE(m_events.waitForProgress(71, 0, 60s));
    ASSERT_TRUE(m_engine.pauseDownload(71));
    ASSERT_TRUE(m_engine.waitUntilIdle(60s));
    // ffmpeg closed the file on SIGINT by itself, without being hurried by SIGTERM.
    EXPECT_FALSE(log.lines().contains(QStringLiteral("[ExternalDL] 任务71 进程未响应 SIGINT，发送 SIGTERM")));
    EXPECT_EQ(m_events.endCount(71), 0);
    EXPECT_EQ(probeStreams(out), QStringLiteral("video"));
}

TEST_F(ExternalDownloadRealFFmpegTest, ResumedRecordingKeepsEveryPartAndJoinsThemOnCompletion) {
    const QString out = m_services.path(QStringLiteral("resumed.flv"));
    const RecordingParts parts(out);
    constexpr qint64 kId = 72;
    // Two runs paused while the stream goes on, then one that records a 2-second stream (20
    // frames) to its end. Each run serves a source of its own, as a reconnect would.
    QList<int> framesBefore;
    qint64 recorded = 0;
    for (int pausedRun = 0; pausedRun < 2; ++pausedRun) {
        SCOPED_TRACE(pausedRun);
        LocalRtmpSource source(60);
        ASSERT_TRUE(source.start());
        const qint64 reportsBefore = m_events.progress(kId).size();
        ASSERT_TRUE(m_engine.startExternalDownload(kId, streamPlan(source.url(), out, P::rtmp)));
        // Something recorded by this run (progress counts the earlier runs' bytes too).
        ASSERT_TRUE(m_events.waitForProgress(kId, recorded + 1, 60s));
        ASSERT_TRUE(m_engine.pauseDownload(kId));
        ASSERT_TRUE(m_engine.waitUntilIdle(60s));
        const auto reports = m_events.progress(kId).mid(reportsBefore);
        ASSERT_FALSE(reports.isEmpty());
        EXPECT_GE(reports.front().downloadedBytes, recorded) << "progress went back to 0";
        const QString file = pausedRun == 0 ? out : parts.partPath(2);
        const int frames = probeVideoFrames(file);
        ASSERT_GT(frames, 0) << file.toStdString();
        framesBefore.append(frames);
        recorded = parts.recordedBytes();
    }
    EXPECT_EQ(parts.existingParts(), QStringList{parts.partPath(2)});
    EXPECT_EQ(probeVideoFrames(out), framesBefore.front()) << "a resumed run overwrote the recording";

    LocalRtmpSource last(2);
    ASSERT_TRUE(last.start());
    ASSERT_TRUE(m_engine.startExternalDownload(kId, streamPlan(last.url(), out, P::rtmp)));
    const auto end = m_events.waitForEnd(kId, 60s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    const auto &completion = std::get<DownloadCompletion>(*end);
    EXPECT_EQ(completion.filePath, out);
    EXPECT_EQ(completion.sha256, platform::sha256File(out).value_or(QString()));
    // Every frame of every run, in one playable file; no part left beside it.
    EXPECT_EQ(probeVideoFrames(out), framesBefore[0] + framesBefore[1] + 20);
    EXPECT_EQ(probeStreams(out), QStringLiteral("video"));
    EXPECT_TRUE(parts.existingParts().isEmpty());
    EXPECT_EQ(QFileInfo(out).dir().entryList({QStringLiteral("resumed.flv*")}, QDir::Files),
              QStringList{QStringLiteral("resumed.flv")});
}

// The task's working file has no extension: the recording is written in the container the plan
// names, paused and resumed into parts, and joined in that container.
TEST_F(ExternalDownloadRealFFmpegTest, RecordsAndJoinsInThePlansContainerWhateverTheFileIsCalled) {
    const QString out = m_services.path(QStringLiteral(".73.dl"));
    constexpr qint64 kId = 73;
    const auto plan = [&](const QString &url) {
        ExternalDownloadPlan recording = streamPlan(url, out, P::rtmp);
        recording.container = QStringLiteral("flv");
        return recording;
    };
    {
        LocalRtmpSource source(60);
        ASSERT_TRUE(source.start());
        ASSERT_TRUE(m_engine.startExternalDownload(kId, plan(source.url())));
        ASSERT_TRUE(m_events.waitForProgress(kId, 1, 60s));
        ASSERT_TRUE(m_engine.pauseDownload(kId));
        ASSERT_TRUE(m_engine.waitUntilIdle(60s));
    }
    EXPECT_EQ(test::probe(out).formatName, QStringLiteral("flv"));
    const int framesBefore = probeVideoFrames(out);
    ASSERT_GT(framesBefore, 0);

    LocalRtmpSource last(2);
    ASSERT_TRUE(last.start());
    ASSERT_TRUE(m_engine.startExternalDownload(kId, plan(last.url())));
    const auto end = m_events.waitForEnd(kId, 60s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    EXPECT_EQ(std::get<DownloadCompletion>(*end).filePath, out);
    EXPECT_EQ(test::probe(out).formatName, QStringLiteral("flv"));
    EXPECT_EQ(probeVideoFrames(out), framesBefore + 20);
    EXPECT_EQ(QFileInfo(out).dir().entryList({QStringLiteral(".73.dl*")}, QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral(".73.dl")});
}

TEST_F(ExternalDownloadRealFFmpegTest, ARefusedConnectionFailsWithFFmpegsOwnErrorLine) {
    const int port = test::freePort();
    ASSERT_GT(port, 0);
    const QString url = QStringLiteral("rtmp://127.0.0.1:%1/live/x").arg(port);
    const QString out = m_services.path(QStringLiteral("refused.flv"));
    ASSERT_TRUE(m_engine.startExternalDownload(74, streamPlan(url, out, P::rtmp)));
    const auto failure = m_events.waitForFailure(74, 60s);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::toolFailed);
    EXPECT_EQ(failure->detail, url + QStringLiteral(": Connection refused"));
    EXPECT_EQ(failure->message, L(QStringLiteral("engine.toolExited")).arg(1).arg(failure->detail));
}

// A server that takes the connection and then never says a word: the handshake waits for an
// answer that never comes, until the input's time-out gives it up.
TEST_F(ExternalDownloadRealFFmpegTest, ASourceThatSaysNothingEndsTheRecordingByItself) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ExternalDownloadEngine engine(m_services, m_events);
    engine.setTiming({200ms, 60s, 60s, 1s});
    const QString url = QStringLiteral("rtmp://127.0.0.1:%1/live/x").arg(ntohs(address.sin_port));
    const QString out = m_services.path(QStringLiteral("silent.flv"));
    ASSERT_TRUE(engine.startExternalDownload(75, streamPlan(url, out, P::rtmp)));
    // The kernel completed the connection: ffmpeg waits on it, not on a refusal.
    const auto failure = m_events.waitForFailure(75, 120s);
    ::close(listener);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, EngineFailure::Code::toolFailed);
    EXPECT_FALSE(failure->detail.isEmpty());
    EXPECT_TRUE(engine.waitUntilIdle(60s));
}

TEST(RecordingPartsTest, PartsAreFoundInOrderAndTheNextRunNeverOverwritesOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("live 'show'.mkv"));
    const RecordingParts parts(out);
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    // Nothing recorded (no file, or an empty one): the run records into the output itself.
    EXPECT_EQ(parts.nextRecordingPath(), out);
    ASSERT_TRUE(write(out, {}));
    EXPECT_EQ(parts.nextRecordingPath(), out);
    ASSERT_TRUE(write(out, "abc"));
    EXPECT_EQ(parts.nextRecordingPath(), dir.filePath(QStringLiteral("live 'show'.mkv.part2.mkv")));

    // Parts are ordered by number, not by name; files that only look alike are not parts.
    for (const char *name : {"live 'show'.mkv.part10.mkv", "live 'show'.mkv.part2.mkv", "live 'show'.mkv.part3.mkv",
                             "live 'show'.mkv.part4.mp4", "other.mkv.part5.mkv", "live 'show'.mkv.partx.mkv"})
        ASSERT_TRUE(write(dir.filePath(QString::fromUtf8(name)), "12345"));
    EXPECT_EQ(parts.existingParts(), (QStringList{dir.filePath(QStringLiteral("live 'show'.mkv.part2.mkv")),
                                                  dir.filePath(QStringLiteral("live 'show'.mkv.part3.mkv")),
                                                  dir.filePath(QStringLiteral("live 'show'.mkv.part10.mkv"))}));
    EXPECT_EQ(parts.nextRecordingPath(), dir.filePath(QStringLiteral("live 'show'.mkv.part11.mkv")));
    EXPECT_EQ(parts.recordedBytes(), 3 + 3 * 5);

    // The list ffmpeg's concat demuxer reads: a quote in a path is closed, escaped and reopened.
    EXPECT_EQ(RecordingParts::concatList({QStringLiteral("/a/b.mkv"), QStringLiteral("/a/it's.mkv")}),
              QByteArray("ffconcat version 1.0\nfile '/a/b.mkv'\nfile '/a/it'\\''s.mkv'\n"));
}

} // namespace
} // namespace tarvio
