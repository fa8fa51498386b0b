/*
 * Turns a plan into a list of steps plus the context they share, and runs both as one closure on a
 * serial queue. Chain and context are built on the calling thread, so the closure owns all it
 * needs and the plan may go away once execute() returns. The steps hand files to each other
 * through the context, so their order in the chain matters. The list of weak run pointers exists
 * for stopAll(), which the destructor calls before it drops the queue.
 */
#include "postprocess/post_process_orchestrator.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "postprocess/embed_chapters_pp.h"
#include "postprocess/embed_metadata_pp.h"
#include "postprocess/embed_subtitle_pp.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "postprocess/ffmpeg_extract_audio_pp.h"
#include "postprocess/ffmpeg_merge_pp.h"
#include "postprocess/fixup_pp.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/sponsor_block_pp.h"
#include "postprocess/subtitle_convert_pp.h"
#include "postprocess/subtitle_download_pp.h"
#include "postprocess/transcode_pp.h"
#include "postprocess/xattr_metadata_pp.h"
#include "sites/video_site_factory.h"
#include "storage/core_services.h"

namespace tarvio {

PostProcessOrchestrator::PostProcessOrchestrator(const CoreServices &services)
    : m_services(services),
      m_queue(std::make_unique<platform::SerialQueue>(QStringLiteral("com.tarvio.postprocess"))) {}

PostProcessOrchestrator::~PostProcessOrchestrator() {
    // The queue's destructor runs whatever is still scheduled before it joins its thread: stopped
    // first, waiting runs end at once and a running step within a moment.
    stopAll();
    m_queue.reset();
}

// Collects strong pointers under the lock and cancels after releasing it. cancel() runs the
// settled actions of a waiting run on this thread, and one that called execute() would otherwise
// lock m_runsLock a second time and deadlock.
void PostProcessOrchestrator::stopAll() {
    std::vector<std::shared_ptr<PostProcessRun>> runs;
    {
        std::lock_guard guard(m_runsLock);
        for (const auto &weak : m_runs) {
            if (auto run = weak.lock())
                runs.push_back(std::move(run));
        }
    }
    for (const auto &run : runs)
        run->cancel();
}

// Each step is added on its own condition, in the order in which it must run. Without a handler
// both site facts are false, so chapters and subtitles drop out while the other steps stay.
PostProcessorChain PostProcessOrchestrator::buildChain(const Plan &plan,
                                                        const std::shared_ptr<const VideoSiteHandler> &handler) const {
    const std::shared_ptr<const platform::ToolLocator> &tools = m_services.tools;
    const bool supportsSubtitles = handler && handler->capabilities().supportsSubtitles;
    const bool supportsChapters = handler && handler->capabilities().supportsChapters;
    const TaskInfo &task = plan.taskInfo;
    const PostProcessOptions &options = task.options;

    PostProcessorChain chain;
    QList<PostProcessorPtr> &steps = chain.processors;
    // Merging comes first because the later steps work on the single file in the context's
    // filePath.
    if (std::holds_alternative<SplitInput>(plan.mediaInput))
        steps.append(std::make_shared<FFmpegMergePP>(tools, QStringLiteral("FFmpegMerge")));
    // Runs before the embedding steps, so that metadata, cover and chapters go into the extracted
    // audio file, which is the current file from then on.
    if (options.extractAudioOnly)
        steps.append(std::make_shared<FFmpegExtractAudioPP>(tools, QStringLiteral("best"),
                                                             QStringLiteral("ExtractAudio")));
    if (options.embedMetadata)
        steps.append(std::make_shared<EmbedMetadataPP>(tools, QStringLiteral("EmbedMetadata")));
    if (options.embedThumbnail)
        steps.append(std::make_shared<EmbedThumbnailPP>(m_services, QStringLiteral("EmbedThumbnail")));
    if (options.embedChapters && !task.chapters.isEmpty() && supportsChapters)
        steps.append(std::make_shared<EmbedChaptersPP>(tools, QStringLiteral("EmbedChapters")));
    switch (options.sponsorBlockMode) {
    case SponsorBlockMode::disabled:
        break;
    case SponsorBlockMode::mark:
        steps.append(std::make_shared<SponsorBlockMarkPP>(tools, options.sponsorBlockSegments,
                                                          QStringLiteral("SponsorBlockMark")));
        break;
    case SponsorBlockMode::remove:
        // The step takes the duration in seconds: 90500 ms becomes 90.5. Dividing by 1000.0 keeps
        // the fraction, and an unknown duration stays 0.
        steps.append(std::make_shared<SponsorBlockRemovePP>(tools, options.sponsorBlockSegments,
                                                            task.durationMs / 1000.0,
                                                            QStringLiteral("SponsorBlockRemove")));
        break;
    }
    // These steps are linked by downloadedSubtitlePath: the download sets it, conversion and
    // embedding read it. Conversion therefore has to sit between the other two.
    if (task.subtitleTrack && supportsSubtitles) {
        steps.append(std::make_shared<SubtitleDownloadPP>(m_services, QStringLiteral("SubtitleDownload")));
        if (options.subtitleConvertFormat && !options.subtitleConvertFormat->isEmpty())
            steps.append(std::make_shared<SubtitleConvertPP>(tools, *options.subtitleConvertFormat,
                                                             QStringLiteral("SubtitleConvert")));
        steps.append(std::make_shared<EmbedSubtitlePP>(tools, QStringLiteral("EmbedSubtitle")));
    }
    if (options.transcodeTargetExt && !options.transcodeTargetExt->isEmpty())
        steps.append(std::make_shared<TranscodePP>(tools, *options.transcodeTargetExt,
                                                    QStringLiteral("Transcode")));
    // Null entries in the caller's list are dropped here, so the chain holds only real steps.
    for (const PostProcessorPtr &step : options.additionalPPs) {
        if (step)
            steps.append(step);
    }
    if (options.fixupContainer && !options.extractAudioOnly)
        steps.append(std::make_shared<FixupPP>(tools, QStringLiteral("Fixup")));
    // Added without a condition, so even a plan with no options gives a chain of one step. It
    // follows every step that may switch filePath to a new file, so the attributes belong to the
    // final one.
    steps.append(std::make_shared<XAttrMetadataPP>(QStringLiteral("XAttrMetadata")));
    return chain;
}

// Copies what the steps need out of the plan. The cancellation pointer stays null here; execute()
// sets it, and a context used without it cannot be stopped.
PostProcessContext PostProcessOrchestrator::buildContext(const Plan &plan,
                                                         std::shared_ptr<const VideoSiteHandler> subtitleHandler) {
    const TaskInfo &task = plan.taskInfo;
    PostProcessContext context;
    if (const auto *single = std::get_if<SingleInput>(&plan.mediaInput)) {
        context.filePath = single->filePath;
    } else {
        const auto &split = std::get<SplitInput>(plan.mediaInput);
        // A split run starts with the video as its current file. If the merge fails, the result
        // therefore names the video file, not the merge output that was never completed.
        context.filePath = split.videoPath;
        context.audioFilePath = split.audioPath;
        context.mergeOutputPath = split.mergeOutputPath;
    }
    context.title = task.title;
    context.author = task.author;
    context.durationMs = task.durationMs;
    context.videoId = task.videoId;
    context.siteKey = task.siteName;
    context.chapters = task.chapters;
    context.thumbnailUrl = task.thumbnailUrl;
    context.subtitleTrack = task.subtitleTrack;
    context.subtitleHandler = std::move(subtitleHandler);
    context.subtitleOutputDir = task.outputDir;
    context.subtitleBaseName = task.baseName;
    context.transcodeTargetExt = task.options.transcodeTargetExt;
    return context;
}

// At most one stage is reported, so with both a split input and a subtitle track merging wins, as
// it is the first step.
std::optional<DownloadTaskStage> PostProcessOrchestrator::initialStage(const Plan &plan) {
    if (std::holds_alternative<SplitInput>(plan.mediaInput))
        return DownloadTaskStage::merging;
    if (plan.taskInfo.subtitleTrack)
        return DownloadTaskStage::subtitleDownloading;
    return std::nullopt;
}

// The context is this function's own copy. The steps change it during execute(), so path and logs
// are read from it only afterwards.
PostProcessOrchestrator::Result PostProcessOrchestrator::runChain(const PostProcessorChain &chain,
                                                                  PostProcessContext context) {
    Result result;
    result.steps = chain.execute(context);
    result.filePath = context.filePath;
    result.logs = context.logs;
    // Checked before the failures, so a cancelled run never carries an error. This also holds when
    // the cancel arrives after the last step has finished: the run still counts as cancelled.
    if (context.isCancelled()) {
        // A subtitle a stopped run fetched is of no use: the run that goes on fetches it anew.
        if (context.downloadedSubtitlePath)
            MediaFilePaths::removeQuietly(*context.downloadedSubtitlePath);
        // A step that failed because its ffmpeg was interrupted did not fail on its own.
        result.success = false;
        result.cancelled = true;
        return result;
    }
    // Result starts out as a success, so a chain whose steps were all skipped remains one. Only a
    // failure changes that.
    for (const PostProcessResult &step : std::as_const(result.steps)) {
        if (step.isFailure()) {
            result.success = false;
            result.error = step.error;
            break;
        }
    }
    return result;
}

platform::SerialQueue &PostProcessOrchestrator::queue() {
    return *m_queue;
}

std::shared_ptr<PostProcessRun> PostProcessOrchestrator::execute(const Plan &plan, StageCallback onStageChange,
                                                                Completion completion,
                                                                std::shared_ptr<PostProcessRun> run) {
    if (!run)
        run = std::make_shared<PostProcessRun>();
    // One handler serves both the site facts and the subtitle fetch, so a registry change in
    // between cannot pair the facts of one handler with the fetch of another.
    std::shared_ptr<const VideoSiteHandler> handler = VideoSiteFactory::handler(plan.taskInfo.siteName);
    // Has to come before buildContext(), which takes the handler over by move.
    PostProcessorChain chain = buildChain(plan, handler);
    PostProcessContext context = buildContext(plan, std::move(handler));
    // The token lives inside the run. The closure below holds the run by shared_ptr, which keeps
    // this pointer valid while the steps use it.
    context.cancellation = &run->cancellation();
    const std::optional<DownloadTaskStage> stage = initialStage(plan);
    const qint64 taskId = plan.taskInfo.taskId;
    {
        std::lock_guard guard(m_runsLock);
        // Forgets runs that are gone or settled, so the list does not grow with each download. A
        // settled run has nothing left for stopAll() to stop.
        std::erase_if(m_runs, [](const std::weak_ptr<PostProcessRun> &weak) {
            const auto known = weak.lock();
            return !known || known->isSettled();
        });
        // Listed before it is queued, so stopAll() can already find the run when its closure
        // starts.
        m_runs.push_back(run);
    }
    // The closure is mutable because it moves its context into runChain().
    m_queue->async([chain = std::move(chain), context = std::move(context), stage, taskId, run,
                   onStageChange = std::move(onStageChange), completion = std::move(completion)]() mutable {
        // After a false begin() no end() is needed: the run is already marked ended, and cancel()
        // has run the actions that waited for it.
        if (!run->begin()) {
            platform::logLine(QStringLiteral("[Tarvio] taskId=%1 后处理在开始前已取消").arg(taskId));
            Result result;
            result.filePath = context.filePath;
            result.success = false;
            result.cancelled = true;
            if (completion)
                completion(result);
            return;
        }
        if (stage && onStageChange)
            onStageChange(taskId, *stage);
        const Result result = runChain(chain, std::move(context));
        // Comes before the completion, so actions waiting for the run go first and the completion
        // finds it settled.
        run->end();
        if (completion)
            completion(result);
    });
    return run;
}

} // namespace tarvio
