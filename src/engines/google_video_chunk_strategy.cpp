/*
 * Chooses request sizes, the connection count and the reaction to a 403 from the text of a
 * stream's URL alone. Each override first tests for the media CDN, directly or through
 * isRestrictedMobileYouTubeURL, and gives a neutral answer for other URLs. For mobile clients, the
 * query items `mime` and `itag` then select the size. Sizes are in bytes.
 */
#include "engines/google_video_chunk_strategy.h"

#include <QHash>
#include <QUrl>
#include <QUrlQuery>

namespace tarvio {
namespace {

constexpr qint64 k64KiB = 65'536;
constexpr qint64 k256KiB = 262'144;
constexpr qint64 k512KiB = 524'288;
constexpr qint64 k1MiB = 1'048'576;
constexpr qint64 k2MiB = 2'097'152;
constexpr qint64 k4MiB = 4'194'304;
constexpr qint64 k10MiB = 10'485'760;

constexpr char kMediaCdnHostSuffix[] = ".googlevideo.com";

// Keys are text and must match the URL's value exactly. Format "18" is not listed;
// preferredYouTubeChunkSize handles it before looking here.
const QHash<QString, int> &itagHeights() {
    // Initialised once, thread-safely, on first use; read-only afterwards.
    static const QHash<QString, int> table = [] {
        QHash<QString, int> heights;
        const auto add = [&](std::initializer_list<const char *> itags, int height) {
            for (const char *itag : itags)
                heights.insert(QString::fromLatin1(itag), height);
        };
        add({"160", "278", "394", "598"}, 144);
        add({"133", "242", "395"}, 240);
        add({"134", "243", "396"}, 360);
        add({"135", "244", "397"}, 480);
        add({"136", "247", "398"}, 720);
        add({"137", "248", "399"}, 1080);
        add({"271", "400"}, 1440);
        add({"313", "401"}, 2160);
        return heights;
    }();
    return table;
}

} // namespace

bool GoogleVideoChunkStrategy::isMediaCdnURL(const QString &url) {
    return url.contains(QLatin1String(kMediaCdnHostSuffix), Qt::CaseSensitive);
}

// Values come back percent-decoded, so "audio%2Fmp4" reads as "audio/mp4", which the "audio/" test
// in preferredYouTubeChunkSize needs.
std::optional<QString> GoogleVideoChunkStrategy::queryValue(const QString &name, const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || !parsed.hasQuery())
        return std::nullopt;
    const QUrlQuery query(parsed);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

bool GoogleVideoChunkStrategy::isRestrictedMobileYouTubeURL(const QString &url) {
    if (!isMediaCdnURL(url))
        return false;
    const auto client = queryValue(QStringLiteral("c"), url);
    if (!client)
        return false;
    // Case is ignored but the whole value must match: "android" counts, "ANDROID_X" does not.
    const QString upper = client->toUpper();
    return upper == QLatin1String("ANDROID") || upper == QLatin1String("IOS");
}

std::optional<int> GoogleVideoChunkStrategy::mobileYouTubeItagHeight(const QString &itag) {
    const auto &table = itagHeights();
    const auto it = table.constFind(itag);
    if (it == table.constEnd())
        return std::nullopt;
    return *it;
}

qint64 GoogleVideoChunkStrategy::preferredYouTubeChunkSize(const QString &url) {
    if (!isRestrictedMobileYouTubeURL(url))
        return k10MiB;
    const QString mime = queryValue(QStringLiteral("mime"), url).value_or(QString()).toLower();
    if (mime.startsWith(QLatin1String("audio/")))
        return k256KiB;
    const auto itag = queryValue(QStringLiteral("itag"), url);
    if (!itag)
        return k10MiB;
    if (*itag == QLatin1String("18"))
        return k4MiB;
    const auto height = mobileYouTubeItagHeight(*itag);
    if (!height)
        return k10MiB;
    // The limits rise and the first that fits wins, so their order matters: itag "136" is 720 high
    // and gets 2 MiB, while "271" at 1440 passes them all and gets 10 MiB.
    if (*height <= 144)
        return k256KiB;
    if (*height <= 240)
        return k512KiB;
    if (*height <= 480)
        return k1MiB;
    if (*height <= 720)
        return k2MiB;
    if (*height <= 1080)
        return k4MiB;
    return k10MiB;
}

qint64 GoogleVideoChunkStrategy::chunkSize(const QString &url) const {
    return isMediaCdnURL(url) ? preferredYouTubeChunkSize(url) : 0;
}

int GoogleVideoChunkStrategy::maxConnections(const QString &url, int defaultConnections) const {
    return isMediaCdnURL(url) ? 1 : defaultConnections;
}

std::optional<qint64> GoogleVideoChunkStrategy::nextChunkSizeAfter403(const QString &url,
                                                                      qint64 currentSize) const {
    // Stopping at 64 KiB ends the halving; above it the next size is strictly smaller, so repeated
    // calls come to an end.
    if (!isRestrictedMobileYouTubeURL(url) || currentSize <= k64KiB)
        return std::nullopt;
    const qint64 half = currentSize / 2;
    // Rounds the half down to a multiple of 64 KiB: 327680 halves to 163840 and becomes 131072.
    // For a size under 131072 the rounding gives 0, which the maximum lifts to 64 KiB.
    return std::max(k64KiB, half / k64KiB * k64KiB);
}

// The conditional applies to both tests together, so an unchunked stream gets 1 even on the media
// CDN.
qint64 GoogleVideoChunkStrategy::chunkRandomizationFloor(const QString &url, qint64 activeChunkSize) const {
    return activeChunkSize > 0 && isMediaCdnURL(url) ? k64KiB : 1;
}

} // namespace tarvio
