// What a user meets on a new machine, step by step through the real window: a direct file, pages
// with HLS and DASH media, a download that fails, pause and resume, a quit and a crash in the
// middle of a download, leaving in the middle of a parse, removing a task with its files, and the
// sheets under a window manager.
#include "journeys/journey_fixture.h"
#include "manager/intake/parse_flow.h"
#include "storage/localization.h"
#include "support/local_rtmp_source.h"
#include "ui/list/collection_import_banner.h"
#include "ui/list/task_detail_view.h"
#include "ui/settings/advanced_settings_view.h"
#include "ui/settings/settings_content_view.h"
#include "ui/weblogin/site_data_manager.h"
#include "ui/widgets/action_button.h"

#include <QAction>
#include <QClipboard>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QSignalSpy>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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

// The sheet called `name` once it is up; null when it never came.
ui::SheetDialog *waitForSheet(const char *name) { return waitForVisible<ui::SheetDialog>(u8(name)); }

// Esc on the keyboard once the sheet called `name` stands over the main window with the
// keyboard; the sheet goes.
void dismissWithEsc(const char *name) {
    ui::SheetDialog *sheet = waitForSheet(name);
    ASSERT_NE(sheet, nullptr) << name;
    ASSERT_TRUE(sheetIsReadyForKeys(*sheet));
    ASSERT_TRUE(pressKey(u8("Escape")));
    ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }, kPatience)) << "Esc left " << name << " up";
}

void closeDetails() { dismissWithEsc("detailSheet"); }

xcb_atom_t atomNamed(xcb_connection_t *connection, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// What the window manager sends when the user clicks the close button of `window`.
bool clickCloseButtonOf(QWidget &window) {
    const auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t *connection = x11->connection();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window.winId());
    message.type = atomNamed(connection, "WM_PROTOCOLS");
    message.data.data32[0] = atomNamed(connection, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
    return xcb_flush(connection) > 0;
}

// The address a new row shows (a page's row shows the address of the media it downloads, not
// the page's), once one that was not in `rowsBefore` is there; empty when none came.
QString newRowUrl(const QStringList &rowsBefore) {
    QString rowUrl;
    waitUntil(
        [&] {
            for (const QString &shown : shownUrls()) {
                if (!rowsBefore.contains(shown))
                    rowUrl = shown;
            }
            return !rowUrl.isEmpty();
        },
        kPatience);
    return rowUrl;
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
        const QString rowUrl = newRowUrl(rowsBefore);
        ASSERT_FALSE(rowUrl.isEmpty());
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

// A page whose only video is an rtmp stream: the row says what the recording is, and the stream
// ends as a playable file of that container and of the stream's length.
TEST_F(Journey, APageWithAnRtmpStreamIsRecordedIntoAPlayableFileOfItsOwnContainer) {
    test::LocalRtmpSource source(3);
    ASSERT_TRUE(source.start());
    serveStreamPage(source.url());
    ASSERT_FALSE(HasFatalFailure());

    launch();
    const QStringList rowsBefore = shownUrls();
    add(m_server.url(u8("/pages/cam.html")).toString());
    const QString rowUrl = newRowUrl(rowsBefore);
    ASSERT_FALSE(rowUrl.isEmpty());
    EXPECT_EQ(rowUrl, source.url());
    EXPECT_EQ(shownTask(rowUrl).value_or(DownloadItem{}).videoFormat, u8("FLV"));
    shot(u8("recording"));
    ASSERT_TRUE(waitForState(rowUrl, DownloadState::completed)) << describe(rowUrl);
    shot(u8("completed"));

    EXPECT_EQ(shownTask(rowUrl).value_or(DownloadItem{}).videoFormat, u8("FLV"));
    const QStringList files = downloadedFiles();
    ASSERT_EQ(files.size(), 1) << files.join(u8(", ")).toStdString();
    EXPECT_TRUE(files.first().endsWith(u8(".flv"))) << files.first().toStdString();
    const MediaProbe recording = probe(downloads() + QLatin1Char('/') + files.first());
    EXPECT_EQ(recording.formatName, u8("flv"));
    EXPECT_EQ(recording.streams, QStringList{u8("video")});
    EXPECT_NEAR(recording.duration, 3.0, 0.5);
}

// A page of three videos on a site that lists collections: the collection sheet offers the
// three, Return imports them, and each ends as a file with its source's bytes.
TEST_F(Journey, APageOfThreeVideosIsImportedThroughTheCollectionSheetWithReturn) {
    // Clips of 1, 2 and 3 seconds, to tell the files apart.
    const QString media = m_home.path() + u8("/served");
    ASSERT_TRUE(QDir().mkpath(media));
    for (int seconds = 1; seconds <= 3; ++seconds) {
        const QString file = media + u8("/%1.mp4").arg(QLatin1Char(char('a' + seconds - 1)));
        platform::ChildProcess ffmpeg(
            u8("ffmpeg"), {u8("-nostdin"), u8("-v"), u8("error"), u8("-y"), u8("-f"), u8("lavfi"), u8("-i"),
                           u8("testsrc=size=64x48:rate=10:duration=%1").arg(seconds), u8("-c:v"), u8("libx264"),
                           u8("-pix_fmt"), u8("yuv420p"), file});
        ASSERT_TRUE(ffmpeg.start().has_value());
        ASSERT_TRUE(ffmpeg.waitForExit(std::chrono::seconds(120)));
        ASSERT_TRUE(ffmpeg.exitStatus().succeeded()) << ffmpeg.stderrData().toStdString();
        TestResponse clip;
        clip.filePath = file;
        clip.contentType = "video/mp4";
        m_server.serve(u8("/pages/") + QFileInfo(file).fileName(), clip);
    }
    TestResponse page;
    page.body = "<html><head><title>Three clips</title></head><body><video src=\"a.mp4\"></video>"
                "<video src=\"b.mp4\"></video><video src=\"c.mp4\"></video></body></html>";
    page.contentType = "text/html; charset=utf-8";
    m_server.serve(u8("/pages/three.html"), page);
    ASSERT_TRUE(writeFile(m_home.path() + u8("/.local/share/Tarvio/Plugins/localpages.tarvio-plugin.json"),
                          R"({"siteKey": "localpages", "displayName": "Local pages",
                              "routes": [{"routeKey": "page", "domains": ["127.0.0.1"], "pathPrefixes": ["/pages/"],
                                          "priority": 10,
                                          "bridgeOptions": {"preferFlatCollectionPreview": true,
                                                            "allowCollectionImport": true}}]})"));

    launch();
    ASSERT_TRUE(enterUrl(m_server.url(u8("/pages/three.html")).toString()));
    auto *import = waitForVisible<QAbstractButton>(u8("importButton"));
    ASSERT_NE(import, nullptr) << "no collection sheet";
    ASSERT_TRUE(import->isEnabled());
    ui::SheetDialog *sheet = waitForSheet("previewSheet");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheetIsReadyForKeys(*sheet));
    shot(u8("collection"));
    ASSERT_TRUE(pressKey(u8("Return")));

    const auto finished = [&] {
        const QStringList files = downloadedFiles();
        return files.size() == 3 && std::none_of(files.begin(), files.end(), [](const QString &file) {
                   return file.startsWith(QLatin1Char('.')) || file.contains(u8("/."));
               });
    };
    ASSERT_TRUE(waitUntil(finished, kPatience)) << downloadedFiles().join(u8(", ")).toStdString();
    const auto allCompleted = [] {
        ui::TaskListView *list = taskList();
        int completed = 0;
        for (int row = 0; list && row < list->model()->rowCount(); ++row) {
            if (const DownloadItem *item = list->itemAt(row); item && item->state == DownloadState::completed)
                ++completed;
        }
        return completed == 3;
    };
    ASSERT_TRUE(waitUntil(allCompleted, kPatience));
    shot(u8("imported"));
    QList<int> durations;
    for (const QString &file : downloadedFiles())
        durations << qRound(probe(downloads() + QLatin1Char('/') + file).duration);
    std::sort(durations.begin(), durations.end());
    EXPECT_EQ(durations, (QList<int>{1, 2, 3})) << downloadedFiles().join(u8(", ")).toStdString();
    EXPECT_FALSE(ui::CollectionImportBanner::isShown(m_app->manager().parseFlow().collectionImportProgress()));
}

// The application dies while it records a stream whose server has frozen: its recorder waits on
// an input that sends nothing (far below the time it would give the input up), and goes with it
// all the same.
TEST_F(Journey, ACrashWhileRecordingAFrozenStreamLeavesNoRecorderRunning) {
    test::LocalRtmpSource source(600);
    ASSERT_TRUE(source.start());
    serveStreamPage(source.url());
    ASSERT_FALSE(HasFatalFailure());

    launchProgram(m_server.url(u8("/pages/cam.html")).toString());
    ASSERT_TRUE(source.freeze());
    killProgram();
    expectNothingOfItRuns();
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
    // While the download waits to ask again, its row says so and why.
    ASSERT_TRUE(waitUntil([&] { return shownTask(url).value_or(DownloadItem{}).retry.has_value(); }, kPatience))
        << describe(url);
    EXPECT_EQ(ui::TaskRowDelegate::retryText(*shownTask(url)).value_or(QString()).right(8), u8("HTTP 404"));
    shot(u8("retrying"));
    ASSERT_TRUE(waitForState(url, DownloadState::failed)) << describe(url);
    shot(u8("failed"));

    const QString reason = rowToolTip(url);
    EXPECT_FALSE(reason.isEmpty());
    ASSERT_TRUE(clickRowButton(url, RowAction::details));
    EXPECT_EQ(detailValue("detail.failureReason"), reason);
    shot(u8("details"));
    ASSERT_NO_FATAL_FAILURE(closeDetails());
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
    ASSERT_TRUE(sheetIsReadyForKeys(*waitForSheet("deleteSheet")));
    shot(u8("asked"));
    ASSERT_TRUE(clickButton(u8("removeTaskAndFiles")));
    ASSERT_TRUE(waitUntil([&] { return rowOf(url) < 0; }, kPatience));
    shot(u8("removed"));
    EXPECT_EQ(downloadedFiles(), expected);
}

// The settings window once it is the active one; null when it never became active.
QWidget *waitForActiveSettings() {
    QWidget *settings = nullptr;
    waitUntil(
        [&] {
            QWidget *active = QApplication::activeWindow();
            settings = active && active->findChild<ui::SettingsContentView *>() ? active : nullptr;
            return settings && QGuiApplication::focusWindow() == settings->windowHandle();
        },
        kPatience);
    return settings;
}

// From the settings' Advanced tab: the site-data window sits centred on the settings window with
// the keyboard, is saved in a picture of both, and Esc closes it.
void checkSiteDataWindow(QWidget &settings, Screenshots &shots) {
    auto *content = settings.findChild<ui::SettingsContentView *>();
    ASSERT_NE(content, nullptr);
    click(*content->tabButtons().at(2));
    ASSERT_NE(content->advancedPane(), nullptr);
    click(*content->advancedPane()->siteDataButton());
    // It hangs on the settings window, and goes when it closes.
    QPointer<QWidget> siteData;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto *manager = settings.findChild<ui::SiteDataManager *>();
            siteData = manager ? manager->window() : nullptr;
            return siteData && siteData != &settings && QApplication::activeWindow() == siteData &&
                   QGuiApplication::focusWindow() == siteData->windowHandle();
        },
        kPatience))
        << "the site-data window did not come with the keyboard";
    EXPECT_TRUE(waitUntil([&] { return isCentredOver(*siteData, settings); }, kPatience))
        << "the site-data window is not centred on the settings window";
    shots.takeWindows(u8("site-data"), settings, *siteData);
    ASSERT_TRUE(pressKey(u8("Escape")));
    ASSERT_TRUE(waitUntil([&] { return !siteData && QApplication::activeWindow() == &settings; }, kPatience))
        << "Esc did not close the site-data window";
}

// Under a window manager, as on a desktop: each kind of sheet stands centred over the main window
// and answers Return and Esc from the keyboard at once, the main window has the keyboard again
// when a sheet goes, the site-data window sits on the settings window, the row buttons explain
// themselves while another window is the active one, and after a language switch the rows and the
// first sheet follow the new language.
TEST_F(Journey, UnderAWindowManagerEverySheetStandsOverTheWindowAndAnswersTheKeyboard) {
    underWindowManager();
    serveClipPages();
    const QByteArray body = serveFile(u8("/files/notes.txt"), 16 * 1024);
    const QString fileUrl = m_server.url(u8("/files/notes.txt")).toString();
    const QString laterUrl = m_server.url(u8("/files/later.txt")).toString();
    serveFile(u8("/files/later.txt"), 8 * 1024);
    ASSERT_FALSE(HasFatalFailure());
    launch();
    auto *field = visible<QLineEdit>(u8("urlField"));
    ASSERT_NE(field, nullptr);
    const auto fieldHasKeyboard = [&] { return waitUntil([&] { return hasKeyboard(*field->window(), *field); }, kPatience); };

    // The page's sheet: Esc drops it, Return downloads what it offers.
    const QString page = m_server.url(u8("/pages/hls.html")).toString();
    ASSERT_TRUE(enterUrl(page));
    ASSERT_NE(waitForVisible(u8("downloadButton")), nullptr);
    shot(u8("page"));
    ASSERT_NO_FATAL_FAILURE(dismissWithEsc("previewSheet"));
    EXPECT_EQ(shownUrls(), QStringList());
    ASSERT_TRUE(fieldHasKeyboard()) << "the main window did not get the keyboard back";
    const QStringList rowsBefore = shownUrls();
    add(page);
    const QString clipUrl = newRowUrl(rowsBefore);
    ASSERT_FALSE(clipUrl.isEmpty());
    ASSERT_TRUE(waitForState(clipUrl, DownloadState::completed)) << describe(clipUrl);

    // The detail sheet and the delete prompt: Esc closes them, and nothing is removed.
    ASSERT_TRUE(clickRowButton(clipUrl, RowAction::details));
    ASSERT_NO_FATAL_FAILURE(dismissWithEsc("detailSheet"));
    ASSERT_TRUE(clickRowButton(clipUrl, RowAction::remove));
    ASSERT_NO_FATAL_FAILURE(dismissWithEsc("deleteSheet"));
    EXPECT_GE(rowOf(clipUrl), 0);
    ASSERT_TRUE(fieldHasKeyboard()) << "the main window did not get the keyboard back";

    add(fileUrl);
    ASSERT_TRUE(waitForState(fileUrl, DownloadState::completed)) << describe(fileUrl);
    EXPECT_EQ(sha256Of(downloads() + u8("/notes.txt")), sha256Of(body));

    // The settings window in front, with the site-data window on it and after it closed: a row
    // button still explains itself under the pointer.
    ASSERT_TRUE(pressKey(u8("ctrl+comma")));
    // The window deletes itself once closed.
    const QPointer<QWidget> settings = waitForActiveSettings();
    ASSERT_NE(settings.data(), nullptr) << "the settings window did not come to the front";
    ASSERT_NO_FATAL_FAILURE(checkSiteDataWindow(*settings, m_shots));
    ui::TaskListView &list = *taskList();
    const int row = rowOf(fileUrl);
    const QList<RowAction> buttons = ui::TaskRowDelegate::buttons(*list.itemAt(row));
    const QRect button = ui::TaskRowDelegate::buttonRect(list.visualRect(list.model()->index(row, 0)),
                                                         int(buttons.indexOf(RowAction::details)), int(buttons.size()));
    ASSERT_TRUE(movePointer(list.viewport()->mapToGlobal(button.center())));
    EXPECT_TRUE(waitUntil(
        [&] { return QToolTip::isVisible() && QToolTip::text() == ui::TaskRowDelegate::tooltip(RowAction::details); },
        kPatience))
        << "no tooltip over the row button behind the settings window";
    shot(u8("tooltip"));

    // The language is switched (as the settings' language pop-up does) and the settings closed.
    const QString directTag = L(u8("directHTTP.qualityDirect"));
    m_app->manager().settings().setInterfaceLanguage(u8("zh-Hans"));
    ASSERT_NE(L(u8("directHTTP.qualityDirect")), directTag);
    ASSERT_NO_FATAL_FAILURE(checkSiteDataWindow(*settings, m_shots));
    ASSERT_TRUE(pressKey(u8("Escape")));
    ASSERT_TRUE(waitUntil([&] { return !settings || !settings->isVisible(); }, kPatience))
        << "Esc left the settings window up";
    // The rows of before speak the new language at once.
    const auto task = shownTask(fileUrl);
    ASSERT_TRUE(task.has_value());
    QStringList tags;
    for (const auto &badge : ui::TaskRowDelegate::badges(*task))
        tags.append(badge.text);
    EXPECT_TRUE(tags.contains(L(u8("directHTTP.qualityDirect")))) << tags.join(u8(", ")).toStdString();
    // The first sheet of the rebuilt window stands over it and takes Return.
    field = visible<QLineEdit>(u8("urlField"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(fieldHasKeyboard()) << "the main window did not get the keyboard back after the settings";
    add(laterUrl);
    shot(u8("after-language-switch"));
}

// The keyboard under a window manager, as a person uses it: a sheet that the clipboard opened
// while the application started answers Esc at once; in the delete prompt Return presses the
// button that has the keyboard; Ctrl+Q reaches the quit command while a sheet is up; and the main
// window's close button, clicked with a sheet up, puts the sheet away and closes the window.
TEST_F(Journey, UnderAWindowManagerTheKeyboardWorksFromLaunchAndTheWindowQuitsOverASheet) {
    underWindowManager();
    ASSERT_FALSE(HasFatalFailure());
    // A magnet link copied before the start: its file sheet comes up while the window does.
    QGuiApplication::clipboard()->setText(u8("magnet:?xt=urn:btih:") + QString(40, QLatin1Char('a')) + u8("&dn=copied"));
    launch();
    ASSERT_NO_FATAL_FAILURE(dismissWithEsc("torrentSheet"));

    const QByteArray body = serveFile(u8("/files/notes.zip"), 64 * 1024);
    const QString url = m_server.url(u8("/files/notes.zip")).toString();
    add(url);
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << describe(url);
    ASSERT_TRUE(QFileInfo::exists(downloads() + u8("/notes.zip")));

    // Tab to "Task and files", then Return.
    ASSERT_TRUE(clickRowButton(url, RowAction::remove));
    ui::SheetDialog *prompt = waitForSheet("deleteSheet");
    ASSERT_NE(prompt, nullptr);
    ASSERT_TRUE(sheetIsReadyForKeys(*prompt));
    const auto focusedName = [] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(); };
    for (int tabs = 0; tabs < 8 && focusedName() != u8("removeTaskAndFiles"); ++tabs) {
        // The widget, not its name: most widgets of the prompt have none.
        const QPointer<QWidget> before = QApplication::focusWidget();
        ASSERT_TRUE(pressKey(u8("Tab")));
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() != before; }, kPatience)) << "Tab moved nothing";
    }
    ASSERT_EQ(focusedName(), u8("removeTaskAndFiles"));
    shot(u8("delete-prompt-focused"));
    ASSERT_TRUE(pressKey(u8("Return")));
    ASSERT_TRUE(waitUntil([&] { return rowOf(url) < 0; }, kPatience)) << "Return on the focused button removed nothing";
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(downloads() + u8("/notes.zip")); }, kPatience));

    // Ctrl+Q with a sheet up.
    QAction *quit = nullptr;
    for (QAction *menu : m_app->mainWindow().menuBar()->actions()) {
        for (QAction *action : menu->menu() ? menu->menu()->actions() : QList<QAction *>()) {
            if (action->text() == L(u8("menu.quit")))
                quit = action;
        }
    }
    ASSERT_NE(quit, nullptr);
    QSignalSpy quits(quit, &QAction::triggered);
    ASSERT_TRUE(enterUrl(url));
    ui::SheetDialog *preview = waitForSheet("previewSheet");
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(sheetIsReadyForKeys(*preview));
    ASSERT_TRUE(pressKey(u8("ctrl+q")));
    EXPECT_TRUE(waitUntil([&] { return quits.count() == 1; }, kPatience)) << "Ctrl+Q did not reach the quit command";

    // The window's close button with the sheet still up.
    ASSERT_TRUE(preview->isVisible());
    ASSERT_TRUE(clickCloseButtonOf(m_app->mainWindow()));
    EXPECT_TRUE(waitUntil([&] { return !preview->isVisible() && !m_app->mainWindow().isVisible(); }, kPatience))
        << "the close button left the window up";
    EXPECT_FALSE(m_app->manager().parseFlow().showPreviewSheet()) << "the sheet was not put away as cancelled";
}

} // namespace
} // namespace tarvio::test::journey
