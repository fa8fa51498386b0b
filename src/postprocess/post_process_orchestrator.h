#pragma once

#include "postprocess/post_process_error.h"
#include "postprocess/post_process_run.h"
#include "postprocess/post_processor.h"
#include "postprocess/post_processor_chain.h"
#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"
#include "storage/download_item.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace tarvio {

namespace platform {
class SerialQueue;
}

struct CoreServices;
class VideoSiteHandler;

// What post-processing does with the SponsorBlock segments of a task: nothing, write them into
// the file as chapters, or cut them out.
enum class SponsorBlockMode { disabled, mark, remove };

// Turns the post-processing plan of one finished download into a chain of steps and runs it in
// the background, one run at a time, on its own serial queue "com.tarvio.postprocess". The
// application makes one and hands it the core services; the steps it builds take the tool
// locator (ffmpeg), the settings (the cover format), the cookie store and the proxy settings
// from them. Which tasks are in post-processing is the caller's to track; a run is stopped
// through the PostProcessRun it was scheduled with.
//
// Destroying the orchestrator stops every run that has not ended (stopAll) and waits until each
// has ended with its completion, which takes no longer than it takes ffmpeg to end after
// SIGINT; it must therefore not be destroyed from inside one of its own callbacks.
class PostProcessOrchestrator {
public:
    // `services` must outlive the orchestrator.
    explicit PostProcessOrchestrator(const CoreServices &services);
    ~PostProcessOrchestrator();
    PostProcessOrchestrator(const PostProcessOrchestrator &) = delete;
    PostProcessOrchestrator &operator=(const PostProcessOrchestrator &) = delete;

    struct PostProcessOptions {
        bool embedMetadata = false;
        bool embedThumbnail = false;
        bool embedChapters = false;
        SponsorBlockMode sponsorBlockMode = SponsorBlockMode::disabled;
        QList<SponsorBlockSegment> sponsorBlockSegments;
        // Absent or empty: no transcoding.
        std::optional<QString> transcodeTargetExt;
        bool extractAudioOnly = false;
        // Absent or empty: the subtitle is embedded in the format it was saved in.
        std::optional<QString> subtitleConvertFormat;
        bool fixupContainer = false;
        // The caller's own steps, run after transcoding in list order.
        QList<PostProcessorPtr> additionalPPs;
        friend bool operator==(const PostProcessOptions &, const PostProcessOptions &) = default;
    };

    // One finished media file.
    struct SingleInput {
        QString filePath;
        friend bool operator==(const SingleInput &, const SingleInput &) = default;
    };
    // Separate video and audio files, merged into `mergeOutputPath`.
    struct SplitInput {
        QString videoPath;
        QString audioPath;
        QString mergeOutputPath;
        friend bool operator==(const SplitInput &, const SplitInput &) = default;
    };
    using MediaInput = std::variant<SingleInput, SplitInput>;

    struct TaskInfo {
        // Passed back with the stage report.
        qint64 taskId = 0;
        // The site key the handler is looked up by.
        QString siteName;
        QString videoId;
        QString title;
        QString author;
        // 0 when unknown.
        qint64 durationMs = 0;
        std::optional<QString> thumbnailUrl;
        QList<VideoChapter> chapters;
        // The subtitle track the user chose.
        std::optional<SubtitleTrack> subtitleTrack;
        // The folder and the file name without extension of the subtitle file.
        QString outputDir;
        QString baseName;
        PostProcessOptions options;
        friend bool operator==(const TaskInfo &, const TaskInfo &) = default;
    };

    struct Plan {
        TaskInfo taskInfo;
        MediaInput mediaInput = SingleInput{};
        friend bool operator==(const Plan &, const Plan &) = default;
    };

    struct Result {
        // The current file when the chain ended: after a failure, the last good file.
        QString filePath;
        // What each step that ran did, in order (none when the run was cancelled before it began).
        QList<PostProcessResult> steps;
        // The steps' lines for the log.
        QStringList logs;
        // No step failed (skipped steps do not count against it).
        bool success = true;
        // The first failed step's error.
        std::optional<PostProcessError> error;
        // The run was stopped (PostProcessRun::cancel) before or while it ran: `success` is
        // false and `error` empty; a step it cut short left the file it was changing as it was,
        // and a subtitle it had fetched is gone.
        bool cancelled = false;
        friend bool operator==(const Result &, const Result &) = default;
    };

    using StageCallback = std::function<void(qint64 taskId, DownloadTaskStage stage)>;
    using Completion = std::function<void(const Result &result)>;

    // Builds the chain and the working record from a copy of the plan on the calling thread
    // (looking the site handler up in the registry), schedules the run and returns at once. On
    // the post-processing queue the run reports `merging` (split input) or else
    // `subtitleDownloading` (a subtitle track chosen) once through `onStageChange`, runs the
    // chain and calls `completion` exactly once. Both callbacks run on the post-processing
    // queue; either may be empty. `run` (a fresh one when none is given; returned) stops the
    // run: cancelled before its turn, it reports no stage, runs no step and completes at once
    // as cancelled. Callable from any thread.
    std::shared_ptr<PostProcessRun> execute(const Plan &plan, StageCallback onStageChange, Completion completion,
                                            std::shared_ptr<PostProcessRun> run = nullptr);
    // Cancels every run that has not ended (a quit: none of them may hold the process up).
    void stopAll();

    // The chain for a plan, with the site facts of `handler` (none: no chapters, no subtitles):
    // merge (split input), audio extraction, metadata, cover, chapters (with chapters and a site
    // that has them), SponsorBlock mark or remove, subtitle download + optional conversion +
    // embedding (with a track and a site that has subtitles), transcoding, the caller's steps,
    // container repair (unless audio is extracted) and, always last, file attributes.
    [[nodiscard]] PostProcessorChain buildChain(const Plan &plan,
                                                const std::shared_ptr<const VideoSiteHandler> &handler) const;
    // The working record a run starts from.
    [[nodiscard]] static PostProcessContext buildContext(const Plan &plan,
                                                         std::shared_ptr<const VideoSiteHandler> subtitleHandler);
    // The stage a run reports before its chain starts, if any.
    [[nodiscard]] static std::optional<DownloadTaskStage> initialStage(const Plan &plan);
    // Runs a chain over a context and shapes the outcome (on the calling thread); cancelled when
    // the context's cancellation is by the end.
    [[nodiscard]] static Result runChain(const PostProcessorChain &chain, PostProcessContext context);

    // The serial queue every run executes on.
    [[nodiscard]] platform::SerialQueue &queue();

private:
    const CoreServices &m_services;
    // The runs scheduled and not known to have ended.
    std::mutex m_runsLock;
    std::vector<std::weak_ptr<PostProcessRun>> m_runs;
    std::unique_ptr<platform::SerialQueue> m_queue;
};

} // namespace tarvio
