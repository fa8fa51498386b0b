#include "postprocess/embed_chapters_pp.h"

#include "platform/log.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

#include <QSaveFile>

namespace tarvio {
namespace {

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
    QString content = QStringLiteral(";FFMETADATA1\n");
    for (qsizetype i = 0; i < chapters.size(); ++i) {
        const qint64 end = i + 1 < chapters.size() ? chapters[i + 1].startTimeMs : durationMs;
        content += QStringLiteral("[CHAPTER]\nTIMEBASE=1/1000\nSTART=%1\nEND=%2\ntitle=%3\n")
                       .arg(chapters[i].startTimeMs)
                       .arg(end)
                       .arg(escapedMetadataValue(chapters[i].title));
    }
    return content;
}

void embedChapters(const platform::ToolLocator &tools, const QString &filePath, const QList<VideoChapter> &chapters,
                   qint64 durationMs) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    if (!ffmpeg || chapters.isEmpty())
        return;

    const QString temporaryPath = MediaFilePaths::withoutExtension(filePath) + QStringLiteral(".chap.") +
                                  MediaFilePaths::extension(filePath);
    const QString metadataPath = filePath + QStringLiteral(".ffmeta");

    {
        // A failed write is not reported here: ffmpeg then fails on the missing file.
        QSaveFile metadataFile(metadataPath);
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
                     QStringList{QStringLiteral("-c"), QStringLiteral("copy"), MediaFilePaths::forFFmpeg(temporaryPath)});
    if (embedded) {
        if (auto replaced = MediaFilePaths::replaceFile(temporaryPath, filePath); replaced) {
            platform::logLine(QStringLiteral("[Tarvio] 已嵌入 %1 个章节标记").arg(chapters.size()));
        } else {
            platform::logLine(QStringLiteral("[Tarvio] 章节文件替换失败: %1").arg(replaced.error()));
            MediaFilePaths::removeQuietly(temporaryPath);
        }
    } else {
        MediaFilePaths::removeQuietly(temporaryPath);
    }
    MediaFilePaths::removeQuietly(metadataPath);
}

} // namespace DownloadPostprocessPipeline

PostProcessResult EmbedChaptersPP::run(PostProcessContext &context) const {
    if (context.chapters.isEmpty())
        return PostProcessResult::skipped(QStringLiteral("无章节信息"));
    DownloadPostprocessPipeline::embedChapters(*m_tools, context.filePath, context.chapters, context.durationMs);
    context.logs.append(QStringLiteral("[PP] 已嵌入 %1 个章节").arg(context.chapters.size()));
    return PostProcessResult::success();
}

} // namespace tarvio
