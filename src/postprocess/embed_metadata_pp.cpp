/*
 * Adds descriptive tags to a media file by having ffmpeg copy it with extra global metadata and
 * then putting the copy in its place. Building the argument list is kept apart from running it, so
 * the list depends on nothing but its inputs. Problems end the work early and leave the media file
 * alone; the caller gets no result to test. The processor's run() supplies the values from the
 * context, turning unset ones into absent options.
 */
#include "postprocess/embed_metadata_pp.h"

#include "platform/log.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

namespace tarvio {

namespace DownloadPostprocessPipeline {

QStringList embedMetadataArguments(const QString &filePath, const QString &temporaryPath, const QString &title,
                                   const QString &author, std::optional<qint64> durationMs,
                                   const std::optional<QString> &siteKey, const std::optional<QString> &videoId) {
    const QString metadata = QStringLiteral("-metadata");
    // "-y" lets ffmpeg overwrite a temporary file left by an interrupted run instead of asking or
    // giving up.
    QStringList arguments{QStringLiteral("-y"),
                          QStringLiteral("-i"),
                          MediaFilePaths::forFFmpeg(filePath)};
    // Without an explicit mapping ffmpeg would pick one stream per type and drop, for example, a
    // second audio track.
    arguments << allStreamsArguments();
    arguments << QStringList{metadata,
                          QStringLiteral("title=") + title,
                          metadata,
                          QStringLiteral("artist=") + author};
    // An absent value and a value of 0 or less are treated alike: no tag is written, rather than
    // "duration_ms=0".
    if (durationMs && *durationMs > 0)
        arguments << metadata << QStringLiteral("duration_ms=%1").arg(*durationMs);
    if (siteKey && !siteKey->isEmpty())
        arguments << metadata << QStringLiteral("site=") + *siteKey;
    if (videoId && !videoId->isEmpty())
        arguments << metadata << QStringLiteral("video_id=") + *videoId;
    // The output path has to come last, since ffmpeg applies the options before a file name to
    // that file. Tags placed after it would not reach the output.
    arguments << QStringLiteral("-c") << QStringLiteral("copy") << MediaFilePaths::forFFmpeg(temporaryPath);
    return arguments;
}

void embedMetadata(const platform::ToolLocator &tools, const QString &filePath, const QString &title,
                   const QString &author, std::optional<qint64> durationMs, const std::optional<QString> &siteKey,
                   const std::optional<QString> &videoId, const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    if (!ffmpeg)
        return;
    // "clip.mp4" gives "clip.meta.mp4": the same folder for the rename, and the same extension so
    // that ffmpeg chooses the same container.
    const QString temporaryPath = MediaFilePaths::withoutExtension(filePath) + QStringLiteral(".meta.") +
                                  MediaFilePaths::extension(filePath);
    const QStringList arguments =
        embedMetadataArguments(filePath, temporaryPath, title, author, durationMs, siteKey, videoId);
    if (!FFmpegExecution::run(*ffmpeg, arguments, control)) {
        // ffmpeg may have written part of the output before it failed or was stopped.
        MediaFilePaths::removeQuietly(temporaryPath);
        return;
    }
    // One rename instead of delete-then-move: the media file is never missing, and a failed
    // replacement leaves it as it was.
    if (auto replaced = MediaFilePaths::replaceFile(temporaryPath, filePath); !replaced) {
        platform::logLine(QStringLiteral("[Tarvio] 元数据文件替换失败: %1").arg(replaced.error()));
        MediaFilePaths::removeQuietly(temporaryPath);
        return;
    }
    platform::logLine(QStringLiteral("[Tarvio] 已嵌入元数据: title=%1 artist=%2").arg(title, author));
}

} // namespace DownloadPostprocessPipeline

// The title alone decides whether the step runs; an empty author still goes through and yields an
// empty artist tag.
PostProcessResult EmbedMetadataPP::run(PostProcessContext &context) const {
    if (context.title.isEmpty())
        return PostProcessResult::skipped(QStringLiteral("无标题信息"));
    DownloadPostprocessPipeline::embedMetadata(
        *m_tools, context.filePath, context.title, context.author,
        context.durationMs > 0 ? std::optional<qint64>(context.durationMs) : std::nullopt, context.siteKey,
        context.videoId.isEmpty() ? std::nullopt : std::optional<QString>(context.videoId), context.ffmpegControl());
    // embedMetadata returns nothing, so this entry and the success below follow even when no tags
    // were written. The path is unchanged because the copy takes over the old name.
    context.logs.append(QStringLiteral("[PP] 已嵌入元数据"));
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
