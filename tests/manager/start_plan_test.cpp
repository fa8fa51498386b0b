// What a start of a task does, decided from what it knows of the task alone: which rule wins
// when several hold, and which stream of a split task downloads next.
#include "manager/planners/start_plan.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

QString u8(const char *text) { return QString::fromUtf8(text); }

// The stream sizes, 1000 and 200, add up to the 1200 in facts(). A plan for one stream that
// carried the total by mistake would therefore show up. The phase of a start is given through
// StartFacts, not here.
MergeInfo splitTask() {
    MergeInfo merge;
    merge.videoTmpPath = u8("/dl/7_v.tmp");
    merge.audioTmpPath = u8("/dl/7_a.tmp");
    merge.videoSize = 1000;
    merge.audioSize = 200;
    merge.audioUrl = u8("https://cdn.test/a");
    merge.finalPath = u8("/dl/clip.mp4");
    return merge;
}

// The plain case on which each test builds: one stream, no problem, nothing to resume. Task id 7
// reappears in the expected hidden file /dl/.7.dl.
StartFacts facts() {
    StartFacts facts;
    facts.taskId = 7;
    facts.url = u8("https://cdn.test/v");
    facts.fileName = u8("clip.mp4");
    facts.fileSize = 1200;
    facts.downloadFolder = u8("/dl");
    return facts;
}

// The cases set facts of later rules along with the one that should win, so swapping two rules in
// planStart makes a case fail. Each expected plan gives the kind of step and its values.
TEST(StartPlan, TheFirstRuleThatHoldsDecides) {
    struct Case {
        const char *name;
        StartFacts facts;
        StartPlan expected;
    };
    // Builds on a new facts() each time, so a case holds only the changes it names and none from
    // its neighbours.
    const auto with = [](auto change) {
        StartFacts f = facts();
        change(f);
        return f;
    };
    const Case cases[] = {
        {"a stopped post-processing run holds the files, whatever else holds",
         with([](StartFacts &f) {
             // Three rules hold at once here, and waiting comes first: the stopped run still has
             // the files, so neither resuming nor failing may touch the task yet.
             f.stoppedPostprocessHoldsFiles = true;
             f.subtitleWorkToResume = true;
             f.downloadFolderProblem = u8("No such file or directory");
         }),
         StartWhenPostprocessEnds{}},
        {"subtitle work to finish comes before the folder",
         with([](StartFacts &f) {
             // This work is resumed even though the folder is refused, so the folder's problem
             // must not be looked at first.
             f.subtitleWorkToResume = true;
             f.downloadFolderProblem = u8("Permission denied");
         }),
         ResumeSubtitleWork{}},
        {"a folder that takes no files fails the task before anything is reused",
         with([](StartFacts &f) {
             f.downloadFolderProblem = u8("Permission denied");
             f.postprocessedFileInPlace = u8("/dl/clip.mp4");
         }),
         FailOnDownloadFolder{u8("Permission denied")}},
        {"a post-processed file in place is post-processed again, expired address or not",
         with([](StartFacts &f) {
             // Post-processing uses the file on disk and needs no download, so the expired address
             // plays no part.
             f.postprocessedFileInPlace = u8("/dl/clip.mp4");
             f.streamUrlExpired = true;
         }),
         PostprocessAgain{u8("/dl/clip.mp4")}},
        {"a split task never reuses a file in place: its expired address is refreshed",
         with([](StartFacts &f) {
             // The same two facts as in the case before, plus merge data. That alone turns the
             // result from reusing the file to refreshing the address.
             f.mergeInfo = splitTask();
             f.postprocessedFileInPlace = u8("/dl/clip.mp4");
             f.streamUrlExpired = true;
         }),
         RefreshExpiredUrl{}},
        {"a single stream downloads into its hidden file, promoted to its name at the end",
         facts(),
         DownloadStream{DownloadStream::Stream::whole, u8("https://cdn.test/v"), u8("/dl/.7.dl"), u8("/dl/clip.mp4"), 1200,
                        std::nullopt, false, true}},
        // ffmpeg records a stream in a container that survives being cut off: the file is
        // named by it, also for a task stored under another name.
        {"a recorded stream keeps the name of a container it is recorded in",
         with([](StartFacts &f) {
             f.url = u8("rtmp://live.test/app/cam");
             f.fileName = u8("cam.flv");
         }),
         DownloadStream{DownloadStream::Stream::whole, u8("rtmp://live.test/app/cam"), u8("/dl/.7.dl"), u8("/dl/cam.flv"),
                        1200, std::nullopt, false, true}},
        {"a recorded stream stored as mp4 is named by the container it is recorded in",
         with([](StartFacts &f) {
             // The scheme is matched without regard to letter case, while the address itself is
             // passed on unchanged. Only the last suffix is replaced, so "cam v1.2.mp4" becomes
             // "cam v1.2.mkv" and the dot within the name survives.
             f.url = u8("RTSP://cam.test/live");
             f.fileName = u8("cam v1.2.mp4");
         }),
         DownloadStream{DownloadStream::Stream::whole, u8("RTSP://cam.test/live"), u8("/dl/.7.dl"),
                        u8("/dl/cam v1.2.mkv"), 1200, std::nullopt, false, true}},
        {"a torrent goes to the download folder as it is",
         with([](StartFacts &f) { f.torrent = true; }),
         DownloadStream{DownloadStream::Stream::whole, u8("https://cdn.test/v"), u8("/dl"), std::nullopt, 1200,
                        std::nullopt, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Plans are compared as a whole, so both a different kind of step and one wrong path or
        // size fail the case.
        EXPECT_EQ(planStart(c.facts), c.expected);
    }
}

// The recorded phase and the files found on disk decide together. A finished video moves the task
// on to the audio, a finished audio to the merge, and a recorded merge is repeated without looking
// at the files.
TEST(StartPlan, ASplitTaskGoesOnFromTheStreamsOnDisk) {
    struct Case {
        const char *name;
        std::optional<MediaPhase> phase;
        bool videoComplete;
        bool audioComplete;
        StartPlan expected;
    };
    const MergeInfo merge = splitTask();
    // The step for a stream already under way: it records no phase and leaves the resume state
    // alone. It also has no final name, because a stream's temporary file is merged rather than
    // renamed.
    const DownloadStream video{DownloadStream::Stream::video, u8("https://cdn.test/v"), merge.videoTmpPath, std::nullopt,
                               merge.videoSize, std::nullopt, false, false};
    DownloadStream firstVideo = video;
    // A first start differs from continuing the video only in this value, so the task is known to
    // be in its video phase from then on.
    firstVideo.recordPhase = MediaPhase::video;
    const DownloadStream audio{DownloadStream::Stream::audio, merge.audioUrl, merge.audioTmpPath, std::nullopt,
                               merge.audioSize, std::nullopt, false, false};
    DownloadStream firstAudio = audio;
    firstAudio.recordPhase = MediaPhase::audio;
    // The audio begins a new file, so resume state left from the video must not be applied to it.
    // The plan for audio already under way does not clear it, which keeps the progress made so
    // far.
    firstAudio.clearResumeState = true;
    const Case cases[] = {
        {"never started: the video, recorded as such", std::nullopt, false, false, firstVideo},
        {"video under way", MediaPhase::video, false, false, video},
        {"video complete on disk: the audio starts afresh", MediaPhase::video, true, false, firstAudio},
        {"audio under way", MediaPhase::audio, true, false, audio},
        {"audio under way and its file complete: merge", MediaPhase::audio, false, true, ResumeMerge{}},
        {"recorded as merging: merge again, whatever is on disk", MediaPhase::merging, false, false, ResumeMerge{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartFacts f = facts();
        // Merge data is what makes the task a split one; without it, planStart would plan a single
        // stream for the same address.
        f.mergeInfo = merge;
        f.phase = c.phase;
        f.videoStreamComplete = c.videoComplete;
        f.audioStreamComplete = c.audioComplete;
        EXPECT_EQ(planStart(f), c.expected);
    }
}

} // namespace
} // namespace tarvio
