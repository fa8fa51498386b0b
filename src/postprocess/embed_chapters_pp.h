#pragma once

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_process_error.h"
#include "postprocess/post_processor.h"
#include "sites/parsed_video_info.h"

#include <QList>
#include <QString>

#include <expected>
#include <memory>

namespace tarvio {

namespace platform {
class ToolLocator;
}

namespace DownloadPostprocessPipeline {

// The chapters as an ffmpeg metadata file (";FFMETADATA1" and one [CHAPTER] block per chapter,
// times in milliseconds), in time order (a stable sort by start, so a list in order keeps its
// order). A chapter ends where the next one starts; the last one ends at `durationMs` when that
// lies after its start, else at its own end when that does, else at its start. So no END ever
// lies before its START, which ffmpeg would refuse. Titles are escaped ('=', ';', '#', '\' and
// line feed get a backslash; NUL characters, which would cut the line, are dropped), so a title
// can never add lines or keys of its own. An empty list gives the header line alone.
QString chapterMetadataContent(const QList<VideoChapter> &chapters, qint64 durationMs);

// Remuxes the media file (stream copy, all streams, its own global tags kept) with the chapters
// from a metadata file written to "<file>.ffmeta"; the result "<name>.chap.<ext>" replaces the
// file in one rename, with the ffmpeg `tools` finds. A `durationMs` that is unknown (0) or does
// not reach past the last chapter's start is replaced by the file's own duration as ffmpeg
// reads it. Does nothing with an empty list. Fails with ffmpegNotFound without ffmpeg,
// ffmpegFailed when the run fails and moveFileFailed when the result cannot replace the file;
// the file then stays as it was. Neither helper file remains afterwards. Blocks while ffmpeg
// runs.
[[nodiscard]] std::expected<void, PostProcessError> embedChapters(const platform::ToolLocator &tools,
                                                                  const QString &filePath,
                                                                  const QList<VideoChapter> &chapters,
                                                                  qint64 durationMs,
                                                                  const FFmpegExecution::RunControl &control = {});

} // namespace DownloadPostprocessPipeline

// Embeds the context's chapters. Skipped "无章节信息" without chapters and
// "未找到 FFmpeg，跳过章节嵌入" without ffmpeg (the file is untouched, the chain goes on); fails
// with embedChapters' error when the chapters could not be written. Runs the ffmpeg `tools`
// finds (never null).
class EmbedChaptersPP final : public PostProcessor {
public:
    explicit EmbedChaptersPP(std::shared_ptr<const platform::ToolLocator> tools,
                             QString name = QStringLiteral("EmbedChapters"))
        : m_name(std::move(name)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
