// A stored task after a fresh parse of its page: the stored choice found again, everything that
// depends on stream URLs rewritten, and failures that write nothing.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "manager/planners/download_task_persistence_adapter.h"
#include "manager/planners/stored_selection.h"
#include "platform/settings_store.h"
#include "sites/selection_snapshots.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "support/test_services.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

QString u8(const char *text) { return QString::fromUtf8(text); }

// A site whose stream URLs need signing: "signed" formats get a signature, "opaque" ones none
// (the handler gives no URL, so the format's own is used).
class SigningHandler final : public VideoSiteHandler {
public:
    // The site's facts come from a static function because they are needed for the base class,
    // before this object exists.
    SigningHandler() : VideoSiteHandler(facts()) {}
    // Neither parse method calls its completion. Tests hand a finished parse result to the code
    // under test, so a test that started a real parse through this handler would wait for an
    // answer that does not come.
    void parseVideo(const QString &, const CookieMap &, const std::optional<DownloadParsePolicy> &,
                    ParsedVideoCompletion) const override {}
    void parseResult(const QString &, const CookieMap &, const std::optional<DownloadParsePolicy> &,
                     std::shared_ptr<ParseCancellationToken>, SiteParseProgress, SiteParseCompletion) const override {}
    std::optional<QString> decryptStreamUrl(const VideoStreamFormat &format) const override {
        if (format.id.startsWith(u8("opaque")))
            return std::nullopt;
        return format.url + u8("&sig=ok");
    }
    using VideoSiteHandler::buildParsePolicy;
    // Declaring this overload would hide any others of the same name in the base class; the using
    // line above keeps them callable.
    DownloadParsePolicy buildParsePolicy(const QString &, const std::optional<QString> &) const override { return {}; }
    std::optional<DownloadRequestProfile> buildMediaRequestProfile(const std::optional<QString> &, const QString &,
                                                                   const std::optional<VideoStreamFormat> &) const override {
        return std::nullopt;
    }
    std::optional<DownloadRequestProfile> buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &,
                                                                           bool, const QString &) const override {
        return std::nullopt;
    }

private:
    // Static, so that the constructor can call it while the base class is still being built. The
    // key matches the siteName that addSplitTask stores.
    static SiteDescriptor facts() {
        SiteDescriptor result;
        result.siteKey = u8("signing");
        result.displayName = u8("Signing");
        return result;
    }
};

// Builds a format whose URL follows from its id and ends in expire=2. The stored tasks' own url
// and merge record carry expire=1, so an assertion on a URL tells a fresh one from a stale one.
// Without a size, contentLength stays empty.
VideoStreamFormat format(const char *id, bool video, bool audio, std::optional<qint64> size = std::nullopt) {
    VideoStreamFormat f;
    f.id = u8(id);
    f.container = video ? u8("mp4") : u8("m4a");
    f.hasVideo = video;
    f.hasAudio = audio;
    f.contentLength = size;
    f.url = u8("https://cdn.example/") + f.id + u8("?expire=2");
    return f;
}

// The id is used for both leading texts. `video` and `audio` are format ids, not formats, so a
// quality can name a format the parse does not contain; the "audio" entry below does so with
// "gone".
VideoQuality quality(const char *id, int height, const char *video, std::optional<QString> audio, qint64 total) {
    return VideoQuality{u8(id), u8(id), height, u8(video), std::move(audio), total};
}

// Tracks differ only in their id, so the id alone shows which of two English tracks was chosen.
SubtitleTrack track(const char *id) {
    SubtitleTrack t;
    t.id = u8(id);
    t.languageKey = u8("en");
    t.languageCode = u8("en");
    t.languageName = u8("English");
    t.baseUrl = u8("https://cdn.example/en.vtt");
    return t;
}

// A fresh parse: 720p is HLS video with separate audio, 480p a stream with its own audio,
// "audio" the audio-only entry whose audio format is gone.
ParsedVideoInfo freshParse() {
    ParsedVideoInfo info;
    VideoStreamFormat hls = format("v720", true, false, 9000);
    hls.streamingProtocol = StreamingProtocol::hlsManifest;
    hls.hlsMediaPlaylistUrl = u8("https://cdn.example/v720/index.m3u8");
    // The metadata has to exist before its clientId can be set. No other format here gets any,
    // which is why the refreshed item has a client id for video and none for audio.
    hls.runtimeMetadata = ParseRuntimeMetadata{};
    hls.runtimeMetadata->clientId = u8("web");
    // The order counts: tests below read formats[0] as v720 and formats[1] as a128, and remove
    // index 2 to make c480 disappear. Insert new formats at the end.
    info.formats = {hls, format("a128", false, true, 1000), format("c480", true, true), format("opaque-a", false, true, 700)};
    // 720p has to stay first, since the fallback cases expect the first entry. Its total is the
    // sum of its two streams, 9000 + 1000. The audio entry says 650 while its format says 700, so
    // a test can see which of the two sizes was used.
    info.qualities = {quality("720p", 720, "v720", u8("a128"), 10000), quality("480p", 480, "c480", std::nullopt, 5000),
                      quality("audio", 0, "opaque-a", u8("gone"), 650)};
    info.subtitles = {track("subtitles:en")};
    info.automaticCaptions = {track("automatic_captions:en")};
    return info;
}

TEST(DownloadManagerRefresh, OlderTasksFindTheirQualityAgain) {
    const ParsedVideoInfo info = freshParse();
    // Rows with only the plain quality and subtitle columns, without the request and resolution
    // JSON that addSplitTask writes.
    const auto older = [](std::optional<QString> quality, std::optional<QString> subtitle = std::nullopt) {
        DownloadTaskRecord row;
        row.selectedQuality = std::move(quality);
        row.selectedSubtitle = std::move(subtitle);
        return row;
    };
    // An empty `video`, `audio` or `subtitle` means that the match must have none. In the
    // audio-only case the expected 700 is the contentLength of opaque-a, not the 650 of the
    // quality entry.
    const struct {
        const char *name;
        DownloadTaskRecord row;
        std::optional<QString> video;
        std::optional<QString> audio;
        std::optional<QString> subtitle;
        qint64 size;
        bool audioOnly;
    } cases[] = {
        {"its own quality", older(u8("480p")), u8("c480"), {}, {}, 5000, false},
        {"a quality that is gone falls back to the first", older(u8("1080p")), u8("v720"), u8("a128"), {}, 10000, false},
        {"no quality id: the first", older(std::nullopt), u8("v720"), u8("a128"), {}, 10000, false},
        {"audio only without its audio format: the video format, with its own size", older(u8("audio")), {},
         u8("opaque-a"), {}, 700, true},
        {"a caption found among the automatic ones", older(u8("480p"), u8("automatic_captions:en")), u8("c480"), {},
         u8("automatic_captions:en"), 5000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = resolveStoredSelection(info, c.row);
        ASSERT_TRUE(match);
        // A missing format is turned into an empty optional, so "none expected" and "none found"
        // compare equal without dereferencing anything.
        EXPECT_EQ(match->videoFormat ? std::optional(match->videoFormat->id) : std::nullopt, c.video);
        EXPECT_EQ(match->audioFormat ? std::optional(match->audioFormat->id) : std::nullopt, c.audio);
        EXPECT_EQ(match->subtitleTrack ? std::optional(match->subtitleTrack->id) : std::nullopt, c.subtitle);
        EXPECT_EQ(match->totalSize, c.size);
        EXPECT_EQ(match->isAudioOnly, c.audioOnly);
    }
    // With no qualities at all there is no first one to fall back to, so the result is empty.
    EXPECT_FALSE(resolveStoredSelection(ParsedVideoInfo{}, older(u8("480p"))));
    ParsedVideoInfo videoGone = info;
    // Index 2 is c480. The 480p entry is still listed but its only stream is gone: that gives no
    // match, whereas an unknown quality such as 1080p falls back to the first entry.
    videoGone.formats.removeAt(2);
    EXPECT_FALSE(resolveStoredSelection(videoGone, older(u8("480p"))));
}

// Three places can name the container, checked here from weakest to strongest: the matched video
// format (mp4), the row's selectedFormat (webm), and the stored resolution (mkv). The file name's
// extension is not one of them: clip.mkv still gives mp4.
TEST(DownloadManagerRefresh, TheStoredResolutionKeepsTheFileNameAndFindsAContainer) {
    const SigningHandler handler;
    DownloadResolvedMatch match;
    match.videoFormat = format("c480", true, true);
    match.audioFormat = format("opaque-a", false, true);
    // Records each URL the adapter asks a profile for. It keeps growing with later calls, so it is
    // compared right after the first one, video before audio.
    QStringList profileUrls;
    const DownloadTaskPersistenceAdapter::RequestProfileBuilder builder =
        [&](const QString &url, const std::optional<VideoStreamFormat> &) -> std::optional<DownloadRequestProfile> {
        profileUrls.append(url);
        DownloadRequestProfile profile;
        profile.userAgent = url;
        return profile;
    };
    DownloadTaskRecord row;
    row.fileName = u8("clip.mkv");
    const DownloadResolvedSelection bare = DownloadTaskPersistenceAdapter::makeResolvedSelection(row, match, &handler, builder);
    EXPECT_EQ(bare.finalContainer, u8("mp4"));
    EXPECT_EQ(bare.finalFileName, u8("clip.mkv"));
    EXPECT_EQ(bare.video->formatId, u8("c480"));
    EXPECT_FALSE(bare.subtitle);
    // Signed where the site signs, the format's own URL where it gives none.
    EXPECT_EQ(profileUrls, (QStringList{match.videoFormat->url + u8("&sig=ok"), match.audioFormat->url}));

    row.selectedFormat = u8("webm");
    EXPECT_EQ(DownloadTaskPersistenceAdapter::makeResolvedSelection(row, match, &handler, builder).finalContainer, u8("webm"));
    DownloadResolvedSelection stored;
    stored.finalContainer = u8("mkv");
    row.selectionResolvedJson = toJsonText(stored);
    EXPECT_EQ(DownloadTaskPersistenceAdapter::makeResolvedSelection(row, match, &handler, builder).finalContainer, u8("mkv"));
}

// Each test stores its task first and makes the manager afterwards, so that the manager has an
// item for the row and itemIdOf can be dereferenced. It then calls applyFreshUrls directly and
// compares the stored row with the manager's own state, which have to agree.
class DownloadManagerApplyFreshUrlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.services().settings->setValue(u8("downloadPath"), env.path(u8("downloads")));
        // With resume at launch off, making the manager does not set the stored task going before
        // the test acts on it.
        env.services().settings->setValue(u8("autoStart"), false);
    }

    // A stored split task asking for 720p in mp4 with an English subtitle, with its merge record.
    qint64 addSplitTask(const char *quality) {
        DownloadTaskRecord row;
        row.rawInput = u8("https://site.example/watch/1");
        row.url = u8("https://cdn.example/old-video?expire=1");
        row.siteName = u8("signing");
        row.fileName = u8("clip.mp4");
        // The old total, 9 + 1 as in the merge record below, and far from any size in the fresh
        // parse, so an untouched value stands out.
        row.fileSize = 10;
        // The request keeps what the user asked for, and the resolution below what was picked for
        // it. A refresh has to find the request again even when the picked format ids are gone.
        DownloadSelectionRequest request;
        request.container = u8("mp4");
        request.qualityId = u8(quality);
        request.subtitle = makeSubtitleSelectionSnapshot(track("subtitles:en"));
        row.selectionRequestJson = toJsonText(request);
        // What was picked last time, under format ids the fresh parse may or may not still offer.
        DownloadResolvedSelection picked;
        // "480p" gets c480, which freshParse still offers; "720p" and "1080p" get v-old, which it
        // does not. So 720p can only be found again by its quality id, and 1080p by neither.
        picked.video = makeResolvedFormatSnapshot(format(quality[0] == '4' ? "c480" : "v-old", true, false), std::nullopt);
        picked.audio = makeResolvedFormatSnapshot(format("a-old", false, true), std::nullopt);
        picked.finalContainer = u8("mp4");
        picked.finalFileName = row.fileName;
        row.selectionResolvedJson = toJsonText(picked);
        const qint64 id = store().insertTask(row).value_or(0);
        // The task starts out failed, so a later "waiting" shows that the refresh put it back in
        // the queue.
        EXPECT_TRUE(store().updateStatus(id, u8("failed")));
        MergeInfo merge;
        merge.audioUrl = u8("https://cdn.example/old-audio?expire=1");
        merge.videoSize = 9;
        merge.audioSize = 1;
        merge.videoTmpPath = env.path(u8("downloads/.v.tmp"));
        merge.audioTmpPath = env.path(u8("downloads/.a.tmp"));
        merge.finalPath = env.path(u8("downloads/clip.mp4"));
        // A task stopped halfway: video done, audio under way. The stage set below says the same,
        // and a refresh must not send the task back to the video.
        merge.phase = MediaPhase::audio;
        EXPECT_TRUE(store().updateMergeInfo(id, toJsonText(merge)));
        EXPECT_TRUE(store().updateTaskStage(id, DownloadTaskStage::downloadingAudio));
        return id;
    }

    // Nothing runs: these tests look at what the operations change, not at downloads.
    std::unique_ptr<DownloadManager> makeManager() { return test::makeManager(env.services(), {.maxRunningDownloads = 0}); }
    DatabaseManager &store() { return *env.services().taskStore; }
    // Two fallbacks for two cases: the store could not be read, or it has no such row. Both give
    // an empty record, so assertions fail on values instead of dereferencing nothing.
    DownloadTaskRecord row(qint64 id) { return store().fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{}); }

    test::TestServices env;
    // Passed to applyFreshUrls as an argument, so these tests register no site.
    const std::shared_ptr<const VideoSiteHandler> m_handler = std::make_shared<SigningHandler>();
};

TEST_F(DownloadManagerApplyFreshUrlsTest, ASplitTaskGetsFreshStreamsAndWaitsAgain) {
    const qint64 id = addSplitTask("720p");
    auto manager = makeManager();
    const QUuid itemId = *test::itemIdOf(*manager, id);
    const ParsedVideoInfo info = freshParse();
    // The results are read straight after this call, with no waiting: both the row and the item
    // must be up to date when it returns.
    manager->runner().applyFreshUrls(id, itemId, info, m_handler);

    const DownloadTaskRecord stored = row(id);
    const QString videoUrl = info.formats[0].url + u8("&sig=ok");
    EXPECT_EQ(stored.url, videoUrl);
    EXPECT_EQ(stored.status, u8("waiting"));
    const auto resolved = stored.selectionResolved();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->video->formatId, u8("v720"));
    EXPECT_EQ(resolved->audio->formatId, u8("a128"));
    EXPECT_EQ(resolved->finalFileName, u8("clip.mp4"));
    EXPECT_EQ(decodeSubtitleTrack(stored.subtitleJson).value_or(SubtitleTrack{}).id, u8("subtitles:en"));
    EXPECT_EQ(test::subtitleTrackOf(*manager, id).value_or(SubtitleTrack{}).id, u8("subtitles:en"));

    // HLS video: a "video" source with its playlist; the progressive audio has none.
    const auto sources = fragmentDownloadSourcesFromJsonText(stored.fragmentJson);
    // Both levels are asserted because the lines below dereference them.
    ASSERT_TRUE(sources && sources->video);
    EXPECT_EQ(sources->video->hlsMediaPlaylistUrl, u8("https://cdn.example/v720/index.m3u8"));
    EXPECT_FALSE(sources->video->isLive);
    EXPECT_FALSE(sources->audio);
    // The manager's copy in memory has to equal what was stored; the subtitle and the merge record
    // are checked the same way.
    EXPECT_EQ(test::videoFragmentsOf(*manager, id), sources->video);

    // The merge record follows the fresh audio and keeps its files, sizes and phase.
    const MergeInfo merge = mergeInfoFromJsonText(stored.mergeInfoJson).value_or(MergeInfo{});
    EXPECT_EQ(merge.audioUrl, info.formats[1].url + u8("&sig=ok"));
    EXPECT_EQ(merge.videoFormatId, u8("v720"));
    EXPECT_EQ(merge.audioFormatId, u8("a128"));
    EXPECT_EQ(merge.videoTmpPath, env.path(u8("downloads/.v.tmp")));
    // Still the stored 1, although the fresh a128 says 1000: only the URL and format ids of the
    // record are renewed.
    EXPECT_EQ(merge.audioSize, 1);
    EXPECT_EQ(merge.phase, MediaPhase::audio);
    EXPECT_EQ(test::mergeInfoOf(*manager, id), merge);

    const DownloadItem item = *manager->itemsModel()->item(itemId);
    EXPECT_EQ(item.state, DownloadState::waiting);
    EXPECT_EQ(item.url, videoUrl);
    // The total of the 720p entry replaces the stored 10.
    EXPECT_EQ(item.totalBytes, 10000);
    EXPECT_EQ(item.videoClientId, u8("web"));
    EXPECT_FALSE(item.audioClientId);
}

TEST_F(DownloadManagerApplyFreshUrlsTest, AStreamWithItsOwnAudioLeavesTheMergeRecordAlone) {
    const qint64 id = addSplitTask("480p");
    // Read before the refresh so that the merge record can be compared as text, which also catches
    // a rewrite with equal content but different JSON.
    const DownloadTaskRecord before = row(id);
    auto manager = makeManager();
    manager->runner().applyFreshUrls(id, *test::itemIdOf(*manager, id), freshParse(), m_handler);
    const DownloadTaskRecord after = row(id);
    EXPECT_EQ(after.url, u8("https://cdn.example/c480?expire=2&sig=ok"));
    EXPECT_EQ(after.mergeInfoJson, before.mergeInfoJson);
    EXPECT_FALSE(after.fragmentJson) << "a progressive stream has no fragment source";
    EXPECT_FALSE(test::videoFragmentsOf(*manager, id));
}

TEST_F(DownloadManagerApplyFreshUrlsTest, AChoiceThatIsGoneFailsTheTaskAndWritesNothingElse) {
    // Unlike the older rows above, where 1080p falls back to the first quality, this row carries a
    // full request and its old format ids. None of them is in the fresh parse, and the task must
    // fail rather than quietly switch to 720p.
    const qint64 id = addSplitTask("1080p");
    // Taken before the manager is made, so the comparison at the end also covers anything its
    // start might write to the row.
    DownloadTaskRecord expected = row(id);
    auto manager = makeManager();
    const QUuid itemId = *test::itemIdOf(*manager, id);
    manager->runner().applyFreshUrls(id, itemId, freshParse(), m_handler);
    DownloadTaskRecord after = row(id);
    EXPECT_EQ(after.status, u8("failed"));
    EXPECT_EQ(manager->itemsModel()->item(itemId)->state, DownloadState::failed);
    // It says why.
    ASSERT_TRUE(after.failureReason().has_value());
    EXPECT_EQ(after.failureReason()->key, u8("failure.formatGone"));
    // Only the failure's own columns change.
    for (DownloadTaskRecord *r : {&expected, &after}) {
        // Blanked on both sides, so the comparison below covers the rest of the record: a changed
        // URL, selection, or merge record would show up there.
        r->status.clear();
        r->taskStage.reset();
        r->extraJson.reset();
        r->updatedAt = 0;
    }
    EXPECT_EQ(after, expected);

    // A task the store no longer has fails the same way.
    ASSERT_TRUE(store().deleteTask(id));
    // The row was deleted in the store alone, so the manager still lists the item and itemId can
    // still be looked up.
    manager->runner().applyFreshUrls(id, itemId, freshParse(), m_handler);
    EXPECT_EQ(manager->itemsModel()->item(itemId)->state, DownloadState::failed);
}

} // namespace
} // namespace tarvio
