#pragma once

#include "postprocess/post_processor.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace tarvio {

namespace platform {
class ToolLocator;
}

// Turns the current media file into an audio file beside it (same name, the codec's extension)
// and drops the video. Target codecs, compared exactly: "best" (stream copy into .m4a), "mp3",
// "aac", "opus", "flac", "wav"; any other name is passed to ffmpeg as the encoder and used as the
// extension.
//
// Skipped "输入文件不存在" when the file is missing. Fails with ffmpegNotFound without ffmpeg,
// and with ffmpegFailed ("退出码=<code> <last 200 characters of ffmpeg's output>") for a failed
// run or a run that left no output; the source then stays the context's file (a partial output
// is not removed). On success the source goes to `temporaryFiles` and `filePath` becomes the
// audio file. Runs the ffmpeg `tools` finds (never null).
class FFmpegExtractAudioPP final : public PostProcessor {
public:
    explicit FFmpegExtractAudioPP(std::shared_ptr<const platform::ToolLocator> tools,
                                  QString targetCodec = QStringLiteral("best"),
                                  QString name = QStringLiteral("ExtractAudio"))
        : m_name(std::move(name)), m_targetCodec(std::move(targetCodec)), m_tools(std::move(tools)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    [[nodiscard]] const QString &targetCodec() const { return m_targetCodec; }
    PostProcessResult run(PostProcessContext &context) const override;

    // The ffmpeg arguments between input and output for a codec, and the output extension.
    struct CodecChoice {
        QStringList arguments;
        QString extension;
        friend bool operator==(const CodecChoice &, const CodecChoice &) = default;
    };
    static CodecChoice codecChoice(const QString &targetCodec);

private:
    QString m_name;
    QString m_targetCodec;
    std::shared_ptr<const platform::ToolLocator> m_tools;
};

} // namespace tarvio
