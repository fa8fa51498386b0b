/*
 * Rewrites a media file into its own container kind without re-encoding and puts the result in its
 * place. The lower-cased extension selects the MP4 or the Matroska path; both build an ffmpeg
 * command that writes to a temporary sibling, then share one final step that judges the exit code
 * and swaps the files. The original is not touched before that swap, so a run that goes wrong
 * earlier costs nothing but the temporary file.
 */
#include "postprocess/fixup_pp.h"

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

namespace tarvio {
namespace {

// The suffix follows the full name, "clip.mp4" giving "clip.mp4.fixup.tmp", so ffmpeg cannot tell
// the container from it and both commands must name the muxer with "-f".
// MediaFilePaths::workingFilesOf builds the same name for cleaning up; change the two together.
QString fixupTemporaryPath(const QString &path) {
    return path + QStringLiteral(".fixup.tmp");
}

PostProcessResult ffmpegMissing() {
    return PostProcessResult::skipped(QStringLiteral("未找到 FFmpeg，跳过容器修复"));
}

} // namespace

// The comparison is exact, so the caller lower-cases first. Whatever is neither "m4a" nor "mov"
// gets "mp4".
QString FixupPP::mp4FamilyMuxer(const QString &lowerExtension) {
    if (lowerExtension == QLatin1String("m4a"))
        return QStringLiteral("ipod");
    if (lowerExtension == QLatin1String("mov"))
        return QStringLiteral("mov");
    return QStringLiteral("mp4");
}

PostProcessResult FixupPP::run(PostProcessContext &context) const {
    const QString path = context.filePath;
    // Checked before ffmpeg starts, so a missing input is reported as such and not as a run
    // without output.
    if (!MediaFilePaths::exists(path))
        return PostProcessResult::skipped(QStringLiteral("文件不存在"));
    const QString ext = MediaFilePaths::extension(path).toLower();
    if (ext == QLatin1String("mp4") || ext == QLatin1String("m4a") || ext == QLatin1String("m4v") ||
        ext == QLatin1String("mov"))
        return fixupMP4(path, ext, context);
    if (ext == QLatin1String("webm") || ext == QLatin1String("mkv"))
        return fixupMatroska(path, ext, context);
    return PostProcessResult::skipped(QStringLiteral("非需修复容器类型: ") + ext);
}

PostProcessResult FixupPP::fixupMP4(const QString &path, const QString &lowerExtension,
                                    PostProcessContext &context) const {
    const QString temporary = fixupTemporaryPath(path);
    const FFmpegRunResult result = FFmpegExecution::run(
        *m_tools, QStringList{QStringLiteral("-y"), QStringLiteral("-i"), MediaFilePaths::forFFmpeg(path)} +
        DownloadPostprocessPipeline::allStreamsArguments() +
        QStringList{QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-movflags"), QStringLiteral("+faststart"), QStringLiteral("-f"),
                    mp4FamilyMuxer(lowerExtension), MediaFilePaths::forFFmpeg(temporary)},
        context.ffmpegControl());
    // A missing ffmpeg also carries exit code -1, so it is told apart here; replaceWithFixedFile
    // would report it as a run that produced nothing.
    if (result.isNotFound())
        return ffmpegMissing();
    return replaceWithFixedFile(path, temporary, QStringLiteral("faststart"), result.exitCode, context);
}

PostProcessResult FixupPP::fixupMatroska(const QString &path, const QString &lowerExtension,
                                         PostProcessContext &context) const {
    // The muxer name doubles as the label in the log and skip messages.
    const QString format = lowerExtension == QLatin1String("webm") ? QStringLiteral("webm") : QStringLiteral("matroska");
    const QString temporary = fixupTemporaryPath(path);
    const FFmpegRunResult result = FFmpegExecution::run(
        *m_tools, QStringList{QStringLiteral("-y"), QStringLiteral("-i"), MediaFilePaths::forFFmpeg(path)} +
        DownloadPostprocessPipeline::allStreamsArguments() +
        QStringList{QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-f"), format,
                    MediaFilePaths::forFFmpeg(temporary)},
        context.ffmpegControl());
    if (result.isNotFound())
        return ffmpegMissing();
    return replaceWithFixedFile(path, temporary, format, result.exitCode, context);
}

// Expects `fixed` beside `original`, since the swap is a rename within one file system. The
// returned path is `original`, which now names the new content, so the context's `filePath` needs
// no update.
PostProcessResult FixupPP::replaceWithFixedFile(const QString &original, const QString &fixed, const QString &label,
                                                int exitCode, PostProcessContext &context) const {
    const PostProcessResult noOutput = PostProcessResult::skipped(QStringLiteral("FFmpeg fixup(%1) 未生成输出文件，保留原文件").arg(label));
    // A run ended by a signal has the signal's number as its code and lands here too; its partial
    // output is deleted.
    if (exitCode != 0) {
        MediaFilePaths::removeQuietly(fixed);
        return noOutput;
    }
    if (!MediaFilePaths::exists(fixed))
        return noOutput;
    // When the rename fails the original is still in place, so only the temporary file is cleaned
    // up.
    if (auto replaced = MediaFilePaths::replaceFile(fixed, original); !replaced) {
        MediaFilePaths::removeQuietly(fixed);
        return PostProcessResult::failure(PostProcessError::ffmpegFailed(QStringLiteral("文件替换失败: ") + replaced.error()));
    }
    context.logs.append(QStringLiteral("[Fixup] 容器修复完成（%1）: %2").arg(label, original));
    return PostProcessResult::success(original);
}

} // namespace tarvio
