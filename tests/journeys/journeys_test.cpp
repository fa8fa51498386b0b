// What a user meets on a new machine, step by step through the real window: a direct file, pages
// with HLS and DASH media, a download that fails, pause and resume, a quit and a crash in the
// middle of a download, leaving in the middle of a parse, and removing a task with its files.
#include "journeys/journey_fixture.h"
#include "ui/task_detail_view.h"

namespace tarvio::test::journey {
namespace {

using ui::RowAction;

// The row's state and why it failed, for the message of a failed wait.
std::string describe(const QString &url) {
    const auto task = shownTask(url);
    if (!task)
        return "no row";
    return "state " + std::to_string(int(task->state)) + ", " + rowToolTip(url).toStdString();
}

// The value of the detail sheet's row `labelKey`, once the sheet shows it.
QString detailValue(const char *labelKey) {
    auto *label = waitForVisible<ui::CopyableValueLabel>(u8(labelKey));
    return label ? label->value() : QString();
}

void closeDetails() {
    if (auto *sheet = visible(u8("detailSheet")))
        QTest::keyClick(sheet, Qt::Key_Escape);
    waitUntil([] { return visible(u8("detailSheet")) == nullptr; }, kPatience);
}

TEST_F(Journey, DirectFileArrivesWithTheSourcesBytesInTheNewDownloadFolder) {
    const QByteArray body = serveFile(u8("/files/report.pdf"), 3 * 1024 * 1024 + 17);
    const QString url = m_server.url(u8("/files/report.pdf")).toString();
    ASSERT_FALSE(QFileInfo::exists(downloads()));

    launch();
    shot(u8("started"));
    add(url);
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << describe(url);
    shot(u8("completed"));

    EXPECT_EQ(downloadedFiles(), QStringList{u8("report.pdf")});
    EXPECT_EQ(sha256Of(downloads() + u8("/report.pdf")), sha256Of(body));
}

// A 2 s clip with sound, as HLS (one stream of both) and as DASH (video and audio apart), each on
// a page of a site that a manifest in the user's plug-in folder describes.
TEST_F(Journey, PagesWithHlsAndDashMediaGiveAPlayableClip) {
    serveClipPages();
    ASSERT_FALSE(HasFatalFailure());

    launch();
    const char *pages[] = {"/pages/hls.html", "/pages/dash.html"};
    for (const char *page : pages) {
        SCOPED_TRACE(page);
        const QString url = m_server.url(u8(page)).toString();
        const QStringList before = downloadedFiles();
        const QStringList rowsBefore = shownUrls();
        add(url);
        // A page's row shows the address of the media it downloads, not the page's.
        QString rowUrl;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const QString &shown : shownUrls()) {
                    if (!rowsBefore.contains(shown))
                        rowUrl = shown;
                }
                return !rowUrl.isEmpty();
            },
            kPatience));
        ASSERT_TRUE(waitForState(rowUrl, DownloadState::completed)) << describe(rowUrl);
        shot(u8("completed"));

        QStringList added = downloadedFiles();
        for (const QString &file : before)
            added.removeOne(file);
        ASSERT_EQ(added.size(), 1) << added.join(u8(", ")).toStdString();
        const MediaProbe clip = probe(downloads() + QLatin1Char('/') + added.first());
        EXPECT_NEAR(clip.duration, 2.0, 0.3) << added.first().toStdString();
        EXPECT_EQ(clip.streams, (QStringList{u8("audio"), u8("video")})) << added.first().toStdString();
    }
}

TEST_F(Journey, AFailedDownloadSaysWhyOnItsRowAndInItsDetailsAlsoAfterARestart) {
    serveFile(u8("/files/gone.zip"), 64 * 1024);
    const QString url = m_server.url(u8("/files/gone.zip")).toString();

    launch();
    ASSERT_TRUE(enterUrl(url));
    ASSERT_NE(waitForVisible(u8("downloadButton")), nullptr);
    shot(u8("preview"));
    // The file is gone between the preview and the download.
    TestResponse gone;
    gone.status = 404;
    gone.body = "not here";
    gone.contentType = "text/plain";
    m_server.serve(u8("/files/gone.zip"), gone);
    ASSERT_TRUE(clickButton(u8("downloadButton")));
    ASSERT_TRUE(waitForState(url, DownloadState::failed)) << describe(url);
    shot(u8("failed"));

    const QString reason = rowToolTip(url);
    EXPECT_FALSE(reason.isEmpty());
    ASSERT_TRUE(clickRowButton(url, RowAction::details));
    EXPECT_EQ(detailValue("detail.failureReason"), reason);
    shot(u8("details"));
    closeDetails();
    EXPECT_EQ(downloadedFiles(), QStringList());

    quit();
    launch();
    ASSERT_TRUE(waitForState(url, DownloadState::failed)) << describe(url);
    shot(u8("restarted"));
    EXPECT_EQ(rowToolTip(url), reason);
    ASSERT_TRUE(clickRowButton(url, RowAction::details));
    EXPECT_EQ(detailValue("detail.failureReason"), reason);
    shot(u8("restarted-details"));
}

// Served slowly enough that every step happens while the file is still coming.
constexpr qint64 kSlowFileSize = 8 * 1024 * 1024;
constexpr qint64 kSlowBytesPerSecond = 64 * 1024;

TEST_F(Journey, PauseResumeAndAQuitMidDownloadEndWithTheWholeFile) {
    const QByteArray body = serveFile(u8("/files/disk.img"), kSlowFileSize, kSlowBytesPerSecond);
    const QString url = m_server.url(u8("/files/disk.img")).toString();
    const auto progress = [&] { return shownTask(url).value_or(DownloadItem{}).progress; };

    launch();
    add(url);
    ASSERT_TRUE(waitUntil([&] { return progress() > 0; }, kPatience)) << describe(url);
    shot(u8("downloading"));
    ASSERT_TRUE(clickRowButton(url, RowAction::pause));
    ASSERT_TRUE(waitForState(url, DownloadState::paused)) << describe(url);
    shot(u8("paused"));
    const double paused = progress();
    ASSERT_TRUE(clickRowButton(url, RowAction::start));
    ASSERT_TRUE(waitUntil([&] { return progress() > paused; }, kPatience)) << describe(url);
    shot(u8("resumed"));

    // The window closes in the middle of the download; resuming at launch is on by default.
    quit();
    launch();
    shot(u8("restarted"));
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << describe(url);
    shot(u8("completed"));
    EXPECT_EQ(downloadedFiles(), QStringList{u8("disk.img")});
    EXPECT_EQ(sha256Of(downloads() + u8("/disk.img")), sha256Of(body));
}

TEST_F(Journey, ACrashMidDownloadLosesNothing) {
    const QByteArray body = serveFile(u8("/files/crash.img"), kSlowFileSize, kSlowBytesPerSecond);
    const QString url = m_server.url(u8("/files/crash.img")).toString();

    launchProgram(url);
    killProgram();

    launch();
    ASSERT_TRUE(waitUntil([&] { return rowOf(url) >= 0; }, kPatience));
    shot(u8("restarted"));
    // A task the crash interrupted goes on by itself, or the user starts it again.
    if (const auto task = shownTask(url); task && task->state != DownloadState::downloading &&
                                          task->state != DownloadState::completed) {
        ASSERT_TRUE(clickRowButton(url, RowAction::start));
    }
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << describe(url);
    shot(u8("completed"));
    EXPECT_EQ(downloadedFiles(), QStringList{u8("crash.img")});
    EXPECT_EQ(sha256Of(downloads() + u8("/crash.img")), sha256Of(body));
}

TEST_F(Journey, ACrashDuringAFragmentDownloadLeavesNothingRunning) {
    serveClipPages(2 * 1024);
    ASSERT_FALSE(HasFatalFailure());

    launchProgram(m_server.url(u8("/pages/hls.html")).toString());
    killProgram();
    expectNothingOfItRuns();
}

TEST_F(Journey, LeavingDuringAParseLeavesNoExtractorRunning) {
    // The page trickles in for far longer than any journey lasts: the extractor is still reading
    // it when the application goes.
    TestResponse trickle;
    trickle.body = "<html><head><title>Slow</title></head><body>" + QByteArray(64 * 1024, ' ') + "</body></html>";
    trickle.contentType = "text/html; charset=utf-8";
    trickle.bytesPerSecond = 20;
    m_server.serve(u8("/pages/slow.html"), trickle);
    servePagesSite();
    ASSERT_FALSE(HasFatalFailure());
    const QString url = m_server.url(u8("/pages/slow.html")).toString();

    // The window closes while the page is parsed.
    launch();
    ASSERT_TRUE(enterUrl(url));
    ASSERT_TRUE(waitUntil([&] { return extractorParsing(url) > 0; }, kPatience));
    shot(u8("parsing"));
    quit();
    expectNothingOfItRuns();

    // SIGTERM while the page is parsed: the application quits in order.
    launchProgram(url, ProgramStep::enter);
    ASSERT_TRUE(waitUntil([&] { return extractorParsing(url) > 0; }, kPatience));
    ASSERT_TRUE(m_program->terminate());
    ASSERT_TRUE(m_program->waitForExit(kPatience));
    EXPECT_TRUE(m_program->exitStatus().succeeded()) << m_program->exitStatus().code();
    m_program.reset();
    expectNothingOfItRuns();
}

TEST_F(Journey, RemovingWithFilesTakesExactlyTheTasksFile) {
    serveFile(u8("/files/notes.zip"), 256 * 1024);
    const QString url = m_server.url(u8("/files/notes.zip")).toString();

    launch();
    add(url);
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << describe(url);
    // Files of the user's own beside it, with names alike.
    for (const char *name : {"notes.zip.txt", "notes (1).zip", "notes/readme.txt"})
        ASSERT_TRUE(writeFile(downloads() + QLatin1Char('/') + u8(name), "mine"));
    QStringList expected = downloadedFiles();
    ASSERT_TRUE(expected.removeOne(u8("notes.zip")));
    shot(u8("completed"));

    ASSERT_TRUE(clickRowButton(url, RowAction::remove));
    ASSERT_NE(waitForVisible(u8("removeTaskAndFiles")), nullptr);
    shot(u8("asked"));
    ASSERT_TRUE(clickButton(u8("removeTaskAndFiles")));
    ASSERT_TRUE(waitUntil([&] { return rowOf(url) < 0; }, kPatience));
    shot(u8("removed"));
    EXPECT_EQ(downloadedFiles(), expected);
}

} // namespace
} // namespace tarvio::test::journey
