#pragma once

#include "postprocess/ffmpeg_execution.h"
#include "postprocess/post_processor.h"
#include "storage/proxy_config.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarvio {

namespace platform {
class SettingsStore;
class ToolLocator;
} // namespace platform

struct CoreServices;

namespace DownloadPostprocessPipeline {

// The largest cover image that is fetched; a larger answer is refused.
inline constexpr qint64 kMaxThumbnailBytes = 20 * 1024 * 1024;

// The extension (without dot) for a cover: from the content type when one of the image types
// is in it ("image/jpeg" and "image/jpg" -> jpg, png, webp, gif, bmp, "image/x-ms-bmp" -> bmp,
// "image/svg" -> svg; letter case ignored), else from the text after the last dot of the URL's
// last path segment, query included, when that is a known image extension ("jpeg" -> "jpg");
// "jpg" in every other case. Pure.
QString imageExtension(const QString &url, const std::optional<QString> &contentType);

// The image kind the bytes really hold, by their signature: "jpg", "png", "gif", "webp" or
// "bmp"; nothing for anything else (an HTML error page, an SVG text, a playlist). Pure.
std::optional<QString> imageFormatOfData(const QByteArray &head);
// The same for the start of a file; nothing when it cannot be read.
std::optional<QString> imageFormatOfFile(const QString &path);

// The URL the cover is fetched from: a plain "http://" URL is asked for over "https://"
// instead (unless turned off for tests, whose local server speaks plain HTTP).
QString thumbnailFetchUrl(const QString &url);
void setThumbnailHttpsUpgradeForTesting(bool upgrade);

// Converts an image with the ffmpeg `tools` finds, the output format following the target's
// extension. The source must be one of the raster kinds above (it is read with that kind's
// decoder only, so a file posing as an image cannot make ffmpeg open anything else). True when
// ffmpeg succeeded.
bool convertImage(const platform::ToolLocator &tools, const QString &sourcePath, const QString &targetPath,
                  const FFmpegExecution::RunControl &control = {});

// Fetches the cover at `url` (GET, 60 s time-out, no cookies or site headers, the proxy of
// `proxy`, at most kMaxThumbnailBytes) and writes it as `outputPath` with its extension replaced
// by the image's (see imageExtension). An answer outside 2xx, a failed transfer, or a body that
// is not a JPEG, PNG, GIF, WebP or BMP image writes nothing and gives nothing. With a
// `targetFormat` other than "original" and the written extension, the image is converted into
// that format beside it (convertImage with `tools`) and the original deleted; a failed
// conversion keeps and returns the original. Returns the written image's path. Blocks for the
// download and the conversion, both of which `cancel` ends early (nothing is written then).
std::optional<QString> downloadThumbnail(const ProxyConfig &proxy, const platform::ToolLocator &tools,
                                         const QString &url, const QString &outputPath,
                                         const std::optional<QString> &targetFormat,
                                         const platform::CancellationToken *cancel = nullptr);

// The ffmpeg arguments that put an image into a media file, writing to `outputPath`. MP4-family
// files (mp4, m4a, m4v, mov; any case) get the image as an extra picture stream marked as the
// cover: `imageVideoIndex` is that stream's index among the output's video streams (the number
// of video streams the media file has), 1 when unknown. Other files get it as an attachment
// with the MIME type "image/webp" for a .webp image and "image/jpeg" otherwise. With an
// `imageDemuxer` the picture input is read with that demuxer only. Pure.
QStringList thumbnailArguments(const QString &filePath, const QString &thumbnailPath, const QString &outputPath,
                               int imageVideoIndex = 1, const std::optional<QString> &imageDemuxer = std::nullopt);

// Embeds the image into the media file through "<name>.thumb.<ext>", which replaces the file in
// one rename, with the ffmpeg `tools` finds. MP4-family files take JPEG and PNG pictures only, so
// another kind is first converted to PNG (a temporary file that is removed afterwards). Reports
// nothing: without ffmpeg, with an image that is no known picture kind, or when a run fails, the
// file stays as it was and no temporary file remains. Logs "[Tarvio] 已嵌入缩略图" on success.
// Blocks while ffmpeg runs.
void embedThumbnail(const platform::ToolLocator &tools, const QString &filePath, const QString &thumbnailPath,
                    const FFmpegExecution::RunControl &control = {});

// Where the cover of a task is cached: <cachesFolder>/thumbnails/<taskId>.jpg, `cachesFolder`
// being the application's caches folder (AppPaths::caches). Creates the folder (a failure is
// ignored).
QString thumbnailCachePath(qint64 taskId, const QString &cachesFolder);

} // namespace DownloadPostprocessPipeline

// Fetches the context's cover (in the format of the setting "defaultCoverFormat", "original" by
// default) beside the file as "<file>.thumb.<ext>", embeds it and leaves the image to the
// chain's temporary files. Skipped "无缩略图 URL" without a URL and "缩略图下载失败" when nothing
// usable was fetched; otherwise success, whatever ffmpeg made of it. Never fails. Reads the
// setting, fetches through the proxy and runs the ffmpeg of the services it was made with, each
// time it runs.
class EmbedThumbnailPP final : public PostProcessor {
public:
    explicit EmbedThumbnailPP(const CoreServices &services, QString name = QStringLiteral("EmbedThumbnail"));
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    std::shared_ptr<const platform::ToolLocator> m_tools;
    std::shared_ptr<platform::SettingsStore> m_settings;
    ProxyConfig m_proxy;
};

} // namespace tarvio
