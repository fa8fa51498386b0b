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

// Joins the first video stream of `videoPath` and the first audio stream of `audioPath` into
// `outputPath` by stream copy (no re-encoding; other streams are dropped), the container chosen
// by the output's extension. When that fails (a container that cannot hold a codec, a run past
// the time limit) it tries once more into the Matroska sibling (extension replaced by ".mkv"),
// and then removes the failed first output. Returns the merged file's path, or nothing when both
// attempts failed (their leftovers stay). Blocks while ffmpeg runs.
//
// ffmpeg is the one `tools` finds. Without ffmpeg the video file is moved to `outputPath`
// (whatever was there is deleted first) and returned: a video-only result; nothing when the move
// fails.
//
// Never deletes or overwrites its inputs in place: an output path that names an input is written
// through a sibling that replaces it only once ffmpeg succeeded.
std::optional<QString> mergeVideoAudio(const platform::ToolLocator &tools, const QString &videoPath,
                                       const QString &audioPath, const QString &outputPath);

} // namespace DownloadPostprocessPipeline

// Merges the split video (`filePath`) and audio (`audioFilePath`) of a download into
// `mergeOutputPath` (or `filePath`). Skipped "无音频文件路径" without an audio file; fails with
// mergeFailed when the merge fails (the inputs then stay and `filePath` is unchanged). On success
// both inputs go to `temporaryFiles`, `filePath` becomes the merged file and `audioFilePath` is
// cleared. Runs the ffmpeg `tools` finds (never null).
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
