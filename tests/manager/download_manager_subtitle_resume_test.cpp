// Subtitle work that stopped half-way (a quit or a crash inside post-processing) is finished after
// the restart from what the row and the disk still hold: the subtitle file is reused when it is
// there, fetched from its stored address when that is usable, and found again by a fresh parse of
// the page when it is not.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/intake/parse_flow.h"
#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "manager/records/task_failure_reasons.h"
#include "platform/crypto.h"
#include "platform/desktop_notifier.h"
#include "platform/settings_store.h"
#include "sites/download_task_creation_request.h"
#include "sites/selection_snapshots.h"
#include "storage/database_manager.h"
#include "storage/json_object_reader.h"
#include "support/files.h"
#include "support/wait.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <mutex>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::u8;

// Without variantUrl the track has no variants at all, which leaves baseUrl as its one possible
// address. That lets a test tell an address on the variant, one on the track and none anywhere
// apart.
SubtitleTrack trackWith(std::optional<QString> variantUrl, QString baseUrl = {}) {
    SubtitleTrack track;
    track.id = u8("subtitles:en");
    track.languageKey = u8("en");
    track.languageCode = u8("en");
    track.languageName = u8("English");
    track.baseUrl = std::move(baseUrl);
    if (variantUrl)
        track.variants = {SubtitleVariant{u8("vtt"), *variantUrl, true}};
    return track;
}

// The media path is fixed and differs from the one the tests put in the row's own column, so a
// result shows which of the two was used.
DownloadPostprocessState stateOf(DownloadPostprocessStage stage, std::optional<QString> subtitlePath,
                                 std::optional<DownloadSubtitleSelectionSnapshot> snapshot) {
    DownloadPostprocessState state;
    state.stage = stage;
    state.filePath = u8("/media/clip.mp4");
    state.subtitlePath = std::move(subtitlePath);
    state.track = std::move(snapshot);
    return state;
}

TEST(DownloadSubtitlePostprocessPlanner, ResumeDraftFindsTheMediaTheTrackAndWhetherItsAddressIsStale) {
    const QString onDisk = u8("/media/clip.en.srt");
    // This stands in for the disk: one subtitle path exists and any other is missing, so no real
    // file is needed.
    const auto exists = [&](const QString &path) { return path == onDisk; };
    const DownloadSubtitleSelectionSnapshot snapshot = makeSubtitleSelectionSnapshot(trackWith(u8("https://s/en.vtt")));
    // A subtitle file on disk needs no address. If the file named by an embedding state is gone, a
    // fresh address is asked for even though a stored one exists. A downloading state accepts the
    // stored variant address or, with no variant, a base address. A track rebuilt from the
    // snapshot has no address, so it needs a fresh one. An unreadable state gives a draft with no
    // track and asks for nothing.
    const struct {
        const char *name;
        std::optional<DownloadPostprocessState> state;
        std::optional<SubtitleTrack> storedTrack;
        bool hasTrack;
        bool needsFreshURL;
    } cases[] = {
        {"subtitle file on disk", stateOf(DownloadPostprocessStage::embeddingSubtitle, onDisk, snapshot), std::nullopt,
         true, false},
        {"embedding with its subtitle file gone, even with an address",
         stateOf(DownloadPostprocessStage::embeddingSubtitle, u8("/media/gone.srt"), snapshot),
         trackWith(u8("https://s/en.vtt")), true, true},
        {"downloading, the preferred variant has an address",
         stateOf(DownloadPostprocessStage::downloadingSubtitle, std::nullopt, snapshot), trackWith(u8("https://s/en.vtt")),
         true, false},
        {"downloading, no variant and an empty base address",
         stateOf(DownloadPostprocessStage::downloadingSubtitle, std::nullopt, snapshot), trackWith(std::nullopt), true,
         true},
        {"downloading, no variant but a base address",
         stateOf(DownloadPostprocessStage::downloadingSubtitle, std::nullopt, snapshot),
         trackWith(std::nullopt, u8("https://s/base.vtt")), true, false},
        {"rebuilt from the snapshot: no address", stateOf(DownloadPostprocessStage::pending, std::nullopt, snapshot),
         std::nullopt, true, true},
        {"no track anywhere", stateOf(DownloadPostprocessStage::pending, std::nullopt, std::nullopt), std::nullopt, false,
         true},
        {"no readable state", std::nullopt, std::nullopt, false, false},
    };
    for (const auto &c : cases) {
        DownloadTaskRecord row;
        // The column's path is the fallback: it is expected when the state cannot be parsed, while
        // a readable state's own path wins over it.
        row.filePath = u8("/media/column.mp4");
        if (c.state)
            row.postprocessStateJson = toJsonText(*c.state);
        else
            row.postprocessStateJson = u8("{not json");
        // Rows without a stored track leave subtitleJson unset, so the planner has at most the
        // snapshot inside the state to work from.
        if (c.storedTrack)
            row.subtitleJson = compactJsonText(toJson(*c.storedTrack));
        const auto draft = DownloadSubtitlePostprocessPlanner::makeResumeDraft(row, std::nullopt, exists);
        ASSERT_TRUE(draft) << c.name;
        EXPECT_EQ(draft->filePath, c.state ? u8("/media/clip.mp4") : u8("/media/column.mp4")) << c.name;
        EXPECT_EQ(draft->track.has_value(), c.hasTrack) << c.name;
        EXPECT_EQ(draft->needsFreshSubtitleURL, c.needsFreshURL) << c.name;
    }

    // The track in memory comes first; without any media path there is no draft.
    DownloadTaskRecord row;
    row.postprocessStateJson = toJsonText(stateOf(DownloadPostprocessStage::pending, std::nullopt, snapshot));
    // The row's snapshot was made from a track with another address, so equality with this one
    // shows that the cached track was returned.
    const SubtitleTrack cached = trackWith(u8("https://s/cached.vtt"));
    EXPECT_EQ(DownloadSubtitlePostprocessPlanner::makeResumeDraft(row, cached, exists)->track, cached);
    // Neither this state nor the row has a media path now. The cached track alone is not enough
    // for a draft, and shouldResume() agrees with makeResumeDraft().
    DownloadPostprocessState noPath;
    noPath.stage = DownloadPostprocessStage::pending;
    row.postprocessStateJson = toJsonText(noPath);
    EXPECT_FALSE(DownloadSubtitlePostprocessPlanner::makeResumeDraft(row, cached, exists));
    EXPECT_FALSE(DownloadSubtitlePostprocessPlanner::shouldResume(row));
}

TEST(DownloadSubtitlePostprocessPlanner, ARebuiltTrackHasOneVariantWithoutAnAddress) {
    EXPECT_FALSE(DownloadSubtitlePostprocessPlanner::rebuildTrack(std::nullopt));
    // No language name or preferred extension is set, so the rebuilt track falls back to the
    // language code "en" as its name and to "vtt" for its variant. The variant's address is empty,
    // which is what later makes the resume ask for a fresh one.
    DownloadSubtitleSelectionSnapshot snapshot;
    snapshot.id = u8("automatic_captions:en-orig");
    snapshot.categoryRaw = u8("automatic_captions");
    snapshot.languageKey = u8("en-orig");
    snapshot.languageCode = u8("en");
    const SubtitleTrack track = DownloadSubtitlePostprocessPlanner::rebuildTrack(snapshot).value_or(SubtitleTrack{});
    EXPECT_EQ(track.id, snapshot.id);
    EXPECT_EQ(track.languageName, u8("en"));
    EXPECT_EQ(track.category, SubtitleCategory::automaticCaptions);
    EXPECT_TRUE(track.isTranslated);
    EXPECT_TRUE(track.baseUrl.isEmpty());
    EXPECT_EQ(track.variants, (QList<SubtitleVariant>{SubtitleVariant{u8("vtt"), QString(), true}}));
    // An unknown category falls back to plain subtitles, and a preferred extension in the snapshot
    // replaces "vtt".
    snapshot.categoryRaw = u8("something else");
    snapshot.preferredExt = u8("srv3");
    const SubtitleTrack other = DownloadSubtitlePostprocessPlanner::rebuildTrack(snapshot).value_or(SubtitleTrack{});
    EXPECT_EQ(other.category, SubtitleCategory::subtitles);
    EXPECT_EQ(other.variants.value(0).ext, u8("srv3"));
}

// What ffprobe lists of a file's streams, sorted.
QStringList streamKinds(const QString &path) {
    platform::ChildProcess ffprobe(u8("ffprobe"), {u8("-v"), u8("error"), u8("-show_entries"), u8("stream=codec_type"),
                                                   u8("-of"), u8("json"), path});
    QStringList kinds;
    // A failed start, a timeout or a bad exit code gives an empty list. No test expects an empty
    // list, so such a failure shows up in the comparison.
    if (!ffprobe.start() || !ffprobe.waitForExit(60s) || !ffprobe.exitStatus().succeeded())
        return kinds;
    for (const QJsonValue &stream : QJsonDocument::fromJson(ffprobe.stdoutData()).object().value(u8("streams")).toArray())
        kinds.append(stream.toObject().value(u8("codec_type")).toString());
    // Sorting makes the result independent of the stream order in the file, so the expected lists
    // are written alphabetically.
    kinds.sort();
    return kinds;
}

// Keeps the body of every notice it is asked to show.
class RecordingNotifier final : public platform::DesktopNotifier {
public:
    bool isAvailable() const override { return true; }
    // The lock lets a notice arrive on one thread while the test reads the list on another.
    std::expected<void, QString> show(const QString &, const QString &body) override {
        std::lock_guard lock(m_mutex);
        m_bodies.append(body);
        return {};
    }
    void withdrawAll() override {}
    void clear() {
        std::lock_guard lock(m_mutex);
        m_bodies.clear();
    }
    // The list is copied under the lock, so the caller can search it while new notices come in.
    QStringList bodies() const {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_bodies;
};

// A test describes the stopped work in a DownloadPostprocessState, lets interruptedTask() store
// it, then calls resume() and checks the row, the media file, the notices and the server's request
// counts. interruptedTask() has to run before resume(), since it creates the row and the media
// file and sets m_mediaPath.
class DownloadManagerSubtitleResumeTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        // The base set-up comes first. The notifier and the settings below are in place before a
        // manager is made, because a manager loads its settings when it is created.
        RealExtractorMediaTest::SetUp();
        env.services().notifier = m_notifier;
        serveMedia(m_server);
        m_server.serveBytes(u8("/en.vtt"), "WEBVTT\n\n00:00.000 --> 00:01.500\nHello there\n");
        m_server.serveBytes(u8("/sub.html"), "<html><head><title>Sub</title></head><body><video src=\"v.mp4\">"
                                             "<track kind=\"subtitles\" src=\"en.vtt\" srclang=\"en\" label=\"English\">"
                                             "</video></body></html>");
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.settings().setValue(u8("downloadPath"), m_downloads);
        env.settings().setValue(u8("showNotifications"), true);
        env.settings().setValue(u8("autoStart"), true);
    }

    // Nothing downloads: only the subtitle work runs.
    std::unique_ptr<DownloadManager> makeManager(bool loadPersistedState) {
        return test::makeManager(env.services(), {.loadPersistedState = loadPersistedState, .maxRunningDownloads = 0});
    }

    // A task of `page` stored the way task creation stores it (with the page's English subtitle
    // chosen when it has one), then left as a run that stopped inside its subtitle work: its
    // media file finished in the download folder, `stage` stored, and `state` as the last step
    // stored it.
    qint64 interruptedTask(const char *page, DownloadTaskStage stage, DownloadPostprocessState state,
                           std::optional<SubtitleTrack> storedTrack) {
        const QString pageUrl = m_server.url(u8(page)).toString();
        const SiteRouteMatch route{u8("generic"), u8("generic"), pageUrl, std::nullopt};
        // This is a real parse, so it already fetches the page from the server once. Tests that
        // count page requests must take their starting number after this method returns.
        const auto parsed = YTDLPJSONBridge::parseResult(env.bridge(), u8("generic"), pageUrl, {}, route, std::nullopt,
                                                         nullptr, {});
        // ASSERT macros need a function that returns void, so this one uses EXPECT and goes on
        // with empty defaults. A failed parse then ends as a missing task and an id of 0.
        EXPECT_TRUE(parsed.has_value());
        const NormalizedMediaDescriptor *media = parsed ? mediaDescriptor(*parsed) : nullptr;
        EXPECT_NE(media, nullptr);
        const ParsedVideoInfo info = media ? media->parsedVideoInfo : ParsedVideoInfo{};
        DownloadTaskCreationRequest request;
        request.fileName = u8("clip.mp4");
        request.format = u8("mp4");
        request.qualityId = info.qualities.isEmpty() ? QString() : info.qualities.first().id;
        if (!info.subtitles.isEmpty())
            request.subtitleId = info.subtitles.first().id;

        auto manager = makeManager(false);
        manager->parseFlow().enqueueDownloadFromRequest(info, request, pageUrl);
        const qint64 id = manager->items().isEmpty() ? 0 : manager->items().first().dbId.value_or(0);
        EXPECT_GT(id, 0);
        // The manager that created the task is destroyed before the row is changed by hand, so
        // that no live manager works on the task while the stopped state is being written.
        manager.reset();

        m_mediaPath = m_downloads + u8("/clip.mp4");
        // QFile::copy does not overwrite. A test that calls this method a second time has to
        // remove the old clip.mp4 first.
        EXPECT_TRUE(QFile::copy(s_media->path() + u8("/v.mp4"), m_mediaPath));
        DatabaseManager &store = *env.services().taskStore;
        EXPECT_TRUE(store.updateMediaArtifact(id, m_mediaPath, QString(), std::nullopt));
        EXPECT_TRUE(store.updateTaskStage(id, stage));
        // The status is left as that of a running task, neither completed nor failed.
        EXPECT_TRUE(store.updateStatus(id, u8("downloading")));
        // Callers leave the media path empty because it is decided here; a value they did set
        // would be replaced.
        state.filePath = m_mediaPath;
        EXPECT_TRUE(store.updatePostprocessStateJson(id, toJsonText(state)));
        // Without a stored track this clears the subtitle that task creation wrote, so the resume
        // cannot fall back on it.
        EXPECT_TRUE(store.updateSubtitleJson(id, storedTrack ? std::optional(compactJsonText(toJson(*storedTrack)))
                                                             : std::nullopt));
        return id;
    }

    DownloadTaskRecord row(qint64 id) {
        // The two fallbacks cover a failed read and a missing row. Both give an empty record, so
        // the checks on its fields fail without an empty optional being read.
        return env.services().taskStore->fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }

    // The launch that resumes the work, until the task ends.
    DownloadItem resume(qint64 id) {
        // Earlier notices are dropped, so that the later check for exactly one notice counts this
        // launch alone.
        m_notifier->clear();
        m_manager = makeManager(true);
        const DownloadItem *item = nullptr;
        EXPECT_TRUE(test::waitUntil(
            [&] {
                // The item is looked up again on each poll, so the pointer copied from at the end
                // comes from the last look and not from an earlier state of the model. A failed
                // task also ends the wait, which shows a wrong outcome at once and not after 60
                // seconds.
                item = m_manager->itemsModel()->itemOfTask(id);
                return item && (item->state == DownloadState::completed || item->state == DownloadState::failed);
            },
            60s));
        return item ? *item : DownloadItem{};
    }

    std::size_t requestsTo(const char *path) const { return m_server.requestsTo(u8(path)).size(); }

    void expectEmbeddedAndFinished(qint64 id) {
        const DownloadTaskRecord stored = row(id);
        EXPECT_EQ(stored.status, u8("completed"));
        EXPECT_EQ(stored.taskStage, u8("completed"));
        // The stored state must be cleared once the work is done, or the row would still describe
        // unfinished work at the next launch.
        EXPECT_FALSE(stored.postprocessStateJson.has_value());
        EXPECT_EQ(stored.filePath, m_mediaPath);
        // The md5 field holds a SHA-256 here. Embedding changes the media file, so the hash must
        // have been taken from the finished file to match.
        EXPECT_EQ(stored.md5, platform::sha256File(m_mediaPath).value_or(QString()));
        EXPECT_EQ(streamKinds(m_mediaPath), (QStringList{u8("audio"), u8("subtitle"), u8("video")}));
        // No subtitle file is left beside the media.
        EXPECT_EQ(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden), QStringList{u8("clip.mp4")});
        EXPECT_FALSE(test::isPostprocessActive(*m_manager, id));
        // The notice may come after the item has reached its final state, so it is waited for. Its
        // body is the media path, and it must be shown once.
        EXPECT_TRUE(test::waitUntil([&] { return m_notifier->bodies().contains(m_mediaPath); }, 10s));
        EXPECT_EQ(m_notifier->bodies().count(m_mediaPath), 1);
    }

    const std::shared_ptr<RecordingNotifier> m_notifier = std::make_shared<RecordingNotifier>();
    test::TestHttpServer m_server;
    QString m_downloads;
    QString m_mediaPath;
    // Members are destroyed in reverse order, so the manager, declared last, goes before the
    // server and the notifier it works with.
    std::unique_ptr<DownloadManager> m_manager;
};

TEST_F(DownloadManagerSubtitleResumeTest, ASubtitleFileOnDiskIsEmbeddedWithoutFetchingAnything) {
    test::ScopedSiteRegistry registry(env.bridge());
    // Neither the state nor the row holds a track in this test; the subtitle file named by the
    // state is all the resume has to go on.
    DownloadPostprocessState state;
    state.stage = DownloadPostprocessStage::embeddingSubtitle;
    state.subtitlePath = m_downloads + u8("/clip.en.srt");
    const qint64 id = interruptedTask("/sub.html", DownloadTaskStage::subtitleEmbedding, state, std::nullopt);
    ASSERT_TRUE(test::writeFile(*state.subtitlePath, "1\n00:00:00,000 --> 00:00:01,500\nHello there\n\n"));
    // Taken after interruptedTask(), whose own parse has already requested the page. An unchanged
    // count then means that the resume did not parse again.
    const std::size_t pagesBefore = requestsTo("/sub.html");

    EXPECT_EQ(resume(id).state, DownloadState::completed);
    expectEmbeddedAndFinished(id);
    EXPECT_EQ(requestsTo("/sub.html"), pagesBefore);
    EXPECT_EQ(requestsTo("/en.vtt"), 0u);
}

TEST_F(DownloadManagerSubtitleResumeTest, AStaleSubtitleIsFoundAgainByAFreshParse) {
    test::ScopedSiteRegistry registry(env.bridge());
    // The first case stores an address that must not be used, the second has no address and the
    // third has one that works. The first two need a new parse of the page; the third goes
    // straight to the subtitle.
    const struct {
        const char *name;
        DownloadTaskStage stage;
        DownloadPostprocessStage postprocess;
        bool subtitleFileNamed;
        std::optional<QString> storedUrl;
        bool reparses;
    } cases[] = {
        {"embedding, its subtitle file gone (the stored address is not trusted)", DownloadTaskStage::subtitleEmbedding,
         DownloadPostprocessStage::embeddingSubtitle, true, u8("/gone.vtt"), true},
        {"downloading, a stored track without an address", DownloadTaskStage::subtitleDownloading,
         DownloadPostprocessStage::downloadingSubtitle, false, std::nullopt, true},
        {"downloading, a stored track with a working address", DownloadTaskStage::subtitleDownloading,
         DownloadPostprocessStage::downloadingSubtitle, false, u8("/en.vtt"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's manager has to be gone before its media file is removed. The file
        // itself has to go because interruptedTask() copies to the same path and the copy does not
        // overwrite.
        m_manager.reset();
        QFile::remove(m_downloads + u8("/clip.mp4"));
        DownloadPostprocessState state;
        state.stage = c.postprocess;
        // The path is named but the file is never written, which is what makes the embedding case
        // stale.
        if (c.subtitleFileNamed)
            state.subtitlePath = m_downloads + u8("/clip.en.srt");
        const std::optional<SubtitleTrack> stored =
            trackWith(c.storedUrl ? std::optional(m_server.url(*c.storedUrl).toString()) : std::nullopt);
        const qint64 id = interruptedTask("/sub.html", c.stage, state, stored);
        // The server keeps counting through all the cases, so each case compares with the counts
        // taken just before its own resume.
        const std::size_t pagesBefore = requestsTo("/sub.html");
        const std::size_t subtitlesBefore = requestsTo("/en.vtt");

        EXPECT_EQ(resume(id).state, DownloadState::completed);
        expectEmbeddedAndFinished(id);
        EXPECT_EQ(requestsTo("/sub.html") > pagesBefore, c.reparses);
        // The stored address of the first case is never requested, not even as a first try before
        // the parse.
        EXPECT_EQ(requestsTo("/gone.vtt"), 0u);
        EXPECT_GT(requestsTo("/en.vtt"), subtitlesBefore);
        if (c.reparses) {
            // The track found by the fresh parse is the one stored.
            const auto track = decodeSubtitleTrack(row(id).subtitleJson);
            ASSERT_TRUE(track);
            // In the parsed cases the row began with "/gone.vtt" or with no address, so this
            // ending can come from the fresh parse alone.
            EXPECT_TRUE(track->preferredVariant().value_or(SubtitleVariant{}).url.endsWith(u8("/en.vtt")));
        }
    }
}

TEST_F(DownloadManagerSubtitleResumeTest, WithoutATrackTheTaskFailsOrCompletesAsItIs) {
    test::ScopedSiteRegistry registry(env.bridge());
    // A pending state with no track anywhere, on a page that has no subtitle: the fresh parse
    // cannot find one, and the user is told.
    DownloadPostprocessState pending;
    pending.stage = DownloadPostprocessStage::pending;
    const qint64 lost = interruptedTask("/one.html", DownloadTaskStage::subtitleDownloading, pending, std::nullopt);
    EXPECT_EQ(resume(lost).state, DownloadState::failed);
    EXPECT_EQ(row(lost).status, u8("failed"));
    // One request comes from the parse in interruptedTask(), so a second one shows that the resume
    // looked at the page again before giving up.
    EXPECT_GE(requestsTo("/one.html"), 2u);
    // The expected text comes from the same function that names the failure, so a change of
    // wording does not break the test.
    const QString told = TaskFailureReasons::subtitleTrackGone().text();
    EXPECT_TRUE(test::waitUntil([&] { return m_notifier->bodies().contains(told); }, 10s)) << m_notifier->bodies().join(u8(" | ")).toStdString();

    // A subtitle stage whose stored state cannot be read and no track: finished without one.
    m_manager.reset();
    QFile::remove(m_downloads + u8("/clip.mp4"));
    const qint64 plain = interruptedTask("/one.html", DownloadTaskStage::subtitleDownloading, pending, std::nullopt);
    // The readable pending state is overwritten after the row is complete. The planner then
    // returns a draft with no track that asks for no fresh address, so the task completes, while
    // the same row with a readable state failed above.
    ASSERT_TRUE(env.services().taskStore->updatePostprocessStateJson(plain, u8("{broken")));
    EXPECT_EQ(resume(plain).state, DownloadState::completed);
    const DownloadTaskRecord stored = row(plain);
    EXPECT_EQ(stored.status, u8("completed"));
    EXPECT_FALSE(stored.postprocessStateJson.has_value());
    // The hash is still stored when nothing was embedded, and the media keeps its two original
    // streams.
    EXPECT_EQ(stored.md5, platform::sha256File(m_mediaPath).value_or(QString()));
    EXPECT_EQ(streamKinds(m_mediaPath), (QStringList{u8("audio"), u8("video")}));
}

} // namespace
} // namespace tarvio
