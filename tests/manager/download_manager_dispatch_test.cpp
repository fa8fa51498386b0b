// A stored HLS task started through the manager: what the engine chooser finds in its playlist
// decides how the task goes on.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/records/fragment_download_info.h"
#include "platform/settings_store.h"
#include "storage/database_manager.h"
#include "storage/download_selection.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;

QString u8(const char *text) { return QString::fromUtf8(text); }

class DownloadManagerDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path(u8("downloads"));
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.services().settings->setValue(u8("downloadPath"), m_downloads);
        env.services().settings->setValue(u8("autoRetry"), false);
        env.services().settings->setValue(u8("showNotifications"), false);
    }

    // A paused HLS task whose stream is the playlist at `playlistPath`.
    qint64 addHlsTask(const QString &playlistPath) {
        const QString playlist = m_server.url(playlistPath).toString();
        DownloadTaskRecord row;
        row.rawInput = m_server.url(u8("/watch")).toString();
        row.url = playlist;
        row.siteName = u8("generic");
        row.title = u8("clip");
        row.fileName = u8("clip.mp4");
        DownloadSelectionRequest request;
        request.container = u8("mp4");
        request.qualityId = u8("720p");
        request.outputFileName = row.fileName;
        row.selectionRequestJson = toJsonText(request);
        DownloadResolvedSelection resolved;
        resolved.finalContainer = u8("mp4");
        resolved.finalFileName = row.fileName;
        row.selectionResolvedJson = toJsonText(resolved);
        FragmentDownloadInfo stream;
        stream.streamingProtocol = StreamingProtocol::hlsManifest;
        stream.hlsMediaPlaylistUrl = playlist;
        row.fragmentJson = fragmentJsonText(FragmentDownloadSources{stream, std::nullopt});
        const qint64 id = store().insertTask(row).value_or(0);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(store().updateStatus(id, u8("paused")));
        return id;
    }

    std::unique_ptr<DownloadManager> makeManager() { return test::makeManager(env.services()); }

    DatabaseManager &store() { return *env.services().taskStore; }
    static const DownloadItem *itemOf(DownloadManager &manager, qint64 id) {
        return manager.itemsModel()->itemOfTask(id);
    }

    test::TestServices env;
    test::TestHttpServer m_server;
    QString m_downloads;
};

// A master playlist where the media playlist belongs: the task fails as a stream that could not
// be read, rather than storing the playlist's text as its video.
TEST_F(DownloadManagerDispatchTest, APlaylistThatListsNoMediaFailsTheTask) {
    m_server.serveBytes(u8("/hls/master.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000\nmedia.m3u8\n");
    const qint64 id = addHlsTask(u8("/hls/master.m3u8"));
    auto manager = makeManager();
    ASSERT_NE(itemOf(*manager, id), nullptr);

    manager->startItem(itemOf(*manager, id)->id);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const DownloadItem *item = itemOf(*manager, id);
            return item && item->state == DownloadState::failed;
        },
        60s));
    const DownloadItem *item = itemOf(*manager, id);
    ASSERT_TRUE(item->failureReason.has_value());
    EXPECT_EQ(item->failureReason->key, u8("failure.badMedia"));
    // The playlist was read once, for the choice, and never downloaded as the media.
    EXPECT_EQ(m_server.requestsTo(u8("/hls/master.m3u8")).size(), 1u);
    EXPECT_TRUE(manager->downloadEngine().runningTaskIds().empty());
    EXPECT_TRUE(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
} // namespace tarvio
