#pragma once

#include "postprocess/post_processor.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

namespace platform {
class ToolLocator;
}

namespace DownloadPostprocessPipeline {

// WebVTT text as SRT, for fetched subtitles: every line holding "-->" starts a numbered cue
// whose timing line has its points turned into commas and keeps only the words with "-->", ","
// or ":" (times and cue settings); the cue's text runs to the next empty or timing line, with
// markup tags removed and lines left blank by that dropped. Lines break at LF, CR, CR LF, VT,
// FF, NEL, LS and PS. Nothing when no cue was found. Pure.
std::optional<QString> convertVttToSrt(const QString &webVtt);

// The ffmpeg demuxer for a subtitle file of this extension (any case): "srt", "webvtt" (vtt),
// "ass" (ass, ssa), "lrc", "sami" (smi, sami), "scc"; nothing for other kinds. Subtitle files
// come from outside, so ffmpeg is always told what to read: a file whose content poses as a
// playlist or a list of other files is never followed.
std::optional<QString> subtitleDemuxer(const QString &extension);

} // namespace DownloadPostprocessPipeline

// Converts the downloaded subtitle file into `targetFormat` (a file extension such as "srt",
// "vtt" or "ass") beside it. VTT -> SRT and SRT -> VTT are done here; other pairs by ffmpeg.
// Skipped "无已下载字幕文件" without a downloaded file and "字幕已是目标格式 <target>" when the
// file already has that extension (letter case ignored). Fails with subtitleConvertFailed when
// nothing could be converted (also for a source kind ffmpeg is not allowed to read) and with
// ffmpegNotFound without ffmpeg; source and context then stay as they were. On success the
// source goes to `temporaryFiles` and `downloadedSubtitlePath` names the new file. Runs the
// ffmpeg `tools` finds (never null).
class SubtitleConvertPP final : public PostProcessor {
public:
    SubtitleConvertPP(std::shared_ptr<const platform::ToolLocator> tools, QString targetFormat,
                      QString name = QStringLiteral("SubtitleConvert"))
        : m_name(std::move(name)), m_targetFormat(std::move(targetFormat)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    [[nodiscard]] const QString &targetFormat() const { return m_targetFormat; }
    PostProcessResult run(PostProcessContext &context) const override;

    // A WebVTT file as SRT: the "WEBVTT" header line and the empty lines after it are dropped;
    // each timing line (points turned into commas, the two times joined by " --> ", cue
    // settings kept) starts a numbered cue whose lines run unchanged, tags included, to the next
    // empty line. Nothing when the file is unreadable or not UTF-8, or holds no cue.
    static std::optional<QString> convertVTTtoSRT(const QString &path);
    // An SRT file as WebVTT: "WEBVTT", a blank line, then each block of at least two lines
    // (blocks are separated by a blank line; CR LF and CR count as line feeds) as its timing line
    // with commas turned into points and its text lines; cue numbers are dropped. Nothing when
    // the file is unreadable or not UTF-8.
    static std::optional<QString> convertSRTtoVTT(const QString &path);

private:
    QString m_name;
    QString m_targetFormat;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
