#pragma once

#include "postprocess/post_processor.h"
#include "sites/subtitle_track.h"
#include "storage/proxy_config.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

class CookieManager;
struct CoreServices;
class VideoSiteHandler;

namespace DownloadPostprocessPipeline {

// The largest subtitle answer that is fetched; a larger one is refused.
inline constexpr qint64 kMaxSubtitleBytes = 32 * 1024 * 1024;

// The file a subtitle of this track is saved as, before its extension:
// "<outputDir>/<baseName>.<languageCode>" plus ".auto" for automatic captions. The name part is
// one file name: path separators and NUL characters in the base name or the language code (which
// comes from the site) are removed, so the file always lands in `outputDir`.
QString subtitleFileStem(const SubtitleTrack &track, const QString &outputDir, const QString &baseName);

// Fetches the track's text where the handler says it lives (resolveSubtitleTarget) and saves
// it beside the media as UTF-8, atomically, replacing a file of the same name:
//  - "data:" URLs are decoded in place (Base64 when the header says ";base64", any case, and
//    the payload is strict Base64 of UTF-8 text; otherwise percent-decoding, the payload as it
//    stands when that fails);
//  - web URLs are fetched on the shared session (GET, 30 s time-out, the headers of the
//    handler's subtitle request profile with the cookies `cookieStore` holds for it (none when
//    null), the proxy of `proxy`, at most kMaxSubtitleBytes).
//    Only a 2xx answer with a UTF-8 body counts; otherwise the request is sent once more to log
//    the cause ("[Tarvio] 字幕 HTTP 失败: statusCode=<status>" or "... 请求异常") and nothing
//    is saved.
// Target "srt" saves <stem>.srt; "vtt", or any target whose text starts with "WEBVTT", is
// converted to SRT (<stem>.srt) when the conversion gives cues; otherwise the text is saved
// unchanged as <stem>.<target extension>. Returns the written path; nothing when no text was
// obtained, it was blank, or the file could not be written. Blocks for up to two fetches;
// `cancel` ends them early (nothing is saved then, and the second request is not sent).
std::optional<QString> downloadSubtitle(CookieManager *cookieStore, const ProxyConfig &proxy,
                                        const SubtitleTrack &track, const VideoSiteHandler &handler,
                                        const QString &outputDir, const QString &baseName,
                                        const platform::CancellationToken *cancel = nullptr);

} // namespace DownloadPostprocessPipeline

// Fetches the context's subtitle track beside the media. Skipped "无字幕配置" when the track, the
// handler, the folder or the base name is missing (empty texts count as given); fails with
// subtitleDownloadFailed when nothing was saved. On success `downloadedSubtitlePath` names the
// file. Fetches with the cookie store and the proxy settings of the services it was made with.
class SubtitleDownloadPP final : public PostProcessor {
public:
    explicit SubtitleDownloadPP(const CoreServices &services, QString name = QStringLiteral("SubtitleDownload"));
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

private:
    QString m_name;
    std::shared_ptr<CookieManager> m_cookieStore;
    ProxyConfig m_proxy;
};

} // namespace tarvio
