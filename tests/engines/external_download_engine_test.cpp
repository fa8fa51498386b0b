#include "engines/external_download_engine.h"

#include "external_tool_support.h"
#include "platform/child_process.h"
#include "platform/crypto.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::ExternalOutcomes;
using test::ScopedLogCapture;
using test::ScopedResourcesFolder;
using test::waitUntil;
using test::writeToolScript;
using P = ExternalDownloadPlan::ExternalProtocol;

constexpr auto kFast = ExternalProcessEngine::Timing{100ms, 300ms, 300ms};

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

QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(ExternalDownloadCommandLine, ArgumentsPerProtocolAndHeaders) {
    const QString out = QStringLiteral("/dl/live rec.mkv");
    const QMap<QString, QString> siteHeaders{{QStringLiteral("User-Agent"), QStringLiteral("UA/1")},
                                             {QStringLiteral("Referer"), QStringLiteral("https://site.example/p")},
                                             {QStringLiteral("Cookie"), QStringLiteral("a=b")}};
    struct Case {
        QString url;
        P protocol;
        QMap<QString, QString> headers;
        QStringList expected;
        QStringList dropped;
    } const cases[] = {
        {"rtsp://cam.example/s", P::rtsp, {}, {"-y", "-rtsp_transport", "tcp", "-i", "rtsp://cam.example/s", "-c", "copy", out}, {}},
        {"rtmp://live.example/app/key", P::rtmp, {}, {"-y", "-i", "rtmp://live.example/app/key", "-c", "copy", out}, {}},
        {"rtmpe://live.example/app", P::rtmpe, {}, {"-y", "-i", "rtmpe://live.example/app", "-c", "copy", out}, {}},
        {"mms://media.example/a.wmv", P::mms, {}, {"-y", "-i", "mms://media.example/a.wmv", "-c", "copy", out}, {}},
        // ffmpeg finds its protocols by the lower-case name only.
        {"RTSP://cam.example/S", P::rtsp, {}, {"-y", "-rtsp_transport", "tcp", "-i", "rtsp://cam.example/S", "-c", "copy", out}, {}},
        // Headers go only where the protocol has a place for them, ahead of everything else.
        {"rtsp://cam.example/s", P::rtsp, siteHeaders,
         {"-user_agent", "UA/1", "-y", "-rtsp_transport", "tcp", "-i", "rtsp://cam.example/s", "-c", "copy", out},
         {"Cookie", "Referer"}},
        {"rtmp://live.example/app", P::rtmp, siteHeaders,
         {"-rtmp_pageurl", "https://site.example/p", "-y", "-i", "rtmp://live.example/app", "-c", "copy", out},
         {"Cookie", "User-Agent"}},
        {"mms://media.example/a", P::mms, siteHeaders, {"-y", "-i", "mms://media.example/a", "-c", "copy", out},
         {"Cookie", "Referer", "User-Agent"}},
        // A value with a line break could smuggle a request line of its own.
        {"rtsp://cam.example/s", P::rtsp, {{"User-Agent", "UA\r\nX-Evil: 1"}},
         {"-y", "-rtsp_transport", "tcp", "-i", "rtsp://cam.example/s", "-c", "copy", out}, {"User-Agent"}},
    };
    for (const Case &c : cases) {
        ExternalDownloadPlan plan = streamPlan(c.url, out, c.protocol);
        plan.headers = c.headers;
        EXPECT_EQ(ExternalDownloadEngine::buildArguments(plan), c.expected) << c.url.toStdString();
        EXPECT_EQ(ExternalDownloadEngine::droppedHeaderNames(plan), c.dropped) << c.url.toStdString();
    }
}

// Runs the engine with a fake ffmpeg in a resources Bin folder of the test's own.
class ExternalDownloadEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_work.isValid());
        m_outcomes.attach(m_engine);
        m_engine.setTiming(kFast);
    }
    void TearDown() override { EXPECT_TRUE(m_engine.waitUntilIdle(10s)); }

    // Installs Bin/ffmpeg: it records its arguments to `argv` and runs `body` with $out set to
    // the output path (its last argument).
    void installFakeFFmpeg(const QByteArray &body) {
        writeToolScript(m_resources.binFolder(), QStringLiteral("ffmpeg"),
                        "dir=$(dirname \"$0\")\n"
                        "for a in \"$@\"; do printf '%s\\0' \"$a\"; out=$a; done > \"$dir/argv\"\n" +
                            body);
    }
    QString binFile(const QString &name) const { return QDir(m_resources.binFolder()).filePath(name); }
    QString output(const QString &name = QStringLiteral("out.mkv")) const { return m_work.filePath(name); }

    ScopedResourcesFolder m_resources;
    QTemporaryDir m_work;
    ExternalOutcomes m_outcomes;
    ExternalDownloadEngine m_engine;
};

TEST_F(ExternalDownloadEngineTest, RecordsThroughTheBundledFFmpegAndReportsProgressAndDigest) {
    installFakeFFmpeg("printf 'aaaa' > \"$out\"; sleep 0.4; printf 'bbbbbb' >> \"$out\"; sleep 0.4; exit 0\n");
    struct Case {
        std::optional<qint64> totalSize;
        qint64 reportedTotal;
    } const cases[] = {{std::nullopt, 0}, {qint64(5000), 5000}};
    qint64 id = 1;
    for (const Case &c : cases) {
        ExternalDownloadPlan plan = streamPlan(QStringLiteral("rtsp://127.0.0.1:8554/live"), output());
        plan.totalSize = c.totalSize;
        m_engine.startDownload(id, plan, /*speedLimit=*/123);
        EXPECT_TRUE(m_engine.isActive(id));
        const auto end = m_outcomes.waitForEnd(id);
        ASSERT_TRUE(end);
        ASSERT_TRUE(end->completed) << (end->error ? end->error->description().toStdString() : "");
        EXPECT_EQ(end->path, output());
        EXPECT_EQ(end->sha256, platform::sha256Hex("aaaabbbbbb"));
        EXPECT_FALSE(m_engine.isActive(id));
        EXPECT_EQ(readArgv(binFile(QStringLiteral("argv"))),
                  (QStringList{"-y", "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:8554/live", "-c", "copy", output()}));

        // Progress is the file's size, each report carrying the growth since the one before.
        const auto progress = m_outcomes.progress(id);
        ASSERT_FALSE(progress.empty());
        qint64 sum = 0;
        for (const auto &p : progress) {
            EXPECT_EQ(p.total, c.reportedTotal);
            sum += p.delta;
            EXPECT_EQ(sum, p.downloaded);
        }
        EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const auto &p) { return p.downloaded == 4; }));
        ASSERT_TRUE(m_engine.waitUntilIdle(5s));
        EXPECT_EQ(m_outcomes.ends(id).size(), 1u);
        ++id;
    }
}

TEST_F(ExternalDownloadEngineTest, FailuresCarryTheExitStatusAndTheOutputTail) {
    QString longOutput;
    for (int i = 0; i < 70; ++i)
        longOutput += QStringLiteral("line%1.\n").arg(i, 5, 10, QLatin1Char('0'));
    longOutput.chop(1);
    struct Case {
        QByteArray body;
        int exitStatus;
        QString tail;
    } const cases[] = {
        {"i=0; while [ $i -lt 70 ]; do printf 'line%05d.\\n' $i >&2; i=$((i+1)); done; exit 3\n", 3, longOutput.right(500)},
        // Success without a file is no success.
        {"echo 'nothing written' >&2; exit 0\n", 0, QStringLiteral("nothing written")},
        {"printf 'partial' > \"$out\"; echo 'Connection refused' >&2; exit 1\n", 1, QStringLiteral("Connection refused")},
    };
    qint64 id = 10;
    for (const Case &c : cases) {
        QFile::remove(output());
        installFakeFFmpeg(c.body);
        m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtmp://127.0.0.1/app/key"), output(), P::rtmp));
        const auto end = m_outcomes.waitForEnd(id);
        ASSERT_TRUE(end);
        ASSERT_FALSE(end->completed);
        EXPECT_EQ(*end->error, ExternalDownloadError::processFailed(c.exitStatus, c.tail));
        EXPECT_EQ(end->error->description(), QStringLiteral("外部下载失败 (exit=%1): ").arg(c.exitStatus) + c.tail);
        ++id;
    }

    // A tool that is found but cannot be run (its interpreter is missing): the system's reason,
    // after the start returned.
    QFile::remove(binFile(QStringLiteral("ffmpeg")));
    QFile unrunnable(binFile(QStringLiteral("ffmpeg")));
    ASSERT_TRUE(unrunnable.open(QIODevice::WriteOnly));
    unrunnable.write("#!/nonexistent/interpreter\n");
    unrunnable.close();
    ASSERT_TRUE(unrunnable.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtsp://127.0.0.1/x"), output()));
    const auto end = m_outcomes.waitForEnd(id);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->error);
    EXPECT_EQ(end->error->kind, ExternalDownloadError::Kind::launchFailed);
    EXPECT_FALSE(end->error->description().isEmpty());
}

TEST_F(ExternalDownloadEngineTest, RefusesWithoutFFmpegAndOutsideInputBeforeAnythingRuns) {
    installFakeFFmpeg("exit 0\n");
    const QString argv = binFile(QStringLiteral("argv"));
    struct Case {
        QString url;
        QString output;
        ExternalDownloadError::Kind kind;
    } const cases[] = {
        {"file:///etc/passwd", "", ExternalDownloadError::Kind::unsupportedURL},
        {"-f", "", ExternalDownloadError::Kind::unsupportedURL},
        {"-filter_complex", "", ExternalDownloadError::Kind::unsupportedURL},
        {"http://127.0.0.1/live.m3u8", "", ExternalDownloadError::Kind::unsupportedURL},
        {"concat:rtsp://127.0.0.1/a|file:///etc/passwd", "", ExternalDownloadError::Kind::unsupportedURL},
        {"subfile,,start,0,end,0,,:rtsp://127.0.0.1/a", "", ExternalDownloadError::Kind::unsupportedURL},
        {"rtsp:/etc/passwd", "", ExternalDownloadError::Kind::unsupportedURL},
        {"rtsp://127.0.0.1/a b", "", ExternalDownloadError::Kind::unsupportedURL},
        {" rtsp://127.0.0.1/a", "", ExternalDownloadError::Kind::unsupportedURL},
        {"rtsp://127.0.0.1/a\n-i", "", ExternalDownloadError::Kind::unsupportedURL},
        {"", "", ExternalDownloadError::Kind::unsupportedURL},
        {"rtsp://127.0.0.1/a", "-y.mkv", ExternalDownloadError::Kind::invalidOutputPath},
        {"rtsp://127.0.0.1/a", "relative/out.mkv", ExternalDownloadError::Kind::invalidOutputPath},
    };
    qint64 id = 20;
    for (const Case &c : cases) {
        m_engine.startExternalDownload(id, streamPlan(c.url, c.output.isEmpty() ? output() : c.output));
        // Reported on the calling thread, before the start returned.
        const auto ends = m_outcomes.ends(id);
        ASSERT_EQ(ends.size(), 1u) << c.url.toStdString();
        ASSERT_TRUE(ends[0].error);
        EXPECT_EQ(ends[0].error->kind, c.kind) << c.url.toStdString();
        EXPECT_FALSE(m_engine.isActive(id));
        ++id;
    }
    EXPECT_EQ(ExternalDownloadError::unsupportedURL(QStringLiteral("rtsp://user:secret@127.0.0.1/a")).description(),
              QStringLiteral("不支持的外部下载地址: rtsp://127.0.0.1/a"));

    // No ffmpeg anywhere (none in the Bin folder, no search path): the same, naming the tool.
    ASSERT_TRUE(QFile::remove(binFile(QStringLiteral("ffmpeg"))));
    {
        ScopedEnv noSearchPath;
        noSearchPath.set("PATH", QString());
        m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtsp://127.0.0.1/a"), output()));
    }
    const auto ends = m_outcomes.ends(id);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].error->description(), QStringLiteral("未找到外部工具: ffmpeg"));

    ASSERT_TRUE(m_engine.waitUntilIdle(5s));
    EXPECT_FALSE(QFileInfo::exists(argv)) << "ffmpeg ran";
    EXPECT_TRUE(m_outcomes.progress(id).empty());
}

TEST_F(ExternalDownloadEngineTest, OtherPlansAreLoggedAndDropped) {
    installFakeFFmpeg("exit 0\n");
    ScopedLogCapture log;
    ProgressiveDownloadPlan progressive;
    progressive.url = QStringLiteral("http://127.0.0.1/a");
    progressive.outputPath = output();
    const struct {
        DownloadExecutionPlan plan;
        QString line;
    } cases[] = {
        {progressive, QStringLiteral("[ExternalDL] ExternalDownloadEngine 只处理 .external 计划")},
        {FragmentPlan{}, QStringLiteral("[ExternalDL] ExternalDownloadEngine 只处理 .external 计划")},
        {MagnetDownloadPlan{QStringLiteral("magnet:?xt=urn:btih:0"), {}, {}},
         QStringLiteral("[ExternalDL] ExternalDownloadEngine 收到 torrent 计划，应由 Aria2cRPCDownloader 处理")},
    };
    for (const auto &c : cases) {
        m_engine.startDownload(30, c.plan, 0);
        EXPECT_EQ(log.lines().last(), c.line);
        EXPECT_FALSE(m_engine.isActive(30));
    }
    ASSERT_TRUE(m_engine.waitUntilIdle(5s));
    EXPECT_TRUE(m_outcomes.ends(30).empty());
    EXPECT_FALSE(QFileInfo::exists(binFile(QStringLiteral("argv"))));
}

TEST_F(ExternalDownloadEngineTest, PauseInterruptsAndCancelTerminatesWithoutACallback) {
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
        m_engine.startExternalDownload(id, streamPlan(QStringLiteral("rtmp://127.0.0.1/app"), output(), P::rtmp));
        ASSERT_TRUE(waitUntil([&] { return !m_outcomes.progress(id).empty(); }));
        EXPECT_TRUE(c.pause ? m_engine.pauseDownload(id) : m_engine.cancelDownload(id));
        EXPECT_FALSE(m_engine.isActive(id));
        EXPECT_FALSE(m_engine.pauseDownload(id));
        EXPECT_FALSE(m_engine.cancelDownload(id));
        ASSERT_TRUE(m_engine.waitUntilIdle(5s));
        EXPECT_EQ(readLines(signalLog), QStringList{c.signal});
        EXPECT_TRUE(m_outcomes.ends(id).empty());
        EXPECT_TRUE(QFileInfo::exists(output())) << "the partial recording stays";
        ++id;
    }
    EXPECT_FALSE(m_engine.pauseDownload(999));
}

TEST_F(ExternalDownloadEngineTest, ToolThatIgnoresSignalsIsEndedAfterTheGraces) {
    installFakeFFmpeg("trap 'echo INT >> \"$dir/signals\"' INT\n"
                      "trap 'echo TERM >> \"$dir/signals\"' TERM\n"
                      "echo ready > \"$dir/ready\"\n"
                      "while :; do sleep 0.05; done\n");
    m_engine.startExternalDownload(50, streamPlan(QStringLiteral("rtsp://127.0.0.1/a"), output()));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(binFile(QStringLiteral("ready"))); }));
    ASSERT_TRUE(m_engine.pauseDownload(50));
    ASSERT_TRUE(m_engine.waitUntilIdle(5s));
    EXPECT_EQ(readLines(binFile(QStringLiteral("signals"))), (QStringList{"INT", "TERM"}));
    EXPECT_TRUE(m_outcomes.ends(50).empty());
}

TEST_F(ExternalDownloadEngineTest, RestartWaitsForTheStoppedRunAndRepeatedStartsAreIgnored) {
    // On SIGINT the fake takes a moment to close its file, as ffmpeg does.
    installFakeFFmpeg("trap 'sleep 0.5; echo \"end $$\" >> \"$dir/runs\"; exit 255' INT\n"
                      "trap 'echo \"end $$\" >> \"$dir/runs\"; exit 143' TERM\n"
                      "echo \"start $$\" >> \"$dir/runs\"\n"
                      "while :; do sleep 0.05; done\n");
    const QString runs = binFile(QStringLiteral("runs"));
    const ExternalDownloadPlan plan = streamPlan(QStringLiteral("rtsp://127.0.0.1/a"), output());
    ScopedLogCapture log;
    m_engine.startExternalDownload(60, plan);
    ASSERT_TRUE(waitUntil([&] { return readLines(runs).size() == 1; }));
    m_engine.startExternalDownload(60, plan);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[ExternalDL] 任务60 已在运行，忽略重复启动")));

    ASSERT_TRUE(m_engine.pauseDownload(60));
    m_engine.startExternalDownload(60, plan);
    EXPECT_TRUE(m_engine.isActive(60));
    ASSERT_TRUE(waitUntil([&] { return readLines(runs).size() == 3; }));
    const QStringList lines = readLines(runs);
    const QString first = lines[0].section(QLatin1Char(' '), 1);
    EXPECT_EQ(lines[1], QStringLiteral("end ") + first) << lines.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("start "))) << lines.join(QLatin1Char('|')).toStdString();

    ASSERT_TRUE(m_engine.cancelDownload(60));
    ASSERT_TRUE(m_engine.waitUntilIdle(5s));
    EXPECT_TRUE(m_outcomes.ends(60).empty());
}

// --- Real ffmpeg on a local RTMP source --------------------------------------------------------

// True when something listens on 127.0.0.1:`port` (read from the kernel's table, so that the
// one-client server is not used up by a probe connection).
bool isListening(int port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QString wanted = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && QString::fromLatin1(fields[1]).toUpper() == wanted && fields[3] == "0A")
            return true;
    }
    return false;
}

// A port that was free a moment ago.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// ffmpeg serving a generated test picture as one RTMP stream to the first client that plays it.
class LocalRtmpSource {
public:
    explicit LocalRtmpSource(int seconds) {
        m_port = freePort();
        m_url = QStringLiteral("rtmp://127.0.0.1:%1/live/test").arg(m_port);
        m_process = std::make_unique<platform::ChildProcess>(
            QStringLiteral("/usr/bin/ffmpeg"),
            QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=10", "-t", QString::number(seconds), "-c:v", "flv", "-f", "flv",
                        "-listen", "1", m_url});
        m_process->setOutputToNull(platform::ChildProcess::Channel::Stdout);
        m_process->setOutputToNull(platform::ChildProcess::Channel::Stderr);
    }
    ~LocalRtmpSource() {
        if (m_process->isRunning()) {
            m_process->kill();
            (void)m_process->waitForExit();
        }
    }
    [[nodiscard]] bool start() {
        return m_port > 0 && m_process->start().has_value() && waitUntil([&] { return isListening(m_port); });
    }
    [[nodiscard]] const QString &url() const { return m_url; }

private:
    int m_port = 0;
    QString m_url;
    std::unique_ptr<platform::ChildProcess> m_process;
};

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
        if (!QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable())
            GTEST_SKIP() << "no ffmpeg";
        ASSERT_TRUE(m_work.isValid());
        m_outcomes.attach(m_engine);
        m_engine.setTiming({200ms, 10s, 5s});
    }
    void TearDown() override {
        EXPECT_TRUE(m_engine.waitUntilIdle(20s));
    }

    QTemporaryDir m_work;
    ExternalOutcomes m_outcomes;
    ExternalDownloadEngine m_engine;
};

TEST_F(ExternalDownloadRealFFmpegTest, RecordsALocalRtmpStreamToTheEnd) {
    LocalRtmpSource source(2);
    ASSERT_TRUE(source.start());
    const QString out = m_work.filePath(QStringLiteral("stream.flv"));
    ExternalDownloadPlan plan = streamPlan(source.url(), out, P::rtmp);
    plan.headers = {{QStringLiteral("Referer"), QStringLiteral("http://127.0.0.1/page")},
                    {QStringLiteral("User-Agent"), QStringLiteral("Tarvio-Test")}};
    m_engine.startExternalDownload(70, plan);

    const auto end = m_outcomes.waitForEnd(70, 30s);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->completed) << end->error->description().toStdString();
    EXPECT_EQ(end->path, out);
    EXPECT_EQ(end->sha256, platform::sha256File(out).value_or(QString()));
    EXPECT_GT(QFileInfo(out).size(), 1000);
    EXPECT_EQ(probeStreams(out), QStringLiteral("video"));
}

TEST_F(ExternalDownloadRealFFmpegTest, PauseStopsTheRecordingWithAPlayableFile) {
    LocalRtmpSource source(60);
    ASSERT_TRUE(source.start());
    const QString out = m_work.filePath(QStringLiteral("paused.flv"));
    m_engine.startExternalDownload(71, streamPlan(source.url(), out, P::rtmp));
    // A report means the file exists: ffmpeg has read the stream's head and opened its output
    // (whose bytes it buffers in large blocks, so the size may still be 0).
    ASSERT_TRUE(waitUntil([&] { return !m_outcomes.progress(71).empty(); }, 30s));
    ASSERT_TRUE(m_engine.pauseDownload(71));
    // ffmpeg closes the file on SIGINT well within the grace, so it ends without SIGTERM.
    ASSERT_TRUE(m_engine.waitUntilIdle(8s));
    EXPECT_TRUE(m_outcomes.ends(71).empty());
    EXPECT_EQ(probeStreams(out), QStringLiteral("video"));
}

} // namespace
} // namespace tarvio
