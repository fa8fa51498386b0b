#pragma once

#include "postprocess/post_processor.h"

#include <QString>

#include <memory>

namespace tarvio {

namespace platform {
class ToolLocator;
}

// Repairs a finished file by a stream-copy remux of all its streams (covers, subtitles and every
// audio track included; see allStreamsArguments) into the same kind of container: MP4-family
// files (mp4, m4a, m4v, mov, any case) also get their index moved to the front ("+faststart");
// Matroska files (mkv, webm) are rewritten as Matroska or WebM. The remux goes to
// "<file>.fixup.tmp", which then replaces the file in one rename; `filePath` stays the same.
//
// Never fails because of ffmpeg: a missing ffmpeg, a failed run or a run without output are
// skips that keep the file as it was and leave no temporary file. Skipped "文件不存在" for a
// missing file and "非需修复容器类型: <ext>" for other extensions. Fails with ffmpegFailed
// ("文件替换失败: <reason>") only when the replacement on disk fails. Runs the ffmpeg `tools`
// finds (never null).
class FixupPP final : public PostProcessor {
public:
    explicit FixupPP(std::shared_ptr<const platform::ToolLocator> tools, QString name = QStringLiteral("Fixup"))
        : m_name(std::move(name)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

    // The ffmpeg muxer for an MP4-family extension (lower case): "mp4" and "m4v" -> "mp4",
    // "m4a" -> "ipod", "mov" -> "mov".
    static QString mp4FamilyMuxer(const QString &lowerExtension);

private:
    PostProcessResult fixupMP4(const QString &path, const QString &lowerExtension, PostProcessContext &context) const;
    PostProcessResult fixupMatroska(const QString &path, const QString &lowerExtension, PostProcessContext &context) const;
    PostProcessResult replaceWithFixedFile(const QString &original, const QString &fixed, const QString &label,
                                           int exitCode, PostProcessContext &context) const;

    QString m_name;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
