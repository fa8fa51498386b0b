#pragma once

#include <QString>

namespace tarvio {

// Why a post-processing step failed. The descriptions are fixed texts, shown as they are (they
// are not looked up in the string tables); the two kinds with a detail append it directly.
struct PostProcessError {
    enum class Kind {
        ffmpegFailed,            // "FFmpeg 失败: <detail>"
        moveFileFailed,          // "文件移动失败: <detail>"
        subtitleDownloadFailed,  // "字幕下载失败"
        subtitleEmbedFailed,     // "字幕嵌入失败"
        subtitleConvertFailed,   // "字幕格式转换失败"
        sponsorBlockRemoveFailed,// "SponsorBlock 片段移除失败"
        mergeFailed,             // "音视频合并失败"
        transcodeFailed,         // "转码失败"
        ffmpegNotFound,          // "未找到 FFmpeg"
    };

    Kind kind = Kind::ffmpegFailed;
    // Only for ffmpegFailed and moveFileFailed.
    QString detail;

    PostProcessError() = default;
    PostProcessError(Kind kind, QString detail = {}) : kind(kind), detail(std::move(detail)) {}
    // Out of line: g++ 12 reports a false "may be used uninitialized" when these are inlined
    // into the moves of a std::variant that holds the error.
    PostProcessError(const PostProcessError &other);
    PostProcessError(PostProcessError &&other) noexcept;
    PostProcessError &operator=(const PostProcessError &other);
    PostProcessError &operator=(PostProcessError &&other) noexcept;
    ~PostProcessError();

    [[nodiscard]] static PostProcessError ffmpegFailed(QString detail) { return {Kind::ffmpegFailed, std::move(detail)}; }
    [[nodiscard]] static PostProcessError moveFileFailed(QString detail) { return {Kind::moveFileFailed, std::move(detail)}; }

    [[nodiscard]] static PostProcessError subtitleDownloadFailed() { return Kind::subtitleDownloadFailed; }
    [[nodiscard]] static PostProcessError subtitleEmbedFailed() { return Kind::subtitleEmbedFailed; }
    [[nodiscard]] static PostProcessError subtitleConvertFailed() { return Kind::subtitleConvertFailed; }
    [[nodiscard]] static PostProcessError sponsorBlockRemoveFailed() { return Kind::sponsorBlockRemoveFailed; }
    [[nodiscard]] static PostProcessError mergeFailed() { return Kind::mergeFailed; }
    [[nodiscard]] static PostProcessError transcodeFailed() { return Kind::transcodeFailed; }
    [[nodiscard]] static PostProcessError ffmpegNotFound() { return Kind::ffmpegNotFound; }

    [[nodiscard]] QString description() const;

    friend bool operator==(const PostProcessError &, const PostProcessError &) = default;
};

} // namespace tarvio
