/*
 * Re-encodes the context's video with ffmpeg and makes the result the current file. run() skips
 * when there is nothing to do, and transcodeVideo() finds ffmpeg, derives the sibling path and
 * runs the arguments from transcodeArguments(). The context changes after a successful run, so a
 * failure leaves later steps with the source.
 */
#include "postprocess/transcode_pp.h"

#include "platform/log.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

namespace tarvio {

namespace DownloadOutputPipeline {

// Each row starts with -y so that ffmpeg overwrites an existing output instead of asking. The
// comparison is exact, so "MP4" takes the last row.
QStringList transcodeArguments(const QString &filePath, const QString &targetExt, const QString &outputPath) {
    const QString input = MediaFilePaths::forFFmpeg(filePath);
    const QString output = MediaFilePaths::forFFmpeg(outputPath);
    if (targetExt == QLatin1String("mp4"))
        return {QStringLiteral("-y"), QStringLiteral("-i"), input, QStringLiteral("-c:v"), QStringLiteral("libx264"),
                QStringLiteral("-preset"), QStringLiteral("fast"), QStringLiteral("-crf"), QStringLiteral("23"),
                QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("192k"), output};
    // Matroska accepts nearly all audio codecs, so the sound can be copied without loss; mp4 is
    // pickier and gets AAC.
    if (targetExt == QLatin1String("mkv"))
        return {QStringLiteral("-y"), QStringLiteral("-i"), input, QStringLiteral("-c:v"), QStringLiteral("libx264"),
                QStringLiteral("-preset"), QStringLiteral("fast"), QStringLiteral("-crf"), QStringLiteral("23"),
                QStringLiteral("-c:a"), QStringLiteral("copy"), output};
    return {QStringLiteral("-y"), QStringLiteral("-i"), input, QStringLiteral("-c:v"), QStringLiteral("libx264"),
            QStringLiteral("-c:a"), QStringLiteral("aac"), output};
}

std::optional<QString> transcodeVideo(const platform::ToolLocator &tools, const QString &filePath,
                                      const QString &targetExt, const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = DownloadPostprocessPipeline::findFFmpeg(tools);
    if (!ffmpeg)
        return std::nullopt;
    const QString outputPath = MediaFilePaths::replacingExtension(filePath, MediaFilePaths::safeExtension(targetExt));
    // Has to come before the run: with equal paths ffmpeg would be writing onto its own input, and
    // the cleanup after a failure would delete the source.
    if (outputPath == filePath)
        return filePath;
    if (!FFmpegExecution::run(*ffmpeg, transcodeArguments(filePath, targetExt, outputPath), control)) {
        MediaFilePaths::removeQuietly(outputPath);
        return std::nullopt;
    }
    platform::logLine(QStringLiteral("[Tarvio] 转码完成: %1 → %2").arg(filePath, outputPath));
    return outputPath;
}

} // namespace DownloadOutputPipeline

PostProcessResult TranscodePP::run(PostProcessContext &context) const {
    if (m_targetExt.isEmpty())
        return PostProcessResult::skipped(QStringLiteral("未指定目标格式"));
    // Both sides are lowered, so "clip.MP4" with target "mp4" is skipped.
    if (MediaFilePaths::extension(context.filePath).toLower() == m_targetExt.toLower())
        return PostProcessResult::skipped(QStringLiteral("已是目标格式"));

    const std::optional<QString> transcoded =
        DownloadOutputPipeline::transcodeVideo(*m_tools, context.filePath, m_targetExt, context.ffmpegControl());
    if (!transcoded)
        return PostProcessResult::failure(PostProcessError::transcodeFailed());
    // transcodeVideo() may return the input path itself; listing that as temporary would mark the
    // result for removal. The old path must be recorded before filePath is overwritten below.
    if (*transcoded != context.filePath)
        context.temporaryFiles.append(context.filePath);
    context.filePath = *transcoded;
    context.logs.append(QStringLiteral("[PP] 转码完成: ") + m_targetExt);
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
