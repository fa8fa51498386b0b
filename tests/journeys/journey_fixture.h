#pragma once

#include <algorithm>

// A journey: the whole application on a new machine (a temporary HOME with its XDG folders and
// no Downloads folder), run in this process or as the journey program, driven through its window
// against a server on 127.0.0.1, on the bare display or under a window manager. Every step is
// saved as a screenshot under <build>/screenshots/journeys/.

#include "app/data_folder_claim.h"
#include "journeys/window_driver.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "sites/video_site_factory.h"
#include "support/files.h"
#include "support/media_probe.h"
#include "support/test_http_server.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace tarvio::test::journey {

inline QString u8(const char *text) { return QString::fromUtf8(text); }

// How long what an application started may take to end after it; far longer than it needs.
inline constexpr std::chrono::milliseconds kAfterItEnded = std::chrono::seconds(60);

using test::sha256Of;

inline QString sha256Of(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        const QByteArray home = QFile::encodeName(m_home.path());
        qputenv("HOME", home);
        qputenv("XDG_CONFIG_HOME", home + "/.config");
        qputenv("XDG_DATA_HOME", home + "/.local/share");
        qputenv("XDG_CACHE_HOME", home + "/.cache");
        qputenv("XDG_STATE_HOME", home + "/.local/state");
        qunsetenv("XDG_DOWNLOAD_DIR");
        QStringList ports;
        for (const quint16 port : freeLoopbackPorts(3))
            ports.append(QString::number(port));
        qputenv(kAria2PortsVariable, ports.join(QLatin1Char(',')).toLatin1());
        qunsetenv(kAria2TrackersVariable);
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        quit();
        if (m_program)
            killProgram();
        m_windowManager.reset();
        killLeftovers();
    }

    // The journey runs under a window manager, as on a desktop: call before launch().
    void underWindowManager() {
        m_windowManager = std::make_unique<WindowManager>();
        ASSERT_TRUE(m_windowManager->start()) << "openbox did not start on the display";
    }

    // Ends whatever still runs of this journey's applications, each by its process id.
    void killLeftovers() {
        for (const pid_t pid : processesOfThisHome())
            ::kill(pid, SIGKILL);
    }

    // The processes, this one aside, with this journey's HOME in their environment or on their
    // command line: the journey program and whatever an application of this journey started
    // (it inherits the application's environment). Ended ones that wait to be reaped and the
    // journey's window manager do not count.
    [[nodiscard]] std::vector<pid_t> processesOfThisHome() const {
        const QByteArray home = QFile::encodeName(m_home.path());
        std::vector<pid_t> found;
        for (const QString &entry : QDir(u8("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool isPid = false;
            const pid_t pid = entry.toInt(&isPid);
            if (!isPid || pid == ::getpid() || (m_windowManager && pid == m_windowManager->pid()))
                continue;
            const QString folder = u8("/proc/") + entry;
            const QByteArray stat = readFile(folder + u8("/stat"));
            const qsizetype nameEnd = stat.lastIndexOf(')');
            if (nameEnd < 0 || stat.mid(nameEnd + 2, 1) == "Z")
                continue;
            if (readFile(folder + u8("/cmdline")).contains(home + '/') ||
                readFile(folder + u8("/environ")).split('\0').contains("HOME=" + home))
                found.push_back(pid);
        }
        return found;
    }

    // The extractor that parses `url` for an application of this journey; -1 while none runs.
    [[nodiscard]] pid_t extractorParsing(const QString &url) const {
        for (const pid_t pid : processesOfThisHome()) {
            const QByteArray commandLine = readFile(u8("/proc/%1/cmdline").arg(pid));
            if (commandLine.contains("--dump-single-json") && commandLine.contains(url.toUtf8()))
                return pid;
        }
        return -1;
    }

    // Nothing that an application of this journey started runs any more a little after the
    // application ended, however it ended: what it starts goes with it.
    void expectNothingOfItRuns() {
        const bool none = waitUntil([&] { return processesOfThisHome().empty(); }, kAfterItEnded);
        QStringList left;
        for (const pid_t pid : processesOfThisHome()) {
            const QByteArray stat = readFile(u8("/proc/%1/stat").arg(pid));
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            left << u8("%1 (parent %2): %3")
                        .arg(pid)
                        .arg(QString::fromLatin1(fields.value(1)),
                             QString::fromUtf8(readFile(u8("/proc/%1/cmdline").arg(pid)).replace('\0', ' ')));
        }
        EXPECT_TRUE(none) << "still running:\n" << left.join(QLatin1Char('\n')).toStdString();
    }

    // The application starts, as the user starts it, on this journey's HOME: it claims the data
    // folder (no other copy runs on it) and serves later launches.
    void launch() {
        ASSERT_EQ(m_app, nullptr);
        m_claim = claimDataFolder({});
        ASSERT_FALSE(m_claim.exitStatus.has_value()) << "another copy holds the data folder";
        ASSERT_TRUE(m_claim.instance->isClaimed());
        // The site registry of the last start holds handlers on that start's services.
        VideoSiteFactory::resetForTesting();
        m_app = std::make_unique<Application>(managerOptions());
        m_app->serveLaterLaunches(*m_claim.instance);
        ASSERT_NE(waitForVisible(u8("urlField")), nullptr);
    }

    // The user closes the window, and the application quits as it does then.
    void quit() {
        if (!m_app)
            return;
        m_app->mainWindow().close();
        m_app->prepareForQuit();
        m_app.reset();
        m_claim = {};
        VideoSiteFactory::resetForTesting();
    }

    // The user types `url` into the URL field and presses Download on the preview sheet (for a
    // torrent: "download all" on its file list); the row is there afterwards.
    // A page's row shows the address of the media it downloads, so a new row counts too.
    void add(const QString &url) {
        const QStringList rowsBefore = shownUrls();
        ASSERT_TRUE(enterUrl(url));
        ASSERT_TRUE(acceptOffer(m_shots)) << "for " << url.toStdString();
        const auto added = [&] {
            if (rowOf(url) >= 0)
                return true;
            const QStringList shown = shownUrls();
            return std::any_of(shown.begin(), shown.end(), [&](const QString &row) { return !rowsBefore.contains(row); });
        };
        ASSERT_TRUE(waitUntil(added, kPatience)) << "no row for " << url.toStdString();
    }

    // Runs the application as the journey program, which adds `url` the same way; it has added
    // it once it says so. With `ProgramStep::enter` it only enters the address (the parse or
    // probe begins) and says so.
    enum class ProgramStep { add, enter };
    void launchProgram(const QString &url, ProgramStep step = ProgramStep::add) {
        ASSERT_EQ(m_program, nullptr);
        QStringList arguments{screenshotDirectory(), journeyName() + u8("-program"), url};
        if (step == ProgramStep::enter)
            arguments << u8("enter");
        m_program = std::make_unique<platform::ChildProcess>(
            QCoreApplication::applicationDirPath() + u8("/tarvio_journey_program"), arguments);
        const QString output = m_home.path() + u8("/program-output.txt");
        m_program->setOutputToFile(platform::ChildProcess::Channel::Stdout, output);
        m_program->setOutputToFile(platform::ChildProcess::Channel::Stderr, m_home.path() + u8("/program-log.txt"));
        ASSERT_TRUE(m_program->start().has_value());
        const QByteArray said = step == ProgramStep::enter ? "entered" : "added";
        ASSERT_TRUE(waitUntil([&] { return readFile(output).contains(said) || !m_program->isRunning(); }, kPatience));
        ASSERT_TRUE(readFile(output).contains(said)) << readFile(m_home.path() + u8("/program-log.txt")).toStdString();
    }

    // The program ends on SIGKILL, as in a crash: nothing of it runs its quit.
    void killProgram() {
        m_program->kill();
        EXPECT_TRUE(m_program->waitForExit(std::chrono::seconds(60)));
        m_program.reset();
    }

    void shot(const QString &step) { m_shots.take(step); }

    [[nodiscard]] QString downloads() const { return m_home.path() + u8("/Downloads"); }

    // The files below the download folder, relative to it, sorted.
    [[nodiscard]] QStringList downloadedFiles() const {
        QStringList files;
        const QDir root(downloads());
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(root.relativeFilePath(it.next()));
        files.sort();
        return files;
    }

    // A file of `size` bytes served at `path`, at most `bytesPerSecond` a connection (0: at once).
    QByteArray serveFile(const QString &path, qint64 size, qint64 bytesPerSecond = 0) {
        const QByteArray body = patternBytes(size);
        TestResponse response;
        response.body = body;
        response.bytesPerSecond = bytesPerSecond;
        m_server.serve(path, response);
        return body;
    }

    // A 2 s clip with sound, as HLS (one stream of both) and as DASH (video and audio apart), on
    // the pages /pages/hls.html and /pages/dash.html of the site that servePagesSite() describes.
    // The segments are sent at `segmentBytesPerSecond` a connection (0: at once).
    void serveClipPages(qint64 segmentBytesPerSecond = 0) {
        const QString media = m_home.path() + u8("/served");
        ASSERT_TRUE(QDir().mkpath(media + u8("/hls")));
        ASSERT_TRUE(QDir().mkpath(media + u8("/dash")));
        const auto ffmpeg = [&](const QStringList &arguments) {
            platform::ChildProcess process(u8("ffmpeg"), QStringList{u8("-nostdin"), u8("-v"), u8("error"), u8("-y")} + arguments);
            process.setWorkingDirectory(media);
            ASSERT_TRUE(process.start().has_value());
            ASSERT_TRUE(process.waitForExit(std::chrono::seconds(120)));
            ASSERT_TRUE(process.exitStatus().succeeded()) << process.stderrData().toStdString();
        };
        ffmpeg({u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=64x48:rate=10:duration=2"), u8("-f"), u8("lavfi"),
                u8("-i"), u8("sine=frequency=440:duration=2"), u8("-c:v"), u8("libx264"), u8("-g"), u8("10"),
                u8("-pix_fmt"), u8("yuv420p"), u8("-c:a"), u8("aac"), u8("-b:a"), u8("32k"), u8("-shortest"),
                u8("clip.mp4")});
        ffmpeg({u8("-i"), u8("clip.mp4"), u8("-c"), u8("copy"), u8("-f"), u8("hls"), u8("-hls_time"), u8("1"),
                u8("-hls_playlist_type"), u8("vod"), u8("-hls_segment_filename"), u8("hls/seg%d.ts"),
                u8("hls/index.m3u8")});
        ffmpeg({u8("-i"), u8("clip.mp4"), u8("-c"), u8("copy"), u8("-f"), u8("dash"), u8("-seg_duration"), u8("1"),
                u8("dash/manifest.mpd")});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(writeFile(media + u8("/hls.html"),
                              "<html><head><title>Harbour clip</title></head><body><video><source src=\"hls/index.m3u8\" "
                              "type=\"application/x-mpegURL\"></video></body></html>"));
        ASSERT_TRUE(writeFile(media + u8("/dash.html"),
                              "<html><head><title>Dune clip</title></head><body><video><source src=\"dash/manifest.mpd\" "
                              "type=\"application/dash+xml\"></video></body></html>"));
        QDirIterator served(media, QDir::Files, QDirIterator::Subdirectories);
        while (served.hasNext()) {
            const QString file = served.next();
            TestResponse response;
            response.filePath = file;
            response.contentType = file.endsWith(u8(".html"))   ? "text/html; charset=utf-8"
                                   : file.endsWith(u8(".m3u8")) ? "application/vnd.apple.mpegurl"
                                   : file.endsWith(u8(".mpd"))  ? "application/dash+xml"
                                                                : "application/octet-stream";
            if (file.endsWith(u8(".ts")) || file.endsWith(u8(".m4s")))
                response.bytesPerSecond = segmentBytesPerSecond;
            m_server.serve(u8("/pages/") + QDir(media).relativeFilePath(file), response);
        }
        servePagesSite();
    }

    // The page /pages/cam.html of the site that servePagesSite() describes, whose only video is
    // the FLV stream at `streamUrl` (an rtmp address).
    void serveStreamPage(const QString &streamUrl) {
        TestResponse page;
        page.body = "<html><head><title>River cam</title></head><body><video><source src=\"" + streamUrl.toUtf8() +
                    "\" type=\"video/x-flv\"></video></body></html>";
        page.contentType = "text/html; charset=utf-8";
        m_server.serve(u8("/pages/cam.html"), page);
        servePagesSite();
    }

    // A manifest in the user's plug-in folder that makes the extractor parse the pages below
    // /pages/ of the test server.
    void servePagesSite() {
        ASSERT_TRUE(writeFile(m_home.path() + u8("/.local/share/Tarvio/Plugins/localpages.tarvio-plugin.json"),
                              R"({"siteKey": "localpages", "displayName": "Local pages",
                                  "routes": [{"routeKey": "page", "domains": ["127.0.0.1"], "pathPrefixes": ["/pages/"],
                                              "priority": 10}]})"));
    }

    // The test's name; a parameterised one's "Name/Param" as "Name-Param", a file name.
    static QString journeyName() {
        return QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name())
            .replace(QLatin1Char('/'), QLatin1Char('-'));
    }
    static QString screenshotDirectory() { return u8(TARVIO_SCREENSHOT_DIR "/journeys"); }

    QTemporaryDir m_home;
    TestHttpServer m_server;
    DataFolderClaim m_claim;
    std::unique_ptr<Application> m_app;
    std::unique_ptr<platform::ChildProcess> m_program;
    std::unique_ptr<WindowManager> m_windowManager;
    Screenshots m_shots{screenshotDirectory(), journeyName()};
};

} // namespace tarvio::test::journey
