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

namespace DownloadOutputPipeline {

// The ffmpeg arguments that re-encode `filePath` into `outputPath` with H.264 video. The row is
// chosen by `targetExt`, compared exactly: "mp4" (x264 fast, CRF 23, AAC 192k), "mkv" (x264
// fast, CRF 23, audio copied), anything else (x264 and AAC at their defaults).
QStringList transcodeArguments(const QString &filePath, const QString &targetExt, const QString &outputPath);

// Re-encodes `filePath` into its sibling with the extension `targetExt` (returned unchanged,
// without a run, when that is the file itself) with the ffmpeg `tools` finds. Nothing when
// ffmpeg is missing or the run fails or passes the time limit; a partial output is deleted then.
// Blocks while ffmpeg runs.
std::optional<QString> transcodeVideo(const platform::ToolLocator &tools, const QString &filePath,
                                      const QString &targetExt, const FFmpegExecution::RunControl &control = {});

} // namespace DownloadOutputPipeline

// Re-encodes the current file into another container. Skipped "未指定目标格式" for an empty
// target and "已是目标格式" when the file's extension already is the target (ignoring case);
// fails with transcodeFailed for any ffmpeg problem (the source stays the context's file). On
// success the source goes to `temporaryFiles` and `filePath` becomes the new file. Runs the
// ffmpeg `tools` finds (never null).
class TranscodePP final : public PostProcessor {
public:
    TranscodePP(std::shared_ptr<const platform::ToolLocator> tools, QString targetExt,
                QString name = QStringLiteral("Transcode"))
        : m_name(std::move(name)), m_targetExt(std::move(targetExt)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    [[nodiscard]] const QString &targetExt() const { return m_targetExt; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    QString m_targetExt;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
