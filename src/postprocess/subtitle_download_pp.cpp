/*
 * Turns a subtitle track's resolved target into text, from an inline data URL or over HTTP, and
 * writes that text beside the media. run() checks the context and hands over to
 * downloadSubtitle(), which logs the URL, obtains the text, rejects blank text and then picks the
 * file's extension. Both sources go through strictUtf8(), so undecodable bytes count as no text.
 * An empty optional is the failure signal at every stage, and run() turns it into a failed result
 * with the context unchanged.
 */
#include "postprocess/subtitle_download_pp.h"

#include "engines/download_request_headers.h"
#include "platform/log.h"
#include "postprocess/media_file_paths.h"
#include "postprocess/post_process_session.h"
#include "postprocess/subtitle_convert_pp.h"
#include "sites/video_site_handler.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"
#include "storage/synchronous_data.h"

#include <QSaveFile>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace tarvio {
namespace {

// Applies to connecting and to silence between bytes. A server sending one byte every 20 s stays
// within it, so the total limit below is what ends such an answer.
constexpr int kSubtitleTimeoutMs = 30'000;
// A subtitle trickling in byte by byte must still end.
constexpr int kSubtitleTotalTimeoutMs = 120'000;
constexpr qsizetype kUrlLogPiece = 500;
// A long data URL is not worth thousands of log lines.
constexpr qsizetype kMaxUrlLogPieces = 20;

std::optional<QString> strictUtf8(const QByteArray &bytes) {
    // Stateless makes a multi-byte sequence cut off at the end an error. Otherwise the decoder
    // would hold it back for a next call, and truncated text would pass.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString does the decoding. With auto
    // here, hasError() would be asked before anything was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Percent-decoding that refuses a '%' without two hexadecimal digits and a result that is not
// UTF-8.
std::optional<QString> strictPercentDecoded(const QString &text) {
    // Works on bytes because one character may span several escapes: "%C3%A9" becomes two bytes
    // that form a single letter. That is also why UTF-8 is checked after the loop and not per
    // escape.
    const QByteArray bytes = text.toUtf8();
    QByteArray decoded;
    decoded.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%') {
            decoded.append(bytes[i]);
            continue;
        }
        // Two more bytes must exist: "%41" (size 3, i = 0) passes and gives "A", while "%4" is
        // refused. The uchar casts matter because isxdigit is undefined for negative char values.
        if (i + 2 >= bytes.size() || !isxdigit(uchar(bytes[i + 1])) || !isxdigit(uchar(bytes[i + 2])))
            return std::nullopt;
        decoded.append(char(QByteArray::fromHex(bytes.mid(i + 1, 2)).at(0)));
        // Skips the two digits; the loop's own increment then passes the last of them.
        i += 2;
    }
    return strictUtf8(decoded);
}

// The text of a "data:" URL; nothing (after logging) when it cannot be decoded.
std::optional<QString> dataUrlText(const QString &url) {
    // The first comma ends the header, so later commas belong to the payload.
    const qsizetype comma = url.indexOf(QLatin1Char(','));
    if (comma < 0) {
        platform::logLine(QStringLiteral("[Tarvio] 字幕 data URL 解码失败"));
        return std::nullopt;
    }
    const QString header = url.left(comma);
    const QString payload = url.mid(comma + 1);
    if (header.contains(QLatin1String(";base64"), Qt::CaseInsensitive)) {
        const auto decoded =
            QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Characters outside Latin-1 cannot be Base64; toLatin1 would turn them into '?'.
        bool latin1 = true;
        for (const QChar c : payload)
            latin1 = latin1 && c.unicode() < 0x80;
        // A payload that is not strict Base64 falls through to percent-decoding below. One that
        // decodes but is not UTF-8 ends here with nothing, since its raw Base64 letters would be
        // useless as a subtitle.
        if (latin1 && decoded) {
            if (std::optional<QString> text = strictUtf8(*decoded))
                return text;
            platform::logLine(QStringLiteral("[Tarvio] 字幕 data URL 解码失败"));
            return std::nullopt;
        }
    }
    // A stray percent sign does not lose the subtitle: the payload "100% sure" fails strict
    // decoding and is returned as it stands.
    return strictPercentDecoded(payload).value_or(payload);
}

// What one subtitle fetch sends its requests with.
struct SubtitleFetch {
    CookieManager *cookieStore = nullptr;
    // Proxy, URL and profile are held by reference, so they must outlive the fetch.
    // downloadSubtitle() passes its own locals and parameters and blocks until the fetch is over.
    const ProxyConfig &proxy;
    const QUrl &url;
    const std::optional<DownloadRequestProfile> &profile;
    // Ends the fetch early; none: it runs to its time-out.
    const platform::CancellationToken *cancel = nullptr;
};

// Builds a fresh request on every call, so the diagnostic request in fetchedText() picks up the
// cookies the store holds by then.
platform::HttpRequest subtitleRequest(const SubtitleFetch &fetch) {
    platform::HttpRequest request;
    request.url = fetch.url;
    request.connectTimeoutMs = kSubtitleTimeoutMs;
    request.idleTimeoutMs = kSubtitleTimeoutMs;
    request.totalTimeoutMs = kSubtitleTotalTimeoutMs;
    const QMap<QString, QString> headers =
        DownloadRequestHeaders::build(fetch.url, fetch.profile, {}, fetch.cookieStore);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    fetch.proxy.apply(request);
    return request;
}

// A redirect of a subtitle request rebuilt as every media request's: the profile's headers stay
// on the subtitle's own origin, cookies come from the store for the new host.
decltype(platform::HttpHooks::onRedirect) subtitleRedirects(const SubtitleFetch &fetch) {
    // Captures copies of the profile and URL, so the hook does not depend on the references in
    // SubtitleFetch. The cookie store is still a plain pointer and must stay alive. givenFor
    // remains the first URL across several redirects, which keeps the origin comparison tied to
    // the subtitle's own address.
    return [cookies = fetch.cookieStore, profile = fetch.profile, givenFor = fetch.url](
               const platform::HttpResponseHead &head, platform::HttpRequest &next) {
        next = DownloadRequestHeaders::redirected(std::nullopt, next, head, profile, {}, cookies, givenFor);
        return true;
    };
}

// The text of a web subtitle; nothing (after logging the cause) when there is none.
std::optional<QString> fetchedText(const SubtitleFetch &fetch) {
    const SynchronousResult response =
        requireSuccess(synchronousData(DownloadPostprocessPipeline::sharedSession(), subtitleRequest(fetch),
                                       DownloadPostprocessPipeline::kMaxSubtitleBytes, fetch.cancel,
                                       subtitleRedirects(fetch)));
    if (response) {
        // A successful answer that is not UTF-8 also falls through to the diagnosis, so the log
        // may report status 200 as a failure.
        if (std::optional<QString> text = strictUtf8(response->body))
            return text;
    }
    // A cancelled fetch needs no explanation, and a second request would only delay the stop.
    if (fetch.cancel && fetch.cancel->isCancelled())
        return std::nullopt;
    // Asked once more only to tell why, with headers (and cookies) built afresh.
    const SynchronousResult diagnosis = synchronousData(DownloadPostprocessPipeline::sharedSession(),
                                                       subtitleRequest(fetch),
                                                       DownloadPostprocessPipeline::kMaxSubtitleBytes, nullptr,
                                                       subtitleRedirects(fetch));
    // Not passed through requireSuccess(), so an answer such as 404 keeps its status for the log;
    // an empty result means no usable answer came at all.
    if (!diagnosis)
        platform::logLine(QStringLiteral("[Tarvio] 字幕 HTTP 请求异常"));
    else
        platform::logLine(QStringLiteral("[Tarvio] 字幕 HTTP 失败: statusCode=%1").arg(diagnosis->status));
    return std::nullopt;
}

// QSaveFile writes to a temporary file and replaces the target on commit(). If opening, writing or
// committing fails, an existing file of that name keeps its content.
bool writeText(const QString &path, const QString &text) {
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    platform::logLine(QStringLiteral("[Tarvio] 字幕写入失败: %1").arg(path));
    return false;
}

// "../a" becomes "..a", which no longer leads out of the folder. A NUL would end the path early in
// system calls.
QString fileNamePart(QString text) {
    text.remove(QLatin1Char('/'));
    text.remove(QChar(0));
    return text;
}

} // namespace

namespace DownloadPostprocessPipeline {

// For base name "clip", language "en" and automatic captions in "/out" the stem is
// "/out/clip.en.auto". Callers append the extension instead of replacing one, because ".en" or
// ".auto" would be taken for it.
QString subtitleFileStem(const SubtitleTrack &track, const QString &outputDir, const QString &baseName) {
    QString name = fileNamePart(baseName) + QLatin1Char('.') + fileNamePart(track.languageCode);
    if (track.category == SubtitleCategory::automaticCaptions)
        name += QStringLiteral(".auto");
    return outputDir + QLatin1Char('/') + name;
}

std::optional<QString> downloadSubtitle(CookieManager *cookieStore, const ProxyConfig &proxy,
                                        const SubtitleTrack &track, const VideoSiteHandler &handler,
                                        const QString &outputDir, const QString &baseName,
                                        const platform::CancellationToken *cancel) {
    const SubtitleDownloadTarget target = handler.resolveSubtitleTarget(track);
    // Lower case lets a target of "SRT" or "VTT" match the comparisons further down.
    const QString extension = MediaFilePaths::safeExtension(target.ext.toLower());

    // Split into pieces, the URL would no longer be recognised as one by the log: its user
    // information goes first.
    const QString shownURL = platform::withoutUserInfo(target.url);
    platform::logLine(QStringLiteral("[Tarvio] 字幕下载 URL(%1字符):").arg(shownURL.size()));
    // Rounds up: 1200 characters give (1200 + 499) / 500 = 3 pieces, the last holding 200. With
    // 10200 characters there are 21 pieces, of which 20 are logged and 200 characters are reported
    // as left out.
    const qsizetype pieces = (shownURL.size() + kUrlLogPiece - 1) / kUrlLogPiece;
    for (qsizetype i = 0; i < std::min(pieces, kMaxUrlLogPieces); ++i)
        platform::logLine(
            QStringLiteral("[Tarvio]   URL[%1]: %2").arg(i).arg(shownURL.mid(i * kUrlLogPiece, kUrlLogPiece)));
    if (pieces > kMaxUrlLogPieces)
        platform::logLine(QStringLiteral("[Tarvio]   URL 其余 %1 字符未记录")
                              .arg(shownURL.size() - kMaxUrlLogPieces * kUrlLogPiece));

    std::optional<QString> text;
    if (target.url.startsWith(QLatin1String("data:"))) {
        text = dataUrlText(target.url);
    } else {
        // Relative addresses, missing hosts and schemes other than http and https end here, before
        // a request or its headers are built.
        const QUrl url(target.url, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
            return std::nullopt;
        const std::optional<DownloadRequestProfile> profile = handler.buildSubtitleRequestProfile(track);
        text = fetchedText({cookieStore, proxy, url, profile, cancel});
    }
    if (!text)
        return std::nullopt;

    // Used for the blank test and to find "WEBVTT" behind leading white space; what gets saved or
    // converted is the untrimmed text.
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) {
        platform::logLine(QStringLiteral("[Tarvio] 字幕内容为空"));
        return std::nullopt;
    }
    platform::logLine(QStringLiteral("[Tarvio] 字幕内容: %1 字节").arg(text->toUtf8().size()));

    const QString stem = subtitleFileStem(track, outputDir, baseName);
    const QString srtPath = stem + QStringLiteral(".srt");
    // Tested before the WEBVTT check, so text declared as "srt" is saved unchanged whatever it
    // starts with.
    if (extension == QLatin1String("srt")) {
        if (!writeText(srtPath, *text))
            return std::nullopt;
        platform::logLine(QStringLiteral("[Tarvio] 字幕已下载: %1 → SRT").arg(track.languageCode));
        return srtPath;
    }
    // Content counts as well as the extension: a "txt" target starting with "WEBVTT" is converted
    // too. Without cues, control falls through and the text is kept under the target's own
    // extension.
    if (extension == QLatin1String("vtt") || trimmed.startsWith(QLatin1String("WEBVTT"))) {
        const std::optional<QString> srt = convertVttToSrt(*text);
        if (srt && !srt->isEmpty()) {
            if (!writeText(srtPath, *srt))
                return std::nullopt;
            platform::logLine(QStringLiteral("[Tarvio] 字幕已下载: %1 → SRT (%2 bytes)")
                                  .arg(track.languageCode)
                                  .arg(srt->toUtf8().size()));
            return srtPath;
        }
    }
    const QString path = stem + QLatin1Char('.') + extension;
    if (!writeText(path, *text))
        return std::nullopt;
    platform::logLine(QStringLiteral("[Tarvio] 字幕已下载: %1 → %2").arg(track.languageCode, path));
    return path;
}

} // namespace DownloadPostprocessPipeline

// The step shares ownership of the cookie store, which keeps the raw pointer that run() passes on
// valid during the fetch.
SubtitleDownloadPP::SubtitleDownloadPP(const CoreServices &services, QString name)
    : m_name(std::move(name)), m_cookieStore(services.cookieStore), m_proxy(services.settings, services.secrets) {}

PostProcessResult SubtitleDownloadPP::run(PostProcessContext &context) const {
    // The optionals are dereferenced below, so all of them must be set by this point.
    if (!context.subtitleTrack || !context.subtitleHandler || !context.subtitleOutputDir ||
        !context.subtitleBaseName)
        return PostProcessResult::skipped(QStringLiteral("无字幕配置"));
    const std::optional<QString> path = DownloadPostprocessPipeline::downloadSubtitle(
        m_cookieStore.get(), m_proxy, *context.subtitleTrack, *context.subtitleHandler, *context.subtitleOutputDir,
        *context.subtitleBaseName, context.cancellation);
    if (!path)
        return PostProcessResult::failure(PostProcessError::subtitleDownloadFailed());
    context.downloadedSubtitlePath = *path;
    context.logs.append(QStringLiteral("[PP] 字幕已下载: ") + context.subtitleTrack->languageCode);
    return PostProcessResult::success(*path);
}

} // namespace tarvio
