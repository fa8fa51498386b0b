#pragma once

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_processor.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarvio {

namespace platform {
class ToolLocator;
}

namespace DownloadPostprocessPipeline {

// The ffmpeg arguments that copy `filePath` into `temporaryPath` with these global tags, in this
// order: title, artist (both always, maybe empty), duration_ms (only a duration > 0), site (only
// a non-empty key), video_id (only a non-empty id). Values go in as they are: each "key=value"
// is one argument.
QStringList embedMetadataArguments(const QString &filePath, const QString &temporaryPath, const QString &title,
                                   const QString &author, std::optional<qint64> durationMs,
                                   const std::optional<QString> &siteKey, const std::optional<QString> &videoId);

// Writes the tags above into the media file by a stream copy of all its streams (see
// allStreamsArguments) into "<name>.meta.<ext>" beside it, which then replaces the file in one
// rename, with the ffmpeg `tools` finds. Reports nothing: without ffmpeg, or when the run fails
// or times out, the file stays as it was and the temporary file is removed. Blocks while ffmpeg
// runs. MP4-family containers keep only the tags they know (title, artist).
void embedMetadata(const platform::ToolLocator &tools, const QString &filePath, const QString &title,
                   const QString &author, std::optional<qint64> durationMs, const std::optional<QString> &siteKey,
                   const std::optional<QString> &videoId, const FFmpegExecution::RunControl &control = {});

} // namespace DownloadPostprocessPipeline

// Embeds the context's title, author, duration, site key and media id as container tags.
// Skipped "无标题信息" without a title; otherwise success, whatever ffmpeg made of it. Runs the
// ffmpeg `tools` finds (never null).
class EmbedMetadataPP final : public PostProcessor {
public:
    explicit EmbedMetadataPP(std::shared_ptr<const platform::ToolLocator> tools,
                             QString name = QStringLiteral("EmbedMetadata"))
        : m_name(std::move(name)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
