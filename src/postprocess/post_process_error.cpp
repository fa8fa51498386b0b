/*
 * Gives each kind of post-processing failure its display text and holds the error's special
 * members.
 */
#include "postprocess/post_process_error.h"

namespace tarvio {

// Defaulted outside the class, so other files call these instead of expanding them inline.
PostProcessError::PostProcessError(const PostProcessError &other) = default;
PostProcessError::PostProcessError(PostProcessError &&other) noexcept = default;
PostProcessError &PostProcessError::operator=(const PostProcessError &other) = default;
PostProcessError &PostProcessError::operator=(PostProcessError &&other) noexcept = default;
PostProcessError::~PostProcessError() = default;

// A detail passed with any other kind than the first two is dropped from the text.
QString PostProcessError::description() const {
    switch (kind) {
    case Kind::ffmpegFailed:
        return QStringLiteral("FFmpeg 失败: ") + detail;
    case Kind::moveFileFailed:
        return QStringLiteral("文件移动失败: ") + detail;
    case Kind::subtitleDownloadFailed:
        return QStringLiteral("字幕下载失败");
    case Kind::subtitleEmbedFailed:
        return QStringLiteral("字幕嵌入失败");
    case Kind::subtitleConvertFailed:
        return QStringLiteral("字幕格式转换失败");
    case Kind::sponsorBlockRemoveFailed:
        return QStringLiteral("SponsorBlock 片段移除失败");
    case Kind::mergeFailed:
        return QStringLiteral("音视频合并失败");
    case Kind::transcodeFailed:
        return QStringLiteral("转码失败");
    case Kind::ffmpegNotFound:
        return QStringLiteral("未找到 FFmpeg");
    }
    // The switch has no default, so compilers can warn about a Kind without a text; only a value
    // outside the enumerators gets here.
    return detail;
}

} // namespace tarvio
