#include "postprocess/ffmpeg_merge_pp.h"

#include "platform/cancellation_token.h"
#include "platform/log.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

namespace tarvio {
namespace {

bool isInput(const QString &path, const QString &videoPath, const QString &audioPath) {
    return MediaFilePaths::samePath(path, videoPath) || MediaFilePaths::samePath(path, audioPath);
}

// One merge run into `target`. A target that is one of the inputs is written to a sibling with
// the same extension (so ffmpeg still picks the container by it) and moved over the input only
// after ffmpeg succeeded. A failed run leaves no output behind: a half-written file in the
// download folder would pass for the result.
bool mergeInto(const QString &ffmpeg, const QString &videoPath, const QString &audioPath, const QString &target,
               const FFmpegExecution::RunControl &control) {
    if (!isInput(target, videoPath, audioPath)) {
        const QStringList arguments = DownloadPostprocessPipeline::mergeArguments(videoPath, audioPath, target);
        const bool merged = FFmpegExecution::run(ffmpeg, arguments, control);
        if (!merged)
            MediaFilePaths::removeQuietly(target);
        return merged;
    }

    const QString ext = MediaFilePaths::extension(target);
    const QString staging = MediaFilePaths::withoutExtension(target) + QStringLiteral(".merging") +
                            (ext.isEmpty() ? QString() : QLatin1Char('.') + ext);
    const QStringList arguments = DownloadPostprocessPipeline::mergeArguments(videoPath, audioPath, staging);
    bool merged = FFmpegExecution::run(ffmpeg, arguments, control);
    if (merged) {
        if (auto replaced = MediaFilePaths::replaceFile(staging, target); !replaced) {
            platform::logLine(QStringLiteral("[Tarvio] 合并结果替换失败: %1").arg(replaced.error()));
            merged = false;
        }
    }
    if (!merged)
        MediaFilePaths::removeQuietly(staging);
    return merged;
}

} // namespace

namespace DownloadPostprocessPipeline {

QStringList mergeArguments(const QString &videoPath, const QString &audioPath, const QString &outputPath) {
    // With its default queue of 8 packets per input, ffmpeg hands packets between its threads
    // one wake-up at a time, and from a pipe it sleeps 10 ms whenever it finds the queue empty (a
    // DASH merge of 4 minutes took 9 s instead of 1 s); the output is the same.
    const QString queued = QStringLiteral("1024");
    return {QStringLiteral("-y"),
            QStringLiteral("-thread_queue_size"),
            queued,
            QStringLiteral("-i"),
            MediaFilePaths::forFFmpeg(videoPath),
            QStringLiteral("-thread_queue_size"),
            queued,
            QStringLiteral("-i"),
            MediaFilePaths::forFFmpeg(audioPath),
            QStringLiteral("-map"),
            QStringLiteral("0:v:0"),
            QStringLiteral("-map"),
            QStringLiteral("1:a:0"),
            QStringLiteral("-c"),
            QStringLiteral("copy"),
            MediaFilePaths::forFFmpeg(outputPath)};
}

std::expected<QString, PostProcessError> mergeVideoAudio(const platform::ToolLocator &tools, const QString &videoPath,
                                                         const QString &audioPath, const QString &outputPath,
                                                         const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    if (!ffmpeg) {
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 未找到，无法合并音视频"));
        return std::unexpected(PostProcessError::ffmpegNotFound());
    }

    if (mergeInto(*ffmpeg, videoPath, audioPath, outputPath, control)) {
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 合并成功 (MP4 copy)"));
        return outputPath;
    }
    if (control.cancellation && control.cancellation->isCancelled())
        return std::unexpected(PostProcessError::mergeFailed());

    const QString fallbackPath = MediaFilePaths::withoutExtension(outputPath) + QStringLiteral(".mkv");
    if (!isInput(fallbackPath, videoPath, audioPath))
        MediaFilePaths::removeQuietly(fallbackPath);
    if (mergeInto(*ffmpeg, videoPath, audioPath, fallbackPath, control)) {
        if (fallbackPath != outputPath && !isInput(outputPath, videoPath, audioPath))
            MediaFilePaths::removeQuietly(outputPath);
        platform::logLine(QStringLiteral("[Tarvio] FFmpeg 合并成功 (MKV copy)"));
        return fallbackPath;
    }

    platform::logLine(QStringLiteral("[Tarvio] FFmpeg 合并失败"));
    return std::unexpected(PostProcessError::mergeFailed());
}

} // namespace DownloadPostprocessPipeline

PostProcessResult FFmpegMergePP::run(PostProcessContext &context) const {
    if (!context.audioFilePath)
        return PostProcessResult::skipped(QStringLiteral("无音频文件路径"));

    const QString videoPath = context.filePath;
    const QString audioPath = *context.audioFilePath;
    const QString outputPath = context.mergeOutputPath.value_or(context.filePath);
    const std::expected<QString, PostProcessError> merged =
        DownloadPostprocessPipeline::mergeVideoAudio(*m_tools, videoPath, audioPath, outputPath, context.ffmpegControl());
    if (!merged)
        return PostProcessResult::failure(merged.error());

    // An input that the merged file has replaced is the result now, not a leftover.
    for (const QString &input : {videoPath, audioPath}) {
        if (!MediaFilePaths::samePath(input, *merged))
            context.temporaryFiles.append(input);
    }
    context.filePath = *merged;
    context.audioFilePath.reset();
    context.logs.append(QStringLiteral("[PP] 音视频合并完成"));
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
