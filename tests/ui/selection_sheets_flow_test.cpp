// The direct-file, collection and torrent sheets in the task list screen, driving the manager
// against real parts: a file and pages on a local server (the pages parsed by the real
// extractor), web-seed torrents and a magnet nobody seeds handed to a private aria2c daemon.
// Each sheet's buttons lead to the manager's result (a task, an import, an answered file
// choice) and each way out leaves nothing behind.
#include "manager/local_site_fixture.h"

#include "manager/intake/parse_flow.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/wait.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/byte_text.h"
#include "ui/sheets/collection_entry_model.h"
#include "ui/list/collection_import_banner.h"
#include "ui/sheets/collection_preview_sheet.h"
#include "ui/download_list_screen.h"
#include "ui/sheets/http_file_preview_sheet.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/sheets/torrent_file_selection_sheet.h"
#include "ui/sheets/torrent_file_tree_model.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTreeView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

using namespace std::chrono_literals;
using tarvio::test::u8;
using tarvio::test::waitUntil;

// Holds the server, the manager and the task list screen that a test drives. SetUp() prepares the
// server and the settings but builds no manager; a test calls open() for that, after adding
// whatever files it needs. From then on the usual path is an address given to the parse flow, a
// wait for the sheet, a click or a key, and a look at the manager and the stored row.
class SelectionSheetsFlowTest : public tarvio::test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        // A fatal assertion in the base class's SetUp() returns from that function alone, so its
        // outcome has to be checked before going on.
        ASSERT_FALSE(HasFatalFailure());
        tarvio::test::serveMediaBelow(m_server, s_media->path(), u8("/site"));
        // 307,217 bytes, which is not a whole number of kilobytes. The bytes are kept to check the
        // size the sheet shows and the content of the saved file.
        m_fileBytes = tarvio::test::patternBytes(300 * 1024 + 17);
        tarvio::test::TestResponse file;
        file.body = m_fileBytes;
        file.contentType = "application/pdf";
        m_server.serve(u8("/files/report.final.pdf"), file);
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        // These values are stored before open() creates the manager, so it finds them from its
        // start.
        env.settings().setValue(u8("downloadPath"), m_downloads);
        env.settings().setValue(u8("autoStart"), false);
        // Created before the handler is registered and kept as a member, so it lasts through the
        // test. The handler takes the pages below /site/.
        m_registry = std::make_unique<tarvio::test::ScopedSiteRegistry>(env.bridge());
        VideoSiteFactory::registerHandler(
            std::make_shared<tarvio::test::LocalSiteHandler>(env.bridge(), u8("localsite"), u8("/site/")));
    }
    // The screen was built on a reference to the manager and has to go first. Both go before the
    // server and the environment they work with.
    void TearDown() override {
        m_screen.reset();
        m_manager.reset();
    }

    // Must run before manager(), preview() or torrent() is used, as those dereference what is
    // created here. The time-out is a parameter because the manager receives it through its
    // options at construction. Callers check HasFatalFailure() afterwards: the assertion on the
    // last line ends this function, not the test.
    void open(std::chrono::milliseconds torrentTimeout = PendingTorrentSelection::kDefaultTimeout) {
        auto options = tarvio::test::localManagerOptions(env.path("aria2c_debug.log"));
        options.torrentSelectionTimeout = torrentTimeout;
        m_manager = std::make_unique<DownloadManager>(env.services(), options);
        m_screen = std::make_unique<DownloadListScreen>(*m_manager);
        m_screen->resize(900, 600);
        m_screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_screen.get()));
    }

    DownloadManager &manager() { return *m_manager; }
    SheetDialog &preview() { return *m_screen->previewSheet(); }
    SheetDialog &torrent() { return *m_screen->torrentSheet(); }
    QString url(const char *path) const { return m_server.url(u8(path)).toString(); }

    template <typename Sheet>
    Sheet *shownPreview() {
        // Waits for a visible dialog and for content of the requested type together, so a preview
        // of another kind does not count. The limit is long because a page goes through the real
        // extractor. On a time-out the result is null, and callers assert on it, some adding the
        // parse error to the message.
        if (!waitUntil([&] { return preview().isVisible() && qobject_cast<Sheet *>(preview().content()); }, 120s))
            return nullptr;
        return qobject_cast<Sheet *>(preview().content());
    }
    TorrentFileSelectionSheet *shownTorrentSheet() {
        if (!waitUntil([&] { return torrent().isVisible() && qobject_cast<TorrentFileSelectionSheet *>(torrent().content()); },
                       60s))
            return nullptr;
        return qobject_cast<TorrentFileSelectionSheet *>(torrent().content());
    }
    // Sends a key to the dialog as a user typing into it would.
    static void press(SheetDialog &dialog, Qt::Key key) {
        // The key goes to the child that has the focus, or to the dialog itself if there is none.
        // A key the child does not use travels up to the dialog, which is how Esc typed in a name
        // field closes the sheet.
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        QWidget *target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
        QTest::keyClick(target, key);
    }

    // Folds a failed read and a missing row into an empty record. A loop waiting for a status
    // therefore just sees no match and tries again, where dereferencing the result would break.
    DownloadTaskRecord row(qint64 id) {
        return env.services().taskStore->fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }

    tarvio::test::TestHttpServer m_server;
    QByteArray m_fileBytes;
    QString m_downloads;
    std::unique_ptr<tarvio::test::ScopedSiteRegistry> m_registry;
    std::unique_ptr<DownloadManager> m_manager;
    // Declared after the manager, so the members' own destruction also takes the screen down
    // first.
    std::unique_ptr<DownloadListScreen> m_screen;
};

// Offers the same file twice. The first round edits the name and leaves with Esc, the second must
// show the original name again, which proves that the edit went away with its sheet. After each
// way out the flow's state is checked at once, without a wait: closing has to clear it before
// control returns.
TEST_F(SelectionSheetsFlowTest, DirectFileBecomesATaskUnderTheEditedName) {
    open();
    ASSERT_FALSE(HasFatalFailure());

    // Esc: the probe's result is dropped with the sheet; nothing is created.
    manager().parseFlow().handleAddUrl(url("/files/report.final.pdf"), u8("manual"));
    HTTPFilePreviewSheet *sheet = shownPreview<HTTPFilePreviewSheet>();
    ASSERT_NE(sheet, nullptr) << manager().parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    // Just the last extension is split off: report.final.pdf gives the name "report.final" and the
    // badge "PDF".
    EXPECT_EQ(sheet->fileNameField()->text(), u8("report.final"));
    EXPECT_EQ(sheet->badge()->text(), u8("PDF"));
    EXPECT_EQ(sheet->valueLabels().first()->text(), ByteText::bytes(m_fileBytes.size()));
    EXPECT_EQ(sheet->valueLabels().last()->text(), m_downloads);
    sheet->fileNameField()->setText(u8("edited once"));
    press(preview(), Qt::Key_Escape);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_FALSE(manager().parseFlow().parsedHTTPFileInfo());
    EXPECT_FALSE(preview().isVisible());
    EXPECT_TRUE(manager().items().isEmpty());

    // The same file again: a fresh sheet with a fresh name; Download takes the edited name.
    manager().parseFlow().handleAddUrl(url("/files/report.final.pdf"), u8("manual"));
    // Waiting for the parse to end first keeps the second round from being judged while the flow
    // is still working on it.
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isParsing(); }, 60s));
    sheet = shownPreview<HTTPFilePreviewSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->fileNameField()->text(), u8("report.final"));
    // The spaces check the trimming: "  Quarterly report  " is to become "Quarterly report.pdf",
    // with the extension put back.
    sheet->fileNameField()->setText(u8("  Quarterly report  "));
    QTest::mouseClick(sheet->downloadButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_FALSE(manager().parseFlow().parsedHTTPFileInfo());
    EXPECT_FALSE(preview().isVisible());
    ASSERT_EQ(manager().items().size(), 1);
    const DownloadItem item = manager().items().first();
    EXPECT_EQ(item.fileName, u8("Quarterly report.pdf"));
    // The id is empty until the task has a row in the database, and the checks below read that
    // row.
    ASSERT_TRUE(item.dbId);
    const qint64 id = *item.dbId;
    // The stored status is polled and not the list item, so the file is compared only after
    // completion has reached the database.
    ASSERT_TRUE(waitUntil([&] { return row(id).status == u8("completed"); }, 60s)) << row(id).status.toStdString();
    EXPECT_EQ(tarvio::test::readFile(m_downloads + u8("/Quarterly report.pdf")), m_fileBytes);
}

// Cancels the collection once and then imports it from a second parse. Cancelling has to drop the
// plan without starting an import; importing has to drop it too, but leave a running import
// behind.
TEST_F(SelectionSheetsFlowTest, CollectionCancelThenImportOfEveryEntry) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    const QString page = url("/site/two.html");

    manager().parseFlow().handleAddUrl(page, u8("manual"));
    CollectionPreviewSheet *sheet = shownPreview<CollectionPreviewSheet>();
    ASSERT_NE(sheet, nullptr) << manager().parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    ASSERT_EQ(sheet->entryModel()->rowCount(), 2);
    EXPECT_EQ(sheet->importButton()->text(), CollectionPreviewSheet::importTitle(*manager().parseFlow().parsedCollectionPlan()));
    EXPECT_TRUE(sheet->importButton()->isEnabled());
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_FALSE(manager().parseFlow().parsedCollectionPlan());
    EXPECT_FALSE(manager().parseFlow().collectionImportProgress());
    EXPECT_FALSE(preview().isVisible());

    manager().parseFlow().handleAddUrl(page, u8("manual"));
    sheet = shownPreview<CollectionPreviewSheet>();
    ASSERT_NE(sheet, nullptr);
    // Copied before the click, which closes the sheet and clears the flow's plan; the entries are
    // needed at the end for comparison.
    const SiteCollectionPlan plan = sheet->plan();
    QTest::mouseClick(sheet->importButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_FALSE(manager().parseFlow().parsedCollectionPlan());
    EXPECT_FALSE(preview().isVisible());
    ASSERT_TRUE(manager().parseFlow().collectionImportProgress());
    // The banner shows the running import.
    EXPECT_TRUE(m_screen->banner()->isVisibleTo(m_screen.get()));
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isCollectionImportRunning(); }, 240s));
    ASSERT_EQ(manager().items().size(), 2) << manager().parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    QStringList inputs;
    // New tasks go to the top, so the list holds the second entry before the first. Prepending
    // turns that round again, and the comparison shows that the import kept the plan's order.
    for (const DownloadItem &item : manager().items())
        inputs.prepend(row(*item.dbId).rawInput);
    EXPECT_EQ(inputs, (QStringList{plan.items[0].url, plan.items[1].url}));
}

// Adds a small torrent whose data comes from the local server in place of peers. The map of
// relative path to content is the single source for the files on disk, the served addresses and
// the later comparisons.
class SelectionSheetsTorrentTest : public SelectionSheetsFlowTest {
protected:
    // Two files in a folder "pack", served slowly as the web seed, and its .torrent.
    void seedPack() {
        // The sizes are 1,048,587 and 204,802 bytes. Dropping the first five bytes lets b.bin
        // begin at another point of the pattern, so its content is not simply the start of a.bin.
        m_files = {{u8("pack/a.bin"), tarvio::test::patternBytes(1024 * 1024 + 11)},
                   {u8("pack/b.bin"), tarvio::test::patternBytes(200 * 1024 + 7).mid(5)}};
        for (const auto &[relative, data] : m_files) {
            const QString onDisk = env.path("seed") + QLatin1Char('/') + relative;
            ASSERT_TRUE(QDir().mkpath(QFileInfo(onDisk).absolutePath()));
            ASSERT_TRUE(tarvio::test::writeFile(onDisk, data));
            tarvio::test::TestResponse response;
            response.filePath = onDisk;
            // At this rate a response with all of a.bin takes about 16 seconds and one with b.bin
            // about three.
            response.bytesPerSecond = 64 * 1024;
            m_server.serve(u8("/seed/") + relative, response);
        }
        // The helper returns an error text, empty on success. The web seed's address ends in a
        // slash, so a client appends the torrent's folder and file to it and asks for
        // /seed/pack/a.bin, which is where the loop above serves it.
        ASSERT_EQ(tarvio::test::makeWebSeedTorrent(env.path("seed") + u8("/pack"), m_server.url(u8("/seed/")),
                                                   env.path("pack.torrent")),
                  QString());
        m_server.serveFile(u8("/pack.torrent"), env.path("pack.torrent"));
    }
    // A file that is missing or cannot be opened counts as not whole. The path must be a key of
    // m_files, as at() throws for an unknown one.
    bool hasWholeFile(const QString &relative) {
        QFile file(m_downloads + QLatin1Char('/') + relative);
        return file.open(QIODevice::ReadOnly) && file.readAll() == m_files.at(relative);
    }
    // Looks a file up by name because its number depends on the order inside the torrent. The
    // slash in front matters: without it "data.bin" would match a search for "a.bin". aria2 counts
    // files from 1, so 0 can stand for not found.
    int indexOf(const TorrentFileSelectionSheet &sheet, const QString &name) {
        for (const auto &file : sheet.selection()->files()) {
            if (file.path.endsWith(u8("/") + name))
                return file.fileIndex();
        }
        return 0;
    }

    std::map<QString, QByteArray> m_files;
};

TEST_F(SelectionSheetsTorrentTest, ChosenFileIsAnsweredAndDownloadedAfterACancelledOffer) {
    seedPack();
    ASSERT_FALSE(HasFatalFailure());
    open();
    ASSERT_FALSE(HasFatalFailure());

    // First offer: Esc abandons it; aria2 lets the torrent go and no task is stored.
    manager().parseFlow().handleAddUrl(url("/pack.torrent"), u8("manual"));
    TorrentFileSelectionSheet *sheet = shownTorrentSheet();
    ASSERT_NE(sheet, nullptr) << manager().parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    // The sheet may appear before the file list is known, so its view is awaited separately. Both
    // files start out selected.
    ASSERT_TRUE(waitUntil([&] { return sheet->currentView() == TorrentFileSelectionSheet::View::fileList; }, 90s));
    EXPECT_EQ(sheet->selectedIndices().size(), 2);
    press(torrent(), Qt::Key_Escape);
    EXPECT_FALSE(manager().torrentPrompt().isOpen());
    EXPECT_FALSE(torrent().isVisible());
    EXPECT_TRUE(manager().items().isEmpty());
    // Offers are bound under negative ids, -1 for the first and -2 for the next. The wait is
    // needed because the same torrent is offered again below, and aria2 refuses one whose info
    // hash it still holds.
    ASSERT_TRUE(waitUntil([&] { return manager().engines().find<Aria2cRPCDownloader>()->taskBindings().count(-1) == 0; }, 20s));

    // Second offer: untick a.bin on its row and download the rest.
    manager().parseFlow().handleAddUrl(url("/pack.torrent"), u8("drag"));
    // Waiting for id -2 makes sure that the sheet fetched next belongs to the second offer and not
    // to the abandoned one.
    ASSERT_TRUE(waitUntil([&] { return manager().torrentPrompt().selection() && manager().torrentPrompt().selection()->taskId() == -2; },
                          60s));
    sheet = shownTorrentSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->selection(), manager().torrentPrompt().selection());
    ASSERT_TRUE(waitUntil([&] { return sheet->currentView() == TorrentFileSelectionSheet::View::fileList; }, 90s));
    const int a = indexOf(*sheet, u8("a.bin"));
    const int b = indexOf(*sheet, u8("b.bin"));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Item views receive mouse events on their viewport, and visualRect() uses its coordinates.
    // The rectangle is invalid for a row that is not laid out, for instance inside a collapsed
    // folder. The click lands in the middle of the row, so the row itself must toggle the file.
    const QRect rowA = sheet->fileView()->visualRect(sheet->fileModel()->indexOfFile(a));
    ASSERT_TRUE(rowA.isValid());
    QTest::mouseClick(sheet->fileView()->viewport(), Qt::LeftButton, {}, rowA.center());
    EXPECT_EQ(sheet->selectedIndices(), QSet<int>{b});
    EXPECT_EQ(sheet->summaryLabel()->text(),
              TorrentFileSelectionSheet::summaryText(sheet->selection()->files(), QSet<int>{b}));
    QTest::mouseClick(sheet->downloadSelectedButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().torrentPrompt().isOpen());
    EXPECT_FALSE(torrent().isVisible());
    ASSERT_EQ(manager().items().size(), 1);
    const qint64 id = *manager().items().first().dbId;
    // The stored row must carry the choice and the size of the chosen file alone, 204,802 bytes,
    // not the size of the torrent.
    EXPECT_EQ(row(id).torrentFileSelection(), QList<int>{b});
    EXPECT_EQ(row(id).fileSize, qint64(m_files.at(u8("pack/b.bin")).size()));
    ASSERT_TRUE(waitUntil([&] { return row(id).status == u8("completed"); }, 120s)) << row(id).status.toStdString();
    EXPECT_TRUE(hasWholeFile(u8("pack/b.bin")));
    // a.bin shares a piece with b.bin, which aria2 wrote it for: it goes once the download is done.
    EXPECT_FALSE(QFileInfo::exists(m_downloads + u8("/pack/a.bin")));
}

// Taking everything is stored as no selection at all, not as a list of both numbers, and the size
// is the sum of the two files: 1,253,389 bytes. The test looks at the task as created and does not
// wait for the transfer.
TEST_F(SelectionSheetsTorrentTest, DownloadAllTakesEveryFile) {
    seedPack();
    ASSERT_FALSE(HasFatalFailure());
    open();
    ASSERT_FALSE(HasFatalFailure());
    manager().parseFlow().handleAddUrl(url("/pack.torrent"), u8("manual"));
    TorrentFileSelectionSheet *sheet = shownTorrentSheet();
    ASSERT_NE(sheet, nullptr) << manager().parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    ASSERT_TRUE(waitUntil([&] { return sheet->currentView() == TorrentFileSelectionSheet::View::fileList; }, 90s));
    QTest::mouseClick(sheet->downloadAllButton(), Qt::LeftButton);
    EXPECT_FALSE(torrent().isVisible());
    ASSERT_EQ(manager().items().size(), 1);
    const qint64 id = *manager().items().first().dbId;
    EXPECT_EQ(row(id).torrentFileSelection(), std::nullopt);
    EXPECT_EQ(row(id).fileSize, qint64(m_files.at(u8("pack/a.bin")).size() + m_files.at(u8("pack/b.bin")).size()));
}

// A magnet nobody seeds: the waiting view's close button abandons it; the next one runs into
// the manager's time-out, which withdraws the offer and closes the sheet.
TEST_F(SelectionSheetsTorrentTest, WaitingViewCloseAndTimeout) {
    // Three seconds make the time-out quick to reach. The first magnet has to be closed by hand
    // within that time, while its waiting view is still up.
    open(3s);
    ASSERT_FALSE(HasFatalFailure());
    manager().parseFlow().handleAddUrl(u8("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233&dn=none"), u8("manual"));
    TorrentFileSelectionSheet *sheet = shownTorrentSheet();
    ASSERT_NE(sheet, nullptr) << manager().parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    EXPECT_EQ(sheet->currentView(), TorrentFileSelectionSheet::View::waiting);
    QTest::mouseClick(sheet->waitingCloseButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().torrentPrompt().isOpen());
    EXPECT_FALSE(torrent().isVisible());
    ASSERT_TRUE(waitUntil([&] { return manager().engines().find<Aria2cRPCDownloader>()->taskBindings().count(-1) == 0; }, 20s));

    // Another info hash than the first, so this is a new torrent to aria2.
    manager().parseFlow().handleAddUrl(u8("magnet:?xt=urn:btih:99112233445566778899aabbccddeeff00112233&dn=none"), u8("manual"));
    sheet = shownTorrentSheet();
    ASSERT_NE(sheet, nullptr);
    // Connected while the sheet is still waiting; a spy created after the time-out would miss the
    // one signal counted below.
    QSignalSpy timedOut(sheet->selection(), &PendingTorrentSelection::didTimeoutChanged);
    EXPECT_EQ(sheet->currentView(), TorrentFileSelectionSheet::View::waiting);
    // The manager gives the magnet up when the metadata does not come; the sheet says so and
    // stays until the user closes it.
    ASSERT_TRUE(waitUntil([&] { return !manager().torrentPrompt().isOpen(); }, 30s));
    EXPECT_EQ(timedOut.count(), 1);
    // The prompt is closed by now, yet the dialog must still hold the same sheet, switched to its
    // time-out view.
    ASSERT_EQ(torrent().content(), sheet);
    EXPECT_TRUE(torrent().isVisible());
    EXPECT_EQ(sheet->currentView(), TorrentFileSelectionSheet::View::timeout);
    // A time-out has to release the magnet in aria2 just as closing by hand does, here under the
    // second offer's id.
    ASSERT_TRUE(waitUntil([&] { return manager().engines().find<Aria2cRPCDownloader>()->taskBindings().count(-2) == 0; }, 20s));
    EXPECT_TRUE(manager().items().isEmpty());
    QTest::mouseClick(sheet->timeoutCloseButton(), Qt::LeftButton);
    EXPECT_FALSE(torrent().isVisible());
    EXPECT_TRUE(manager().items().isEmpty());
}

} // namespace
} // namespace tarvio::ui
