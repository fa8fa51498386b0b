// Task creation on pages the real extractor parsed from a local server: the stored row, the list
// item, the per-task records, and the same items from the store after a restart.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "platform/settings_store.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "sites/download_task_creation_request.h"
#include "storage/database_manager.h"
#include "support/wait.h"

#include <QSignalSpy>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::u8;

// Fixture with a running local server, a download folder and the matching settings. Tests build
// the manager themselves through makeManager, because some of them must replace the store or add
// pages first.
class DownloadManagerCreationTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        serveMedia(m_server);
        ASSERT_TRUE(m_server.start());
        // Later checks build their expected paths (temporary files, final file, cover) from this
        // same folder, so the setting and m_downloads must stay equal.
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.settings().setValue(u8("downloadPath"), m_downloads);
        // Nothing starts on its own: these tests look at what creation stores.
        env.settings().setValue(u8("autoStart"), false);
        DownloadPostprocessPipeline::setThumbnailHttpsUpgradeForTesting(false);
    }
    // The switch is static and would carry over into later tests of the same process. GoogleTest
    // runs TearDown even after a failed assertion in SetUp or in the test body, so it is put back
    // in those cases too.
    void TearDown() override { DownloadPostprocessPipeline::setThumbnailHttpsUpgradeForTesting(true); }

    // No download slot: tasks stay as creation (or the launch load) left them.
    std::unique_ptr<DownloadManager> makeManager(bool loadPersistedState = false) {
        // Zero running downloads is what keeps the checked rows stable: with a free slot a task
        // could move on from "waiting" between creation and the check. Only the restart part asks
        // for the persisted state.
        return test::makeManager(env.services(), {.loadPersistedState = loadPersistedState, .maxRunningDownloads = 0});
    }

    // Parses a page of the local server with the route fixed to "generic". A failed parse is
    // recorded by EXPECT, which does not stop the test, and an empty ParsedVideoInfo comes back;
    // callers therefore check HasFailure() before they use the result.
    ParsedVideoInfo parse(const char *path) {
        const QString page = m_server.url(u8(path)).toString();
        const SiteRouteMatch route{u8("generic"), u8("generic"), page, std::nullopt};
        const auto result = YTDLPJSONBridge::parseResult(env.bridge(), u8("generic"), page, {}, route, std::nullopt,
                                                         nullptr, {});
        EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().description().toStdString());
        // On an error there is nothing to take a descriptor from, so the pointer stays null and
        // the next check fails as well, without reading the missing value.
        const NormalizedMediaDescriptor *media = result ? mediaDescriptor(*result) : nullptr;
        EXPECT_NE(media, nullptr);
        return media ? media->parsedVideoInfo : ParsedVideoInfo{};
    }

    // Takes the quality id from the parsed page itself, so that creation can find it again. The
    // result depends only on the arguments, which lets the checks call it a second time to learn
    // the expected id.
    static DownloadTaskCreationRequest requestFor(const ParsedVideoInfo &info, const QString &fileName) {
        DownloadTaskCreationRequest request;
        request.fileName = fileName;
        request.format = u8("mp4");
        // The first quality with a picture, else the first one.
        const auto video = std::find_if(info.qualities.cbegin(), info.qualities.cend(),
                                        [](const VideoQuality &quality) { return quality.height > 0; });
        // With heights 0, 720, 1080 this gives the id of the 720 entry, the first match and not
        // the largest. With heights 0, 0 it gives the first entry, and with no qualities an empty
        // id.
        request.qualityId = video != info.qualities.cend() ? video->id
                            : info.qualities.isEmpty()     ? QString()
                                                           : info.qualities.first().id;
        return request;
    }

    // Reads the row through the store that env holds at that moment, so after a restart it asks
    // the new store.
    DownloadTaskRecord storedRow(qint64 id) {
        const auto row = env.services().taskStore->fetchTask(id);
        EXPECT_TRUE(row.has_value() && row->has_value());
        // Two layers are unwrapped: the outer one is a failed query, the inner one a query that
        // found no row. Both end as a default record, so the test goes on to further failed checks
        // and not to a bad dereference.
        return row.value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }

    test::TestHttpServer m_server;
    QString m_downloads;
};

// Three kinds of source go through creation, and each is checked both in its row and in the
// manager's memory. The DASH task is then moved to its audio phase before the restart, so that the
// reloaded state differs from what a fresh task has.
TEST_F(DownloadManagerCreationTest, PagesBecomeStoredTasksThatComeBackAfterARestart) {
    // Declared before the manager and so destroyed after it; it stays in place for both the first
    // manager and the one built after the restart.
    test::ScopedSiteRegistry registry(env.bridge());
    auto manager = makeManager();

    const ParsedVideoInfo progressive = parse("/v.mp4");
    const ParsedVideoInfo hls = parse("/master/master.m3u8");
    const ParsedVideoInfo dash = parse("/dash/manifest.mpd");
    // HasFailure() also counts the EXPECT failures inside parse(); HasFatalFailure() would miss
    // them.
    ASSERT_FALSE(HasFailure());

    // A remote title that tries to leave the folder, hide the file and break the line.
    manager->parseFlow().enqueueDownloadFromRequest(progressive, requestFor(progressive, u8("../../.hidden\n/name")), u8("raw one"));
    manager->parseFlow().enqueueDownloadFromRequest(hls, requestFor(hls, u8("live stream")), u8("raw two"));
    manager->parseFlow().enqueueDownloadFromRequest(dash, requestFor(dash, u8("dash clip")), u8("raw three"));
    // Checked without any wait: each item has to be in the list by the time its enqueue call
    // returns.
    ASSERT_EQ(manager->items().size(), 3);

    // Newest first.
    const DownloadItem dashItem = manager->items()[0];
    const DownloadItem hlsItem = manager->items()[1];
    const DownloadItem plainItem = manager->items()[2];
    // The ids are optional and are dereferenced from here on, so a missing one has to end the
    // test.
    ASSERT_TRUE(plainItem.dbId && hlsItem.dbId && dashItem.dbId);
    EXPECT_LT(*plainItem.dbId, *hlsItem.dbId);

    // The plain file: row and item.
    const DownloadTaskRecord plain = storedRow(*plainItem.dbId);
    EXPECT_EQ(plain.rawInput, u8("raw one"));
    EXPECT_EQ(plain.url, m_server.url(u8("/v.mp4")).toString());
    EXPECT_EQ(plain.siteName, u8("generic"));
    EXPECT_EQ(plain.status, u8("waiting"));
    EXPECT_EQ(plain.taskStage, u8("waiting"));
    EXPECT_EQ(plain.selectedFormat, u8("mp4"));
    EXPECT_EQ(plain.selectedQuality, requestFor(progressive, {}).qualityId);
    // The exact cleaned name is left open. What counts is that "../../.hidden\n/name" loses its
    // slashes, its leading dot and its line break, and gains the ".mp4" that the request did not
    // have.
    EXPECT_FALSE(plain.fileName.contains(u8("/")));
    EXPECT_FALSE(plain.fileName.startsWith(u8(".")));
    EXPECT_FALSE(plain.fileName.contains(u8("\n")));
    EXPECT_TRUE(plain.fileName.endsWith(u8(".mp4")));
    EXPECT_FALSE(plain.fragmentJson.has_value());
    ASSERT_TRUE(plain.selectionRequest().has_value());
    EXPECT_EQ(plain.selectionRequest()->qualityId, requestFor(progressive, {}).qualityId);
    EXPECT_TRUE(plain.selectionResolved().has_value());
    ASSERT_TRUE(plain.parsePolicy().has_value());
    EXPECT_EQ(plain.parsePolicy()->siteKey, u8("generic"));
    ASSERT_TRUE(plain.resumeState().has_value());
    EXPECT_EQ(plain.resumeState()->downloadedBytes, 0);
    ASSERT_TRUE(plain.postprocessState().has_value());
    EXPECT_TRUE(plain.parsedInfoJson.has_value());
    // The list shows the cleaned name from the row, not the requested one.
    EXPECT_EQ(plainItem.fileName, plain.fileName);
    EXPECT_EQ(plainItem.state, DownloadState::waiting);
    EXPECT_EQ(plainItem.videoFormat, u8("MP4"));
    EXPECT_EQ(plainItem.title, progressive.title);
    EXPECT_FALSE(test::videoFragmentsOf(*manager, *plainItem.dbId).has_value());

    // The HLS stream: its source is kept for the fragment engine, in the row and in memory.
    const DownloadTaskRecord hlsRow = storedRow(*hlsItem.dbId);
    const auto sources = fragmentDownloadSourcesFromJsonText(hlsRow.fragmentJson);
    ASSERT_TRUE(sources && sources->video);
    EXPECT_EQ(sources->video->streamingProtocol, StreamingProtocol::hlsManifest);
    // The page parsed was master.m3u8, but the stored source must already point at a media
    // playlist below it. Only the start of the address is compared, so the test does not fix which
    // variant was picked.
    EXPECT_TRUE(sources->video->hlsMediaPlaylistUrl.value_or(QString()).startsWith(m_server.url(u8("/master/v")).toString()));
    const auto hlsInfo = test::videoFragmentsOf(*manager, *hlsItem.dbId);
    ASSERT_TRUE(hlsInfo.has_value());
    EXPECT_EQ(hlsInfo->hlsMediaPlaylistUrl, sources->video->hlsMediaPlaylistUrl);
    EXPECT_TRUE(hlsInfo->requestProfile.has_value());

    // The DASH page: video and audio fetched apart and merged, through hidden temporary files.
    const qint64 dashId = *dashItem.dbId;
    const auto merge = test::mergeInfoOf(*manager, dashId);
    ASSERT_TRUE(merge.has_value());
    {
        // For database id 3 and an item id starting 1a2b3c4d-, the stem is "/.3_1A2B3C4D" in the
        // download folder. The first group of a UUID has exactly eight digits, so left(8) never
        // includes a dash.
        const QString stem = m_downloads + u8("/.") + QString::number(dashId) + u8("_") +
                             dashItem.id.toString(QUuid::WithoutBraces).toUpper().left(8);
        EXPECT_EQ(merge->videoTmpPath, stem + u8("_v.tmp"));
        EXPECT_EQ(merge->audioTmpPath, stem + u8("_a.tmp"));
        EXPECT_EQ(merge->finalPath, m_downloads + u8("/") + dashItem.fileName);
        // A new merge task starts with the video stream; the audio phase expected after the
        // restart can therefore only come from the stored update.
        EXPECT_EQ(test::mediaPhaseOf(*manager, dashId), MediaPhase::video);
        EXPECT_EQ(mergeInfoFromJsonText(storedRow(dashId).mergeInfoJson), merge);
        EXPECT_TRUE(test::videoFragmentsOf(*manager, dashId).has_value());
        EXPECT_TRUE(test::audioFragmentsOf(*manager, dashId).has_value());
    }

    // The audio stream starts: the phase goes into the merge record and the stage into the row.
    manager->taskContext().updateMergePhase(dashId, MediaPhase::audio);
    EXPECT_EQ(test::mediaPhaseOf(*manager, dashId), MediaPhase::audio);
    EXPECT_EQ(storedRow(dashId).taskStage, u8("downloadingAudio"));
    EXPECT_EQ(mergeInfoFromJsonText(storedRow(dashId).mergeInfoJson).value_or(MergeInfo{}).phase, MediaPhase::audio);

    // A restart: a new store on the same file and a new manager give the same tasks.
    const QList<DownloadItem> before = manager->items();
    // Taken after the phase change, so the comparison after the restart covers the updated record.
    const std::optional<MergeInfo> mergeBefore = test::mergeInfoOf(*manager, dashId);
    const auto hlsBefore = hlsInfo;
    // The old manager goes first, so that two managers never work on the same database file.
    manager.reset();
    // The path is read from the old store before the assignment replaces it, so the old store is
    // still alive at that point.
    env.services().taskStore = std::make_shared<DatabaseManager>(env.services().taskStore->databasePath());
    manager = makeManager(true);
    // Has to be fatal: the loop below indexes the new list by the size of the old one.
    ASSERT_EQ(manager->items().size(), before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const DownloadItem &a = before[i];
        const DownloadItem &b = manager->items()[i];
        SCOPED_TRACE(a.fileName.toStdString());
        // Items are compared position by position, so the order of the list must survive the
        // restart as well.
        EXPECT_EQ(b.dbId, a.dbId);
        EXPECT_EQ(b.fileName, a.fileName);
        EXPECT_EQ(b.url, a.url);
        EXPECT_EQ(b.totalBytes, a.totalBytes);
        EXPECT_EQ(b.state, DownloadState::waiting);
        EXPECT_EQ(b.videoFormat, a.videoFormat);
        EXPECT_EQ(b.siteName, a.siteName);
        EXPECT_EQ(b.title, a.title);
        EXPECT_EQ(b.author, a.author);
        EXPECT_EQ(b.videoCodec, a.videoCodec);
        EXPECT_EQ(b.audioCodec, a.audioCodec);
        // The list's time was taken a moment before the store stamped the row: the same time,
        // not always the same second.
        EXPECT_LE(std::abs(b.createdAt.msecsTo(a.createdAt)), 2000);
        // The item id is not compared with the one from before the restart; the check is that the
        // new manager's lookup by database id leads to its own item.
        EXPECT_EQ(test::itemIdOf(*manager, *b.dbId), b.id);
    }
    EXPECT_EQ(test::videoFragmentsOf(*manager, *hlsItem.dbId), hlsBefore);
    EXPECT_EQ(test::mergeInfoOf(*manager, dashId), mergeBefore);
    EXPECT_EQ(test::mediaPhaseOf(*manager, dashId), MediaPhase::audio);
}

// Cover and subtitle are set by hand on a parsed page, then followed through creation, the later
// arrival of the cover and the removal of the task with its files.
TEST_F(DownloadManagerCreationTest, CoverAndSubtitleOfThePageAreKept) {
    test::ffmpeg(s_media->path(), {u8("-f"), u8("lavfi"), u8("-i"), u8("color=red:size=32x24"), u8("-frames:v"), u8("1"),
                             u8("small.png")});
    test::ffmpeg(s_media->path(), {u8("-f"), u8("lavfi"), u8("-i"), u8("color=blue:size=320x240"), u8("-frames:v"), u8("1"),
                             u8("large.png")});
    ASSERT_FALSE(HasFatalFailure());
    for (const char *name : {"/small.png", "/large.png"}) {
        test::TestResponse response;
        // mid(1) drops the leading slash: the server path "/small.png" becomes the file
        // "small.png" in the media folder.
        response.filePath = s_media->filePath(QString::fromLatin1(name).mid(1));
        response.contentType = "image/png";
        m_server.serve(QString::fromLatin1(name), response);
    }
    auto manager = makeManager();
    ParsedVideoInfo info = parse("/v.mp4");
    ASSERT_FALSE(HasFailure());
    // The more preferred cover wins over the larger one.
    info.thumbnails = {ThumbnailInfo{m_server.url(u8("/large.png")).toString(), 320, 240, 1},
                       ThumbnailInfo{m_server.url(u8("/small.png")).toString(), 32, 24, 5}};
    SubtitleTrack track;
    track.id = u8("subtitles:en");
    track.languageKey = u8("en");
    track.languageCode = u8("en");
    track.languageName = u8("English");
    track.baseUrl = m_server.url(u8("/en.vtt")).toString();
    info.subtitles = {track};
    DownloadTaskCreationRequest request = requestFor(info, u8("clip"));
    // The request carries only the track's id; the track itself has to be found among
    // info.subtitles, so the two ids must match.
    request.subtitleId = track.id;
    manager->parseFlow().enqueueDownloadFromRequest(info, request, u8("raw"));
    ASSERT_EQ(manager->items().size(), 1);
    const qint64 id = *manager->items()[0].dbId;
    // The small picture has 768 pixels and preference 5, the large one 76800 pixels and preference
    // 1. A choice by size would give "/large.png" here.
    EXPECT_EQ(manager->items()[0].thumbnailUrl, m_server.url(u8("/small.png")).toString());
    EXPECT_EQ(test::subtitleTrackOf(*manager, id).value_or(SubtitleTrack{}).id, track.id);
    const auto state = storedRow(id).postprocessState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->stage, DownloadPostprocessStage::pending);

    // The cover arrives later, beside where the media will be, named after it.
    ASSERT_TRUE(test::waitUntil([&] { return manager->items()[0].thumbnailPath.has_value(); }));
    const QString cover = *manager->items()[0].thumbnailPath;
    // The name is the media's stem with the picture's own extension. The cover arrives although no
    // download slot exists, so fetching it does not wait for the media.
    EXPECT_EQ(cover, m_downloads + u8("/clip.png"));
    EXPECT_TRUE(QFileInfo::exists(cover));
    EXPECT_EQ(storedRow(id).thumbnailPath, cover);

    // Removed with its files, the task takes the cover it wrote along; a picture of the media's
    // name that it did not write is the user's and stays.
    const QString own = m_downloads + u8("/clip.jpg");
    {
        // The inner block closes the file, so the picture is fully written before the removal
        // looks at the folder.
        QFile picture(own);
        ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
        picture.write("the user's own picture");
    }
    // Removal takes two calls: the first only names the item, the second carries it out, and true
    // asks for the files to go too.
    manager->operations().removeItem(manager->items()[0].id);
    manager->operations().confirmPendingRemoval(true);
    EXPECT_TRUE(manager->items().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(cover));
    // clip.jpg shares its stem with clip.png, so a removal that matched files by stem would delete
    // it and fail here.
    EXPECT_TRUE(QFileInfo::exists(own));
}

// The metadata is filled in by hand and handed over as the preview state; the test then checks
// which of its fields reach the item and the row.
TEST_F(DownloadManagerCreationTest, ADirectFileBecomesATask) {
    auto manager = makeManager();
    DirectHTTPFileMetadata file;
    // The original address differs from the final one by its query, so that the check of rawInput
    // can tell which of the two was stored.
    file.originalURL = m_server.url(u8("/v.mp4")).toString() + u8("?from=link");
    file.finalURL = m_server.url(u8("/v.mp4")).toString();
    file.suggestedFileName = u8("v.mp4");
    // Deliberately unlike the "mp4" of the suggested name: the expected "MKV" and "mkv" show that
    // the format comes from this field.
    file.fileExtension = u8("mkv");
    file.contentLength = 4096;
    file.acceptsRanges = true;
    file.statusCode = 200;
    file.sourceHost = u8("127.0.0.1");
    // The start call receives nothing but a file name, so the file's metadata has to be set before
    // it.
    manager->parseFlow().setParsedHTTPFileInfo(file);
    manager->parseFlow().setShowPreviewSheet(true);
    manager->parseFlow().startHTTPFileDownloadFromPreview(u8("../my file"));
    ASSERT_EQ(manager->items().size(), 1);
    const DownloadItem item = manager->items()[0];
    EXPECT_EQ(item.videoFormat, u8("MKV"));
    EXPECT_EQ(item.siteName, u8("direct_http"));
    EXPECT_EQ(item.author, u8("127.0.0.1"));
    EXPECT_FALSE(item.fileName.contains(u8("/")));
    // Starting the download uses up the preview: both the metadata and the open sheet must be gone
    // afterwards.
    EXPECT_FALSE(manager->parseFlow().parsedHTTPFileInfo().has_value());
    EXPECT_FALSE(manager->parseFlow().showPreviewSheet());
    const DownloadTaskRecord row = storedRow(*item.dbId);
    EXPECT_EQ(row.rawInput, file.originalURL);
    EXPECT_EQ(row.selectedQuality, u8("direct"));
    EXPECT_EQ(row.selectedFormat, u8("mkv"));
    EXPECT_EQ(row.fileSize, 4096);
    EXPECT_EQ(row.parsePolicy().value_or(DownloadParsePolicy{}).siteKey, u8("direct_http"));
    EXPECT_EQ(row.postprocessState().value_or(DownloadPostprocessState{}).stage, DownloadPostprocessStage::none);
    EXPECT_EQ(row.resumeState().value_or(DownloadResumeState{}).totalBytes, 4096);
}

// Two ways for creation to fail: a store that cannot write, which must be reported, and a quality
// the page does not offer, which must end quietly.
TEST_F(DownloadManagerCreationTest, ATaskTheStoreRefusesIsReportedAndNotShown) {
    const ParsedVideoInfo info = parse("/v.mp4");
    ASSERT_FALSE(HasFailure());
    // Create the file, then open it without write access.
    { DatabaseManager created(env.path("readonly.db")); }
    // Replaced before makeManager, so that the manager is built on the read-only store.
    env.services().taskStore = std::make_shared<DatabaseManager>(env.path("readonly.db"), DatabaseOpenMode::readOnly);
    auto manager = makeManager();
    // The spy has to be connected before the enqueue call, since the count is read right after it
    // without running an event loop.
    QSignalSpy failed(&manager->newTaskRefusals(), &NewTaskRefusals::refused);
    manager->parseFlow().enqueueDownloadFromRequest(info, requestFor(info, u8("clip")), u8("raw"));
    EXPECT_TRUE(manager->items().isEmpty());
    ASSERT_EQ(failed.count(), 1);
    EXPECT_FALSE(failed[0][0].toString().isEmpty());
    // A failed insert must not leave an entry behind under the id 0.
    EXPECT_FALSE(test::itemIdOf(*manager, 0).has_value());

    // An unknown quality: nothing stored, shown or reported.
    DownloadTaskCreationRequest unknown = requestFor(info, u8("clip"));
    unknown.qualityId = u8("4320p");
    manager->parseFlow().enqueueDownloadFromRequest(info, unknown, u8("raw"));
    // Still the one signal from the first attempt. The store is read-only here too, so an attempt
    // to write this task would have been refused and reported as a second one.
    EXPECT_EQ(failed.count(), 1);
    EXPECT_TRUE(manager->items().isEmpty());
}

} // namespace
} // namespace tarvio
