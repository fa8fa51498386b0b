/*
 * Builds an ffmpeg command from the target codec, runs it on the context's current file and, when
 * an output exists, makes that output the current file. The codec alone decides both the encoder
 * arguments and the extension, so the output name is known before ffmpeg starts. The context
 * changes only after a successful run.
 */
#include "postprocess/ffmpeg_extract_audio_pp.h"

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

namespace tarvio {
namespace {

// ffmpeg usually prints the reason for a failure last, so the tail is kept; shorter output is kept
// whole.
constexpr qsizetype kErrorTailChars = 200;

} // namespace

// The arguments belong between input and output, where ffmpeg applies them to the output. For
// "mp3" they are "-acodec libmp3lame -q:a 2 -vn", a variable bit rate where a lower number means
// better quality; "aac" and "opus" get a target bit rate instead.
FFmpegExtractAudioPP::CodecChoice FFmpegExtractAudioPP::codecChoice(const QString &targetCodec) {
    const QString acodec = QStringLiteral("-acodec");
    const QString noVideo = QStringLiteral("-vn");
    if (targetCodec == QLatin1String("best"))
        return {{acodec, QStringLiteral("copy"), noVideo}, QStringLiteral("m4a")};
    if (targetCodec == QLatin1String("mp3"))
        return {{acodec, QStringLiteral("libmp3lame"), QStringLiteral("-q:a"), QStringLiteral("2"), noVideo},
                QStringLiteral("mp3")};
    if (targetCodec == QLatin1String("aac"))
        return {{acodec, QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("192k"), noVideo},
                QStringLiteral("aac")};
    if (targetCodec == QLatin1String("opus"))
        return {{acodec, QStringLiteral("libopus"), QStringLiteral("-b:a"), QStringLiteral("128k"), noVideo},
                QStringLiteral("opus")};
    if (targetCodec == QLatin1String("flac"))
        return {{acodec, QStringLiteral("flac"), noVideo}, QStringLiteral("flac")};
    if (targetCodec == QLatin1String("wav"))
        return {{acodec, QStringLiteral("pcm_s16le"), noVideo}, QStringLiteral("wav")};
    // The encoder name is passed on unchanged, but the extension becomes part of a path and so
    // loses its slashes.
    return {{acodec, targetCodec, noVideo}, MediaFilePaths::safeExtension(targetCodec)};
}

PostProcessResult FFmpegExtractAudioPP::run(PostProcessContext &context) const {
    const CodecChoice choice = codecChoice(m_targetCodec);
    const QString outputPath = MediaFilePaths::replacingExtension(context.filePath, choice.extension);
    if (!MediaFilePaths::exists(context.filePath))
        return PostProcessResult::skipped(QStringLiteral("输入文件不存在"));

    // stdin is /dev/null, so nobody could answer ffmpeg's overwrite question; "-y" settles it
    // beforehand.
    QStringList arguments{QStringLiteral("-y"), QStringLiteral("-i"), MediaFilePaths::forFFmpeg(context.filePath)};
    arguments += choice.arguments;
    arguments += MediaFilePaths::forFFmpeg(outputPath);
    const FFmpegRunResult result = FFmpegExecution::run(*m_tools, arguments, context.ffmpegControl());

    if (result.exitCode == 0 && MediaFilePaths::exists(outputPath)) {
        // The source has to be listed before `filePath` changes, or the new audio file would be
        // recorded as temporary.
        context.temporaryFiles.append(context.filePath);
        context.filePath = outputPath;
        context.logs.append(QStringLiteral("[ExtractAudio] 音频提取完成: ") + outputPath);
        return PostProcessResult::success(context.filePath);
    }
    if (result.isNotFound())
        return PostProcessResult::failure(PostProcessError::ffmpegNotFound());
    // An interrupted extraction leaves a cut-off file that must not pass for a result later.
    if (result.cancelled)
        MediaFilePaths::removeQuietly(outputPath);
    // The error text is filled in last, so a "%1" inside it is not taken for a placeholder.
    return PostProcessResult::failure(PostProcessError::ffmpegFailed(
        QStringLiteral("退出码=%1 %2").arg(result.exitCode).arg(result.errorOutput.right(kErrorTailChars))));
}

} // namespace tarvio
