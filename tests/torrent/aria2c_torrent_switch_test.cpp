// The move of a content download to its saved ".torrent", against the real aria2c, with a task
// book and run table of the test's own.
#include "torrent/aria2c_torrent_switch.h"

#include "engines/engine_task_table.h"
#include "platform/cancellation_token.h"
#include "support/files.h"
#include "support/test_http_server.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "torrent/aria2c_task_book.h"
#include "torrent/aria2c_test_environment.h"
#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using Kind = Aria2cTorrentSwitch::Result::Kind;
using Status = Aria2cRPCClient::DownloadStatus;

class Aria2cTorrentSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        const QString seedFile = m_env.path(QStringLiteral("seed/clip.bin"));
        ASSERT_TRUE(test::writeFile(seedFile, test::patternBytes(300 * 1024 + 7)));
        m_server.serveFile(QStringLiteral("/seed/clip.bin"), seedFile);
        const QString torrentPath = m_env.path(QStringLiteral("clip.torrent"));
        ASSERT_EQ(test::makeWebSeedTorrent(seedFile, m_server.url(QStringLiteral("/seed/clip.bin")), torrentPath),
                  QString());
        QFile torrent(torrentPath);
        ASSERT_TRUE(torrent.open(QIODevice::ReadOnly));
        m_torrent = torrent.readAll();
        m_engine = std::make_unique<Aria2cRPCDownloader>(m_env.services(), m_recorded, m_env.config());
        ASSERT_TRUE(m_engine->ensureDaemonRunning());
    }

    Aria2cRPCClient &rpc() { return m_engine->daemon().rpc(); }
    // aria2's state word for the download; empty when aria2 does not know it.
    QString stateOf(const QString &gid) { return rpc().tellStatus(gid).value_or(Status{}).status; }
    QString folder() const { return m_env.path(QStringLiteral("out")); }

    // A held content download of the torrent into folder(), bound to `taskId` in the test's
    // book; its info hash in `infoHash`.
    QString addContent(qint64 taskId, QString &infoHash) {
        QDir().mkpath(folder());
        const auto gid = rpc().addTorrent(m_torrent, {{QStringLiteral("dir"), folder()}, {QStringLiteral("pause"), QStringLiteral("true")}});
        EXPECT_TRUE(gid);
        if (!gid)
            return {};
        infoHash = rpc().tellStatus(*gid).value_or(Status{}).infoHash.value_or(QString()).toLower();
        // aria2 keeps a copy of a torrent handed to it beside the files; only the saved one
        // counts here.
        QFile::remove(folder() + QLatin1Char('/') + torrent_files::uploadedTorrentName(m_torrent));
        m_book.bind(taskId, *gid);
        return *gid;
    }

    QString savedTorrent(const QString &infoHash) const { return folder() + QLatin1Char('/') + infoHash + ".torrent"; }

    test::Aria2cTestEnvironment m_env;
    test::TestHttpServer m_server;
    test::RecordingEvents m_recorded;
    QByteArray m_torrent;
    std::unique_ptr<Aria2cRPCDownloader> m_engine;
    platform::CancellationToken m_lifetime;
    Aria2cTaskBook m_book{m_env.services().settings};
    EngineTaskTable m_runs{m_recorded};
};

// Before the saved torrent is there the content download stays; a download the task no longer
// holds is left alone; then the task moves to a new, held download of the saved torrent, which is
// set aside in the engine's own folder.
TEST_F(Aria2cTorrentSwitchTest, MovesAStoredTaskToItsSavedTorrentOnlyWhenThereIsOne) {
    QString infoHash;
    const QString content = addContent(7, infoHash);
    ASSERT_FALSE(content.isEmpty());
    ASSERT_EQ(infoHash.size(), 40);
    Aria2cTorrentSwitch moves(m_engine->daemon(), m_book, m_runs, m_lifetime);

    EXPECT_EQ(moves.switchToSavedTorrent(7, content, std::nullopt, folder(), false).kind, Kind::awaitingTorrent);
    // The task does not run here: its content download stays held meanwhile.
    EXPECT_EQ(stateOf(content), QStringLiteral("paused"));
    EXPECT_EQ(m_book.gidOf(7), content);

    ASSERT_TRUE(QFile::copy(m_env.path(QStringLiteral("clip.torrent")), savedTorrent(infoHash)));
    EXPECT_EQ(moves.switchToSavedTorrent(8, content, std::nullopt, folder(), false).kind, Kind::notTheTasks);
    EXPECT_TRUE(QFileInfo::exists(savedTorrent(infoHash)));

    const auto moved = moves.switchToSavedTorrent(7, content, QList<int>{1}, folder(), false);
    ASSERT_EQ(moved.kind, Kind::switched);
    EXPECT_NE(moved.gid, content);
    EXPECT_EQ(m_book.gidOf(7), moved.gid);
    EXPECT_FALSE(moved.finished);
    const auto status = rpc().tellStatus(moved.gid, Aria2cRPCClient::statusKeysWithFiles());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, QStringLiteral("paused"));
    EXPECT_EQ(status->infoHash.value_or(QString()).toLower(), infoHash);
    EXPECT_EQ(status->dir, folder());
    // The content download is gone, and the saved torrent went to the engine's own folder.
    EXPECT_NE(stateOf(content), QStringLiteral("paused"));
    EXPECT_FALSE(QFileInfo::exists(savedTorrent(infoHash)));
    EXPECT_TRUE(QFileInfo::exists(torrent_files::keptTorrentsFolder(m_engine->stateDirectory()) + QLatin1Char('/') +
                                  infoHash + ".torrent"));
}

// A new magnet's task (a temporary id) runs: its new download is not held, and it finishes.
TEST_F(Aria2cTorrentSwitchTest, ANewTasksDownloadRunsAtOnce) {
    QString infoHash;
    const QString content = addContent(-3, infoHash);
    ASSERT_FALSE(content.isEmpty());
    ASSERT_TRUE(QFile::copy(m_env.path(QStringLiteral("clip.torrent")), savedTorrent(infoHash)));
    Aria2cTorrentSwitch moves(m_engine->daemon(), m_book, m_runs, m_lifetime);

    const auto moved = moves.switchToSavedTorrent(-3, content, std::nullopt, folder(), false);
    ASSERT_EQ(moved.kind, Kind::switched);
    EXPECT_EQ(m_book.gidOf(-3), moved.gid);
    const auto status = test::pollStatus(rpc(), moved.gid, [](const Status &s) { return s.status == "complete" || s.status == "error"; });
    EXPECT_TRUE(test::hasStatus(status, QStringLiteral("complete")));
}

} // namespace
} // namespace tarvio
