#pragma once

#include "platform/cancellation_token.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_process_error.h"
#include "sites/parsed_video_info.h"
#include "sites/subtitle_track.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarvio {

class VideoSiteHandler;

// The working record of one post-processing run, handed from step to step. A step that writes a
// new file (merge, audio extraction, transcoding) points `filePath` at it only once it succeeded,
// so after a failure `filePath` names the last good file.
struct PostProcessContext {
    // The current media file.
    QString filePath;
    QString title;
    QString author;
    // 0 when unknown.
    qint64 durationMs = 0;
    QString videoId;
    // The key of the site handler that produced the task (not a URL).
    QString siteKey;
    QList<VideoChapter> chapters;
    std::optional<QString> thumbnailUrl;
    std::optional<SubtitleTrack> subtitleTrack;
    // The handler through which the subtitle is fetched.
    std::shared_ptr<const VideoSiteHandler> subtitleHandler;
    std::optional<QString> subtitleOutputDir;
    // The subtitle file's name without extension.
    std::optional<QString> subtitleBaseName;
    // Set by the subtitle download, read by conversion and embedding, cleared after embedding.
    std::optional<QString> downloadedSubtitlePath;
    // The separate audio file of a split download; the merge reads it, then clears it.
    std::optional<QString> audioFilePath;
    // Where the merge writes; `filePath` when absent.
    std::optional<QString> mergeOutputPath;
    // The plan's transcoding target (the transcoding step uses its own target).
    std::optional<QString> transcodeTargetExt;
    // Files the chain deletes when it ends: consumed inputs and intermediates nobody wants.
    QStringList temporaryFiles;
    // Lines for the log, one or more per step that did work ("[PP] 音视频合并完成"). What a step did
    // is its PostProcessResult; these only tell the log.
    QStringList logs;
    // Stops the run (none: it cannot be stopped): once it is cancelled, a step's ffmpeg is
    // interrupted, its requests end, and no further step begins. Outlives the run.
    const platform::CancellationToken *cancellation = nullptr;

    // The ffmpeg controls of a step of this run.
    [[nodiscard]] FFmpegExecution::RunControl ffmpegControl() const { return {cancellation, {}}; }
    [[nodiscard]] bool isCancelled() const { return cancellation && cancellation->isCancelled(); }

    friend bool operator==(const PostProcessContext &, const PostProcessContext &) = default;
};

// What one step did: the step, how it ended — skipped (nothing to do or not applicable; the
// chain goes on), failure (the chain stops after it), cancelled (the run was stopped while the
// step ran, so it did not fail on its own; the chain stops after it) or success — and what it
// wrote.
struct PostProcessResult {
    enum class Kind { skipped, failure, cancelled, success };

    // The step's name(); the chain fills it in, a step run on its own leaves it empty.
    QString step;
    Kind kind = Kind::success;
    // Why the step was skipped; empty otherwise.
    QString reason;
    // Set exactly when the step failed.
    std::optional<PostProcessError> error;
    // After a success, the file the step wrote or changed: the media file it left in the
    // context's `filePath`, or the subtitle file it saved. Empty otherwise.
    QString output;

    [[nodiscard]] static PostProcessResult skipped(QString reason) {
        return {{}, Kind::skipped, std::move(reason), {}, {}};
    }
    [[nodiscard]] static PostProcessResult failure(PostProcessError error) {
        return {{}, Kind::failure, {}, std::move(error), {}};
    }
    [[nodiscard]] static PostProcessResult cancelled() { return {{}, Kind::cancelled, {}, {}, {}}; }
    [[nodiscard]] static PostProcessResult success(QString output) { return {{}, Kind::success, {}, {}, std::move(output)}; }

    [[nodiscard]] bool isFailure() const { return kind == Kind::failure; }

    friend bool operator==(const PostProcessResult &, const PostProcessResult &) = default;
};

// One step of the post-processing chain. Steps are small immutable objects that keep nothing
// between runs: everything a run needs and produces is in the context. run() never throws; it
// blocks the calling thread (the post-processing queue) while ffmpeg or the file system works.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // The step's label in its record and in logs.
    [[nodiscard]] virtual QString name() const = 0;
    virtual PostProcessResult run(PostProcessContext &context) const = 0;
};

using PostProcessorPtr = std::shared_ptr<const PostProcessor>;

} // namespace tarvio
