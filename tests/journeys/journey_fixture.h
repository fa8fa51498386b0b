#pragma once

#include <algorithm>

// A journey: the whole application on a new machine (a temporary HOME with its XDG folders and
// no Downloads folder), run in this process or as the journey program, driven through its window
// against a server on 127.0.0.1, on the bare display or under a window manager. Every step is
// saved as a screenshot under <build>/screenshots/journeys/.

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

namespace tarvio::test::journey {

inline QString u8(const char *text) { return QString::fromUtf8(text); }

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
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        quit();
        if (m_program)
            killProgram();
        killLeftovers();
        m_windowManager.reset();
    }

    // The journey runs under a window manager, as on a desktop: call before launch().
    void underWindowManager() {
        m_windowManager = std::make_unique<WindowManager>();
        ASSERT_TRUE(m_windowManager->start()) << "openbox did not start on the display";
    }

    // Ends what a killed journey program left running on this journey's HOME (its aria2c daemon),
    // each by its process id.
    void killLeftovers() {
        const QByteArray home = QFile::encodeName(m_home.path());
        const QStringList processes = QDir(u8("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &entry : processes) {
            bool isPid = false;
            const pid_t pid = entry.toInt(&isPid);
            if (!isPid || pid == ::getpid())
                continue;
            if (readFile(u8("/proc/") + entry + u8("/cmdline")).contains(home))
                ::kill(pid, SIGKILL);
        }
    }

    // The application starts, as the user starts it, on this journey's HOME.
    void launch() {
        ASSERT_EQ(m_app, nullptr);
        // The site registry of the last start holds handlers on that start's services.
        VideoSiteFactory::resetForTesting();
        m_app = std::make_unique<Application>(managerOptions());
        ASSERT_NE(waitForVisible(u8("urlField")), nullptr);
    }

    // The user closes the window, and the application quits as it does then.
    void quit() {
        if (!m_app)
            return;
        m_app->mainWindow().close();
        m_app->prepareForQuit();
        m_app.reset();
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
    // it once it says so.
    void launchProgram(const QString &url) {
        ASSERT_EQ(m_program, nullptr);
        m_program = std::make_unique<platform::ChildProcess>(
            QCoreApplication::applicationDirPath() + u8("/tarvio_journey_program"),
            QStringList{screenshotDirectory(), journeyName() + u8("-program"), url});
        const QString output = m_home.path() + u8("/program-output.txt");
        m_program->setOutputToFile(platform::ChildProcess::Channel::Stdout, output);
        m_program->setOutputToFile(platform::ChildProcess::Channel::Stderr, m_home.path() + u8("/program-log.txt"));
        ASSERT_TRUE(m_program->start().has_value());
        ASSERT_TRUE(waitUntil([&] { return readFile(output).contains("added") || !m_program->isRunning(); }, kPatience));
        ASSERT_TRUE(readFile(output).contains("added")) << readFile(m_home.path() + u8("/program-log.txt")).toStdString();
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

    // The test's name, a parameterised one's with its case after a "-".
    static QString journeyName() {
        const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        return QString(name).replace(QLatin1Char('/'), QLatin1Char('-'));
    }
    static QString screenshotDirectory() { return u8(TARVIO_SCREENSHOT_DIR "/journeys"); }

    QTemporaryDir m_home;
    TestHttpServer m_server;
    std::unique_ptr<Application> m_app;
    std::unique_ptr<platform::ChildProcess> m_program;
    std::unique_ptr<WindowManager> m_windowManager;
    Screenshots m_shots{screenshotDirectory(), journeyName()};
};

} // namespace tarvio::test::journey
