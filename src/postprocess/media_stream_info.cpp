/*
 * Learns a file's duration and streams from the text ffmpeg prints about its input. The probe runs
 * ffmpeg without an output and hands the error output to the parser, which walks it line by line
 * and collects only what belongs to input 0.
 */
#include "postprocess/media_stream_info.h"

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

#include <QRegularExpression>

#include <cmath>

namespace tarvio::DownloadPostprocessPipeline {

std::optional<MediaStreamInfo> parseMediaStreamInfo(const QString &ffmpegErrorOutput) {
    static const QRegularExpression inputLine(QStringLiteral(R"(^Input #(\d+),)"));
    static const QRegularExpression durationLine(
        QStringLiteral(R"(^\s*Duration: (?:(\d+):(\d{2}):(\d{2}(?:\.\d+)?)|N/A))"));
    static const QRegularExpression streamLine(
        QStringLiteral(R"(^\s*Stream #0:\d+(?:\[[^\]]*\])?(?:\(([^)]*)\))?: (Video|Audio|Subtitle|Data|Attachment):)"));
    // "\r\n" comes first so that it counts as one break; a lone "\r" also ends a line.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\r\\n]"));

    MediaStreamInfo info;
    bool inFirstInput = false;
    bool sawDuration = false;
    for (const QString &line : ffmpegErrorOutput.split(lineBreak)) {
        if (const QRegularExpressionMatch input = inputLine.match(line); input.hasMatch()) {
            inFirstInput = input.captured(1) == QLatin1String("0");
            continue;
        }
        if (!inFirstInput)
            continue;
        // Only the first duration counts. "01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5 seconds;
        // "N/A" matches with empty groups and leaves the duration unset.
        if (const QRegularExpressionMatch duration = durationLine.match(line); duration.hasMatch() && !sawDuration) {
            sawDuration = true;
            if (!duration.captured(1).isEmpty()) {
                const double seconds = duration.captured(1).toDouble() * 3600 + duration.captured(2).toDouble() * 60 +
                                       duration.captured(3).toDouble();
                if (std::isfinite(seconds))
                    info.durationSec = seconds;
            }
            continue;
        }
        if (const QRegularExpressionMatch stream = streamLine.match(line); stream.hasMatch()) {
            // The index is taken before the type is appended, so it is this stream's own position:
            // a picture after one video and one audio stream gets 2.
            if (line.endsWith(QLatin1String("(attached pic)")))
                info.attachedPictures.append(info.streamTypes.size());
            info.streamTypes.append(stream.captured(2).toLower());
            // Appended even when empty, which keeps languages and types aligned by index.
            info.streamLanguages.append(stream.captured(1));
        }
    }
    if (info.streamTypes.isEmpty())
        return std::nullopt;
    return info;
}

std::optional<MediaStreamInfo> probeMediaStreams(const platform::ToolLocator &tools, const QString &filePath) {
    if (!MediaFilePaths::exists(filePath))
        return std::nullopt;
    // Without an output ffmpeg only describes its input and exits with status 1.
    const FFmpegRunResult result = FFmpegExecution::run(
        tools, {QStringLiteral("-hide_banner"), QStringLiteral("-i"), MediaFilePaths::forFFmpeg(filePath)});
    // Only -1, meaning ffmpeg did not run, is rejected here; an unreadable file shows up as output
    // without stream lines, for which the parser returns nothing.
    if (result.exitCode == -1)
        return std::nullopt;
    return parseMediaStreamInfo(result.errorOutput);
}

} // namespace tarvio::DownloadPostprocessPipeline
