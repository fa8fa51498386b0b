/*
 * Fetches a cover picture for a finished download and puts it into the media file with ffmpeg. The
 * step downloads the picture beside the media file, converts it when the settings ask for another
 * format, records it as a temporary file and then embeds it. File kinds are judged by signature
 * bytes, and that verdict also picks the demuxer ffmpeg is told to use for conversions and
 * MP4-family picture inputs. Each ffmpeg run writes a file of its own, and the media file is
 * replaced after a successful run. The one mutable global is the switch for the https upgrade.
 */
#include "postprocess/embed_thumbnail_pp.h"

#include "platform/log.h"
#include "platform/settings_store.h"
#include "postprocess/ffmpeg_execution.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/media_stream_info.h"
#include "postprocess/post_process_session.h"
#include "storage/core_services.h"
#include "storage/synchronous_data.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

#include <atomic>

namespace tarvio {
namespace {

// Set for connecting and for idle time alike. Neither bounds a transfer that keeps moving slowly,
// which is why there is a total limit as well.
constexpr int kThumbnailTimeoutMs = 60'000;
// A cover trickling in byte by byte must still end.
constexpr int kThumbnailTotalTimeoutMs = 180'000;

// Shared by the whole process and atomic, because a download may read it on another thread than
// the one that sets it.
std::atomic<bool> g_httpsUpgrade{true};

// Compares exactly, so "MP4" would not match; both callers lower the extension first.
bool isMP4Family(const QString &lowerExtension) {
    return lowerExtension == QLatin1String("mp4") || lowerExtension == QLatin1String("m4a") ||
           lowerExtension == QLatin1String("m4v") || lowerExtension == QLatin1String("mov");
}

// The ffmpeg demuxer that reads exactly one image of a kind and nothing else.
QString imageDemuxer(const QString &format) {
    // Expects a name given by imageFormatOfData. JPEG and GIF need their own cases because their
    // demuxers do not follow the "<kind>_pipe" pattern used below, where "png" becomes "png_pipe".
    if (format == QLatin1String("jpg"))
        return QStringLiteral("jpeg_pipe");
    if (format == QLatin1String("gif"))
        return QStringLiteral("gif");
    return format + QStringLiteral("_pipe");
}

// QSaveFile collects the data in a temporary file and renames it on commit. After a short write,
// commit is not reached and the destructor drops the temporary file, so `path` never holds half a
// picture.
bool writeFileAtomically(const QString &path, const QByteArray &data) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
}

} // namespace

namespace DownloadPostprocessPipeline {

QString imageExtension(const QString &url, const std::optional<QString> &contentType) {
    if (contentType) {
        static const std::pair<const char *, const char *> kTypes[] = {
            {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},  {"image/png", "png"},      {"image/webp", "webp"},
            {"image/gif", "gif"},  {"image/bmp", "bmp"}, {"image/x-ms-bmp", "bmp"}, {"image/svg", "svg"},
        };
        const QString lower = contentType->toLower();
        for (const auto &[type, extension] : kTypes) {
            // A substring match, so parameters and suffixes do no harm: "image/svg+xml;
            // charset=utf-8" gives "svg". A type outside the table, such as "text/html", falls
            // through to the URL.
            if (lower.contains(QLatin1String(type)))
                return QString::fromLatin1(extension);
        }
    }
    QString lastSegment = url;
    while (lastSegment.endsWith(QLatin1Char('/')))
        lastSegment.chop(1);
    lastSegment = lastSegment.mid(lastSegment.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = lastSegment.lastIndexOf(QLatin1Char('.'));
    // A dot in first place is a hidden file's name and not an extension, hence `> 0`.
    const QString extension = dot > 0 ? lastSegment.mid(dot + 1).toLower() : QString();
    if (extension == QLatin1String("jpeg"))
        return QStringLiteral("jpg");
    static const QStringList kKnown{QStringLiteral("jpg"), QStringLiteral("png"), QStringLiteral("webp"),
                                    QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("svg")};
    return kKnown.contains(extension) ? extension : QStringLiteral("jpg");
}

std::optional<QString> imageFormatOfData(const QByteArray &head) {
    if (head.startsWith("\xFF\xD8\xFF"))
        return QStringLiteral("jpg");
    if (head.startsWith("\x89PNG\r\n\x1A\n"))
        return QStringLiteral("png");
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a"))
        return QStringLiteral("gif");
    // RIFF is also the container of WAV and AVI; the four bytes after the size field, at offset 8,
    // tell WebP apart.
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP")
        return QStringLiteral("webp");
    // Plain text can begin with "BM" too, so two letters are not proof enough. The 18 bytes asked
    // for cover the last index read below, 17.
    if (head.size() >= 18 && head.startsWith("BM")) {
        // The size of the header that follows the file header names one of the known layouts.
        const auto byte = [&head](int i) { return quint32(quint8(head.at(i))); };
        // Little-endian: the bytes 28 00 00 00 (hex) give 40. Going through quint8 keeps bytes
        // from 0x80 up from being sign-extended.
        const quint32 infoSize = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
        if (infoSize == 12 || infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 64 ||
            infoSize == 108 || infoSize == 124)
            return QStringLiteral("bmp");
    }
    return std::nullopt;
}

std::optional<QString> imageFormatOfFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The longest check needs 18 bytes, so 32 suffice. An empty file gives an empty head, which
    // matches no signature.
    return imageFormatOfData(file.read(32));
}

QString thumbnailFetchUrl(const QString &url) {
    if (g_httpsUpgrade.load() && url.startsWith(QLatin1String("http://")))
        return QStringLiteral("https://") + url.mid(7);
    return url;
}

void setThumbnailHttpsUpgradeForTesting(bool upgrade) {
    g_httpsUpgrade.store(upgrade);
}

// The first bytes of the source choose the demuxer, whatever its name says. "-f" has to stand
// before "-i" to apply to the input, and "-frames:v 1" takes just the first picture of an animated
// GIF. A failed run may leave a partial target, which both callers delete.
bool convertImage(const platform::ToolLocator &tools, const QString &sourcePath, const QString &targetPath,
                  const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    const std::optional<QString> format = imageFormatOfFile(sourcePath);
    if (!ffmpeg || !format)
        return false;
    // "-update 1" writes the one frame to the name as given: a '%' in it is no number pattern.
    return FFmpegExecution::run(*ffmpeg, {QStringLiteral("-y"), QStringLiteral("-f"), imageDemuxer(*format),
                                          QStringLiteral("-i"), MediaFilePaths::forFFmpeg(sourcePath),
                                          QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-update"),
                                          QStringLiteral("1"), MediaFilePaths::forFFmpeg(targetPath)},
                                control);
}

std::optional<QString> downloadThumbnail(const ProxyConfig &proxy, const platform::ToolLocator &tools,
                                         const QString &url, const QString &outputPath,
                                         const std::optional<QString> &targetFormat,
                                         const platform::CancellationToken *cancel) {
    const QUrl fetchUrl(thumbnailFetchUrl(url), QUrl::StrictMode);
    // Strict parsing refuses malformed URLs, and the scheme check keeps "file:" and the like from
    // reaching the HTTP session.
    if (!fetchUrl.isValid() || fetchUrl.host().isEmpty() ||
        (fetchUrl.scheme() != QLatin1String("https") && fetchUrl.scheme() != QLatin1String("http")))
        return std::nullopt;

    platform::HttpRequest request;
    request.url = fetchUrl;
    request.connectTimeoutMs = kThumbnailTimeoutMs;
    request.idleTimeoutMs = kThumbnailTimeoutMs;
    request.totalTimeoutMs = kThumbnailTotalTimeoutMs;
    proxy.apply(request);
    const SynchronousResult response = requireSuccess(synchronousData(sharedSession(), request, kMaxThumbnailBytes, cancel));
    if (!response)
        return std::nullopt;

    std::optional<QString> contentType;
    if (const auto header = platform::headerValue(response->headers, "Content-Type"))
        contentType = QString::fromLatin1(*header);
    // Uses the URL as given, not the upgraded one; they differ in the scheme alone, which plays no
    // part in the extension.
    const QString extension = imageExtension(url, contentType);
    // A 200 answer can still be an error page or something else entirely: only real pictures
    // are kept, and only they ever reach ffmpeg.
    if (!imageFormatOfData(response->body.left(32))) {
        platform::logLine(QStringLiteral("[Tarvio] 缩略图内容不是可识别的图片，已忽略"));
        return std::nullopt;
    }

    // For "movie.mp4.thumb.jpg" the stem is "movie.mp4.thumb", so a WebP cover is written as
    // "movie.mp4.thumb.webp".
    const QString stem = MediaFilePaths::withoutExtension(outputPath);
    const QString written = stem + QLatin1Char('.') + extension;
    if (!writeFileAtomically(written, response->body))
        return std::nullopt;

    if (!targetFormat || targetFormat->isEmpty() || *targetFormat == QLatin1String("original") ||
        *targetFormat == extension)
        return written;
    // The format comes from a setting and becomes part of a path and of ffmpeg's choice of output,
    // so it goes through safeExtension first. When nothing is left of it, the downloaded picture
    // is kept as it is.
    const QString safeFormat = MediaFilePaths::safeExtension(*targetFormat);
    if (safeFormat.isEmpty())
        return written;
    const QString converted = stem + QLatin1Char('.') + safeFormat;
    if (!convertImage(tools, written, converted, {cancel, {}})) {
        MediaFilePaths::removeQuietly(converted);
        return written;
    }
    // Deleted only after the conversion succeeded, so a failure still leaves a picture to return.
    MediaFilePaths::removeQuietly(written);
    return converted;
}

QStringList thumbnailArguments(const QString &filePath, const QString &thumbnailPath, const QString &outputPath,
                               int imageVideoIndex, const std::optional<QString> &imageDemuxer) {
    const QString media = MediaFilePaths::forFFmpeg(filePath);
    const QString image = MediaFilePaths::forFFmpeg(thumbnailPath);
    const QString output = MediaFilePaths::forFFmpeg(outputPath);
    if (isMP4Family(MediaFilePaths::extension(filePath).toLower())) {
        QStringList arguments{QStringLiteral("-y"), QStringLiteral("-i"), media};
        // ffmpeg applies input options to the next "-i", so the demuxer must come after the media
        // input and right before the picture.
        if (imageDemuxer)
            arguments << QStringLiteral("-f") << *imageDemuxer;
        // "-map 1" follows the maps of input 0, which puts the picture behind the media file's own
        // streams. With one video stream there, the cover is the output's v:1; in a plain audio
        // file it is v:0. Everything is copied, not encoded again.
        arguments << QStringLiteral("-i") << image << allStreamsArguments(0) << QStringLiteral("-map")
                  << QStringLiteral("1") << QStringLiteral("-c") << QStringLiteral("copy")
                  << QStringLiteral("-disposition:v:%1").arg(imageVideoIndex) << QStringLiteral("attached_pic")
                  << output;
        return arguments;
    }
    const QString mimeType = MediaFilePaths::extension(thumbnailPath).toLower() == QLatin1String("webp")
                                 ? QStringLiteral("image/webp")
                                 : QStringLiteral("image/jpeg");
    // "-attach" is an output option, so the picture is no second input here, and the video index
    // and demuxer have no use in this branch.
    return QStringList{QStringLiteral("-y"), QStringLiteral("-i"), media} + allStreamsArguments(0) +
           QStringList{QStringLiteral("-attach"), image, QStringLiteral("-metadata:s:t"),
                       QStringLiteral("mimetype=") + mimeType, QStringLiteral("-c"), QStringLiteral("copy"), output};
}

void embedThumbnail(const platform::ToolLocator &tools, const QString &filePath, const QString &thumbnailPath,
                    const FFmpegExecution::RunControl &control) {
    const std::optional<QString> ffmpeg = findFFmpeg(tools);
    const std::optional<QString> format = imageFormatOfFile(thumbnailPath);
    if (!ffmpeg || !format)
        return;

    const QString mediaExtension = MediaFilePaths::extension(filePath);
    // "/d/a.mp4" gives "/d/a.thumb.mp4". The extension stays last because ffmpeg picks the
    // container from it, and the same folder lets the result be renamed over the media file.
    const QString temporaryPath =
        MediaFilePaths::withoutExtension(filePath) + QStringLiteral(".thumb.") + mediaExtension;
    QStringList arguments;
    QString convertedImage;
    if (isMP4Family(mediaExtension.toLower())) {
        QString image = thumbnailPath;
        QString imageFormat = *format;
        // Decided by content: a WebP picture named ".jpg" is converted as well. The result goes to
        // a name of its own, so "c.webp" becomes "c.embed.png" and the source stays for the
        // caller.
        if (imageFormat != QLatin1String("jpg") && imageFormat != QLatin1String("png")) {
            convertedImage = MediaFilePaths::withoutExtension(thumbnailPath) + QStringLiteral(".embed.png");
            if (!convertImage(tools, thumbnailPath, convertedImage, control)) {
                MediaFilePaths::removeQuietly(convertedImage);
                return;
            }
            image = convertedImage;
            imageFormat = QStringLiteral("png");
        }
        // The picture follows the media file's own video streams (none in an audio file).
        const std::optional<MediaStreamInfo> info = probeMediaStreams(tools, filePath);
        // When probing fails, one video stream is assumed, as in an ordinary video file. A wrong
        // count would put the cover mark on another stream than the picture.
        const int videoIndex = info ? int(info->count(QStringLiteral("video"))) : 1;
        arguments = thumbnailArguments(filePath, image, temporaryPath, videoIndex, imageDemuxer(imageFormat));
    } else {
        arguments = thumbnailArguments(filePath, thumbnailPath, temporaryPath);
    }

    // The media file is touched only after ffmpeg reported success. On the other paths the
    // temporary output is deleted.
    if (FFmpegExecution::run(*ffmpeg, arguments, control)) {
        if (auto replaced = MediaFilePaths::replaceFile(temporaryPath, filePath); replaced) {
            platform::logLine(QStringLiteral("[Tarvio] 已嵌入缩略图"));
        } else {
            platform::logLine(QStringLiteral("[Tarvio] 缩略图文件替换失败: %1").arg(replaced.error()));
            MediaFilePaths::removeQuietly(temporaryPath);
        }
    } else {
        MediaFilePaths::removeQuietly(temporaryPath);
    }
    MediaFilePaths::removeQuietly(convertedImage);
}

QString thumbnailCachePath(qint64 taskId, const QString &cachesFolder) {
    // A failed mkpath shows up only when the caller tries to write to the returned path. The name
    // ends in ".jpg" whatever kind of picture is stored there.
    const QString folder = cachesFolder + QStringLiteral("/thumbnails");
    (void)QDir().mkpath(folder);
    return folder + QStringLiteral("/%1.jpg").arg(taskId);
}

} // namespace DownloadPostprocessPipeline

// Keeps shared pointers to the tools and settings, not a reference to `services`, so the step does
// not depend on the lifetime of that struct.
EmbedThumbnailPP::EmbedThumbnailPP(const CoreServices &services, QString name)
    : m_name(std::move(name)), m_tools(services.tools), m_settings(services.settings),
      m_proxy(services.settings, services.secrets) {}

PostProcessResult EmbedThumbnailPP::run(PostProcessContext &context) const {
    if (!context.thumbnailUrl || context.thumbnailUrl->isEmpty())
        return PostProcessResult::skipped(QStringLiteral("无缩略图 URL"));
    const QString coverFormat =
        m_settings->stringValue(QStringLiteral("defaultCoverFormat"), QStringLiteral("original"));
    // The suffix is added to the full file name, so the covers of "movie.mp4" and "movie.mkv" do
    // not collide, nor does a cover with the "movie.thumb.mp4" that embedding writes.
    const std::optional<QString> image = DownloadPostprocessPipeline::downloadThumbnail(
        m_proxy, *m_tools, *context.thumbnailUrl, context.filePath + QStringLiteral(".thumb.jpg"), coverFormat,
        context.cancellation);
    if (!image)
        return PostProcessResult::skipped(QStringLiteral("缩略图下载失败"));
    // Recorded before embedding, so the picture is on the clean-up list however the ffmpeg run
    // ends.
    context.temporaryFiles.append(*image);
    DownloadPostprocessPipeline::embedThumbnail(*m_tools, context.filePath, *image, context.ffmpegControl());
    context.logs.append(QStringLiteral("[PP] 已嵌入缩略图"));
    return PostProcessResult::success(context.filePath);
}

} // namespace tarvio
