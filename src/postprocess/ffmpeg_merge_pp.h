#pragma once

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_process_error.h"
#include "postprocess/post_processor.h"

#include <QString>
#include <QStringList>

#include <expected>
#include <memory>

namespace tarvio {

namespace platform {
class ToolLocator;
}

namespace DownloadPostprocessPipeline {

// The ffmpeg arguments of one merge attempt: the first video stream of `videoPath` and the
// first audio stream of `audioPath` by stream copy into `outputPath` (overwritten), its
// container chosen by its extension.
QStringList mergeArguments(const QString &videoPath, const QString &audioPath, const QString &outputPath);

// Joins the first video stream of `videoPath` and the first audio stream of `audioPath` into
// `outputPath` by stream copy (no re-encoding; other streams are dropped), the container chosen
// by the output's extension. When that fails (a container that cannot hold a codec, a run past
// the time limit) it tries once more into the Matroska sibling (extension replaced by ".mkv"),
// and then removes the failed first output. Returns the merged file's path. Blocks while ffmpeg
// runs.
//
// ffmpeg is the one `tools` finds. Fails with ffmpegNotFound without ffmpeg (nothing is touched:
// a video without its sound is no result) and with mergeFailed when both attempts failed (no
// output of theirs is left).
//
// Never deletes or overwrites its inputs in place: an output path that names an input is written
// through a sibling that replaces it only once ffmpeg succeeded. So on failure both inputs are
// still there for a later merge. Cancelled through `control`, it fails with mergeFailed at once
// (no Matroska attempt follows).
[[nodiscard]] std::expected<QString, PostProcessError> mergeVideoAudio(const platform::ToolLocator &tools,
                                                                       const QString &videoPath,
                                                                       const QString &audioPath,
                                                                       const QString &outputPath,
                                                                       const FFmpegExecution::RunControl &control = {});

} // namespace DownloadPostprocessPipeline

// Merges the split video (`filePath`) and audio (`audioFilePath`) of a download into
// `mergeOutputPath` (or `filePath`). Skipped "无音频文件路径" without an audio file; fails with
// the merge's error (ffmpegNotFound, mergeFailed) when the merge fails: the inputs then stay on
// disk, out of `temporaryFiles`, and the context is unchanged. On success both inputs go to
// `temporaryFiles`, `filePath` becomes the merged file and `audioFilePath` is cleared. Runs the
// ffmpeg `tools` finds (never null).
class FFmpegMergePP final : public PostProcessor {
public:
    explicit FFmpegMergePP(std::shared_ptr<const platform::ToolLocator> tools,
                           QString name = QStringLiteral("FFmpegMerge"))
        : m_name(std::move(name)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
