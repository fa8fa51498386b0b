#pragma once

#include "postprocess/post_processor.h"
#include "sites/parsed_video_info.h"

#include <QList>
#include <QString>

#include <memory>

namespace tarvio {

namespace platform {
class ToolLocator;
}

namespace DownloadPostprocessPipeline {

// The chapters as an ffmpeg metadata file (";FFMETADATA1" and one [CHAPTER] block per chapter,
// in list order, times in milliseconds). A chapter ends where the next one starts; the last one
// ends at `durationMs`, as given. Titles are escaped ('=', ';', '#', '\' and line feed get a
// backslash; NUL characters, which would cut the line, are dropped), so a title can never add
// lines or keys of its own. An empty list gives the header line alone.
QString chapterMetadataContent(const QList<VideoChapter> &chapters, qint64 durationMs);

// Remuxes the media file (stream copy, all streams, its own global tags kept) with the chapters
// from a metadata file written to "<file>.ffmeta"; the result "<name>.chap.<ext>" replaces the
// file in one rename, with the ffmpeg `tools` finds. Does nothing without ffmpeg or chapters.
// When the run fails the file stays as it was. Neither helper file remains afterwards. Blocks
// while ffmpeg runs.
void embedChapters(const platform::ToolLocator &tools, const QString &filePath, const QList<VideoChapter> &chapters,
                   qint64 durationMs);

} // namespace DownloadPostprocessPipeline

// Embeds the context's chapters. Skipped "无章节信息" without chapters; otherwise success,
// whatever ffmpeg made of it. Runs the ffmpeg `tools` finds (never null).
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
