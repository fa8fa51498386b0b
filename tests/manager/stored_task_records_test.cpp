// The manager's per-task records kept as JSON in the task table: merge bookkeeping, fragment
// sources, the stored parse result and the folder a task belongs to, in today's layout and the
// older ones still on disk.
#include "manager/records/merge_info.h"
#include "manager/records/fragment_download_info.h"
#include "manager/parsed_pages.h"
#include "manager/records/persisted_parsed_info_snapshot.h"
#include "manager/records/task_folder.h"
#include "manager/task/task.h"
#include "sites/parsed_info_export.h"
#include "storage/json_object_reader.h"

#include <QJsonDocument>

#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Text that is not a JSON object gives an empty object rather than an error, so a typo in a test's
// literal shows up as missing members.
QJsonObject objectOf(const char *json) { return QJsonDocument::fromJson(json).object(); }

// Fills the nested site context as well as the flat members, so a round trip through JSON fails if
// either level is lost.
DownloadRequestProfile youTubeProfile() {
    DownloadRequestProfile profile;
    profile.url = QStringLiteral("https://rr1.test/videoplayback?id=1");
    profile.sourceSite = QStringLiteral("youtube");
    profile.streamingProtocolRaw = QStringLiteral("https");
    profile.httpHeaders = {{QStringLiteral("Referer"), QStringLiteral("https://www.youtube.com/")}};
    profile.userAgent = QStringLiteral("UA");
    YouTubeRuntimeContext client;
    client.clientId = client.requestedClientId = client.baseClientId = QStringLiteral("web");
    client.clientName = QStringLiteral("WEB");
    client.clientVersion = QStringLiteral("2.0");
    profile.siteContext = SiteRequestContext{SiteRuntimeContext(client)};
    return profile;
}

// A task without a recorded phase counts as downloading its video, the same stage as
// MediaPhase::video. Raw names are matched exactly, so "Video" is refused, and so is a number in
// JSON.
TEST(StoredTaskRecords, MediaPhaseAndItsStage) {
    EXPECT_EQ(downloadTaskStage(std::nullopt), DownloadTaskStage::downloadingVideo);
    EXPECT_EQ(downloadTaskStage(MediaPhase::video), DownloadTaskStage::downloadingVideo);
    EXPECT_EQ(downloadTaskStage(MediaPhase::audio), DownloadTaskStage::downloadingAudio);
    EXPECT_EQ(downloadTaskStage(MediaPhase::merging), DownloadTaskStage::merging);
    for (const char *raw : {"video", "audio", "merging"})
        EXPECT_EQ(rawValue(*mediaPhaseFromRaw(raw)), raw);
    EXPECT_FALSE(mediaPhaseFromRaw("Video"));
    EXPECT_FALSE(mediaPhaseFromJson(QJsonValue(1)));
}

TEST(StoredTaskRecords, MergeInfoRoundTripAndRejects) {
    // Every optional member is set, so the equality check after the round trip notices any of them
    // that is not written or not read.
    MergeInfo full{"https://a.test/audio", 3000000,           10000000,           "/d/.42_1A2B3C4D_v.tmp",
                   "/d/.42_1A2B3C4D_a.tmp", "/d/clip.mp4",    MediaPhase::audio,  "137",
                   "140",                   youTubeProfile(), youTubeProfile()};
    EXPECT_EQ(mergeInfoFromJsonText(toJsonText(full)), full);
    MergeInfo minimal{"u", 0, 0, "v", "a", "f", MediaPhase::merging};
    const QJsonObject minimalJson = toJson(minimal);
    // The seven keys are the seven values given above. Sizes of 0 are among them: zero is a stored
    // value, not an absent one.
    EXPECT_EQ(minimalJson.keys().size(), 7) << "absent optionals are left out";
    EXPECT_EQ(mergeInfoFromJson(minimalJson), minimal);

    // A profile in the older layout with flat YouTube client keys still reads.
    const auto legacy = mergeInfoFromJson(objectOf(R"({"audioUrl":"u","audioSize":1,"videoSize":2,
        "videoTmpPath":"v","audioTmpPath":"a","finalPath":"f","phase":"video","videoFormatId":null,
        "audioRequestProfile":{"url":"u","sourceSite":"youtube","streamingProtocolRaw":"https",
          "httpHeaders":{},"cookiePolicy":"siteScoped","clientId":"ios","baseClientId":"ios",
          "clientName":"IOS","clientVersion":"19.0"},"somethingNew":true})"));
    ASSERT_TRUE(legacy);
    // Each optional level is asserted before it is followed, since reading an empty one would be
    // undefined behaviour instead of a test failure.
    ASSERT_TRUE(legacy->audioRequestProfile && legacy->audioRequestProfile->siteContext);
    const auto &runtime = legacy->audioRequestProfile->siteContext->runtime;
    ASSERT_TRUE(runtime && std::holds_alternative<YouTubeRuntimeContext>(*runtime));
    // The flat clientId of the older layout has to arrive in the nested YouTube context, which is
    // where the current layout keeps it.
    EXPECT_EQ(std::get<YouTubeRuntimeContext>(*runtime).clientId, "ios");
    // Null is accepted for an optional member and reads as absent. The null audio URL in the table
    // below is refused because that member is required.
    EXPECT_FALSE(legacy->videoFormatId);

    struct Case {
        const char *name;
        const char *key;
        QJsonValue value;  // undefined: remove the member
    };
    // One damaged member is enough to reject the whole record, even an optional one: a format id
    // given as the number 140, or a profile that cannot be read, is not simply left out.
    const Case broken[] = {
        {"phase in other letter case", "phase", "Merging"},
        {"unknown phase", "phase", "done"},
        {"missing phase", "phase", QJsonValue::Undefined},
        {"missing final path", "finalPath", QJsonValue::Undefined},
        {"null audio URL", "audioUrl", QJsonValue::Null},
        {"size as text", "audioSize", "3000000"},
        {"fractional size", "videoSize", 1.5},
        {"format id of the wrong type", "audioFormatId", 140},
        {"unreadable profile", "videoRequestProfile", QJsonObject{{"url", 1}}},
    };
    for (const auto &c : broken) {
        // Starts from the full record each time, so the member changed by the case is the only
        // reason for the refusal.
        QJsonObject json = toJson(full);
        if (c.value.isUndefined())
            json.remove(c.key);
        else
            json.insert(c.key, c.value);
        EXPECT_FALSE(mergeInfoFromJson(json)) << c.name;
    }
    // A NULL column, empty text, a JSON array and text that is no JSON all come out the same way,
    // as no merge data.
    for (const std::optional<QString> &text :
         {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("[]"),
          std::optional<QString>("{not json")})
        EXPECT_FALSE(mergeInfoFromJsonText(text)) << text.value_or("NULL").toStdString();
}

TEST(StoredTaskRecords, FragmentSourcesRoundTripAndRejects) {
    // The least record: protocol and live flag, and nothing else is written back.
    const auto minimal = fragmentDownloadSourcesFromJsonText(
        QStringLiteral(R"({"video":{"streamingProtocol":"m3u8_native","isLive":false}})"));
    ASSERT_TRUE(minimal && minimal->video);
    EXPECT_FALSE(minimal->audio);
    EXPECT_EQ(*minimal->video, (FragmentDownloadInfo{StreamingProtocol::hlsManifest}));
    // Comparing the complete object proves that absent members are not written as nulls or
    // defaults.
    EXPECT_EQ(toJson(*minimal->video),
              (QJsonObject{{"streamingProtocol", "m3u8_native"}, {"isLive", false}}));

    // A DASH pair as the planner stores it reads back equal.
    const ParsedVideoInfo dash = test::dashPage();
    // The two entries differ on purpose: one has a request profile and is not live, the other has
    // no profile and is live. Mixing up video and audio would break the equality below.
    FragmentDownloadSources pair{makeFragmentDownloadInfo(dash.formats[0], youTubeProfile(), false),
                                 makeFragmentDownloadInfo(dash.formats[1], std::nullopt, true)};
    // Set on one entry only, as are the live values below on the other, so the round trip covers
    // these members both present and absent.
    pair.video->dashRepresentationId = QStringLiteral("rep-1");
    // A live stream keeps the manifest it refreshes from and how often.
    pair.audio->dashManifestUrl = QStringLiteral("https://cdn.example/live/manifest.mpd");
    pair.audio->liveRefreshInterval = 2.5;
    EXPECT_EQ(fragmentDownloadSourcesFromJsonText(fragmentJsonText(pair)), pair);
    EXPECT_FALSE(fragmentJsonText(FragmentDownloadSources{})) << "no record: NULL column";
    // Null optional members and unknown members are accepted.
    EXPECT_TRUE(fragmentDownloadSourcesFromJsonText(QStringLiteral(
        R"({"audio":{"streamingProtocol":"https","isLive":true,"dashFragments":null,"requestProfile":null,"x":1},
            "video":null})")));

    // Decoding is strict: protocol names are matched exactly, a flag or number given as text is
    // not converted, and a refresh interval of 0 is refused although it has the right type.
    const char *broken[] = {
        // One bad entry spoils the other.
        R"({"video":{"streamingProtocol":"m3u8_native","isLive":false},"audio":{"streamingProtocol":"https"}})",
        R"({"video":{"streamingProtocol":"hls","isLive":false}})",
        R"({"video":{"streamingProtocol":"M3U8_NATIVE","isLive":false}})",
        R"({"video":{"isLive":false}})",
        R"({"video":{"streamingProtocol":"https","isLive":"false"}})",
        R"({"video":{"streamingProtocol":"https","isLive":false,"dashFragments":[{"duration":"4"}]}})",
        R"({"video":{"streamingProtocol":"https","isLive":false,"dashFragments":["seg-1.m4s"]}})",
        R"({"video":{"streamingProtocol":"https","isLive":false,"hlsMediaPlaylistUrl":7}})",
        R"({"video":{"streamingProtocol":"http_dash_segments","isLive":true,"dashManifestUrl":1}})",
        R"({"video":{"streamingProtocol":"http_dash_segments","isLive":true,"liveRefreshInterval":"2"}})",
        R"({"video":{"streamingProtocol":"http_dash_segments","isLive":true,"liveRefreshInterval":0}})",
        R"({"video":[]})",
        R"([])",
        "not json",
    };
    for (const char *text : broken)
        EXPECT_FALSE(fragmentDownloadSourcesFromJsonText(QString::fromUtf8(text))) << text;
    EXPECT_FALSE(fragmentDownloadSourcesFromJsonText(std::nullopt));
}

// A stored task's fragment sources reach its entry from the store at its first use, through
// every look-up, exactly once; a task that is gone, or whose text does not decode, has none, and
// sources set since its first use are never replaced by the stored ones.
TEST(StoredTaskRecords, StoredFragmentSourcesAreReadAtATasksFirstUse) {
    // Video and audio get different playlist addresses, so the checks can tell which of the two
    // came back.
    FragmentDownloadInfo video;
    video.streamingProtocol = StreamingProtocol::hlsManifest;
    video.hlsMediaPlaylistUrl = QStringLiteral("https://media.test/v.m3u8");
    FragmentDownloadInfo audio = video;
    audio.hlsMediaPlaylistUrl = QStringLiteral("https://media.test/a.m3u8");
    // Tasks 1 and 2 have sources that read, 3 has text that does not decode, 4 is dropped before
    // its first use, and 5 already has an entry when its sources are read.
    std::map<qint64, std::optional<QString>> store{
        {1, fragmentJsonText(FragmentDownloadSources{video, audio})},
        {2, fragmentJsonText(FragmentDownloadSources{video, std::nullopt})},
        {3, QStringLiteral("{not json")},
        {4, fragmentJsonText(FragmentDownloadSources{video, std::nullopt})},
        {5, fragmentJsonText(FragmentDownloadSources{video, std::nullopt})},
    };
    std::vector<qint64> reads;
    TaskTable runs;
    // The reader looks in the map at the time of the call and logs the id. Reads can thus be
    // counted, and a later change to the map would be seen if a task were read twice.
    runs.readStoredFragmentsWith([&](qint64 taskId) {
        reads.push_back(taskId);
        return store[taskId];
    });
    // Marking a task reads nothing yet. After this loop over five ids, the first logged read is
    // the one that task 5 causes just below.
    for (const qint64 taskId : {1, 2, 3, 4, 5})
        runs.restoreStoredFragments(taskId);
    // A task that was already there before its sources were marked (one inside post-processing).
    runs.of(5).run.postprocessActive = true;
    // Using task 5 reads its own text and no other, so the remaining tasks are still waiting at
    // this point.
    EXPECT_EQ(reads, std::vector<qint64>{5});
    EXPECT_EQ(runs.get(5, &TaskRun::videoFragments), video);
    // Loading fills in the sources and leaves the rest of the run as it was, including the flag
    // set a moment ago.
    EXPECT_TRUE(runs.of(5).run.postprocessActive);
    // Cleared so that the log from here on belongs to tasks 1 to 4, and a second read of 5 would
    // show.
    reads.clear();

    // Id 9 was never marked, so the look-up neither creates an entry nor asks the store.
    EXPECT_EQ(runs.find(9), nullptr);
    EXPECT_TRUE(reads.empty());

    // A const look-up must load the sources too. Task 1 is reached through get, find and of, and
    // the log checked further down holds its id just once.
    const TaskTable &constRuns = runs;
    EXPECT_EQ(constRuns.get(1, &TaskRun::videoFragments), video);
    EXPECT_EQ(constRuns.find(1)->run.audioFragments, audio);
    EXPECT_EQ(runs.of(1).run.audioFragments, audio);

    ASSERT_NE(runs.find(2), nullptr);
    EXPECT_EQ(runs.find(2)->run.videoFragments, video);
    runs.of(2).run.videoFragments.reset();  // the task was started again whole
    // The map now offers other sources for task 2. They would appear in the next look-up if an
    // empty member were taken to mean not loaded yet.
    store[2] = fragmentJsonText(FragmentDownloadSources{audio, std::nullopt});
    EXPECT_FALSE(runs.get(2, &TaskRun::videoFragments).has_value());

    EXPECT_FALSE(runs.get(3, &TaskRun::videoFragments).has_value());
    // Failing to decode leaves the task without sources but does not remove its entry.
    EXPECT_NE(runs.find(3), nullptr);

    // Dropped before anything looked at it, so the mark goes too: the later find returns nothing
    // and 4 is missing from the log.
    runs.drop(4);
    EXPECT_EQ(runs.find(4), nullptr);
    // Each task was read once, in the order of first use, however many look-ups followed.
    EXPECT_EQ(reads, (std::vector<qint64>{1, 2, 3}));

    std::vector<qint64> visited;
    runs.forEach([&](Task &task) { visited.push_back(task.id()); });
    // The four tasks left are visited in the order of their ids, although 5 was used first.
    EXPECT_EQ(visited, (std::vector<qint64>{1, 2, 3, 5}));
}

TEST(StoredTaskRecords, ParsedInfoSnapshot) {
    // What the exporter writes reads back: identity, tracks and chapters.
    const ParsedVideoInfo info = test::splitPage();
    const auto exported = decodePersistedParsedInfo(toFullJson(info));
    ASSERT_TRUE(exported);
    // The snapshot is compared as a whole, so a member that the exporter writes under another key
    // or in another form makes this fail.
    EXPECT_EQ(*exported, (PersistedParsedInfoSnapshot{info.videoId, info.title, info.author, info.duration,
                                                      info.thumbnailUrl, info.subtitles, info.automaticCaptions,
                                                      info.chapters}));

    // No member is required: an empty object gives a default snapshot, while text that is no
    // object is refused further down.
    const auto empty = decodePersistedParsedInfo(QStringLiteral("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, PersistedParsedInfoSnapshot{});

    // Nulls are empty values; a chapter may lack its end; tracks in the older layout read.
    const auto older = decodePersistedParsedInfo(QStringLiteral(
        R"({"title":null,"author":"A","duration":61,"thumbnailUrl":"https://t.test/1.jpg","subtitles":null,
            "automaticCaptions":[{"id":"en","languageCode":"en","languageName":"English","baseUrl":"https://s.test/en",
                                  "isAutoGenerated":true}],
            "chapters":[{"title":"Intro","startTimeMs":0}],"formats":"ignored"})"));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->title, "");
    EXPECT_EQ(older->duration, 61);
    EXPECT_EQ(older->thumbnailUrl, "https://t.test/1.jpg");
    ASSERT_EQ(older->automaticCaptions.size(), 1);
    // The older track has only the isAutoGenerated flag, and the category has to be worked out
    // from it.
    EXPECT_EQ(older->automaticCaptions[0].category, SubtitleCategory::automaticCaptions);
    // A missing end stays unknown rather than turning into 0 or the duration. The start is
    // required, as the first broken chapter below shows.
    EXPECT_EQ(older->chapters, (QList<VideoChapter>{{"Intro", 0, std::nullopt}}));

    // A member may be missing or null, but one of the wrong type spoils the whole text. A duration
    // of 12.5 is refused as well, as only whole numbers count.
    const char *broken[] = {
        R"({"duration":12.5})",
        R"({"duration":"12"})",
        R"({"title":5})",
        R"({"chapters":[{"title":"Intro"}]})",
        R"({"chapters":[{"startTimeMs":0}]})",
        R"({"subtitles":[{"id":"en"}]})",
        R"({"subtitles":{}})",
        R"([{}])",
        "not json",
        "",
    };
    for (const char *text : broken)
        EXPECT_FALSE(decodePersistedParsedInfo(QString::fromUtf8(text))) << text;
    EXPECT_FALSE(decodePersistedParsedInfo(std::nullopt));
}

// The folder a task belongs to: the one kept with it, else the one the paths of an older row
// show, first that holds; nothing when the row shows none.
TEST(StoredTaskRecords, TheFolderATaskBelongsTo) {
    const auto q = [](const char *text) { return QString::fromUtf8(text); };
    MergeInfo merge;
    // The audio address is a URL with a path of its own; the expected folder has to come from the
    // file paths below, which all lie in /split.
    merge.audioUrl = q("http://127.0.0.1/a.m4a");
    merge.videoTmpPath = q("/split/.7_AB_v.tmp");
    merge.audioTmpPath = q("/split/.7_AB_a.tmp");
    merge.finalPath = q("/split/clip.mp4");
    DownloadResumeState resume;
    // The resume state names its file only inside the video fragment, so the folder has to be
    // found at that depth.
    resume.videoFragment = DownloadFragmentResumeState{3, 100, q("/stream/.7.dl")};
    // Several cases fill in two sources to show which one wins: the kept folder over the merge
    // paths and the replaced file, the merge paths over the cover, and the cover over the finished
    // file.
    const struct {
        const char *name;
        std::function<void(DownloadTaskRecord &)> fill;
        std::optional<QString> folder;
    } cases[] = {
        {"kept", [&](auto &r) { r.extraJson = newTaskExtraJson(q("/kept"), ReplacedFile{q("/other/a.mp4"), 1, 2}); r.mergeInfoJson = toJsonText(merge); }, q("/kept")},
        {"torrent", [&](auto &r) { r.extraJson = q(R"({"torrentFolder":"/torrents","torrentFileIndices":"1"})"); }, q("/torrents")},
        {"split", [&](auto &r) { r.mergeInfoJson = toJsonText(merge); r.thumbnailPath = q("/covers/clip.jpg"); }, q("/split")},
        {"stream", [&](auto &r) { r.resumeStateJson = toJsonText(resume); }, q("/stream")},
        {"cover", [&](auto &r) { r.thumbnailPath = q("/covers/clip.jpg"); r.filePath = q("/done/clip.mp4"); }, q("/covers")},
        {"replaced", [&](auto &r) { r.extraJson = q(R"({"replaces":{"path":"/old/clip.mp4","size":1,"modified":2}})"); }, q("/old")},
        {"finished", [&](auto &r) { r.filePath = q("/done/clip.mp4"); }, q("/done")},
        {"relative paths", [&](auto &r) { r.thumbnailPath = q("clip.jpg"); r.extraJson = q(R"({"downloadFolder":"here"})"); }, std::nullopt},
        {"direct file", [](auto &) {}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so no path from an earlier one can supply the folder.
        DownloadTaskRecord record;
        c.fill(record);
        // Relative paths count as no folder: "clip.jpg" and "here" give nothing, just like a
        // record without any path.
        EXPECT_EQ(recordedTaskFolder(record), c.folder);
        // The same look-up with a fallback: the folder from the settings is used only when the
        // record shows none, so "/covers" stays "/covers" and the last two cases give "/setting".
        EXPECT_EQ(taskFolder(record, q("/setting")), c.folder.value_or(q("/setting")));
    }
}

} // namespace
} // namespace tarvio
