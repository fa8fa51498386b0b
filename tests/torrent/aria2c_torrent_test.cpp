// Torrents and magnets end to end against the real aria2c: web-seed torrents
// made by mktorrent from local files, and magnets whose metadata comes from a
// second local aria2c that seeds the torrent, found through a tracker on
// 127.0.0.1 (DHT, local peer discovery and peer exchange off). The test plays
// the manager: it answers the file list, moves the temporary id to a stored
// task, pauses, resumes and restarts the engine.
#include "torrent/aria2c_rpc_downloader.h"

#include "platform/crypto.h"
#include "storage/database_manager.h"
#include "support/files.h"
#include "support/folder_listing.h"
#include "support/many_file_torrent.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"
#include "torrent/local_seeder.h"
#include "torrent/magnet_metadata_readiness.h"
#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::Aria2cTestEnvironment;
using test::TestHttpServer;
using test::waitUntil;
using test::writeFile;
using FileInfo = Aria2cRPCClient::FileInfo;
using Status = Aria2cRPCClient::DownloadStatus;

// The manager's side of the magnet events: keeps each file list with its
// completion until the test answers it.
class AnsweringAria2cEvents final : public Aria2cEvents {
public:
    void magnetAdded(qint64 taskId) override {
        {
            std::lock_guard guard(m_lock);
            m_added.push_back(taskId);
        }
        m_changed.notify_all();
    }
    void magnetMetadataResolved(qint64 taskId, const QList<FileInfo> &files, FileSelection completion) override {
        {
            std::lock_guard guard(m_lock);
            m_files[taskId] = files;
            m_completions[taskId] = std::move(completion);
            ++m_requests[taskId];
            if (platform::isMainThread())
                ++m_onMain;
        }
        m_changed.notify_all();
    }

    bool waitForAdded(qint64 taskId, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return std::ranges::find(m_added, taskId) != m_added.end(); });
    }
    // The file list asked about for the task; nothing when none came in time.
    std::optional<QList<FileInfo>> waitForFiles(qint64 taskId, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, timeout, [&] { return m_files.contains(taskId); }))
            return std::nullopt;
        return m_files[taskId];
    }
    void answer(qint64 taskId, std::optional<QList<int>> selection) {
        FileSelection completion;
        {
            std::lock_guard guard(m_lock);
            completion = m_completions[taskId];
        }
        ASSERT_TRUE(completion);
        completion(std::move(selection));
    }
    [[nodiscard]] int requests(qint64 taskId) const {
        std::lock_guard guard(m_lock);
        const auto it = m_requests.find(taskId);
        return it == m_requests.end() ? 0 : it->second;
    }
    [[nodiscard]] int onMainThread() const {
        std::lock_guard guard(m_lock);
        return m_onMain;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<qint64> m_added;
    std::map<qint64, QList<FileInfo>> m_files;
    std::map<qint64, FileSelection> m_completions;
    std::map<qint64, int> m_requests;
    int m_onMain = 0;
};

// One seeded torrent: its files on disk (the seed folder), the .torrent, and
// the web seed.
struct SeededTorrent {
    QString torrentPath;
    QByteArray torrentData;
    // Name as the torrent lists it (relative path below the download folder) to
    // content.
    std::map<QString, QByteArray> files;
};

class Aria2cTorrentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = m_env.config();
        ASSERT_TRUE(m_server.start());
    }

    void TearDown() override {
        m_engine.reset();
        EXPECT_EQ(m_recorded.eventsOnMainThread(), 0);
        EXPECT_EQ(m_answers.onMainThread(), 0);
    }

    Aria2cRPCDownloader &makeEngine() {
        m_engine = std::make_unique<Aria2cRPCDownloader>(m_env.services(), m_recorded, m_config, &m_answers);
        return *m_engine;
    }

    QString outputFolder() const { return m_env.path(QStringLiteral("out")); }
    Aria2cRPCClient &rpc() { return m_engine->daemon().rpc(); }

    // Writes the files into seed/<name>, serves them as the web seed at
    // `bytesPerSecond` (by default a rate that leaves time to pause), and makes
    // the .torrent (a folder torrent when there are several files).
    SeededTorrent seed(const QString &name, const std::map<QString, qint64> &sizes, qint64 bytesPerSecond = 32 * 1024) {
        SeededTorrent torrent;
        const bool folder = sizes.size() > 1;
        for (const auto &[file, size] : sizes) {
            const QString relative = folder ? name + QLatin1Char('/') + file : file;
            const QByteArray data = test::patternBytes(size).mid(int(relative.size())); // differ per file
            const QString onDisk = m_env.path(QStringLiteral("seed/") + relative);
            EXPECT_TRUE(writeFile(onDisk, data));
            test::TestResponse response;
            response.filePath = onDisk;
            response.bytesPerSecond = bytesPerSecond;
            m_server.serve(QStringLiteral("/seed/") + relative, response);
            torrent.files[relative] = data;
        }
        const QString source = m_env.path(QStringLiteral("seed/") + (folder ? name : sizes.begin()->first));
        const QUrl webSeed =
            m_server.url(folder ? QStringLiteral("/seed/") : QStringLiteral("/seed/") + sizes.begin()->first);
        torrent.torrentPath = m_env.path(name + QStringLiteral(".torrent"));
        EXPECT_EQ(test::makeWebSeedTorrent(source, webSeed, torrent.torrentPath), QString());
        QFile file(torrent.torrentPath);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        torrent.torrentData = file.readAll();
        return torrent;
    }

    // A second aria2c that seeds `torrent` from the seed folder, found through a tracker that
    // the engine's daemon announces to. The magnet link of the torrent.
    QString startSeederAndTracker(const SeededTorrent &torrent, const QString &uploadLimit = QStringLiteral("96K")) {
        m_config.loopbackTrackers = {m_seeder.trackerUrl()};
        return m_seeder.start(torrent.torrentPath, m_env.path(QStringLiteral("seed")), uploadLimit);
    }

    std::optional<QString> boundGID(qint64 taskId) const {
        const auto bindings = m_engine->taskBindings();
        const auto it = bindings.find(taskId);
        return it == bindings.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    bool isRunning(qint64 taskId) const {
        const auto ids = m_engine->runningTaskIds();
        return std::find(ids.begin(), ids.end(), taskId) != ids.end();
    }
    std::optional<Status> boundStatus(qint64 taskId) {
        const auto gid = boundGID(taskId);
        if (!gid)
            return std::nullopt;
        const auto status = rpc().tellStatus(*gid);
        return status ? std::optional<Status>(*status) : std::nullopt;
    }
    // Waits until the task's binding has moved off `contentGid`, the download that followed the
    // magnet's metadata, to the one added from the .torrent file aria2 saved for it: the switch
    // binds the task to it last.
    bool waitForSwitchFrom(qint64 taskId, const QString &contentGid) {
        return waitUntil(
            [&] {
                const auto gid = boundGID(taskId);
                return gid && *gid != contentGid;
            },
            30s);
    }
    bool waitForPolls(int ticks) {
        const quint64 target = m_engine->completedPolls() + ticks;
        return waitUntil([&] { return m_engine->completedPolls() >= target; }, 20s);
    }

    // The engine's log without the lines of every poll, for a failure message.
    QString engineLog() const {
        QStringList lines;
        for (const QString &line : m_env.log()) {
            if (!line.contains(QStringLiteral("pollAllTasks")) && !line.contains(QStringLiteral("等待元数据")))
                lines.append(line);
        }
        return lines.join(QLatin1Char('\n'));
    }

    qint64 storeTask(const QString &url, const QString &fileName) {
        DownloadTaskRecord values;
        values.url = url;
        values.fileName = fileName;
        values.siteName = QStringLiteral("magnet");
        const auto id = m_env.services().taskStore->insertTask(values);
        EXPECT_TRUE(id);
        EXPECT_TRUE(m_env.services().taskStore->updateStatus(id.value_or(0), QStringLiteral("downloading")));
        return id.value_or(0);
    }

    Aria2cTestEnvironment m_env;
    Aria2cDaemonConfig m_config;
    TestHttpServer m_server;
    test::RecordingEvents m_recorded;
    AnsweringAria2cEvents m_answers;
    test::LocalSeeder m_seeder{m_server};
    std::unique_ptr<Aria2cRPCDownloader> m_engine;
};

TEST(MagnetMetadataReadinessTest, KnowsWhenTheFileListIsReal) {
    const auto file = [](const char *path, const char *length) {
        FileInfo info;
        info.index = QStringLiteral("1");
        info.path = QString::fromUtf8(path);
        info.length = QString::fromUtf8(length);
        return info;
    };
    const struct {
        const char *name;
        std::optional<QStringList> followedBy;
        std::optional<QList<FileInfo>> files;
        bool ready;
    } cases[] = {
        {"followed by the content download", QStringList{QStringLiteral("g2")},
         QList<FileInfo>{file("[METADATA]x", "0")}, true},
        {"placeholder only, whatever its length", std::nullopt, QList<FileInfo>{file("/d/[METADATA]abc", "300")},
         false},
        {"real file without a length", std::nullopt, QList<FileInfo>{file("/d/a.bin", "0")}, false},
        {"real file", std::nullopt, QList<FileInfo>{file("/d/[METADATA]x", "0"), file("/d/a.bin", "5")}, true},
        {"no file list", std::nullopt, std::nullopt, false},
        {"empty follow list", QStringList{}, QList<FileInfo>{}, false},
    };
    for (const auto &c : cases) {
        Status status;
        status.followedBy = c.followedBy;
        status.files = c.files;
        EXPECT_EQ(MagnetMetadataReadiness::isReady(status), c.ready) << c.name;
    }
    EXPECT_TRUE(MagnetMetadataReadiness::isPlaceholderList({}));
    EXPECT_TRUE(MagnetMetadataReadiness::isPlaceholderList({file("/d/a.bin", "0"), file("/d/b.bin", "0")}));
    EXPECT_TRUE(MagnetMetadataReadiness::isPlaceholderList({file("/d/[METADATA]x", "7"), file("/d/b.bin", "5")}));
    EXPECT_FALSE(MagnetMetadataReadiness::isPlaceholderList({file("/d/a.bin", "0"), file("/d/b.bin", "5")}));
}

// From the first add to the file on disk, for each kind of torrent and way in:
// the file list offered, the choice of one file of two, progress, pause and
// resume, a restart of daemon and engine that keeps a paused download paused,
// and the completion of the chosen file.
struct TorrentCase {
    const char *name;
    bool folder;
    bool magnet;
};

void PrintTo(const TorrentCase &c, std::ostream *os) { *os << c.name; }

class Aria2cTorrentRoadTest : public Aria2cTorrentTest, public ::testing::WithParamInterface<TorrentCase> {};

TEST_P(Aria2cTorrentRoadTest, DownloadsTheChosenFileAcrossPauseAndRestart) {
    const TorrentCase &c = GetParam();
    const qint64 temporaryId = -1;
    const QString name = QStringLiteral("seeded");
    std::map<QString, qint64> sizes;
    if (c.folder)
        sizes = {{QStringLiteral("a.bin"), 300 * 1024 + 11}, {QStringLiteral("b.bin"), 600 * 1024 + 7}};
    else
        sizes = {{name + QStringLiteral(".bin"), 700 * 1024 + 3}};
    const SeededTorrent torrent = seed(name, sizes);
    QString url = m_server.url(QStringLiteral("/") + name + QStringLiteral(".torrent")).toString();
    if (c.magnet) {
        url = startSeederAndTracker(torrent);
        ASSERT_FALSE(url.contains(QStringLiteral("btih:&")));
    }

    auto &engine = makeEngine();
    if (c.magnet)
        engine.addMagnet(temporaryId, url, outputFolder());
    else
        engine.addTorrentFromData(temporaryId, torrent.torrentData, outputFolder());
    ASSERT_TRUE(m_answers.waitForAdded(temporaryId));

    // The file list, as the torrent has it; the download waits, paused, for the
    // answer.
    const auto files = m_answers.waitForFiles(temporaryId, 90s);
    ASSERT_TRUE(files) << engineLog().toStdString();
    ASSERT_EQ(files->size(), qsizetype(torrent.files.size()));
    QString wanted;
    int wantedIndex = 0;
    for (const FileInfo &file : *files) {
        const QString relative = file.path.mid(outputFolder().size() + 1);
        ASSERT_TRUE(torrent.files.contains(relative)) << file.path.toStdString();
        EXPECT_EQ(file.fileLength(), torrent.files.at(relative).size());
        // Of two files, the second one alone.
        if (!c.folder || relative.endsWith(QStringLiteral("b.bin"))) {
            wanted = relative;
            wantedIndex = file.fileIndex();
        }
    }
    ASSERT_FALSE(wanted.isEmpty());
    EXPECT_TRUE(test::hasStatus(boundStatus(temporaryId), QStringLiteral("paused")));
    EXPECT_FALSE(m_recorded.hasEnded(temporaryId));
    const QString contentGid = boundGID(temporaryId).value_or(QString());
    ASSERT_FALSE(contentGid.isEmpty());

    // The manager stores the task, moves the binding to it, then answers.
    const qint64 id = storeTask(url, wanted);
    engine.remapTaskId(temporaryId, id);
    m_answers.answer(temporaryId, c.folder ? std::optional<QList<int>>(QList<int>{wantedIndex}) : std::nullopt);
    ASSERT_TRUE(m_recorded.waitForProgress(id, 1, 60s)) << engineLog().toStdString();
    if (c.magnet) {
        // A magnet moves to the .torrent file aria2 saved for it.
        ASSERT_TRUE(waitForSwitchFrom(id, contentGid)) << engineLog().toStdString();
    } else {
        // A torrent handed over as data has no saved file to move to: the download goes on where
        // it is, and the engine says so once (before it let the download run, so before the
        // progress above), however often it looks again (every 2 s) while the download runs.
        ASSERT_TRUE(waitForPolls(5));
        EXPECT_EQ(boundGID(id), contentGid);
        EXPECT_EQ(m_env.log().filter(QStringLiteral("[Aria2cRPC] .torrent 文件尚不存在")).size(), 1)
            << engineLog().toStdString();
    }
    ASSERT_FALSE(m_recorded.hasEnded(id)) << "too fast to pause";

    // Pause, and a restart of daemon and engine: the download stays paused and
    // the task does not run until it is started.
    EXPECT_TRUE(engine.pauseDownload(id));
    ASSERT_TRUE(waitUntil([&] { return test::hasStatus(boundStatus(id), QStringLiteral("paused")); }, 10s));
    ASSERT_TRUE(m_env.services().taskStore->updateStatus(id, QStringLiteral("paused")));
    const QString pausedGid = boundGID(id).value_or(QString());
    m_engine.reset();
    auto &restarted = makeEngine();
    ASSERT_TRUE(restarted.ensureDaemonRunning());
    ASSERT_EQ(boundGID(id), pausedGid) << engineLog().toStdString();
    EXPECT_FALSE(isRunning(id));
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_TRUE(test::hasStatus(boundStatus(id), QStringLiteral("paused")));
    EXPECT_FALSE(m_recorded.hasEnded(id));

    // Started again: it goes on in the same download to the chosen file's end.
    ASSERT_TRUE(m_env.services().taskStore->updateStatus(id, QStringLiteral("downloading")));
    MagnetDownloadPlan request;
    request.url = url;
    request.outputPath = outputFolder();
    ASSERT_TRUE(restarted.startDownload(id, request, 0));
    const auto end = m_recorded.waitForEnd(id, 90s);
    ASSERT_TRUE(end) << engineLog().toStdString();
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end))
        << std::get<EngineFailure>(*end).message.toStdString();
    const auto completion = std::get<DownloadCompletion>(*end);
    EXPECT_EQ(completion.filePath.toStdString(), (outputFolder() + QLatin1Char('/') + wanted).toStdString());
    EXPECT_EQ(completion.sha256, platform::sha256Hex(torrent.files.at(wanted)));
    // The chosen file is all the download left (of two files, the other one shares a piece with
    // it); the torrent aria2 keeps (read back across the restart) lies in the engine's own
    // folder.
    QStringList left{wanted};
    if (c.folder)
        left.prepend(name);
    EXPECT_EQ(test::entriesBelow(outputFolder()), left);
    EXPECT_FALSE(QDir(restarted.stateDirectory() + QStringLiteral("/torrents"))
                     .entryList({QStringLiteral("*.torrent")}, QDir::Files)
                     .isEmpty());
    EXPECT_EQ(m_recorded.endCount(id), 1);
    EXPECT_FALSE(m_recorded.hasEnded(temporaryId));
    EXPECT_EQ(m_answers.requests(temporaryId), 1);
    EXPECT_EQ(m_answers.requests(id), 0);
}

// A new torrent whose file list is not answered in time, or is answered with no file at all:
// its download leaves aria2 and its temporary task ends without a report (the manager has
// dropped it itself).
TEST_F(Aria2cTorrentTest, AnUnansweredOrEmptyFileChoiceRemovesTheDownload) {
    const SeededTorrent torrent = seed(QStringLiteral("unwanted"), {{QStringLiteral("unwanted.bin"), 400 * 1024}});
    Aria2cWaitLimits limits;
    limits.fileSelectionTimeout = 1500ms;
    m_engine = std::make_unique<Aria2cRPCDownloader>(m_env.services(), m_recorded, m_config, &m_answers, limits);
    const struct {
        const char *name;
        qint64 taskId;
        bool answer;
    } cases[] = {{"no answer in time", -1, false}, {"no file chosen", -2, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_engine->addTorrentFromData(c.taskId, torrent.torrentData, outputFolder() + QStringLiteral("/%1").arg(-c.taskId));
        ASSERT_TRUE(m_answers.waitForFiles(c.taskId, 30s));
        const QString gid = boundGID(c.taskId).value_or(QString());
        ASSERT_FALSE(gid.isEmpty());
        if (c.answer)
            m_answers.answer(c.taskId, QList<int>{});
        ASSERT_TRUE(waitUntil([&] { return !boundGID(c.taskId) && !isRunning(c.taskId); }, 20s)) << engineLog().toStdString();
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto status = rpc().tellStatus(gid);
                return !status || status->status == QStringLiteral("removed");
            },
            10s));
        // The line follows the removal.
        const QString line = c.answer ? QStringLiteral("[Aria2cRPC] 用户取消下载 taskId=%1 ").arg(c.taskId)
                                      : QStringLiteral("[Aria2cRPC] 文件选择超时，已取消 taskId=%1 ").arg(c.taskId);
        EXPECT_TRUE(waitUntil([&] { return m_env.logContains(line); }, 10s));
        EXPECT_FALSE(m_recorded.hasEnded(c.taskId));
    }
}

// A torrent handed over as data and the same torrent as a magnet, whose files are chosen as a user
// does, each into a folder of its own. pack/beta.bin shares a 256 KiB piece with each other file.
class Aria2cTorrentChoiceTest : public Aria2cTorrentTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        Aria2cTorrentTest::SetUp();
        m_torrent = seed(QStringLiteral("pack"), {{QStringLiteral("alpha.bin"), 600 * 1024 + 11},
                                                  {QStringLiteral("beta.bin"), 400 * 1024 + 5},
                                                  {QStringLiteral("sub/notes.txt"), 300 * 1024 + 3}},
                         0);
        m_url = GetParam() ? startSeederAndTracker(m_torrent, QStringLiteral("0")) : QStringLiteral("pack.torrent");
    }

    // Offers the torrent under `taskId` into `folder`: its file list once the engine asks.
    std::optional<QList<FileInfo>> offer(qint64 taskId, const QString &folder) {
        if (GetParam())
            m_engine->addMagnet(taskId, m_url, folder);
        else
            m_engine->addTorrentFromData(taskId, m_torrent.torrentData, folder);
        return m_answers.waitForFiles(taskId, 90s);
    }

    // Whether aria2 still holds a download of the torrent (not stopped).
    bool aria2HoldsTheTorrent() {
        auto held = rpc().tellActive().value_or(QList<Status>());
        held += rpc().tellWaiting(0, 100).value_or(QList<Status>());
        return std::any_of(held.cbegin(), held.cend(), [](const Status &status) { return status.infoHash.has_value(); });
    }

    SeededTorrent m_torrent;
    QString m_url;
};

// aria2 writes nothing of the torrent before the choice is set; once the download is complete the
// folder holds the chosen files with the seed's bytes and what was there before, and nothing
// else: neither a file left out (which aria2 writes into where it shares a piece with a chosen
// one) nor aria2's control file.
TEST_P(Aria2cTorrentChoiceTest, OnlyTheChosenFilesAreWrittenAndLeft) {
    ASSERT_FALSE(m_url.isEmpty());
    makeEngine();
    const struct {
        const char *name;
        QStringList chosen;  // empty: every file (the answer "none")
        std::map<QString, QByteArray> before;
        QStringList left;
    } cases[] = {
        {"beta.bin left out",
         {"pack/alpha.bin", "pack/sub/notes.txt"},
         {},
         {"pack", "pack/alpha.bin", "pack/sub", "pack/sub/notes.txt"}},
        {"alpha.bin alone, a file of the user's where notes.txt would go and one named like beta.bin",
         {"pack/alpha.bin"},
         {{"pack/sub/notes.txt", "the user's notes"}, {"beta.bin", "the user's beta"}},
         {"beta.bin", "pack", "pack/alpha.bin", "pack/sub", "pack/sub/notes.txt"}},
        {"every file", {}, {}, {"pack", "pack/alpha.bin", "pack/beta.bin", "pack/sub", "pack/sub/notes.txt"}},
    };
    qint64 temporaryId = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        --temporaryId;
        const QString folder = outputFolder() + QStringLiteral("/%1").arg(-temporaryId);
        for (const auto &[relative, data] : c.before)
            ASSERT_TRUE(writeFile(folder + QLatin1Char('/') + relative, data));
        const auto files = offer(temporaryId, folder);
        ASSERT_TRUE(files) << engineLog().toStdString();

        // Held for the choice, and nothing of it on disk.
        const auto held = boundStatus(temporaryId);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->status, QStringLiteral("paused"));
        EXPECT_EQ(held->completedBytes(), 0);
        QList<int> chosen;
        for (const FileInfo &file : *files) {
            const QString relative = file.path.mid(folder.size() + 1);
            if (!c.before.contains(relative)) {
                EXPECT_FALSE(QFileInfo::exists(file.path)) << relative.toStdString();
            }
            if (c.chosen.contains(relative))
                chosen.append(file.fileIndex());
        }
        ASSERT_EQ(chosen.size(), c.chosen.size());

        const qint64 id = storeTask(m_url, QStringLiteral("alpha.bin"));
        m_engine->remapTaskId(temporaryId, id);
        m_answers.answer(temporaryId, c.chosen.isEmpty() ? std::nullopt : std::optional(chosen));
        const auto end = m_recorded.waitForEnd(id, 90s);
        ASSERT_TRUE(end) << engineLog().toStdString();
        ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();

        EXPECT_EQ(test::entriesBelow(folder), QStringList(c.left));
        for (const QString &relative : c.left) {
            const QString path = folder + QLatin1Char('/') + relative;
            if (QFileInfo(path).isDir())
                continue;
            const auto mine = c.before.find(relative);
            const QByteArray expected = mine != c.before.end() ? mine->second : m_torrent.files.at(relative);
            EXPECT_EQ(platform::sha256File(path).value_or(QString()), platform::sha256Hex(expected))
                << relative.toStdString();
        }
    }
}

// A new torrent whose file list the user cancels (the manager cancels the task and answers with
// no file) leaves its folder as it was, and no ".torrent" of it in the engine's own folder. The
// same torrent offered again at once, while that cancel is still being carried out, is offered,
// and downloaded in full: a cancel takes only the downloads there were when it was asked.
TEST_P(Aria2cTorrentChoiceTest, ACancelledOfferLeavesNothingAndSparesTheNextOne) {
    ASSERT_FALSE(m_url.isEmpty());
    makeEngine();
    const QString folder = outputFolder();
    // The user's own files, with names like the torrent's.
    for (const char *name : {"alpha.bin", "pack.txt", "pack (1)/beta.bin"})
        ASSERT_TRUE(writeFile(folder + QLatin1Char('/') + QString::fromUtf8(name), "mine"));
    const QStringList before = test::entriesBelow(folder);
    const QString keptFolder = m_engine->stateDirectory() + QStringLiteral("/torrents");
    const auto cancel = [&](qint64 taskId) {
        m_engine->cancelDownload(taskId);
        m_answers.answer(taskId, QList<int>{});
    };

    ASSERT_TRUE(offer(-1, folder)) << engineLog().toStdString();
    cancel(-1);
    ASSERT_TRUE(waitUntil([&] { return !aria2HoldsTheTorrent() && !boundGID(-1); }, 20s)) << engineLog().toStdString();
    EXPECT_TRUE(waitUntil([&] { return test::entriesBelow(folder) == before; }, 20s))
        << test::entriesBelow(folder).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(waitUntil([&] { return test::entriesBelow(keptFolder).isEmpty(); }, 20s))
        << test::entriesBelow(keptFolder).join(QLatin1Char(' ')).toStdString();

    ASSERT_TRUE(offer(-2, folder)) << engineLog().toStdString();
    const QString cancelled = boundGID(-2).value_or(QString());
    cancel(-2);
    const auto files = offer(-3, folder);
    ASSERT_TRUE(files) << engineLog().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !rpc().tellStatus(cancelled) || rpc().tellStatus(cancelled)->status == "removed"; },
                          20s));
    const auto held = boundStatus(-3);
    ASSERT_TRUE(held) << engineLog().toStdString();
    EXPECT_EQ(held->status, QStringLiteral("paused"));
    const qint64 id = storeTask(m_url, QStringLiteral("alpha.bin"));
    m_engine->remapTaskId(-3, id);
    m_answers.answer(-3, std::nullopt);
    const auto end = m_recorded.waitForEnd(id, 90s);
    ASSERT_TRUE(end) << engineLog().toStdString();
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    QStringList left = before;
    for (const auto &[relative, data] : m_torrent.files) {
        EXPECT_EQ(test::readFile(folder + QLatin1Char('/') + relative), data) << relative.toStdString();
        left.append(relative);
    }
    left << QStringLiteral("pack") << QStringLiteral("pack/sub");
    left.sort();
    EXPECT_EQ(test::entriesBelow(folder), left);
    EXPECT_FALSE(m_recorded.hasEnded(-1) || m_recorded.hasEnded(-2) || m_recorded.hasEnded(-3));
}

// The user's own files stand where the torrent's chosen file would go ("alpha.bin", and the first
// free-looking name too). The torrent's file goes to the next free name, which the offered list
// names; across a restart in the middle (for a magnet also one after which aria2 has forgotten
// the download and it is added again from the link) it keeps that name, and it ends with the
// torrent's bytes there while the user's files keep theirs. Removing it with its files leaves
// them too.
class Aria2cTorrentTakenPathTest : public Aria2cTorrentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Aria2cTorrentTakenPathTest, ATakenPathIsLeftAloneAndTheTorrentGoesToAFreeName) {
    const bool magnet = GetParam();
    const SeededTorrent torrent = seed(QStringLiteral("pack"), {{QStringLiteral("alpha.bin"), 700 * 1024 + 11},
                                                                {QStringLiteral("beta.bin"), 300 * 1024 + 5}});
    const QString url = magnet ? startSeederAndTracker(torrent, QStringLiteral("64K")) : QStringLiteral("pack.torrent");
    ASSERT_FALSE(url.isEmpty());
    const QString folder = outputFolder();
    const std::map<QString, QByteArray> mine{{QStringLiteral("pack/alpha.bin"), "the user's alpha"},
                                             {QStringLiteral("pack/alpha (1).bin"), "the user's other alpha"}};
    for (const auto &[relative, data] : mine)
        ASSERT_TRUE(writeFile(folder + QLatin1Char('/') + relative, data));

    auto &engine = makeEngine();
    if (magnet)
        engine.addMagnet(-1, url, folder);
    else
        engine.addTorrentFromData(-1, torrent.torrentData, folder);
    const auto files = m_answers.waitForFiles(-1, 90s);
    ASSERT_TRUE(files) << engineLog().toStdString();
    const QString contentGid = boundGID(-1).value_or(QString());
    const QString target = folder + QStringLiteral("/pack/alpha (2).bin");
    QMap<int, QString> targets;
    int alpha = 0;
    for (const FileInfo &file : *files) {
        targets.insert(file.fileIndex(), file.path);
        if (file.path.endsWith(QStringLiteral("alpha (2).bin")))
            alpha = file.fileIndex();
    }
    ASSERT_EQ(targets.values(), QStringList({target, folder + QStringLiteral("/pack/beta.bin")}))
        << QStringList(targets.values()).join(QLatin1Char(' ')).toStdString();

    // Stored as the manager stores it: the choice and where each file goes.
    const qint64 id = storeTask(url, QStringLiteral("alpha (2).bin"));
    ASSERT_TRUE(m_env.services().taskStore->updateExtraJson(id, torrentFileSelectionExtraJson({alpha})));
    m_env.services().taskStore->storeTorrentTaskFiles(id, targets.values());
    engine.remapTaskId(-1, id);
    m_answers.answer(-1, QList<int>{alpha});
    if (magnet) {
        ASSERT_TRUE(waitForSwitchFrom(id, contentGid)) << engineLog().toStdString();
    }

    MagnetDownloadPlan plan;
    plan.url = url;
    plan.outputPath = folder;
    // Restarts while the file is being written: the daemon and engine go and come back, and for
    // a magnet, once more with aria2's session gone, so that the task is added from its link.
    const int restarts = magnet ? 2 : 1;
    for (int restart = 1; restart <= restarts; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(target).size() > 0; }, 60s)) << engineLog().toStdString();
        ASSERT_FALSE(m_recorded.hasEnded(id)) << "too fast to restart";
        const QString state = m_engine->stateDirectory();
        m_engine.reset();
        if (restart == 2) {
            ASSERT_TRUE(QFile::remove(state + QStringLiteral("/session.txt")));
        }
        auto &again = makeEngine();
        // The manager hands its download folder over before anything starts.
        again.setUserDownloadPath(folder);
        ASSERT_TRUE(again.ensureDaemonRunning());
        // The restore takes the task up again, as stored: running.
        ASSERT_TRUE(waitUntil([&] { return boundGID(id).has_value(); }, 30s)) << engineLog().toStdString();
        if (!isRunning(id)) {
            ASSERT_TRUE(again.startDownload(id, plan, 0));
        }
    }
    const auto end = m_recorded.waitForEnd(id, 120s);
    ASSERT_TRUE(end) << engineLog().toStdString();
    ASSERT_TRUE(std::holds_alternative<DownloadCompletion>(*end)) << std::get<EngineFailure>(*end).message.toStdString();
    EXPECT_EQ(std::get<DownloadCompletion>(*end).filePath, target);
    EXPECT_EQ(test::readFile(target), torrent.files.at(QStringLiteral("pack/alpha.bin")));
    for (const auto &[relative, data] : mine)
        EXPECT_EQ(test::readFile(folder + QLatin1Char('/') + relative), data) << relative.toStdString();
    EXPECT_EQ(test::entriesBelow(folder),
              QStringList({QStringLiteral("pack"), QStringLiteral("pack/alpha (1).bin"),
                           QStringLiteral("pack/alpha (2).bin"), QStringLiteral("pack/alpha.bin")}));

    // Removed with its files: the files the task was given go, the user's stay.
    m_engine->cancelDownload(id);
    m_engine->removeDownloadFiles(targets.values(), torrent_files::ownFolderOf(targets.values(), folder));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(target); }, 20s)) << engineLog().toStdString();
    for (const auto &[relative, data] : mine)
        EXPECT_EQ(test::readFile(folder + QLatin1Char('/') + relative), data) << relative.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Inputs, Aria2cTorrentTakenPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Magnet" : "TorrentData");
                         });

// A torrent of many files: its file list crosses from aria2 when it is offered, and the polls
// that follow, while the user chooses and once the chosen files download, ask aria2 only for
// what they read. The choice reaches aria2 as ranges.
TEST_F(Aria2cTorrentTest, ThePollCarriesNoFileList) {
    constexpr int kFiles = 3000;
    makeEngine();
    m_engine->addTorrentFromData(-1, test::manyFileTorrent(kFiles), outputFolder());
    const auto files = m_answers.waitForFiles(-1);
    ASSERT_TRUE(files) << engineLog().toStdString();
    ASSERT_EQ(files->size(), kFiles);
    const auto gid = boundGID(-1);
    ASSERT_TRUE(gid);

    // What one file list costs.
    quint64 before = rpc().receivedBytes();
    ASSERT_TRUE(rpc().tellStatus(*gid));
    const quint64 oneList = rpc().receivedBytes() - before;
    ASSERT_GT(oneList, quint64(kFiles) * 50);

    const auto threePolls = [&] {
        EXPECT_TRUE(waitForPolls(1));
        const quint64 start = rpc().receivedBytes();
        EXPECT_TRUE(waitForPolls(3));
        return rpc().receivedBytes() - start;
    };
    EXPECT_LT(threePolls(), oneList / 10) << "while the files are chosen";

    QList<int> chosen;
    for (int index = 1; index <= kFiles; ++index) {
        if (index != 2)
            chosen.append(index);
    }
    m_answers.answer(-1, chosen);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto status = boundStatus(-1);
            return status && status->files && status->files->size() == kFiles &&
                   status->files->at(1).selected == QStringLiteral("false") &&
                   status->files->at(2).selected == QStringLiteral("true");
        },
        30s))
        << engineLog().toStdString();
    EXPECT_LT(threePolls(), oneList / 10) << "while the chosen files download";
    EXPECT_FALSE(m_recorded.hasEnded(-1));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Aria2cTorrentChoiceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Magnet" : "TorrentData");
                         });

INSTANTIATE_TEST_SUITE_P(Torrents, Aria2cTorrentRoadTest,
                         ::testing::Values(TorrentCase{"SingleFileFromATorrent", false, false},
                                           TorrentCase{"FolderFromATorrent", true, false},
                                           TorrentCase{"SingleFileAsAMagnet", false, true},
                                           TorrentCase{"FolderAsAMagnet", true, true}),
                         [](const ::testing::TestParamInfo<TorrentCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace tarvio
