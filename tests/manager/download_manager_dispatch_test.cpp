// A stored HLS or DASH task started through the manager: what the engine chooser finds in its
// playlist or manifest decides how the task goes on.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/operations/task_operations.h"
#include "manager/records/fragment_download_info.h"
#include "platform/settings_store.h"
#include "sites/dash_mpd_parser.h"
#include "storage/database_manager.h"
#include "storage/download_selection.h"
#include "storage/localization.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDir>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;

QString u8(const char *text) { return QString::fromUtf8(text); }

// A settings store of its own as the shared one (where the interface language is read) while it
// lives; the earlier one is put back however the test ends.
struct SettingsOfItsOwn {
    SettingsOfItsOwn() { platform::SettingsStore::setShared(platform::makeMemorySettingsStore()); }
    ~SettingsOfItsOwn() { platform::SettingsStore::setShared(m_previous); }
    const std::shared_ptr<platform::SettingsStore> m_previous = platform::SettingsStore::shared();
};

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
        FragmentDownloadInfo stream;
        stream.streamingProtocol = StreamingProtocol::hlsManifest;
        stream.hlsMediaPlaylistUrl = m_server.url(playlistPath).toString();
        return addTask(*stream.hlsMediaPlaylistUrl, stream);
    }

    // A paused DASH task whose stream is representation "v" of the manifest at `manifestPath`,
    // not read yet.
    qint64 addDashTask(const QString &manifestPath) {
        FragmentDownloadInfo stream;
        stream.streamingProtocol = StreamingProtocol::dashSegments;
        stream.dashManifestUrl = m_server.url(manifestPath).toString();
        stream.dashRepresentationId = u8("v");
        return addTask(*stream.dashManifestUrl, stream);
    }

    // A paused task whose stream, at `url`, is `stream`.
    qint64 addTask(const QString &url, const FragmentDownloadInfo &stream) {
        DownloadTaskRecord row;
        row.rawInput = m_server.url(u8("/watch")).toString();
        row.url = url;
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

    manager->operations().startItem(itemOf(*manager, id)->id);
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
    EXPECT_TRUE(manager->engines().find<DownloadEngine>()->runningTaskIds().empty());
    EXPECT_TRUE(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// A live DASH manifest that is refused (a manifest of 2,000 periods of 100,000 segments each, one
// whose XML breaks off) and an HLS playlist that lists other playlists fail their task with a
// reason that names the cause, on the row and in the store, in the language the user reads.
TEST_F(DownloadManagerDispatchTest, ARefusedManifestFailsTheTaskWithItsCause) {
    QByteArray huge = R"(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT2S")"
                      R"( availabilityStartTime="2026-01-01T00:00:00Z">)";
    for (int period = 0; period < 2000; ++period) {
        huge += R"(<Period id="p)" + QByteArray::number(period) +
                R"(" duration="PT100000S"><AdaptationSet mimeType="video/mp4">)"
                R"(<Representation id="v" bandwidth="100000" codecs="avc1.64001f">)"
                R"(<SegmentTemplate timescale="1" media="v/$Number$.m4s"><SegmentTimeline>)"
                R"(<S t="0" d="1" r="99999"/></SegmentTimeline></SegmentTemplate></Representation>)"
                R"(</AdaptationSet></Period>)";
    }
    huge += "</MPD>";
    m_server.serveBytes(u8("/dash/huge.mpd"), huge);
    m_server.serveBytes(u8("/dash/cut.mpd"), R"(<MPD type="dynamic" minimumUpdatePeriod="PT2S"><Period><Adapta)");
    m_server.serveBytes(u8("/hls/master.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000\nmedia.m3u8\n");

    const SettingsOfItsOwn settings;
    const struct {
        const char *name;
        std::function<qint64()> add;
        ManifestError::Cause cause;
        qint64 limit;
    } cases[] = {
        {"2,000 periods of 100,000 segments", [&] { return addDashTask(u8("/dash/huge.mpd")); },
         ManifestError::Cause::tooManyFragments, DashMPDParser::kMaxFragmentsPerManifest},
        {"a manifest that breaks off", [&] { return addDashTask(u8("/dash/cut.mpd")); },
         ManifestError::Cause::notXml, 0},
        {"a master playlist", [&] { return addHlsTask(u8("/hls/master.m3u8")); },
         ManifestError::Cause::masterPlaylist, 0},
    };
    std::vector<QStringList> rowTexts(std::size(cases));
    for (const char *language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        platform::SettingsStore::shared()->setValue(u8("interfaceLanguage"), u8(language));
        std::vector<qint64> ids;
        for (const auto &c : cases)
            ids.push_back(c.add());
        auto manager = makeManager();
        for (const qint64 id : ids)
            manager->operations().startItem(itemOf(*manager, id)->id);
        for (size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const qint64 id = ids[i];
            ASSERT_TRUE(test::waitUntil(
                [&] {
                    const DownloadItem *item = itemOf(*manager, id);
                    return item && item->state == DownloadState::failed;
                },
                60s));
            const QString cause = ManifestError{ManifestError::Kind::invalidFormat, {}, cases[i].cause, cases[i].limit}
                                      .userText();
            const TaskFailureReason expected{u8("failure.badMedia"), {cause}};
            const std::optional<TaskFailureReason> shown = itemOf(*manager, id)->failureReason;
            ASSERT_TRUE(shown.has_value());
            EXPECT_EQ(*shown, expected) << shown->text().toStdString();
            EXPECT_EQ(store().fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{}).failureReason(),
                      expected);
            // The row's words: the stream could not be read, and why, from the string tables.
            EXPECT_EQ(expected.text(), L(u8("failure.badMedia")).arg(cause));
            EXPECT_FALSE(cause.contains(u8("manifest."))) << cause.toStdString();
            if (cases[i].limit > 0) {
                EXPECT_TRUE(cause.contains(QString::number(cases[i].limit))) << cause.toStdString();
            }
            rowTexts[i].append(expected.text());
        }
        EXPECT_TRUE(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
    // Each in words of either language.
    for (const QStringList &texts : rowTexts) {
        ASSERT_EQ(texts.size(), 2);
        EXPECT_NE(texts[0], texts[1]);
    }
}

} // namespace
} // namespace tarvio
