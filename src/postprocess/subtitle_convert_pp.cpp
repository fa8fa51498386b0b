/*
 * Converts the downloaded subtitle file to another format and makes the new file the context's
 * subtitle. Conversions between VTT and SRT are done on the text in this code; other pairs go to
 * ffmpeg, with the input format named by subtitleDemuxer. After success the source is listed as a
 * temporary file and the context points to the output, so later steps see the new file and the
 * chain deletes the old one. A failed conversion leaves both context fields as they were.
 * convertVttToSrt works on text in memory and strips tags, while run uses the file-based
 * convertVTTtoSRT, which keeps them.
 */
#include "postprocess/subtitle_convert_pp.h"

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

namespace tarvio {
namespace {

QStringList splitLines(const QString &text) {
    // CR LF is the first alternative so that it counts as one break. Split as two, it would put an
    // empty line after each line, and the converters take an empty line as the end of a cue.
    static const QRegularExpression lineBreak(
        QStringLiteral("\\r\\n|[\\n\\r\\x{000B}\\x{000C}\\x{0085}\\x{2028}\\x{2029}]"));
    return text.split(lineBreak);
}

std::optional<QString> readUtf8File(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so hasError means something only
    // afterwards. In stateless mode a sequence cut off at the end of the file is an error as well,
    // not a remainder held for more input.
    QString text = decoder.decode(file.readAll());
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

namespace DownloadPostprocessPipeline {

// Looks only for timing lines and the text below them. Header, notes and cue identifiers fall away
// because they lie outside a cue, and cues are numbered afresh from 1.
std::optional<QString> convertVttToSrt(const QString &webVtt) {
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    const QStringList lines = splitLines(webVtt);
    QString output;
    int cue = 1;
    qsizetype i = 0;
    while (i < lines.size()) {
        const QString &line = lines[i];
        if (!line.contains(QLatin1String("-->"))) {
            ++i;
            continue;
        }
        QString timing = line;
        // SRT writes the fraction after a comma: 00:00:01.500 becomes 00:00:01,500. The copy
        // leaves the source line as it is.
        timing.replace(QLatin1Char('.'), QLatin1Char(','));
        QStringList kept;
        for (const QString &piece : timing.split(QLatin1Char(' '))) {
            if (piece.contains(QLatin1String("-->")) || piece.contains(QLatin1Char(',')) ||
                piece.contains(QLatin1Char(':')))
                kept.append(piece);
        }
        output += QString::number(cue++) + QLatin1Char('\n') + kept.join(QLatin1Char(' ')) + QLatin1Char('\n');
        ++i;
        // Another timing line also ends the text, so a cue that follows without a blank line still
        // gets its own number. convertVTTtoSRT stops at empty lines only.
        while (i < lines.size() && !lines[i].isEmpty() && !lines[i].contains(QLatin1String("-->"))) {
            QString text = lines[i];
            text.remove(tag);
            // A line made up only of tags is dropped, since writing it out blank would end the SRT
            // cue too early.
            if (!text.trimmed().isEmpty())
                output += text + QLatin1Char('\n');
            ++i;
        }
        output += QLatin1Char('\n');
    }
    // Text without a single timing line is a failed conversion, not an empty subtitle.
    if (output.isEmpty())
        return std::nullopt;
    return output;
}

// Gives ffmpeg's demuxer name for a file extension without its dot, in upper or lower case. The
// two can differ: vtt is read by webvtt, and ssa shares the demuxer of ass.
std::optional<QString> subtitleDemuxer(const QString &extension) {
    const QString lower = extension.toLower();
    if (lower == QLatin1String("srt"))
        return QStringLiteral("srt");
    if (lower == QLatin1String("vtt"))
        return QStringLiteral("webvtt");
    if (lower == QLatin1String("ass") || lower == QLatin1String("ssa"))
        return QStringLiteral("ass");
    if (lower == QLatin1String("lrc"))
        return QStringLiteral("lrc");
    if (lower == QLatin1String("smi") || lower == QLatin1String("sami"))
        return QStringLiteral("sami");
    if (lower == QLatin1String("scc"))
        return QStringLiteral("scc");
    return std::nullopt;
}

} // namespace DownloadPostprocessPipeline

std::optional<QString> SubtitleConvertPP::convertVTTtoSRT(const QString &path) {
    const std::optional<QString> text = readUtf8File(path);
    if (!text)
        return std::nullopt;
    QStringList lines = splitLines(*text);
    if (!lines.isEmpty() && lines.first().startsWith(QLatin1String("WEBVTT"))) {
        lines.removeFirst();
        while (!lines.isEmpty() && lines.first().isEmpty())
            lines.removeFirst();
    }
    QString output;
    int cue = 1;
    qsizetype i = 0;
    while (i < lines.size()) {
        if (!lines[i].contains(QLatin1String("-->"))) {
            ++i;
            continue;
        }
        QString timing = lines[i];
        timing.replace(QLatin1Char('.'), QLatin1Char(','));
        // An arrow without a space on both sides does not split, and the line then passes through
        // as one piece. Of several arrows, only the parts around the first are kept.
        QStringList pieces = timing.split(QStringLiteral(" --> "));
        for (QString &piece : pieces)
            piece = piece.trimmed();
        output += QString::number(cue++) + QLatin1Char('\n') + pieces.mid(0, 2).join(QStringLiteral(" --> ")) +
                  QLatin1Char('\n');
        ++i;
        // Text lines are copied unchanged, tags included, up to the next empty line or the end of
        // the file.
        while (i < lines.size() && !lines[i].isEmpty())
            output += lines[i++] + QLatin1Char('\n');
        output += QLatin1Char('\n');
    }
    if (output.isEmpty())
        return std::nullopt;
    return output;
}

std::optional<QString> SubtitleConvertPP::convertSRTtoVTT(const QString &path) {
    std::optional<QString> text = readUtf8File(path);
    if (!text)
        return std::nullopt;
    // Blocks are separated by a blank line whatever the line ends: files written with CR LF
    // would otherwise come out as one block.
    text->replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Must follow the CR LF replacement. Done first, it would turn each CR LF into two line feeds,
    // and each line would become a block of its own.
    text->replace(QLatin1Char('\r'), QLatin1Char('\n'));
    static const QRegularExpression cueNumber(QStringLiteral("^[+-]?[0-9]+$"));
    QString output = QStringLiteral("WEBVTT\n\n");
    // Extra blank lines do no harm: three line feeds in a row leave an empty line at the head of
    // the next block, and it is removed there.
    for (const QString &block : text->split(QStringLiteral("\n\n"))) {
        QStringList lines = splitLines(block);
        lines.removeAll(QString());
        // Drops a lone number or a lone timing line. It also guarantees that index 1 exists when
        // the first line is a cue number.
        if (lines.size() < 2)
            continue;
        const qsizetype timingIndex = cueNumber.match(lines.first()).hasMatch() ? 1 : 0;
        QString timing = lines[timingIndex];
        timing.replace(QLatin1Char(','), QLatin1Char('.'));
        output += timing + QLatin1Char('\n');
        for (qsizetype i = timingIndex + 1; i < lines.size(); ++i)
            output += lines[i] + QLatin1Char('\n');
        output += QLatin1Char('\n');
    }
    // Without a usable block this is just the header, not nullopt, so an empty SRT file converts
    // to an empty VTT file.
    return output;
}

PostProcessResult SubtitleConvertPP::run(PostProcessContext &context) const {
    if (!context.downloadedSubtitlePath || !MediaFilePaths::exists(*context.downloadedSubtitlePath))
        return PostProcessResult::skipped(QStringLiteral("无已下载字幕文件"));
    const QString source = *context.downloadedSubtitlePath;
    const QString sourceExtension = MediaFilePaths::extension(source).toLower();
    const QString target = m_targetFormat.toLower();
    // Compared in lower case, so a source named .SRT counts as srt already.
    if (sourceExtension == target)
        return PostProcessResult::skipped(QStringLiteral("字幕已是目标格式 ") + m_targetFormat);
    const QString targetExtension = MediaFilePaths::safeExtension(m_targetFormat);
    if (targetExtension.isEmpty())
        return PostProcessResult::failure(PostProcessError::subtitleConvertFailed());
    const QString output = MediaFilePaths::withoutExtension(source) + QLatin1Char('.') + targetExtension;

    const bool vttToSrt = sourceExtension == QLatin1String("vtt") && target == QLatin1String("srt");
    const bool srtToVtt = sourceExtension == QLatin1String("srt") && target == QLatin1String("vtt");
    if (vttToSrt || srtToVtt) {
        const std::optional<QString> converted = vttToSrt ? convertVTTtoSRT(source) : convertSRTtoVTT(source);
        if (!converted)
            return PostProcessResult::failure(PostProcessError::subtitleConvertFailed());
        // QSaveFile puts the file in place only at commit, so each early return below leaves no
        // partial output behind.
        QSaveFile file(output);
        const QByteArray bytes = converted->toUtf8();
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            return PostProcessResult::failure(PostProcessError::subtitleConvertFailed());
        // Registered only once the output is in place, because the chain deletes the listed files
        // at its end, even after a failure. Listed earlier, the only copy of the subtitle could be
        // lost.
        context.temporaryFiles.append(source);
        context.downloadedSubtitlePath = output;
        context.logs.append((vttToSrt ? QStringLiteral("[SubtitleConvert] VTT → SRT: ")
                                      : QStringLiteral("[SubtitleConvert] SRT → VTT: ")) +
                            output);
        return PostProcessResult::success(output);
    }

    const std::optional<QString> demuxer = DownloadPostprocessPipeline::subtitleDemuxer(sourceExtension);
    if (!demuxer)
        return PostProcessResult::failure(PostProcessError::subtitleConvertFailed());
    // The input format is forced with -f, while the output format follows from the extension of
    // the output name. -y lets ffmpeg overwrite an existing file of that name.
    const FFmpegRunResult result =
        FFmpegExecution::run(*m_tools, {QStringLiteral("-y"), QStringLiteral("-f"), *demuxer, QStringLiteral("-i"),
                              MediaFilePaths::forFFmpeg(source), MediaFilePaths::forFFmpeg(output)},
                             context.ffmpegControl());
    // Tested before the exit code so that a missing ffmpeg gets its own error and not the general
    // conversion failure.
    if (result.isNotFound())
        return PostProcessResult::failure(PostProcessError::ffmpegNotFound());
    if (result.exitCode != 0) {
        // ffmpeg writes straight to the final name, unlike the QSaveFile path above, so a failed
        // run can leave a partial file there.
        MediaFilePaths::removeQuietly(output);
        return PostProcessResult::failure(PostProcessError::subtitleConvertFailed());
    }
    context.temporaryFiles.append(source);
    context.downloadedSubtitlePath = output;
    context.logs.append(QStringLiteral("[SubtitleConvert] %1 → %2: %3").arg(sourceExtension, m_targetFormat, output));
    return PostProcessResult::success(output);
}

} // namespace tarvio
