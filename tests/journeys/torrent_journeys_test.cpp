// Torrents as a user meets them: a web-seeded torrent through the URL field and its file list, a
// torrent and a magnet with a file left out of the list (after a cancelled list), a crash in the
// middle of a torrent, removing a multi-file torrent with its files, the file list's keys
// under a window manager, and a magnet link that a second launch hands to the running copy. The web seed is the test's server on 127.0.0.1, a magnet's peer a
// second aria2c there; the daemon keeps to loopback.
#include "journeys/journey_fixture.h"
#include "torrent/local_seeder.h"
#include "ui/widgets/byte_text.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QTest>

#include <map>

namespace tarvio::test::journey {
namespace {

using ui::RowAction;

class TorrentJourney : public Journey {
protected:
    // The files of folder `name` (relative path below the download folder -> bytes), served
    // as the web seed at `bytesPerSecond` a connection, and their .torrent at /<name>.torrent,
    // whose address is given.
    QString seed(const QString &name, const std::map<QString, QByteArray> &files, qint64 bytesPerSecond) {
        const QString seedRoot = m_home.path() + u8("/seed");
        for (const auto &[relative, data] : files) {
            const QString onDisk = seedRoot + QLatin1Char('/') + relative;
            EXPECT_TRUE(writeFile(onDisk, data));
            TestResponse response;
            response.filePath = onDisk;
            response.bytesPerSecond = bytesPerSecond;
            m_server.serve(u8("/seed/") + relative, response);
            m_files[relative] = data;
        }
        const QString torrent = seedRoot + QLatin1Char('/') + name + u8(".torrent");
        EXPECT_EQ(makeWebSeedTorrent(seedRoot + QLatin1Char('/') + name, m_server.url(u8("/seed/")), torrent), QString());
        m_server.serveFile(u8("/") + name + u8(".torrent"), torrent);
        return m_server.url(u8("/") + name + u8(".torrent")).toString();
    }

    // Every seeded file of folder `name` is in the download folder with the seed's SHA-256.
    void expectSeeded(const QString &name) {
        for (const auto &[relative, data] : m_files) {
            if (relative.startsWith(name + QLatin1Char('/'))) {
                EXPECT_EQ(sha256Of(downloads() + QLatin1Char('/') + relative), sha256Of(data)) << relative.toStdString();
            }
        }
    }

    static std::map<QString, QByteArray> pack(const QString &name) {
        return {{name + u8("/a.bin"), patternBytes(1024 * 1024 + 11)},
                {name + u8("/docs/b.txt"), patternBytes(200 * 1024 + 7).mid(5)}};
    }

    std::map<QString, QByteArray> m_files;
};

TEST_F(TorrentJourney, AWebSeededTorrentLeavesItsFilesAndNothingElse) {
    const QString url = seed(u8("pack"), pack(u8("pack")), 0);
    ASSERT_FALSE(HasFailure());

    launch();
    add(url);
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << rowToolTip(url).toStdString();
    shot(u8("completed"));

    EXPECT_EQ(downloadedFiles(), (QStringList{u8("pack/a.bin"), u8("pack/docs/b.txt")}));
    expectSeeded(u8("pack"));
}

TEST_F(TorrentJourney, AfterACrashMidTorrentTorrentsWorkAtOnce) {
    // Slow enough that the crash comes in the middle.
    const QString interrupted = seed(u8("slow"), pack(u8("slow")), 32 * 1024);
    const QString later = seed(u8("later"), pack(u8("later")), 0);
    ASSERT_FALSE(HasFailure());

    launchProgram(interrupted);
    killProgram();
    // Its daemon went with it, leaving its session for the next start.
    expectNothingOfItRuns();

    launch();
    ASSERT_TRUE(waitUntil([&] { return rowOf(interrupted) >= 0; }, kPatience));
    shot(u8("restarted"));
    if (const auto task = shownTask(interrupted); task && task->state != DownloadState::downloading &&
                                                  task->state != DownloadState::completed) {
        ASSERT_TRUE(clickRowButton(interrupted, RowAction::start));
    }
    add(later);
    ASSERT_TRUE(waitForState(later, DownloadState::completed)) << rowToolTip(later).toStdString();
    ASSERT_TRUE(waitForState(interrupted, DownloadState::completed)) << rowToolTip(interrupted).toStdString();
    shot(u8("completed"));

    EXPECT_EQ(downloadedFiles(), (QStringList{u8("later/a.bin"), u8("later/docs/b.txt"), u8("slow/a.bin"),
                                              u8("slow/docs/b.txt")}));
    expectSeeded(u8("slow"));
    expectSeeded(u8("later"));
}

TEST_F(TorrentJourney, RemovingAMultiFileTorrentWithFilesTakesExactlyItsFiles) {
    const QString url = seed(u8("pack"), pack(u8("pack")), 0);
    ASSERT_FALSE(HasFailure());

    launch();
    add(url);
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << rowToolTip(url).toStdString();
    // Files of the user's own beside it, with names alike.
    for (const char *name : {"a.bin", "pack.txt", "pack (1)/a.bin"})
        ASSERT_TRUE(writeFile(downloads() + QLatin1Char('/') + u8(name), "mine"));
    const QStringList expected{u8("a.bin"), u8("pack (1)/a.bin"), u8("pack.txt")};
    shot(u8("completed"));

    ASSERT_TRUE(clickRowButton(url, RowAction::remove));
    ASSERT_TRUE(clickButton(u8("removeTaskAndFiles")));
    ASSERT_TRUE(waitUntil([&] { return rowOf(url) < 0; }, kPatience));
    shot(u8("removed"));
    EXPECT_EQ(downloadedFiles(), expected);
    EXPECT_FALSE(QFileInfo::exists(downloads() + u8("/pack")));
}

// Where the torrent sheet's file list shows the file `name`: the list and the row's middle in
// its viewport; no list while no visible row shows it.
struct ShownFileRow {
    QAbstractItemView *list = nullptr;
    QPoint middle;
};
ShownFileRow fileRowShowing(const QString &name) {
    for (QWidget *window : QApplication::topLevelWidgets()) {
        for (auto *list : window->findChildren<QAbstractItemView *>(u8("fileList"))) {
            if (!list->isVisible() || !list->model())
                continue;
            const QModelIndexList found =
                list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, name, 1,
                                     Qt::MatchExactly | Qt::MatchRecursive);
            if (found.isEmpty())
                continue;
            const QRect rect = list->visualRect(found.first());
            if (rect.isValid() && list->viewport()->rect().contains(rect.center()))
                return {list, rect.center()};
        }
    }
    return {};
}

// Three files, each sharing a 256 KiB piece with the next, given as a .torrent URL or (true) as a
// magnet that a local seeder serves.
class TorrentChoiceJourney : public TorrentJourney, public ::testing::WithParamInterface<bool> {};

// The user cancels the file list once, then unticks beta.bin and downloads the rest: the cancel
// leaves the download folder as it was, and the download leaves exactly the two chosen files with
// the seed's bytes beside the user's own; the row shows the two files' size together.
TEST_P(TorrentChoiceJourney, AnUntickedFileIsNeitherDownloadedNorLeftBehind) {
    const std::map<QString, QByteArray> files{{u8("pack/alpha.bin"), patternBytes(600 * 1024 + 11)},
                                              {u8("pack/beta.bin"), patternBytes(400 * 1024 + 5).mid(3)},
                                              {u8("pack/sub/notes.txt"), patternBytes(300 * 1024 + 3).mid(7)}};
    QString url = seed(u8("pack"), files, 0);
    LocalSeeder seeder(m_server);
    if (GetParam()) {
        url = seeder.start(m_home.path() + u8("/seed/pack.torrent"), m_home.path() + u8("/seed"));
        qputenv(kAria2TrackersVariable, seeder.trackerUrl().toUtf8());
    }
    ASSERT_FALSE(url.isEmpty());
    // The user's own files, named like the torrent's.
    for (const char *name : {"beta.bin", "pack (1)/beta.bin"})
        ASSERT_TRUE(writeFile(downloads() + QLatin1Char('/') + u8(name), "mine"));
    const QStringList before = downloadedFiles();
    ASSERT_FALSE(HasFailure());

    launch();
    ASSERT_TRUE(enterUrl(url));
    ASSERT_TRUE(waitUntil([] { return fileRowShowing(u8("beta.bin")).list != nullptr; }, kPatience));
    shot(u8("offer"));
    ASSERT_TRUE(clickButton(u8("torrentCancelButton")));
    EXPECT_TRUE(waitUntil([&] { return downloadedFiles() == before; }, kPatience))
        << downloadedFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_LT(rowOf(url), 0);
    shot(u8("cancelled"));

    ASSERT_TRUE(enterUrl(url));
    ShownFileRow beta;
    ASSERT_TRUE(waitUntil([&] { return (beta = fileRowShowing(u8("beta.bin"))).list != nullptr; }, kPatience));
    QTest::mouseClick(beta.list->viewport(), Qt::LeftButton, {}, beta.middle);
    shot(u8("unticked"));
    ASSERT_TRUE(clickButton(u8("downloadSelectedButton")));
    ASSERT_TRUE(waitUntil([&] { return rowOf(url) >= 0; }, kPatience));
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << rowToolTip(url).toStdString();
    shot(u8("completed"));

    QStringList expected = before;
    expected << u8("pack/alpha.bin") << u8("pack/sub/notes.txt");
    expected.sort();
    EXPECT_EQ(downloadedFiles(), expected);
    for (const QString &relative : {u8("pack/alpha.bin"), u8("pack/sub/notes.txt")})
        EXPECT_EQ(sha256Of(downloads() + QLatin1Char('/') + relative), sha256Of(files.at(relative))) << relative.toStdString();
    const qint64 chosen = files.at(u8("pack/alpha.bin")).size() + files.at(u8("pack/sub/notes.txt")).size();
    EXPECT_EQ(ui::TaskRowDelegate::sizeText(*shownTask(url)), ui::ByteText::size(chosen));
}

INSTANTIATE_TEST_SUITE_P(Inputs, TorrentChoiceJourney, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Magnet" : "TorrentUrl");
                         });

// Under a window manager the file list stands centred over the main window with the keyboard:
// Esc abandons the torrent, and Return downloads the ticked files (all of them, as offered).
TEST_F(TorrentJourney, UnderAWindowManagerTheFileListAnswersEscAndReturn) {
    underWindowManager();
    const QString url = seed(u8("pack"), pack(u8("pack")), 0);
    ASSERT_FALSE(HasFailure());

    launch();
    for (const char *key : {"Escape", "Return"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(enterUrl(url));
        auto *all = waitForVisible<QAbstractButton>(u8("downloadAllButton"));
        ASSERT_NE(all, nullptr);
        ui::SheetDialog *sheet = sheetOf(*all);
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(sheetIsReadyForKeys(*sheet));
        shot(u8("files"));
        ASSERT_TRUE(pressKey(u8(key)));
        ASSERT_TRUE(waitUntil([&] { return !sheet->isVisible(); }, kPatience)) << "the sheet stayed up";
    }
    ASSERT_TRUE(waitForState(url, DownloadState::completed)) << rowToolTip(url).toStdString();
    shot(u8("completed"));
    EXPECT_EQ(shownUrls(), QStringList{url});
    EXPECT_EQ(downloadedFiles(), (QStringList{u8("pack/a.bin"), u8("pack/docs/b.txt")}));
    expectSeeded(u8("pack"));
}

// The processes that run the application's own executable.
std::vector<pid_t> copiesOf(const QString &executable) {
    std::vector<pid_t> found;
    const QString wanted = QFileInfo(executable).canonicalFilePath();
    for (const QString &entry : QDir(u8("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (isPid && QFileInfo(u8("/proc/%1/exe").arg(entry)).canonicalFilePath() == wanted)
            found.push_back(pid);
    }
    return found;
}

// The desktop opens a magnet link from a browser while a download runs, under a window manager
// with the window minimised: the application started a second time with the link hands it to
// the running copy and exits. The window comes back with the magnet's file list, and the one
// copy finishes the download with the source's bytes and then the magnet's files.
TEST_F(TorrentJourney, ASecondLaunchHandsItsMagnetLinkToTheRunningCopy) {
    underWindowManager();
    // Slow enough to be still on its way while the second launch comes and goes.
    const QByteArray movie = serveFile(u8("/files/movie.bin"), 16 * 1024 * 1024 + 5, 256 * 1024);
    const QString fileUrl = m_server.url(u8("/files/movie.bin")).toString();
    seed(u8("pack"), pack(u8("pack")), 0);
    LocalSeeder seeder(m_server);
    const QString magnet = seeder.start(m_home.path() + u8("/seed/pack.torrent"), m_home.path() + u8("/seed"));
    ASSERT_FALSE(magnet.isEmpty());
    qputenv(kAria2TrackersVariable, seeder.trackerUrl().toUtf8());
    ASSERT_FALSE(HasFailure());

    launch();
    add(fileUrl);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto task = shownTask(fileUrl);
            return task && task->state == DownloadState::downloading && task->downloadedBytes > 0;
        },
        kPatience));
    ui::MainWindow &window = m_app->mainWindow();
    window.showMinimized();
    ASSERT_TRUE(waitUntil([&] { return window.isMinimized(); }, kPatience));
    shot(u8("downloading"));

    const QString executable = QCoreApplication::applicationDirPath() + u8("/tarvio");
    platform::ChildProcess second(executable, {magnet});
    const QString secondLog = m_home.path() + u8("/second-launch.txt");
    second.setOutputToFile(platform::ChildProcess::Channel::Stdout, secondLog);
    second.setOutputToFile(platform::ChildProcess::Channel::Stderr, secondLog);
    ASSERT_TRUE(second.start().has_value());
    // This copy answers from its event loop, which runs while the test waits.
    ASSERT_TRUE(waitUntil([&] { return !second.isRunning(); }, kPatience)) << readFile(secondLog).toStdString();
    EXPECT_TRUE(second.exitStatus().succeeded()) << readFile(secondLog).toStdString();
    EXPECT_TRUE(copiesOf(executable).empty()) << "a second copy still runs";

    ASSERT_TRUE(waitUntil([] { return fileRowShowing(u8("a.bin")).list != nullptr; }, kPatience));
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    shot(u8("magnet-files"));
    // The file list stands over the restored window with the keyboard, as the user meets it.
    ASSERT_TRUE(acceptOffer(m_shots));

    ASSERT_TRUE(waitForState(fileUrl, DownloadState::completed)) << rowToolTip(fileUrl).toStdString();
    ASSERT_TRUE(waitForState(magnet, DownloadState::completed)) << rowToolTip(magnet).toStdString();
    shot(u8("completed"));
    EXPECT_EQ(shownUrls().size(), 2);
    EXPECT_EQ(downloadedFiles(), (QStringList{u8("movie.bin"), u8("pack/a.bin"), u8("pack/docs/b.txt")}));
    EXPECT_EQ(sha256Of(downloads() + u8("/movie.bin")), sha256Of(movie));
    expectSeeded(u8("pack"));
}

} // namespace
} // namespace tarvio::test::journey
