#pragma once

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_processor.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

namespace platform {
class ToolLocator;
}

namespace DownloadPostprocessPipeline {

// The subtitle codec a container gets: "webvtt" for WebM, "mov_text" for the MP4 family (mp4,
// m4a, m4v, mov), which holds no other text subtitles, and "copy" for the rest (Matroska keeps
// SRT, ASS and WebVTT as they are). Extensions in any case.
QString subtitleCodec(const QString &mediaExtension);

// The language tag containers understand (ISO 639-2) for a site's language code: the primary
// subtag of a two-letter code or language tag ("en", "en-US", "zh-Hans") becomes its
// three-letter bibliographic code ("eng", "chi"); anything else stays as it is. MP4 files drop
// a two-letter language altogether.
QString subtitleLanguageTag(const QString &languageCode);

// Muxes the first stream of the subtitle file into the media file, keeping all its streams, as
// a new subtitle stream marked default and tagged with `language` (see subtitleLanguageTag)
// and, when not empty, `title` (MP4-family files, which keep no stream title, get it as the
// stream's handler name); the result "<name>.subtmp.<ext in lower case>" replaces the file in one rename.
// The subtitle file is read with the demuxer of its extension only (subtitleDemuxer). Runs the
// ffmpeg `tools` finds. False, with the media file unchanged and no temporary file left, when
// ffmpeg is missing, the subtitle kind is not one ffmpeg may read, or the run or the replacement
// fails. Blocks while ffmpeg runs.
bool embedSubtitle(const platform::ToolLocator &tools, const QString &filePath, const QString &subtitlePath,
                   const QString &language, const std::optional<QString> &title, const FFmpegExecution::RunControl &control = {});

} // namespace DownloadPostprocessPipeline

// Muxes the downloaded subtitle into the context's file, labelled with the track's language
// code and name. Skipped "无字幕文件可嵌入" without a downloaded subtitle or a track; fails with
// subtitleEmbedFailed when the muxing fails (the subtitle file then stays). On success the
// subtitle file goes to `temporaryFiles` and `downloadedSubtitlePath` is cleared. Runs the
// ffmpeg `tools` finds (never null).
class EmbedSubtitlePP final : public PostProcessor {
public:
    explicit EmbedSubtitlePP(std::shared_ptr<const platform::ToolLocator> tools,
                             QString name = QStringLiteral("EmbedSubtitle"))
        : m_name(std::move(name)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
