#pragma once

#include "postprocess/post_process_error.h"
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
#include <optional>
#include <variant>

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
// from them. Keeps no record of runs (the caller tracks which tasks are in post-processing). A
// scheduled run cannot be cancelled.
//
// Destroying the orchestrator waits until every scheduled run has ended (each with its
// completion); it must therefore not be destroyed from inside one of its own callbacks.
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
        QStringList logs;
        // No step failed (skipped steps do not count against it).
        bool success = true;
        // The first failed step's error.
        std::optional<PostProcessError> error;
        friend bool operator==(const Result &, const Result &) = default;
    };

    using StageCallback = std::function<void(qint64 taskId, DownloadTaskStage stage)>;
    using Completion = std::function<void(const Result &result)>;

    // Builds the chain and the working record from a copy of the plan on the calling thread
    // (looking the site handler up in the registry), schedules the run and returns at once. On
    // the post-processing queue the run reports `merging` (split input) or else
    // `subtitleDownloading` (a subtitle track chosen) once through `onStageChange`, runs the
    // chain and calls `completion` exactly once. Both callbacks run on the post-processing
    // queue; either may be empty. Callable from any thread.
    void execute(const Plan &plan, StageCallback onStageChange, Completion completion);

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
    // Runs a chain over a context and shapes the outcome (on the calling thread).
    [[nodiscard]] static Result runChain(const PostProcessorChain &chain, PostProcessContext context);

    // The serial queue every run executes on.
    [[nodiscard]] platform::SerialQueue &queue();

private:
    const CoreServices &m_services;
    std::unique_ptr<platform::SerialQueue> m_queue;
};

} // namespace tarvio
