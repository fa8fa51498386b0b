// What a stored row becomes at launch: its state, the corrections written back, the records
// restored, and the list row.
#include "manager/planners/download_persisted_task_load.h"

#include "storage/download_selection.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Reads the literal as UTF-8, so the helpers and case tables can be written with plain C strings.
QString s(const char *text) { return QString::fromUtf8(text); }

// A row with everything a resume needs (stage, selection request and resolved selection).
DownloadTaskRecord resumableRow(const char *status) {
    // Only the status varies between callers. Tests then remove or spoil one field of this row, so
    // a changed plan can be put down to that field.
    DownloadTaskRecord row;
    row.id = 7;
    row.rawInput = s("https://video.test/watch?v=1");
    row.siteName = s("youtube");
    row.status = s(status);
    row.taskStage = s("downloadingVideo");
    DownloadSelectionRequest request;
    request.container = s("mp4");
    request.qualityId = s("720p");
    row.selectionRequestJson = toJsonText(request);
    // An empty selection still serialises to readable JSON, and that is enough for the planner to
    // keep the row. The cases below replace it with a lone brace to get the unreadable variant.
    row.selectionResolvedJson = toJsonText(DownloadResolvedSelection{});
    // 250 of 1000 bytes is the 0.25 progress expected later. Changing either number breaks that
    // check and the byte counts in the hydration test.
    row.fileSize = 1000;
    row.downloadedSize = 250;
    return row;
}

DownloadTaskRecord magnetRow(const char *status, qint64 downloaded, qint64 size) {
    // Leaves the stage and both selection texts unset. An ordinary row without a stage is turned
    // to failed, while the magnet cases below keep or change their state without that correction,
    // so a magnet is judged by its status and byte counts.
    DownloadTaskRecord row;
    row.rawInput = s("MAGNET:?xt=urn:btih:abc");
    row.siteName = s("torrent");
    row.status = s(status);
    row.downloadedSize = downloaded;
    row.fileSize = size;
    return row;
}

// Stopped inside subtitle work with its media file known.
DownloadTaskRecord subtitleRow(const char *status) {
    // The stage stays at downloadingVideo from the base row. What marks this row as subtitle work
    // is the postprocess state alone: a pending stage together with a file path.
    DownloadTaskRecord row = resumableRow(status);
    DownloadPostprocessState state;
    state.stage = DownloadPostprocessStage::pending;
    state.filePath = s("/media/clip.mp4");
    row.postprocessStateJson = toJsonText(state);
    return row;
}

// A direct file as task creation stores it: stage and resume state, no stream selection.
DownloadTaskRecord directFileRow(const char *status) {
    // With no selection texts here, the resume state is what keeps the row loadable. One case
    // below removes it and expects failed, although the stage is still present.
    DownloadTaskRecord row;
    row.siteName = s("direct_http");
    row.status = s(status);
    row.taskStage = s("waiting");
    DownloadResumeState resume;
    resume.totalBytes = 1000;
    row.resumeStateJson = toJsonText(resume);
    row.fileSize = 1000;
    return row;
}

TEST(DownloadPersistedTaskLoadPlanner, StatusStateAndCorrections) {
    DownloadTaskRecord incomplete = resumableRow("downloading");
    incomplete.taskStage.reset();
    // Copied after the stage was cleared, so this row lacks it too. It shows that a completed task
    // is not turned into a failed one for missing resume data.
    DownloadTaskRecord incompleteDone = incomplete;
    incompleteDone.status = s("completed");
    DownloadTaskRecord unreadableSelection = resumableRow("paused");
    unreadableSelection.selectionResolvedJson = s("{");

    // An empty status or stage means that nothing is written back to the stored row. The last
    // field is the state shown in the list, which can differ from the stored one: paused subtitle
    // work with auto start shows as downloading while its row is left alone.
    const struct {
        const char *name;
        DownloadTaskRecord row;
        bool autoStart;
        std::optional<DownloadState> status;
        std::optional<DownloadTaskStage> stage;
        DownloadState state;
    } cases[] = {
        {"downloading, auto start", resumableRow("downloading"), true, DownloadState::waiting, {}, DownloadState::waiting},
        {"downloading, no auto start", resumableRow("downloading"), false, DownloadState::paused, {}, DownloadState::paused},
        {"paused keeps", resumableRow("paused"), true, {}, {}, DownloadState::paused},
        {"waiting keeps", resumableRow("waiting"), false, {}, {}, DownloadState::waiting},
        {"failed keeps", resumableRow("failed"), true, {}, {}, DownloadState::failed},
        {"unknown status reads as waiting", resumableRow("Downloading"), true, {}, {}, DownloadState::waiting},
        {"no stage: failed", incomplete, true, DownloadState::failed, DownloadTaskStage::failed, DownloadState::failed},
        {"no stage but completed", incompleteDone, true, {}, {}, DownloadState::completed},
        {"unreadable selection: failed", unreadableSelection, false, DownloadState::failed, DownloadTaskStage::failed,
         DownloadState::failed},
        {"paused direct file keeps", directFileRow("paused"), true, {}, {}, DownloadState::paused},
        {"downloading direct file, no auto start", directFileRow("downloading"), false, DownloadState::paused, {},
         DownloadState::paused},
        {"direct file without its resume state: failed", [] {
             // Built in place from the same helper as the kept direct file, so the two cases
             // differ in the resume state and in the auto start flag, not in stage or size.
             DownloadTaskRecord row = directFileRow("paused");
             row.resumeStateJson.reset();
             return row;
         }(), true, DownloadState::failed, DownloadTaskStage::failed, DownloadState::failed},
        {"failed magnet, auto start", magnetRow("failed", 0, 0), true, DownloadState::waiting, {}, DownloadState::waiting},
        {"failed magnet, no auto start", magnetRow("failed", 0, 0), false, DownloadState::paused, {}, DownloadState::paused},
        {"finished magnet", magnetRow("downloading", 500, 500), true, DownloadState::completed, {}, DownloadState::completed},
        {"downloading magnet keeps", magnetRow("downloading", 100, 500), true, {}, {}, DownloadState::downloading},
        {"downloading magnet, no auto start", magnetRow("downloading", 100, 500), false, DownloadState::paused, {},
         DownloadState::paused},
        {"waiting magnet, no auto start", magnetRow("waiting", 0, 500), false, DownloadState::paused, {}, DownloadState::paused},
        {"paused magnet keeps", magnetRow("paused", 100, 500), false, {}, {}, DownloadState::paused},
        {"finished magnet, no auto start", magnetRow("downloading", 500, 500), false, DownloadState::completed, {},
         DownloadState::completed},
        {"subtitle work, auto start", subtitleRow("paused"), true, {}, {}, DownloadState::downloading},
        {"subtitle work, no auto start", subtitleRow("downloading"), false, DownloadState::paused, {}, DownloadState::paused},
        {"subtitle work of a failed task, no auto start", subtitleRow("failed"), false, {}, {}, DownloadState::failed},
    };
    // The checks are non-fatal, so one wrong case does not hide the ones after it. The trace adds
    // the case name to each failure message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DownloadPersistedTaskLoadPlan plan = DownloadPersistedTaskLoadPlanner::plan(c.row, c.autoStart);
        // Compares optionals, so a correction that was not needed fails just as a missing one
        // does. A planner that rewrote paused as paused would be caught here, though the shown
        // state would be right.
        EXPECT_EQ(plan.statusToPersist, c.status);
        EXPECT_EQ(plan.stageToPersist, c.stage);
        EXPECT_EQ(plan.uiState, c.state);
    }
}

TEST(DownloadPersistedTaskLoadPlanner, ProgressRecordsAndSubtitleResume) {
    DownloadTaskRecord row = resumableRow("paused");
    // An empty JSON object is enough to raise the three restore flags. The plan only says which
    // records to restore; hydration is the step that hands back their parsed contents.
    row.mergeInfoJson = s("{}");
    row.fragmentJson = s("{}");
    row.subtitleJson = s("{}");
    DownloadPersistedTaskLoadPlan plan = DownloadPersistedTaskLoadPlanner::plan(row, true);
    EXPECT_DOUBLE_EQ(plan.uiProgress, 0.25);
    EXPECT_TRUE(plan.shouldRestoreMergeInfo);
    EXPECT_TRUE(plan.shouldRestoreFragmentInfo);
    EXPECT_TRUE(plan.shouldRestoreSubtitleTrack);
    EXPECT_FALSE(plan.shouldTrackPostprocessTask);

    // A finished task restores nothing to download with.
    row.status = s("completed");
    // The byte counts still say 250 of 1000, yet progress must be 1.0: for a completed task the
    // status outweighs the counts. The three records are also still stored, so the flags drop
    // because of the status and not for want of data.
    plan = DownloadPersistedTaskLoadPlanner::plan(row, true);
    EXPECT_DOUBLE_EQ(plan.uiProgress, 1.0);
    EXPECT_FALSE(plan.shouldRestoreMergeInfo);
    EXPECT_FALSE(plan.shouldRestoreFragmentInfo);
    EXPECT_FALSE(plan.shouldRestoreSubtitleTrack);

    row = resumableRow("paused");
    // With the total unknown, 250 downloaded bytes must give 0.0, not the result of a division by
    // zero.
    row.fileSize = 0;
    EXPECT_DOUBLE_EQ(DownloadPersistedTaskLoadPlanner::plan(row, true).uiProgress, 0.0);

    const DownloadTaskRecord subtitles = subtitleRow("waiting");
    // Tracking and resuming are separate answers. The task is tracked with either flag, since the
    // subtitle work is unfinished, but it restarts at launch only with auto start on.
    plan = DownloadPersistedTaskLoadPlanner::plan(subtitles, true);
    EXPECT_TRUE(plan.shouldTrackPostprocessTask);
    EXPECT_TRUE(plan.shouldResumeSubtitlePostprocessAfterLaunch);
    plan = DownloadPersistedTaskLoadPlanner::plan(subtitles, false);
    EXPECT_TRUE(plan.shouldTrackPostprocessTask);
    EXPECT_FALSE(plan.shouldResumeSubtitlePostprocessAfterLaunch);

    const QList<DownloadTaskRecord> rows{resumableRow("paused"), subtitles};
    // The ordinary paused row is filtered out and the subtitle row is returned as stored. With
    // auto start off the list is empty, in line with the resume flag of the plan above.
    EXPECT_EQ(DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(rows, true), QList{subtitles});
    EXPECT_TRUE(DownloadLaunchPostprocessBootstrap::subtitleResumeCandidates(rows, false).isEmpty());

    // Without a known media file there is nothing to put the subtitle into.
    DownloadTaskRecord noFile = resumableRow("waiting");
    // Here the stage names the subtitle work and there is no postprocess state, the reverse of
    // subtitleRow. Adding the row's own file path two lines on is enough to have it tracked, so
    // the path may come from either place.
    noFile.taskStage = s("subtitleEmbedding");
    EXPECT_FALSE(DownloadPersistedTaskLoadPlanner::plan(noFile, true).shouldTrackPostprocessTask);
    noFile.filePath = s("/media/clip.mp4");
    EXPECT_TRUE(DownloadPersistedTaskLoadPlanner::plan(noFile, true).shouldTrackPostprocessTask);
}

TEST(DownloadPersistedTaskLoadHydration, ListRowAndRecords) {
    DownloadTaskRecord row = resumableRow("paused");
    row.fileName = s("clip.mp4");
    row.url = s("https://media.test/v");
    row.selectedFormat = s("webm");
    row.selectedQuality = s("720p");
    // Zero stands for an unknown duration: the list item must carry no value, not a length of zero
    // seconds.
    row.duration = 0;
    row.videoClientId = s("stored-video");
    row.audioClientId = s("stored-audio");
    // Seconds with a fraction. The half second must survive as 500 milliseconds, so a conversion
    // through whole seconds would fail the check below.
    row.createdAt = 1'700'000'000.5;
    DownloadResolvedSelection resolved;
    // Only the video part gets a snapshot. The audio part stays empty, which is why the audio
    // client is later expected from the row's column while the video client is not.
    resolved.video = DownloadResolvedFormatSnapshot{};
    resolved.video->siteContext = SiteRequestContext{SiteRuntimeContext{YouTubeRuntimeContext{s("android_vr")}}};
    row.selectionResolvedJson = toJsonText(resolved);
    MergeInfo merge;
    merge.audioUrl = s("https://media.test/a");
    merge.phase = MediaPhase::audio;
    row.mergeInfoJson = toJsonText(merge);
    // One unreadable entry makes the whole fragment record unusable.
    row.fragmentJson = s(R"({"video":{"streamingProtocol":"m3u8_native","isLive":false},"audio":{"streamingProtocol":"m3u8_native"}})");

    // The list identity is supplied by the caller and is separate from the database id, 7 here.
    // Hydration has to carry both without mixing them up.
    const QUuid id = QUuid::createUuid();
    const DownloadPersistedTaskLoadPlan plan = DownloadPersistedTaskLoadPlanner::plan(row, true);
    const auto outcome = DownloadPersistedTaskLoadHydration::hydrate(row, plan, id);
    EXPECT_EQ(outcome.mergeInfo, merge);
    // The video entry has both of its keys; the audio entry lacks isLive. Neither may come back,
    // so a download never resumes with fragment data for one stream and none for the other.
    EXPECT_FALSE(outcome.videoFragmentInfo.has_value());
    EXPECT_FALSE(outcome.audioFragmentInfo.has_value());
    const DownloadItem &item = outcome.item;
    EXPECT_EQ(item.id, id);
    EXPECT_EQ(item.dbId, 7);
    EXPECT_EQ(item.totalBytes, 1000);
    EXPECT_EQ(item.downloadedBytes, 250);
    // Stored as webm in lower case and shown in upper case.
    EXPECT_EQ(item.videoFormat, s("WEBM"));
    EXPECT_EQ(item.state, DownloadState::paused);
    EXPECT_FALSE(item.durationSeconds.has_value());
    // The client recorded with the chosen stream wins over the row's column.
    EXPECT_EQ(item.videoClientId, s("android_vr"));
    EXPECT_EQ(item.audioClientId, s("stored-audio"));
    EXPECT_EQ(item.createdAt.toMSecsSinceEpoch(), 1'700'000'000'500);
    EXPECT_EQ(item.downloadedBytes, 250);
    EXPECT_EQ(item.totalBytes, 1000);
}

} // namespace
} // namespace tarvio
