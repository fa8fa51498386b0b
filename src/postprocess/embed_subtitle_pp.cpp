/*
 * Puts a downloaded subtitle file into the media file as one more stream, marked as default and
 * tagged with its language. The media file is probed first, which tells whether a subtitle in that
 * language is there already and which number the new stream will get. Codec and language tag are
 * chosen to suit the container, ffmpeg writes a temporary copy, and a rename puts it in place.
 * After success run() hands the subtitle file over to the context's temporary files, so later
 * steps no longer see it as waiting to be embedded.
 */
#include "postprocess/embed_subtitle_pp.h"

#include "platform/log.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/media_stream_info.h"
#include "postprocess/subtitle_convert_pp.h"

#include <QLocale>
#include <QRegularExpression>

namespace tarvio {

namespace DownloadPostprocessPipeline {

// WebM takes text subtitles as WebVTT and the MP4 family takes them as mov_text, so the stream is
// converted for these. Other containers, such as "MKV", get "copy" and keep the subtitle's own
// format.
QString subtitleCodec(const QString &mediaExtension) {
    const QString lower = mediaExtension.toLower();
    if (lower == QLatin1String("webm"))
        return QStringLiteral("webvtt");
    if (lower == QLatin1String("mp4") || lower == QLatin1String("m4a") || lower == QLatin1String("m4v") ||
        lower == QLatin1String("mov"))
        return QStringLiteral("mov_text");
    return QStringLiteral("copy");
}

QString subtitleLanguageTag(const QString &languageCode) {
    // Matches two letters alone or followed by "-" or "_" and anything: "en", "zh-Hans", "pt_BR".
    // A three-letter code such as "eng" does not match and is returned unchanged.
    static const QRegularExpression primary(QStringLiteral("^([A-Za-z]{2})(?:[-_].*)?$"));
    const QRegularExpressionMatch match = primary.match(languageCode);
    if (!match.hasMatch())
        return languageCode;
    const QLocale::Language language = QLocale::codeToLanguage(match.captured(1).toLower(), QLocale::ISO639Part1);
    // Two letters that name no known language are kept as given, so the tag is never lost.
    if (language == QLocale::AnyLanguage)
        return languageCode;
    // The bibliographic codes differ from the terminological ones for some languages: "zh-Hans"
    // gives "chi", not "zho", and "de" gives "ger", not "deu".
    const QString code = QLocale::languageToCode(language, QLocale::ISO639Part2B);
    return code.isEmpty() ? languageCode : code;
}

// True means the file holds a subtitle in this language, whether added now or found there. On
// false the media file has not been replaced.
bool embedSubtitle(const platform::ToolLocator &tools, const QString &filePath, const QString &subtitlePath,
                   const QString &language, const std::optional<QString> &title,
                   const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    if (!ffmpeg)
        return false;
    const std::optional<QString> demuxer = subtitleDemuxer(MediaFilePaths::extension(subtitlePath));
    if (!demuxer) {
        platform::logLine(QStringLiteral("[Tarvio] 字幕格式无法嵌入: %1").arg(subtitlePath));
        return false;
    }
    const QString mediaExtension = MediaFilePaths::extension(filePath);
    const QString temporaryPath =
        MediaFilePaths::withoutExtension(filePath) + QStringLiteral(".subtmp.") + mediaExtension.toLower();
    // The new stream comes after the subtitle streams the file already has; its disposition and
    // tags must not land on one of those.
    const std::optional<MediaStreamInfo> info = probeMediaStreams(tools, filePath);
    // Embedded once already (a run stopped after this step and done again): not a second time.
    if (info && info->has(QStringLiteral("subtitle"), subtitleLanguageTag(language))) {
        platform::logLine(QStringLiteral("[Tarvio] 字幕已在文件中，不再嵌入: %1").arg(filePath));
        // Reported as success so that run() clears away the subtitle file just as after a real
        // embedding.
        return true;
    }
    // Stream numbers start at 0, so with two subtitle streams present the new one is "s:2". If the
    // probe fails, 0 is assumed, which is right for a file without subtitles.
    const QString stream = QStringLiteral("s:%1").arg(info ? info->count(QStringLiteral("subtitle")) : 0);

    // The order matters. "-f" applies to the input after it, so it stands before the subtitle
    // file. The maps take the whole media file, remove its data streams (the "?" allows for there
    // being none) and add the subtitle last, which makes the number in `stream` correct. "-c:s"
    // follows "-c copy" to override it, and it covers the subtitle streams already in the file
    // too.
    QStringList arguments{QStringLiteral("-y"),
                          QStringLiteral("-i"),
                          MediaFilePaths::forFFmpeg(filePath),
                          QStringLiteral("-f"),
                          *demuxer,
                          QStringLiteral("-i"),
                          MediaFilePaths::forFFmpeg(subtitlePath),
                          QStringLiteral("-map"),
                          QStringLiteral("0"),
                          QStringLiteral("-map"),
                          QStringLiteral("-0:d?"),
                          QStringLiteral("-map"),
                          QStringLiteral("1:0"),
                          QStringLiteral("-c"),
                          QStringLiteral("copy"),
                          QStringLiteral("-c:s"),
                          subtitleCodec(mediaExtension),
                          QStringLiteral("-disposition:") + stream,
                          QStringLiteral("default"),
                          QStringLiteral("-metadata:s:") + stream,
                          QStringLiteral("language=") + subtitleLanguageTag(language)};
    if (title && !title->isEmpty()) {
        arguments << QStringLiteral("-metadata:s:") + stream << QStringLiteral("title=") + *title;
        // For mov_text the name is also written as the track's handler name, a field of the MP4
        // format itself.
        if (subtitleCodec(mediaExtension) == QLatin1String("mov_text"))
            arguments << QStringLiteral("-metadata:s:") + stream << QStringLiteral("handler_name=") + *title;
    }
    arguments << MediaFilePaths::forFFmpeg(temporaryPath);

    if (!FFmpegExecution::run(*ffmpeg, arguments, control)) {
        MediaFilePaths::removeQuietly(temporaryPath);
        return false;
    }
    if (auto replaced = MediaFilePaths::replaceFile(temporaryPath, filePath); !replaced) {
        platform::logLine(QStringLiteral("[Tarvio] 字幕文件替换失败: %1").arg(replaced.error()));
        MediaFilePaths::removeQuietly(temporaryPath);
        return false;
    }
    return true;
}

} // namespace DownloadPostprocessPipeline

PostProcessResult EmbedSubtitlePP::run(PostProcessContext &context) const {
    // Both are needed: the path gives the file to embed, the track its language and name.
    if (!context.downloadedSubtitlePath || !context.subtitleTrack)
        return PostProcessResult::skipped(QStringLiteral("无字幕文件可嵌入"));
    const QString subtitlePath = *context.downloadedSubtitlePath;
    const SubtitleTrack &track = *context.subtitleTrack;
    // On failure the context keeps the subtitle path and the file is not listed as temporary, so
    // the download is still at hand.
    if (!DownloadPostprocessPipeline::embedSubtitle(*m_tools, context.filePath, subtitlePath, track.languageCode,
                                                    track.languageName, context.ffmpegControl()))
        return PostProcessResult::failure(PostProcessError::subtitleEmbedFailed());
    // The file is not deleted here, just listed. Clearing the path afterwards keeps a later step
    // from using a file that is due for removal.
    context.temporaryFiles.append(subtitlePath);
    context.downloadedSubtitlePath.reset();
    context.logs.append(QStringLiteral("[PP] 字幕已嵌入: ") + track.languageCode);
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
