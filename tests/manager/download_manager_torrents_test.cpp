// Magnets and ".torrent" URLs through the manager against a private aria2c daemon: the file
// prompt, the stored task with only the chosen file, its completion, and a later add of the same
// task that keeps to the choice. Torrents are web-seed torrents of local files; a magnet's
// metadata comes from a second local aria2c that seeds it, found through a tracker on 127.0.0.1.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/intake/parse_flow.h"
#include "manager/local_site_fixture.h"
#include "manager/operations/task_operations.h"
#include "manager/records/torrent_task.h"
#include "platform/crypto.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "support/folder_listing.h"
#include "support/many_file_torrent.h"
#include "support/wait.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "torrent/local_seeder.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::entriesBelow;
using test::waitUntil;

class DownloadManagerTorrentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        m_downloads = m_env.path(QStringLiteral("downloads"));
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        m_env.services().settings->setValue(QStringLiteral("downloadPath"), m_downloads);
        m_env.services().settings->setValue(QStringLiteral("autoStart"), false);
    }
    void TearDown() override { m_manager.reset(); }

    // The application's launch: the stored tasks loaded, resume at launch as the settings say.
    DownloadManager &launch() {
        m_manager.reset();
        auto options = test::localManagerOptions(m_env.path(QStringLiteral("aria2c_debug.log")));
        options.loadPersistedState = true;
        m_manager = std::make_unique<DownloadManager>(m_env.services(), options);
        return *m_manager;
    }
    // The application quitting: what it does before the event loop ends, then the manager goes.
    void quit() {
        m_manager->prepareForQuit();
        m_manager.reset();
    }

    DownloadManager &makeManager(QStringList trackers = {},
                                 std::chrono::milliseconds selectionTimeout = PendingTorrentSelection::kDefaultTimeout) {
        auto options = test::localManagerOptions(m_env.path(QStringLiteral("aria2c_debug.log")), std::move(trackers));
        options.torrentSelectionTimeout = selectionTimeout;
        m_manager = std::make_unique<DownloadManager>(m_env.services(), options);
        return *m_manager;
    }

    // Two files in a folder "pack", served as the web seed, and its .torrent at /pack.torrent.
    void seedPack() {
        m_files = {{QStringLiteral("pack/a.bin"), test::patternBytes(1024 * 1024 + 11)},
                   {QStringLiteral("pack/b.bin"), test::patternBytes(200 * 1024 + 7).mid(5)}};
        for (const auto &[relative, data] : m_files) {
            const QString onDisk = m_env.path(QStringLiteral("seed/") + relative);
            ASSERT_TRUE(QDir().mkpath(QFileInfo(onDisk).absolutePath()));
            ASSERT_TRUE(test::writeFile(onDisk, data));
            // A new torrent runs until a poll sees its file list and pauses it for the choice: a
            // slow seed keeps those first seconds from fetching the large file whole.
            test::TestResponse response;
            response.filePath = onDisk;
            response.bytesPerSecond = 64 * 1024;
            m_server.serve(QStringLiteral("/seed/") + relative, response);
        }
        const QString torrent = m_env.path(QStringLiteral("pack.torrent"));
        ASSERT_EQ(test::makeWebSeedTorrent(m_env.path(QStringLiteral("seed/pack")), m_server.url(QStringLiteral("/seed/")),
                                           torrent),
                  QString());
        m_server.serveFile(QStringLiteral("/pack.torrent"), torrent);
    }

    // A second aria2c that seeds the pack and a tracker that points every peer at it; the
    // magnet link of the pack.
    QString startSeederAndTracker() {
        m_tracker = m_seeder.trackerUrl();
        return m_seeder.start(m_env.path(QStringLiteral("pack.torrent")), m_env.path(QStringLiteral("seed")),
                              QStringLiteral("64K"));
    }

    // The ".torrent" files anywhere below `folder`.
    static QStringList torrentsIn(const QString &folder) {
        QStringList found;
        QDirIterator it(folder, {QStringLiteral("*.torrent")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    DownloadTaskRecord row(qint64 id) {
        return m_env.services().taskStore->fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }
    // Whether the whole of `relative` (below the download folder) is on disk as seeded.
    bool hasWholeFile(const QString &relative) {
        QFile file(m_downloads + QLatin1Char('/') + relative);
        return file.open(QIODevice::ReadOnly) && file.readAll() == m_files.at(relative);
    }
    QString engineLog() const {
        QStringList lines;
        for (const QString &line : m_env.log()) {
            if (!line.contains(QStringLiteral("pollAllTasks")) && !line.contains(QStringLiteral("等待元数据")))
                lines.append(line);
        }
        return lines.join(QLatin1Char('\n'));
    }

    test::Aria2cTestEnvironment m_env;
    test::TestHttpServer m_server;
    QString m_downloads;
    std::map<QString, QByteArray> m_files;
    QString m_tracker;
    test::LocalSeeder m_seeder{m_server};
    std::unique_ptr<DownloadManager> m_manager;
};

class DownloadManagerTorrentRoadTest : public DownloadManagerTorrentsTest, public ::testing::WithParamInterface<bool> {};

// From the input to the finished task holding only the chosen file; then the task is added to
// aria2 again from scratch, as a later start does, and still takes only that file.
TEST_P(DownloadManagerTorrentRoadTest, ChosenFileIsDownloadedAndKeptOnEveryAdd) {
    const bool magnet = GetParam();
    seedPack();
    ASSERT_FALSE(HasFatalFailure());
    QString url = m_server.url(QStringLiteral("/pack.torrent")).toString();
    if (magnet)
        url = startSeederAndTracker();
    ASSERT_FALSE(HasFailure());
    DownloadManager &manager = makeManager(magnet ? QStringList{m_tracker} : QStringList{});

    manager.parseFlow().handleAddUrl(url, QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil([&] { return manager.torrentPrompt().isOpen(); }, 30s))
        << manager.parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    PendingTorrentSelection *selection = manager.torrentPrompt().selection();
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->taskId(), -1);
    ASSERT_TRUE(waitUntil([&] { return !selection->files().isEmpty(); }, 90s)) << engineLog().toStdString();
    EXPECT_FALSE(selection->isResolving());
    EXPECT_TRUE(manager.items().isEmpty());
    int wanted = 0;
    qint64 wantedLength = 0;
    for (const auto &file : selection->files()) {
        if (file.path.endsWith(QStringLiteral("/pack/b.bin"))) {
            wanted = file.fileIndex();
            wantedLength = file.fileLength();
        }
    }
    ASSERT_GT(wanted, 0);

    selection->answer(QList<int>{wanted});
    ASSERT_EQ(manager.items().size(), 1);
    EXPECT_FALSE(manager.torrentPrompt().isOpen());
    const DownloadItem item = manager.items().first();
    ASSERT_TRUE(item.dbId);
    const qint64 id = *item.dbId;
    EXPECT_EQ(item.state, DownloadState::downloading);
    EXPECT_EQ(item.siteName, QStringLiteral("magnet"));
    EXPECT_EQ(item.videoFormat, QStringLiteral("TORRENT"));
    DownloadTaskRecord stored = row(id);
    EXPECT_EQ(stored.url, url);
    EXPECT_EQ(stored.rawInput, url);
    EXPECT_EQ(stored.status, QStringLiteral("downloading"));
    EXPECT_EQ(stored.selectedFormat, QStringLiteral("torrent"));
    EXPECT_EQ(stored.fileSize, wantedLength);
    EXPECT_EQ(stored.torrentFileSelection(), QList<int>{wanted});
    EXPECT_EQ(manager.engines().find<Aria2cRPCDownloader>()->taskBindings().count(-1), 0u);

    const auto finished = [&] { return row(id).status == QStringLiteral("completed"); };
    ASSERT_TRUE(waitUntil(finished, 120s)) << engineLog().toStdString();
    EXPECT_TRUE(hasWholeFile(QStringLiteral("pack/b.bin")));
    EXPECT_FALSE(hasWholeFile(QStringLiteral("pack/a.bin")));
    EXPECT_EQ(row(id).md5, platform::sha256Hex(m_files.at(QStringLiteral("pack/b.bin"))));
    // The torrent aria2 keeps for the download lies in the application's own folder; the
    // download folder holds only the download's files.
    EXPECT_EQ(torrentsIn(m_downloads), QStringList{}) << engineLog().toStdString();
    EXPECT_FALSE(torrentsIn(manager.engines().find<Aria2cRPCDownloader>()->stateDirectory()).isEmpty());

    // Everything of the first run goes; the task is added again with the plan a start hands
    // over, which carries no file list.
    ASSERT_TRUE(QDir(m_downloads).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(m_downloads));
    // It starts again as a start makes it: downloading, in the store and the list.
    ASSERT_TRUE(manager.taskContext().tasks.of(id).transition({.state = DownloadState::downloading}));
    MagnetDownloadPlan plan;
    plan.url = url;
    plan.outputPath = m_downloads;
    ASSERT_TRUE(manager.engines().find<Aria2cRPCDownloader>()->startDownload(id, plan, 0));
    ASSERT_TRUE(waitUntil(finished, 120s)) << engineLog().toStdString();
    EXPECT_TRUE(hasWholeFile(QStringLiteral("pack/b.bin")));
    EXPECT_FALSE(hasWholeFile(QStringLiteral("pack/a.bin"))) << engineLog().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Inputs, DownloadManagerTorrentRoadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Magnet" : "TorrentURL");
                         });

// A multi-file torrent, finished: its files as the torrent gave them (no media step touched
// them) with the usual modes; then removed with its files: exactly they go, with their folder;
// the user's files beside them, one of them of the same name, stay.
TEST_F(DownloadManagerTorrentsTest, RemoveWithFilesTakesExactlyTheTorrentsFiles) {
    seedPack();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::writeFile(m_downloads + QStringLiteral("/a.bin"), QByteArrayLiteral("the user's own a.bin")));
    ASSERT_TRUE(test::writeFile(m_downloads + QStringLiteral("/notes.txt"), QByteArrayLiteral("kept")));
    DownloadManager &manager = makeManager();
    const QString url = m_server.url(QStringLiteral("/pack.torrent")).toString();
    manager.parseFlow().handleAddUrl(url, QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil(
        [&] { return manager.torrentPrompt().selection() && !manager.torrentPrompt().selection()->files().isEmpty(); }, 60s))
        << engineLog().toStdString();
    EXPECT_EQ(manager.parseFlow().currentRawInput(), url);
    manager.torrentPrompt().selection()->answer(std::nullopt);
    ASSERT_EQ(manager.items().size(), 1);
    const DownloadItem item = manager.items().first();
    const qint64 id = item.dbId.value_or(0);
    ASSERT_TRUE(waitUntil([&] { return row(id).status == QStringLiteral("completed"); }, 120s)) << engineLog().toStdString();
    for (const auto &[relative, data] : m_files)
        EXPECT_TRUE(hasWholeFile(relative)) << relative.toStdString();
    EXPECT_EQ(torrentsIn(m_downloads), QStringList{});
    // The task stands for every file: its size is theirs together, and they are in its folder.
    const qint64 total = m_files.at(QStringLiteral("pack/a.bin")).size() + m_files.at(QStringLiteral("pack/b.bin")).size();
    EXPECT_EQ(row(id).fileSize, total);
    EXPECT_EQ(manager.itemsModel()->item(item.id)->totalBytes, total);
    // The files are kept beside the task's row, which holds none of their paths.
    DatabaseManager &store = *m_env.services().taskStore;
    EXPECT_EQ(torrentTaskFolder(row(id), store), m_downloads + QStringLiteral("/pack"));
    EXPECT_EQ(store.fetchTorrentTaskFiles(id).value_or(QStringList{}).size(), 2);
    EXPECT_FALSE(row(id).extraJson.value_or(QString()).contains(QStringLiteral("a.bin")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(m_downloads + QStringLiteral("/pack/b.bin")).constData(), &info), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

    manager.operations().removeItem(item.id);
    ASSERT_TRUE(manager.operations().deleteFilesQuestion().has_value());
    manager.operations().confirmPendingRemoval(true);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(m_downloads + QStringLiteral("/pack")); }, 30s))
        << entriesBelow(m_downloads).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(entriesBelow(m_downloads), (QStringList{QStringLiteral("a.bin"), QStringLiteral("notes.txt")}));
    QFile mine(m_downloads + QStringLiteral("/a.bin"));
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), QByteArrayLiteral("the user's own a.bin"));
}

// A finished torrent task stored by an earlier release keeps its file paths in its own row: removed
// with its files, exactly they go, with their folder.
TEST_F(DownloadManagerTorrentsTest, ARowOfAnEarlierReleaseRemovesItsFiles) {
    const QStringList files{m_downloads + QStringLiteral("/pack/a.bin"), m_downloads + QStringLiteral("/pack/sub/b.bin")};
    for (const QString &file : files)
        ASSERT_TRUE(test::writeFile(file, QByteArrayLiteral("torrent data")));
    ASSERT_TRUE(test::writeFile(m_downloads + QStringLiteral("/notes.txt"), QByteArrayLiteral("kept")));
    DatabaseManager &store = *m_env.services().taskStore;
    DownloadTaskRecord values;
    values.url = QStringLiteral("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233");
    values.rawInput = values.url;
    values.siteName = QStringLiteral("magnet");
    values.fileName = QStringLiteral("a.bin");
    values.selectedFormat = QStringLiteral("torrent");
    const qint64 id = store.insertTask(values).value_or(0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(store.updateStatus(id, DownloadState::completed));
    ASSERT_TRUE(store.updateExtraJson(
        id, QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("torrentFiles"), QJsonArray::fromStringList(files)},
                                                        {QStringLiteral("torrentFolder"), m_downloads}})
                                  .toJson(QJsonDocument::Compact))));
    EXPECT_EQ(torrentTaskFolder(row(id), store), m_downloads + QStringLiteral("/pack"));

    DownloadManager &manager = launch();
    ASSERT_EQ(manager.items().size(), 1);
    manager.operations().removeItem(manager.items().first().id);
    ASSERT_TRUE(manager.operations().deleteFilesQuestion().has_value());
    manager.operations().confirmPendingRemoval(true);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(m_downloads + QStringLiteral("/pack")); }, 30s))
        << entriesBelow(m_downloads).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(entriesBelow(m_downloads), QStringList{QStringLiteral("notes.txt")});
}

// A torrent downloading when the application quits: with resume at launch off, the next launch
// shows it paused and aria2 keeps its download paused; started, it goes on; quit again with resume
// at launch on, the launch after that lets it go on by itself to its end.
TEST_F(DownloadManagerTorrentsTest, ATorrentCutByQuitGoesOnAtLaunchOnlyWithResumeAtLaunch) {
    seedPack();
    ASSERT_FALSE(HasFatalFailure());
    DownloadManager &first = makeManager();
    first.parseFlow().handleAddUrl(m_server.url(QStringLiteral("/pack.torrent")).toString(), QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil(
        [&] { return first.torrentPrompt().selection() && !first.torrentPrompt().selection()->files().isEmpty(); }, 60s))
        << engineLog().toStdString();
    first.torrentPrompt().selection()->answer(std::nullopt);
    ASSERT_EQ(first.items().size(), 1);
    const qint64 id = first.items().first().dbId.value_or(0);
    const auto item = [&] { return m_manager->itemsModel()->itemOfTask(id); };
    const auto aria2Status = [&]() -> std::optional<Aria2cRPCClient::DownloadStatus> {
        const auto bindings = m_manager->engines().find<Aria2cRPCDownloader>()->taskBindings();
        const auto gid = bindings.find(id);
        if (gid == bindings.end())
            return std::nullopt;
        auto status = m_manager->engines().find<Aria2cRPCDownloader>()->daemon().rpc().tellStatus(gid->second);
        return status ? std::optional(*status) : std::nullopt;
    };
    const auto downloading = [&] { return item() && item()->downloadedBytes > 0 && !row(id).filePath; };
    ASSERT_TRUE(waitUntil(downloading, 60s)) << engineLog().toStdString();
    quit();
    ASSERT_EQ(row(id).status, QStringLiteral("downloading"));

    // Resume at launch off. Once the launch's session restore is over (a daemon start waits for
    // it), nothing else would let the download go on.
    m_env.services().settings->setValue(QStringLiteral("autoStart"), false);
    launch();
    ASSERT_TRUE(m_manager->engines().find<Aria2cRPCDownloader>()->ensureDaemonRunning());
    EXPECT_EQ(item()->state, DownloadState::paused);
    EXPECT_EQ(row(id).status, QStringLiteral("paused"));
    const auto held = aria2Status();
    ASSERT_TRUE(held) << engineLog().toStdString();
    EXPECT_EQ(held->status, QStringLiteral("paused"));

    // The user starts it.
    m_manager->operations().startItem(item()->id);
    ASSERT_TRUE(waitUntil([&] {
        const auto status = aria2Status();
        return status && status->completedBytes() > held->completedBytes();
    }, 60s)) << engineLog().toStdString();
    ASSERT_EQ(item()->state, DownloadState::downloading);
    quit();

    // Resume at launch on: it goes on by itself.
    m_env.services().settings->setValue(QStringLiteral("autoStart"), true);
    launch();
    ASSERT_TRUE(waitUntil([&] { return row(id).status == QStringLiteral("completed"); }, 120s)) << engineLog().toStdString();
    EXPECT_EQ(item()->state, DownloadState::completed);
    for (const auto &[relative, data] : m_files)
        EXPECT_TRUE(hasWholeFile(relative)) << relative.toStdString();
}

// The prompt's other ends: no file list in time, the user's "no files", and a ".torrent" URL that
// cannot be fetched. Nothing is stored.
TEST_F(DownloadManagerTorrentsTest, PromptEndsWithoutAStoredTask) {
    seedPack();
    ASSERT_FALSE(HasFatalFailure());
    DownloadManager &manager = makeManager({}, 1500ms);

    // A magnet nobody seeds: its prompt times out and the engine lets it go.
    const QString lonely = QStringLiteral("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233&dn=none");
    manager.parseFlow().handleAddUrl(lonely, QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil([&] { return manager.torrentPrompt().isOpen(); }, 30s));
    QPointer<PendingTorrentSelection> prompt = manager.torrentPrompt().selection();
    EXPECT_TRUE(prompt->isResolving());
    QSignalSpy timedOut(prompt.data(), &PendingTorrentSelection::didTimeoutChanged);
    ASSERT_TRUE(waitUntil([&] { return !manager.torrentPrompt().isOpen(); }, 30s));
    EXPECT_EQ(timedOut.count(), 1);
    EXPECT_TRUE(waitUntil([&] { return manager.engines().find<Aria2cRPCDownloader>()->taskBindings().count(-1) == 0; }, 20s));

    // A torrent whose files the user declines.
    manager.parseFlow().handleAddUrl(m_server.url(QStringLiteral("/pack.torrent")).toString(), QStringLiteral("drag"));
    ASSERT_TRUE(waitUntil(
        [&] { return manager.torrentPrompt().selection() && !manager.torrentPrompt().selection()->files().isEmpty(); }, 60s));
    EXPECT_EQ(manager.torrentPrompt().selection()->taskId(), -2);
    manager.torrentPrompt().selection()->answer(QList<int>{});
    EXPECT_FALSE(manager.torrentPrompt().isOpen());
    EXPECT_TRUE(waitUntil([&] { return manager.engines().find<Aria2cRPCDownloader>()->taskBindings().count(-2) == 0; }, 20s));

    // A ".torrent" URL the server does not have: the sheet's Retry gets the same link again.
    const QString gone = m_server.url(QStringLiteral("/gone.torrent")).toString();
    manager.parseFlow().handleAddUrl(gone, QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil([&] { return manager.parseFlow().parseError().has_value(); }, 30s));
    EXPECT_EQ(manager.parseFlow().parseError(), (ParseNotice{ParseNotice::Code::inputRefused, {}, {},
                                                 QStringLiteral("Could not download the file (HTTP 404)")}));
    EXPECT_TRUE(manager.parseFlow().showPreviewSheet());
    EXPECT_EQ(manager.parseFlow().currentRawInput(), gone);
    EXPECT_TRUE(manager.items().isEmpty());
    EXPECT_TRUE(m_env.services().taskStore->fetchAllTasks().value_or(QList<DownloadTaskRecord>{}).isEmpty());
}

// A magnet or ".torrent" URL that cannot be taken in says why in the sheet: an answer larger
// than any torrent is read no further than the torrent limit (32 MiB), a torrent of more files
// than aria2c can take is refused before aria2c sees it, and a daemon port held by another
// program is named as such. Nothing is stored.
TEST_F(DownloadManagerTorrentsTest, AnIntakeThatCannotGoOnSaysWhy) {
    m_server.serveBytes(QStringLiteral("/many.torrent"), test::manyFileTorrent(Aria2cRPCDownloader::kMaxTorrentFiles + 1));
    test::TestResponse endless;
    endless.endless = true;
    m_server.serve(QStringLiteral("/endless.torrent"), endless);
    test::TestResponse declared = endless;
    declared.declaredLength = qint64(1) << 30;
    m_server.serve(QStringLiteral("/declared.torrent"), declared);
    // Another program on the daemon's RPC port.
    test::TestHttpServer squatter;
    ASSERT_TRUE(squatter.start());
    auto options = test::localManagerOptions(m_env.path(QStringLiteral("aria2c_debug.log")));
    options.aria2Config.rpcPort = quint16(squatter.port());
    m_manager = std::make_unique<DownloadManager>(m_env.services(), options);
    DownloadManager &manager = *m_manager;

    constexpr qint64 kTorrentLimit = qint64(32) << 20;
    // What the kernel's socket buffers may hold beyond what the reader took before it stopped.
    constexpr qint64 kSocketSlack = qint64(16) << 20;
    const QString tooLarge = L(QStringLiteral("torrent.fileTooLarge")).arg(32);
    const struct {
        const char *name;
        QString input;
        QString path;  // served, or empty
        QString error;
        qint64 mostBytesSent;
    } cases[] = {
        {"endless answer", m_server.url(QStringLiteral("/endless.torrent")).toString(), QStringLiteral("/endless.torrent"),
         tooLarge, kTorrentLimit + kSocketSlack},
        {"Content-Length beyond the limit", m_server.url(QStringLiteral("/declared.torrent")).toString(),
         QStringLiteral("/declared.torrent"), tooLarge, kTorrentLimit},
        {"more files than aria2c takes", m_server.url(QStringLiteral("/many.torrent")).toString(), QString(),
         L(QStringLiteral("torrent.tooManyFiles"))
             .arg(Aria2cRPCDownloader::kMaxTorrentFiles + 1)
             .arg(Aria2cRPCDownloader::kMaxTorrentFiles),
         0},
        {"daemon port held by another program",
         QStringLiteral("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233&dn=none"), QString(),
         L(QStringLiteral("failure.daemonPortTaken")).arg(squatter.port()), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        manager.parseFlow().cancelCurrentParse(true);
        manager.parseFlow().handleAddUrl(c.input, QStringLiteral("manual"));
        ASSERT_TRUE(waitUntil([&] { return manager.parseFlow().parseError().has_value(); }, 60s));
        EXPECT_EQ(manager.parseFlow().parseError(), (ParseNotice{ParseNotice::Code::inputRefused, {}, {}, c.error}));
        EXPECT_TRUE(manager.parseFlow().showPreviewSheet());
        EXPECT_FALSE(manager.torrentPrompt().isOpen());
        if (!c.path.isEmpty()) {
            EXPECT_LE(m_server.bodyBytesSent(c.path), c.mostBytesSent);
        }
    }
    EXPECT_TRUE(manager.items().isEmpty());
    EXPECT_TRUE(m_env.services().taskStore->fetchAllTasks().value_or(QList<DownloadTaskRecord>{}).isEmpty());
    EXPECT_TRUE(squatter.requestsTo(QStringLiteral("/jsonrpc")).empty());
}

} // namespace
} // namespace tarvio
