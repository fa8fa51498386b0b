#include "extractor/youtube_subtitle_request_support.h"

#include "sites/subtitle_track.h"

#include <QStringList>
#include <QUrl>

namespace tarvio::YouTubeSubtitleRequestSupport {
namespace {

constexpr char kSiteKey[] = "youtube";
constexpr char kWebOrigin[] = "https://www.youtube.com";
constexpr char kSubtitleUserAgent[] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                                      "(KHTML, like Gecko) Version/15.5 Safari/605.1.15";
constexpr char kFormatItem[] = "fmt";
constexpr char kFallbackExt[] = "vtt";

// The name of an encoded query item ("a%20b=c" -> "a b"); an item without "=" is all name.
QString decodedItemName(const QString &item) {
    const qsizetype equals = item.indexOf(QLatin1Char('='));
    const QString name = equals < 0 ? item : item.left(equals);
    return QUrl::fromPercentEncoding(name.toUtf8());
}

// `item` ("fmt=<ext>", encoded) stands in `text` as a whole query item: after "?" or "&" (or at
// the start) and followed by the end, "&" or "#". A longer value such as "fmt=vtt2" does not
// count.
bool containsWholeItem(const QString &text, const QString &item) {
    for (qsizetype at = text.indexOf(item); at >= 0; at = text.indexOf(item, at + 1)) {
        const bool startsItem = at == 0 || text.at(at - 1) == QLatin1Char('?') || text.at(at - 1) == QLatin1Char('&');
        const qsizetype end = at + item.size();
        const bool endsItem =
            end == text.size() || text.at(end) == QLatin1Char('&') || text.at(end) == QLatin1Char('#');
        if (startsItem && endsItem)
            return true;
    }
    return false;
}

// Rewrites the query of a URL that parsed. The text is cut by hand at the first "#" and the
// first "?" before it, as the URL grammar does, so that scheme, host, path, the kept items and
// the fragment come back byte for byte rather than re-normalised by a URL class.
QString withFormatItem(const QString &url, const QString &formatItem) {
    const qsizetype hash = url.indexOf(QLatin1Char('#'));
    const QString beforeFragment = hash < 0 ? url : url.left(hash);
    const QString fragment = hash < 0 ? QString() : url.mid(hash);

    const qsizetype question = beforeFragment.indexOf(QLatin1Char('?'));
    const QString base = question < 0 ? beforeFragment : beforeFragment.left(question);
    const QString query = question < 0 ? QString() : beforeFragment.mid(question + 1);

    QStringList items;
    if (!query.isEmpty()) {
        for (const QString &item : query.split(QLatin1Char('&'))) {
            if (decodedItemName(item) != QLatin1String(kFormatItem))
                items.append(item);
        }
    }
    items.append(formatItem);
    return base + QLatin1Char('?') + items.join(QLatin1Char('&')) + fragment;
}

} // namespace

const QMap<QString, QString> &subtitleHeaders() {
    static const QMap<QString, QString> headers{
        {QStringLiteral("Accept-Encoding"), QStringLiteral("identity")},
        {QStringLiteral("Origin"), QString::fromLatin1(kWebOrigin)},
        {QStringLiteral("Referer"), QString::fromLatin1(kWebOrigin) + QLatin1Char('/')},
    };
    return headers;
}

QString subtitleUserAgent() { return QString::fromLatin1(kSubtitleUserAgent); }

ResolvedTarget resolveTarget(const QString &url, const std::optional<QString> &originalExt,
                             const QString &preferredExt) {
    const QString preferred = preferredExt.trimmed();
    const QString stated = originalExt ? originalExt->trimmed() : QString();
    const QString ext = !preferred.isEmpty() ? preferred
                        : !stated.isEmpty()  ? stated
                                             : QString::fromLatin1(kFallbackExt);

    // Unreserved characters pass as they are, so ordinary extensions ("vtt", "srv3") read the
    // same; "&", "#" or "=" in an odd extension cannot split the query.
    const QString formatItem =
        QLatin1String(kFormatItem) + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(ext));

    if (QUrl(url, QUrl::StrictMode).isValid())
        return {withFormatItem(url, formatItem), ext};

    if (containsWholeItem(url, formatItem))
        return {url, ext};
    const QChar separator = url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    return {url + separator + formatItem, ext};
}

ResolvedTarget resolveTarget(const SubtitleTrack &track, const QString &preferredExt) {
    if (const auto variant = track.preferredVariant())
        return resolveTarget(variant->url, variant->ext, preferredExt);
    return resolveTarget(track.baseUrl, preferredExt, preferredExt);
}

std::optional<DownloadRequestProfile> buildRequestProfile(const QString &url,
                                                          const std::optional<QString> &extractorSourceId) {
    // Every extractor client's subtitles are served from the same address with the same
    // headers; the source id is accepted for the caller's symmetry only.
    Q_UNUSED(extractorSourceId);
    if (url.isEmpty())
        return std::nullopt;

    DownloadRequestProfile profile;
    profile.url = url;
    profile.sourceSite = QString::fromLatin1(kSiteKey);
    profile.streamingProtocolRaw = QStringLiteral("https");
    profile.httpHeaders = subtitleHeaders();
    profile.cookiePolicy = DownloadCookiePolicy::siteScoped;
    profile.userAgent = subtitleUserAgent();
    return profile;
}

} // namespace tarvio::YouTubeSubtitleRequestSupport
