/*
 * Writes chapter marks into a finished media file without re-encoding it. The chapters become a
 * small text file that ffmpeg reads as a second input beside the media, and the remuxed copy then
 * takes the media file's place. Until that last rename the media file is only read, so a failure
 * before it costs nothing but the helper files. The processor's run() wraps this and turns a
 * missing ffmpeg into a skipped step and other errors into a failed one.
 */
#include "postprocess/embed_chapters_pp.h"

#include "platform/log.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/media_stream_info.h"

#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace tarvio {
namespace {

// The backslash is escaped too: a title ending in one would otherwise escape the line feed that
// closes its line and swallow what follows. "A=B;C" becomes "A\=B\;C".
QString escapedMetadataValue(const QString &value) {
    QString escaped;
    escaped.reserve(value.size());
    for (const QChar c : value) {
        if (c == QChar(0))
            continue;
        if (c == QLatin1Char('=') || c == QLatin1Char(';') || c == QLatin1Char('#') || c == QLatin1Char('\\') ||
            c == QLatin1Char('\n'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

} // namespace

namespace DownloadPostprocessPipeline {

QString chapterMetadataContent(const QList<VideoChapter> &chapters, qint64 durationMs) {
    // "Next start" is only an end when the list is in time order.
    QList<VideoChapter> ordered = chapters;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const VideoChapter &a, const VideoChapter &b) { return a.startTimeMs < b.startTimeMs; });
    QString content = QStringLiteral(";FFMETADATA1\n");
    for (qsizetype i = 0; i < ordered.size(); ++i) {
        const VideoChapter &chapter = ordered[i];
        // The start is the fallback, giving a chapter of no length. With starts 0, 60000 and 90000
        // and a duration of 120000 the ends are 60000, 90000 and 120000. With a duration of 80000
        // the last chapter takes its own end if that is past 90000, else 90000.
        qint64 end = chapter.startTimeMs;
        if (i + 1 < ordered.size())
            end = ordered[i + 1].startTimeMs;
        else if (durationMs > chapter.startTimeMs)
            end = durationMs;
        else if (chapter.endTimeMs && *chapter.endTimeMs > chapter.startTimeMs)
            end = *chapter.endTimeMs;
        // The title is filled in last, because a later arg() would replace a "%1" that stands
        // inside the title.
        content += QStringLiteral("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%1\nEND=%2\ntitle=%3\n")
                       .arg(chapter.startTimeMs)
                       .arg(end)
                       .arg(escapedMetadataValue(chapter.title));
    }
    return content;
}

std::expected<void, PostProcessError> embedChapters(const platform::ToolLocator &tools, const QString &filePath,
                                                    const QList<VideoChapter> &chapters, qint64 durationMs,
                                                    const FFmpegExecution::RunControl &control) {
    // Besides sparing the work, this return keeps the list non-empty for the maximum taken below,
    // which has no value on an empty range.
    if (chapters.isEmpty())
        return {};
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    if (!ffmpeg)
        return std::unexpected(PostProcessError::ffmpegNotFound());

    // The record may not know the duration (a live recording, a site that gives none): the last
    // chapter then ends where the file does.
    const qint64 lastStart =
        std::ranges::max(chapters, {}, [](const VideoChapter &chapter) { return chapter.startTimeMs; }).startTimeMs;
    // The list may be unsorted here, so the latest start is compared, not that of the last
    // element. A duration of 0 with a chapter at 0 also leads to the probe.
    if (durationMs <= lastStart) {
        const std::optional<MediaStreamInfo> info = probeMediaStreams(tools, filePath);
        // The bounds keep the conversion to milliseconds within 64 bits: below 1e12 seconds the
        // product stays below 1e15. When the probe gives nothing usable, durationMs stays as it
        // was and the last chapter falls back to its own end or start.
        if (info && info->durationSec && std::isfinite(*info->durationSec) && *info->durationSec > 0 &&
            *info->durationSec < 1e12)
            durationMs = std::max(durationMs, std::llround(*info->durationSec * 1000));
    }

    // The real extension stays last because ffmpeg picks the output container by it: "talk.mp4"
    // gives "talk.chap.mp4", in the same folder.
    const QString temporaryPath = MediaFilePaths::withoutExtension(filePath) + QStringLiteral(".chap.") +
                                  MediaFilePaths::extension(filePath);
    const QString metadataPath = filePath + QStringLiteral(".ffmeta");

    {
        // A failed write is not reported here: ffmpeg then fails on the missing file.
        QSaveFile metadataFile(metadataPath);
        // The file appears under its final name at commit(), so ffmpeg, started after this block,
        // never reads a half-written one.
        if (metadataFile.open(QIODevice::WriteOnly)) {
            metadataFile.write(chapterMetadataContent(chapters, durationMs).toUtf8());
            (void)metadataFile.commit();
        }
    }

    // Global tags stay those of the media file ("-map_metadata 0"): taking them from the metadata
    // file, which has none, would wipe the title and artist embedded earlier in the chain.
    const bool embedded = FFmpegExecution::run(
        *ffmpeg, QStringList{QStringLiteral("-y"), QStringLiteral("-i"), MediaFilePaths::forFFmpeg(filePath),
                             QStringLiteral("-i"), MediaFilePaths::forFFmpeg(metadataPath),
                             QStringLiteral("-map_metadata"), QStringLiteral("0"), QStringLiteral("-map_chapters"),
                             QStringLiteral("1")} +
                     allStreamsArguments() +
                     QStringList{QStringLiteral("-c"), QStringLiteral("copy"), MediaFilePaths::forFFmpeg(temporaryPath)},
        control);
    // Removed before the result is looked at, so that the success path and both failure paths
    // leave it behind no more.
    MediaFilePaths::removeQuietly(metadataPath);
    if (!embedded) {
        // A run that failed midway can leave a partial output.
        MediaFilePaths::removeQuietly(temporaryPath);
        return std::unexpected(PostProcessError::ffmpegFailed(QStringLiteral("章节嵌入失败")));
    }
    if (auto replaced = MediaFilePaths::replaceFile(temporaryPath, filePath); !replaced) {
        platform::logLine(QStringLiteral("[Tarvio] 章节文件替换失败: %1").arg(replaced.error()));
        MediaFilePaths::removeQuietly(temporaryPath);
        return std::unexpected(PostProcessError::moveFileFailed(replaced.error()));
    }
    platform::logLine(QStringLiteral("[Tarvio] 已嵌入 %1 个章节标记").arg(chapters.size()));
    return {};
}

} // namespace DownloadPostprocessPipeline

PostProcessResult EmbedChaptersPP::run(PostProcessContext &context) const {
    if (context.chapters.isEmpty())
        return PostProcessResult::skipped(QStringLiteral("无章节信息"));
    const std::expected<void, PostProcessError> embedded =
        DownloadPostprocessPipeline::embedChapters(*m_tools, context.filePath, context.chapters, context.durationMs,
                                                   context.ffmpegControl());
    // This case must be tested before the general one below, which would report a missing ffmpeg
    // as a failure.
    if (!embedded && embedded.error().kind == PostProcessError::Kind::ffmpegNotFound)
        return PostProcessResult::skipped(QStringLiteral("未找到 FFmpeg，跳过章节嵌入"));
    if (!embedded)
        return PostProcessResult::failure(embedded.error());
    context.logs.append(QStringLiteral("[PP] 已嵌入 %1 个章节").arg(context.chapters.size()));
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
