/*
 * Turns a Douyin address into video information by reading the JSON embedded in the site's mobile
 * share page. parse() runs the steps in order: find the video id, fetch the page, cut out the
 * router data, take its first item and build the result, stopping at the first error. The JSON
 * helpers return nothing for absent or unsuitable values, so missing optional fields do not end
 * the parse, while a missing id or an empty format list does. Apart from one shared HTTP client,
 * state lives within a single parse.
 */
#include "extractor/douyin_share_page_extractor.h"

#include "extractor/extractor_failure_codes.h"
#include "extractor/site_host_tables.h"
#include "platform/http_client.h"
#include "sites/download_planner.h"
#include "storage/localization.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>
#include <QVariant>

#include <cmath>
#include <limits>

namespace tarvio::DouyinSharePageExtractor {
namespace {

using Hosts = SiteHosts::Douyin;

// Serves as the cookie store's site key, as the site name of the result and as the author's name
// when the page gives none.
constexpr char kSiteKey[] = "douyin";
constexpr char kManifestSource[] = "douyin-share";
constexpr char kExtractorName[] = "DouyinSharePage";
// The page request, the size probe and the headers stored with each format all use this string, so
// the download presents itself as the same browser that read the page.
constexpr char kMobileUserAgent[] = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
                                    "(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
// The item members whose names the page data spells its own way.
constexpr char kStatisticsMember[] = "statistics";
constexpr char kPlayCountMember[] = "play_count";
constexpr char kDownloadAddressAlternative[] = "downloadAddr";

// The total limit lies above the idle one so that a server which keeps sending a little at a time
// is still cut off.
constexpr int kPageConnectTimeoutMs = 30'000;
constexpr int kPageIdleTimeoutMs = 30'000;
constexpr int kPageTotalTimeoutMs = 35'000;
// A failed probe costs only the known size of a format, so it is given less time than the page.
constexpr int kProbeConnectTimeoutMs = 20'000;
constexpr int kProbeIdleTimeoutMs = 20'000;
constexpr int kProbeTotalTimeoutMs = 25'000;
// A share page is a few hundred KiB; anything far larger is not one and is not kept in memory.
constexpr qint64 kMaxPageBytes = 16 * 1024 * 1024;

QString text(const char *utf8) { return QString::fromUtf8(utf8); }

VideoError pageError(const QString &message, UserFacingErrorCode code = UserFacingErrorCode::none) {
    return VideoError::parse(message, code);
}

// One client for the scraper's requests, so that connections to the site are reused.
platform::HttpClient &httpClient() {
    // Built on first use and shared by parses on different threads, so perform() has to bear
    // concurrent calls.
    static platform::HttpClient client;
    return client;
}

bool isWebURL(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// The request headers of every scraper request. The Cookie header is what the cookie store lets
// go to this URL for the site; a caller without cookies sends none.
platform::HttpHeaders requestHeaders(const QUrl &url, const CookieMap &cookies, const Environment &environment) {
    platform::HttpHeaders headers{{"User-Agent", QByteArray(kMobileUserAgent)}, {"Referer", siteHomePage().toUtf8()}};
    if (!cookies.isEmpty()) {
        // The cookies passed in act only as a switch: what is sent comes from the store. The store
        // is dereferenced only inside this branch, so an environment without one works as long as
        // the cookies are empty.
        if (const auto cookie = environment.cookieStore->cookieHeader(text(kSiteKey), url);
            cookie && !cookie->isEmpty())
            headers.append({"Cookie", cookie->toUtf8()});
    }
    return headers;
}

// Follows redirects, but the site's cookies never go on to another host (a short link leads to
// the share-page host; a stream URL to whatever CDN host the site picks) nor from https to http.
platform::HttpHooks redirectHooks() {
    platform::HttpHooks hooks;
    hooks.onRedirect = [](const platform::HttpResponseHead &redirect, platform::HttpRequest &next) {
        // Hosts have to match in full, so a sibling subdomain of the same site counts as another
        // host. Each hop is compared with the one just before it.
        const bool otherHost = next.url.host().compare(redirect.url.host(), Qt::CaseInsensitive) != 0;
        const bool downgraded = redirect.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                                next.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
        if (otherHost || downgraded)
            platform::removeHeader(next.headers, "Cookie");
        return true;
    };
    return hooks;
}

// A decimal integer with an optional sign and nothing else.
std::optional<qint64> parseDecimal(const QString &value) {
    // toLongLong() alone would skip leading blanks; the pattern refuses them, along with fractions
    // and units.
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    if (!pattern.match(value).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 number = value.toLongLong(&ok, 10);
    // Digits can match and still overflow: "9223372036854775808" is one above the largest qint64
    // and gives nothing.
    return ok ? std::optional(number) : std::nullopt;
}

// Whether the JSON reader kept the number as an exact integer (no fraction or exponent, in
// range); such numbers, ids above all, must not pass through a double.
bool isIntegerNumber(const QJsonValue &value) { return value.toVariant().typeId() == QMetaType::LongLong; }

std::optional<qint64> truncatedToInt64(double number) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double kLimit = 9223372036854775808.0;
    // The upper bound is exclusive and the lower inclusive, because -2^63 fits and 2^63 does not.
    // Casting a double outside this range would be undefined behaviour.
    if (!std::isfinite(number) || number >= kLimit || number < -kLimit)
        return std::nullopt;
    // Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3.
    return static_cast<qint64>(std::trunc(number));
}

QJsonObject objectMember(const QJsonObject &object, const char *name) {
    const QJsonValue value = object.value(QLatin1String(name));
    // An absent or wrongly typed member becomes an empty object, so lookups in it simply find
    // nothing and callers need no check.
    return value.isObject() ? value.toObject() : QJsonObject();
}

std::optional<QJsonValue> member(const QJsonObject &object, const char *name) {
    const QJsonValue value = object.value(QLatin1String(name));
    // Only an absent member gives nothing here. A JSON null is returned as a value, and the
    // converters below turn it into nothing.
    if (value.isUndefined())
        return std::nullopt;
    return value;
}

// The first of two member names that is present (even when null).
std::optional<QJsonValue> memberOrAlternative(const QJsonObject &object, const char *name, const char *alternative) {
    if (object.contains(QLatin1String(name)))
        return object.value(QLatin1String(name));
    return member(object, alternative);
}

// Default bit rates by the height that applies (absent counts as below 480).
int defaultAddressBitrate(std::optional<int> height) {
    // Each bound belongs to the higher step: 1080 gives 2,500,000 and 1079 gives 1,500,000.
    const int h = height.value_or(0);
    if (h >= 1080)
        return 2'500'000;
    if (h >= 720)
        return 1'500'000;
    if (h >= 480)
        return 900'000;
    return 600'000;
}
int defaultGearKilobits(std::optional<int> height) { return defaultAddressBitrate(height) / 1000; }

// A gear's rate is given in kilobits; one whose bit rate would not fit is treated like a gear
// without a rate.
int gearBitrate(std::optional<int> rateKilobits, std::optional<int> height) {
    if (rateKilobits) {
        // The product is formed in 64 bits before the range check: 3,000,000 kilobits would be
        // 3,000,000,000, which does not fit an int, so the default for the height is used.
        const qint64 bits = qint64(*rateKilobits) * 1000;
        if (bits >= std::numeric_limits<int>::min() && bits <= std::numeric_limits<int>::max())
            return static_cast<int>(bits);
    }
    return defaultGearKilobits(height) * 1000;
}

// JSON parsing has already resolved ordinary escapes, so these replacements catch text that was
// escaped twice. Every occurrence is replaced, for example "a\/playwm\/b" becomes "a/play/b".
QString rewrittenURL(QString url) {
    url.replace(QLatin1String("playwm"), QLatin1String("play"));
    url.replace(QLatin1String("\\u002F"), QLatin1String("/"));
    url.replace(QLatin1String("\\/"), QLatin1String("/"));
    return url;
}

void report(const ProgressCallback &progress, const QString &message) {
    if (progress)
        progress(message);
}

// The formats of one address, appended to `formats`.
struct FormatBuilder {
    // The first four members are references, so a builder must not outlive the call that supplied
    // them.
    const CookieMap &cookies;
    QMap<QString, qint64> &probed;
    const ProgressCallback &progress;
    const Environment &environment;
    // Shared by all add() calls: an address offered by both the main entry and a gear is kept
    // once, under the id it got first.
    QSet<QString> seen;
    QList<VideoStreamFormat> formats;

    // Looks for a size in three places, cheapest first: the page data, sizes already probed, then
    // a request to the server. A size below 1 counts as unknown at each of them.
    std::optional<qint64> sizeOf(const QString &url, const QJsonObject &addressObject) {
        // The page gives one size per address object, so all the mirrors in its list receive the
        // same value.
        if (const auto dataSize = int64Value(member(addressObject, "data_size")); dataSize && *dataSize >= 1)
            return dataSize;
        if (const auto known = probed.constFind(url); known != probed.cend() && known.value() >= 1)
            return known.value();
        // Only the first format may cost a request. add() appends right after asking, so one
        // builder sends at most one probe, however many gears and mirrors the page lists.
        if (!formats.isEmpty())
            return std::nullopt;
        report(progress, L(QStringLiteral("parse.step.douyinSize")));
        const auto size = probeContentLength(url, cookies, environment);
        if (size && *size >= 1) {
            // Failures are not stored; they are not repeated either, since the list is no longer
            // empty after the format is appended.
            probed.insert(url, *size);
            return size;
        }
        return std::nullopt;
    }

    void add(const std::optional<QJsonValue> &address, const QString &idPrefix, std::optional<int> width,
             std::optional<int> height, int bitrate) {
        // An address with no usable URL adds nothing, which is how an absent member passes through
        // without a check by the caller.
        const std::optional<QStringList> urls = urlList(address);
        if (!urls)
            return;
        // An address given as a bare string has no object around it, so its size cannot come from
        // the page.
        const QJsonObject addressObject = address && address->isObject() ? address->toObject() : QJsonObject();
        // The position counts skipped entries too, so ids can have gaps: with a duplicate in the
        // middle of three mirrors the ids end in 0 and 2.
        for (qsizetype position = 0; position < urls->size(); ++position) {
            const QString url = rewrittenURL(urls->at(position));
            // Compared after rewriting, so two spellings that end up as the same address count as
            // duplicates.
            if (url.isEmpty() || seen.contains(url))
                continue;
            seen.insert(url);

            VideoStreamFormat format;
            format.id = idPrefix + QString::number(position);
            format.container = QStringLiteral("mp4");
            format.mimeType = QStringLiteral("video/mp4");
            format.hasVideo = true;
            format.hasAudio = true;
            format.width = width;
            format.height = height;
            format.codec = QStringLiteral("h264");
            format.bitrate = bitrate;
            // Must run before the append below, because sizeOf() takes an empty list as its sign
            // that a probe is allowed.
            format.contentLength = sizeOf(url, addressObject);
            format.url = url;
            // No Cookie header is stored with the format, even when cookies went with the page
            // request.
            format.httpHeaders = QMap<QString, QString>{{QStringLiteral("User-Agent"), mobileUserAgent()},
                                                        {QStringLiteral("Referer"), siteHomePage()}};
            // True for the first format of the whole builder, so the order of the add() calls
            // decides the default.
            format.isDefault = formats.isEmpty();
            if (height)
                format.qualityNote = QString::number(*height) + QLatin1Char('p');
            format.streamingProtocol = StreamingProtocol::progressive;
            format.manifestSource = text(kManifestSource);
            format.sourcePreference = -1;
            formats.append(std::move(format));
        }
    }
};

} // namespace

Environment defaultEnvironment(std::shared_ptr<CookieManager> cookieStore) {
    return {SiteHosts::homeOriginOf(Hosts::kSharePage), std::move(cookieStore)};
}

QString mobileUserAgent() { return QString::fromLatin1(kMobileUserAgent); }

QString siteHomePage() { return SiteHosts::homePageOf(Hosts::kMain); }

QString sharePageURL(const QString &videoId, const Environment &environment) {
    // The id is inserted without escaping; parse() passes only digits taken from extractVideoID().
    return environment.sharePageOrigin + QStringLiteral("/share/video/") + videoId + QLatin1Char('/');
}

std::optional<QString> extractVideoID(const QString &url) {
    // Host names are escaped so that their dots match only dots. The patterns search anywhere in
    // the text, and the last one needs no particular host.
    const QString patterns[] = {
        QRegularExpression::escape(QLatin1String(Hosts::kMain)) + QStringLiteral(R"(/video/(\d+))"),
        QRegularExpression::escape(QLatin1String(Hosts::kSharePage)) + QStringLiteral(R"(/share/video/(\d+))"),
        QStringLiteral(R"(modal_id=(\d+))"),
    };
    // Order decides when several match: a main-site address with "/video/1?modal_id=2" gives 1.
    for (const QString &source : patterns) {
        const QRegularExpression pattern(source, QRegularExpression::CaseInsensitiveOption);
        if (!pattern.isValid())
            continue;
        const QRegularExpressionMatch match = pattern.match(url);
        if (match.hasMatch() && match.capturedStart(1) >= 0)
            return match.captured(1);
    }
    // Addresses without an id in their text, such as short links, end here, and parse() then
    // requests them as they are.
    return std::nullopt;
}

std::expected<QString, VideoError> fetchSharePageHTML(const QString &urlString, const CookieMap &cookies,
                                                      const Environment &environment) {
    const QUrl url(urlString);
    if (!isWebURL(url))
        return std::unexpected(pageError(text("无效的抖音链接")));

    platform::HttpRequest request;
    request.url = url;
    request.headers = requestHeaders(url, cookies, environment);
    request.connectTimeoutMs = kPageConnectTimeoutMs;
    request.idleTimeoutMs = kPageIdleTimeoutMs;
    request.totalTimeoutMs = kPageTotalTimeoutMs;

    platform::HttpHooks hooks = redirectHooks();
    QByteArray body;
    bool tooLarge = false;
    // The size is checked before the block is appended, so the body never grows past the limit.
    // Returning false stops the transfer, and the flag records why.
    hooks.onData = [&](const char *data, qint64 size) {
        if (body.size() + size > kMaxPageBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    const platform::HttpResult result = httpClient().perform(request, hooks);

    // Tested before the general failure branch so that a timeout keeps its own message and the
    // network code.
    if (result.error == platform::HttpError::TotalTimeout)
        return std::unexpected(pageError(text("抖音分享页请求超时"), UserFacingErrorCode::network));
    // Has to precede the general check as well: stopping the transfer ourselves could otherwise be
    // reported as an ordinary request failure.
    if (tooLarge)
        return std::unexpected(pageError(text("抖音分享页请求失败: 响应超过 %1 字节").arg(kMaxPageBytes)));
    if (!result.ok()) {
        const QString reason = result.errorText.isEmpty() ? platform::describe(result.error) : result.errorText;
        return std::unexpected(pageError(text("抖音分享页请求失败: ") + reason, ExtractorFailureCodes::fromHttpFailure(result.error)));
    }
    // A status from 300 to 399 passes this check, and the content of its body decides what
    // follows.
    if (result.status < 200 || result.status > 399)
        return std::unexpected(pageError(text("抖音分享页 HTTP %1").arg(result.status), ExtractorFailureCodes::fromHttpStatus(result.status)));

    // In stateless mode a sequence cut off at the end counts as an error instead of being held
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString html = decoder.decode(body);
    // Badly encoded text and an empty body end in the same error; hasError() means something only
    // after decode() has run.
    if (decoder.hasError() || html.isEmpty())
        return std::unexpected(pageError(text("抖音分享页响应为空")));
    return html;
}

std::optional<QJsonObject> extractRouterDataJSON(const QString &html) {
    // The first pattern runs up to the closing script tag, so a "};" inside a JSON string does not
    // end the match. The second stops at the first "};" and serves pages where more script follows
    // the data.
    static const char *const kPatterns[] = {
        R"(window\._ROUTER_DATA\s*=\s*(\{.*?\})\s*;?\s*</script>)",
        R"(window\._ROUTER_DATA\s*=\s*(\{.*?\})\s*;)",
    };
    for (const char *source : kPatterns) {
        // The dot has to match line breaks too, since the data may span several lines.
        const QRegularExpression pattern(QString::fromLatin1(source),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::DotMatchesEverythingOption);
        if (!pattern.isValid())
            continue;
        const QRegularExpressionMatch match = pattern.match(html);
        if (!match.hasMatch() || match.capturedStart(1) < 0)
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(match.captured(1).toUtf8(), &error);
        // A capture that was cut short fails to parse and the next pattern gets its turn: from
        // {"a":"x};y"}; the second one would take only {"a":"x}.
        if (error.error == QJsonParseError::NoError && document.isObject())
            return document.object();
    }
    return std::nullopt;
}

std::expected<QJsonObject, VideoError> parseAwemeItem(const QString &html) {
    const std::optional<QJsonObject> routerData = extractRouterDataJSON(html);
    if (!routerData)
        return std::unexpected(pageError(text("抖音分享页未包含视频数据")));

    const auto empty = [] { return std::unexpected(pageError(text("抖音分享页视频条目为空"))); };
    // "video_(id)/page" is one literal key of the page data, not a path of two levels or a
    // placeholder to fill in.
    const std::optional<QJsonValue> page =
        traverse(QJsonValue(*routerData), {QStringLiteral("loaderData"), QStringLiteral("video_(id)/page")});
    if (!page || !page->isObject())
        return empty();
    const QJsonValue info = page->toObject().value(QLatin1String("videoInfoRes"));
    if (!info.isObject())
        return empty();
    const QJsonValue items = info.toObject().value(QLatin1String("item_list"));
    if (!items.isArray() || items.toArray().isEmpty())
        return empty();
    // Later entries of the list are ignored, even when the first turns out to be no object.
    const QJsonValue first = items.toArray().first();
    if (!first.isObject())
        return empty();
    return first.toObject();
}

std::optional<QJsonValue> traverse(const std::optional<QJsonValue> &value, const QStringList &keys) {
    std::optional<QJsonValue> current = value;
    for (const QString &key : keys) {
        // Only objects are entered; an array or a plain value on the way ends the walk. With no
        // keys the starting value comes back unchanged.
        if (!current || !current->isObject())
            return std::nullopt;
        const QJsonValue next = current->toObject().value(key);
        if (next.isUndefined())
            return std::nullopt;
        current = next;
    }
    return current;
}

QString canonicalPageURL(const QString &url, const QJsonObject &item) {
    const std::optional<QString> id = stringValue(member(item, "aweme_id"));
    // The given address is kept when the item has no id, though buildParsedVideoInfo() then
    // refuses that item anyway.
    if (!id || id->isEmpty())
        return url;
    return SiteHosts::homeOriginOf(Hosts::kMain) + QStringLiteral("/video/") + *id;
}

std::optional<QString> stringValue(const std::optional<QJsonValue> &value) {
    if (!value)
        return std::nullopt;
    if (value->isString())
        return value->toString();
    if (value->isBool())
        return value->toBool() ? QStringLiteral("1") : QStringLiteral("0");
    if (value->isDouble()) {
        // A double holds integers exactly only up to 2^53, so a 19-digit id printed through one
        // could come out as a different id.
        if (isIntegerNumber(*value))
            return QString::number(value->toInteger());
        return QString::number(value->toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    return std::nullopt;
}

std::optional<qint64> int64Value(const std::optional<QJsonValue> &value) {
    if (!value)
        return std::nullopt;
    // Text is stricter than a number: "12.5" gives nothing, while the JSON number 12.5 gives 12.
    if (value->isString())
        return parseDecimal(value->toString());
    if (value->isBool())
        return value->toBool() ? 1 : 0;
    if (value->isDouble()) {
        if (isIntegerNumber(*value))
            return value->toInteger();
        return truncatedToInt64(value->toDouble());
    }
    return std::nullopt;
}

std::optional<int> intValue(const std::optional<QJsonValue> &value) {
    const std::optional<qint64> wide = int64Value(value);
    // A value too wide for int is dropped, not wrapped: 3000000000 gives nothing.
    if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*wide);
}

// Accepts an object with a list, a single string or a number. A returned list holds at least one
// entry and no empty ones, so callers may take first() unchecked.
std::optional<QStringList> urlList(const std::optional<QJsonValue> &value) {
    if (!value)
        return std::nullopt;
    // Dereferencing is sound because stringValue() has a result for every JSON number, and the
    // lambda is called for numbers only.
    const auto numberText = [](const QJsonValue &number) { return *stringValue(number); };
    QStringList urls;
    if (value->isObject()) {
        const QJsonObject object = value->toObject();
        QJsonValue list = object.value(QLatin1String("url_list"));
        // The second spelling is tried only when the first is not an array; an empty "url_list"
        // does not lead to "urlList".
        if (!list.isArray())
            list = object.value(QLatin1String("urlList"));
        if (!list.isArray())
            return std::nullopt;
        for (const QJsonValue &entry : list.toArray()) {
            if (entry.isString())
                urls.append(entry.toString());
            else if (entry.isDouble())
                urls.append(numberText(entry));
        }
    } else if (value->isString()) {
        urls.append(value->toString());
    } else if (value->isDouble()) {
        urls.append(numberText(*value));
    } else {
        return std::nullopt;
    }
    urls.removeAll(QString());
    if (urls.isEmpty())
        return std::nullopt;
    return urls;
}

// Collects formats from the main address, then from each gear, and from the download address only
// when those gave nothing.
QList<VideoStreamFormat> buildFormats(const QJsonObject &video, const QString &videoID, std::optional<int> width,
                                      std::optional<int> height, const CookieMap &cookies,
                                      QMap<QString, qint64> &probedContentLengths, const ProgressCallback &progress,
                                      const Environment &environment) {
    Q_UNUSED(videoID);
    // The values are matched by position, so their order must follow the builder's members; the
    // last two start as an empty set and an empty list.
    FormatBuilder builder{cookies, probedContentLengths, progress, environment, {}, {}};
    // Goes first so that its first address becomes the default format and the one that may be
    // probed.
    builder.add(member(video, "play_addr"), QStringLiteral("share-play-"), width, height,
                defaultAddressBitrate(height));

    const QJsonValue gears = video.value(QLatin1String("bit_rate"));
    if (gears.isArray()) {
        const QJsonArray list = gears.toArray();
        // The index of the original list goes into the id, so a skipped entry leaves a gap and
        // does not renumber the gears after it.
        for (qsizetype g = 0; g < list.size(); ++g) {
            if (!list.at(g).isObject())
                continue;
            const QJsonObject gear = list.at(g).toObject();
            std::optional<int> gearWidth = intValue(member(gear, "width"));
            // A gear without its own dimensions takes those of the video, and the resulting height
            // also picks its default bit rate.
            if (!gearWidth)
                gearWidth = width;
            std::optional<int> gearHeight = intValue(member(gear, "height"));
            if (!gearHeight)
                gearHeight = height;
            std::optional<int> rate = intValue(member(gear, "bit_rate"));
            if (!rate)
                rate = intValue(member(gear, "bitrate"));
            // A "play_addr" that is present but unusable yields no format; "playAddr" is read only
            // when the first name is absent.
            builder.add(memberOrAlternative(gear, "play_addr", "playAddr"), QStringLiteral("share-br%1-").arg(g),
                        gearWidth, gearHeight, gearBitrate(rate, gearHeight));
        }
    }

    if (builder.formats.isEmpty()) {
        builder.add(memberOrAlternative(video, "download_addr", kDownloadAddressAlternative),
                    QStringLiteral("share-download-"), width, height, defaultAddressBitrate(height));
    }
    // A member of a local object is not moved implicitly on return, so without std::move the list
    // would be copied.
    return std::move(builder.formats);
}

std::optional<qint64> probeContentLength(const QString &urlString, const CookieMap &cookies,
                                         const Environment &environment) {
    const QUrl url(urlString);
    if (!isWebURL(url))
        return std::nullopt;

    platform::HttpRequest request;
    request.url = url;
    // HEAD asks for the headers alone, so learning the size does not transfer the video.
    request.method = "HEAD";
    request.headers = requestHeaders(url, cookies, environment);
    request.connectTimeoutMs = kProbeConnectTimeoutMs;
    request.idleTimeoutMs = kProbeIdleTimeoutMs;
    request.totalTimeoutMs = kProbeTotalTimeoutMs;
    const platform::HttpResult result = httpClient().perform(request, redirectHooks());
    if (!result.ok() || result.status == 0)
        return std::nullopt;

    if (const auto length = platform::headerValue(result.headers, "Content-Length")) {
        const std::optional<qint64> size = parseDecimal(QString::fromLatin1(length->trimmed()));
        // A length of zero or an unreadable one is passed over, and Content-Range gets a chance to
        // name the total.
        if (size && *size > 0)
            return size;
    }
    if (const auto range = platform::headerValue(result.headers, "Content-Range"))
        return parseTotalSizeFromContentRange(QString::fromLatin1(*range));
    return std::nullopt;
}

std::optional<qint64> parseTotalSizeFromContentRange(const QString &contentRange) {
    const qsizetype slash = contentRange.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    QString rest = contentRange.mid(slash + 1);
    // Spaces and tabs are stripped by hand because parseDecimal() does not accept text that begins
    // with one.
    while (!rest.isEmpty() && (rest.front() == QLatin1Char(' ') || rest.front() == QLatin1Char('\t')))
        rest.remove(0, 1);
    while (!rest.isEmpty() && (rest.back() == QLatin1Char(' ') || rest.back() == QLatin1Char('\t')))
        rest.chop(1);
    if (rest.isEmpty() || rest == QLatin1String("*"))
        return std::nullopt;
    return parseDecimal(rest);
}

std::expected<ParsedVideoInfo, VideoError> buildParsedVideoInfo(const QJsonObject &item, const QString &pageUrl,
                                                                const CookieMap &cookies,
                                                                const ProgressCallback &progress,
                                                                const Environment &environment) {
    const std::optional<QString> id = stringValue(member(item, "aweme_id"));
    // Checked before any format is built, since building them can cost a network request.
    if (!id || id->isEmpty())
        return std::unexpected(pageError(text("抖音分享页缺少视频 ID")));

    // The id stands in only when the text is absent or of an unusable type; an empty text remains
    // an empty title.
    const QString title = stringValue(member(item, "desc")).value_or(*id);
    const QJsonObject author = objectMember(item, "author");
    const QString authorName = stringValue(member(author, "nickname")).value_or(text(kSiteKey));
    const std::optional<QString> secUid = stringValue(member(author, "sec_uid"));

    const QJsonObject video = objectMember(item, "video");
    const std::optional<int> durationMs = intValue(member(video, "duration"));
    int duration = 0;
    // Milliseconds become whole seconds, rounded down but not below 1 for a positive length: 999
    // gives 1, 1999 gives 1, 2500 gives 2. Absent, zero or negative values leave 0.
    if (durationMs && *durationMs >= 1)
        duration = *durationMs < 1000 ? 1 : *durationMs / 1000;
    const std::optional<int> width = intValue(member(video, "width"));
    const std::optional<int> height = intValue(member(video, "height"));
    const QJsonObject statistics = objectMember(item, kStatisticsMember);

    // Starts empty for each item, so sizes are not remembered from one parse to the next.
    QMap<QString, qint64> probedContentLengths;
    QList<VideoStreamFormat> formats =
        buildFormats(video, *id, width, height, cookies, probedContentLengths, progress, environment);
    if (formats.isEmpty())
        return std::unexpected(pageError(text("抖音分享页未找到可下载的视频地址")));

    ParsedVideoInfo info;
    info.videoId = *id;
    info.title = title;
    info.description = title;
    info.author = authorName;
    info.duration = duration;
    // The author's picture is used only when the cover yields no address at all.
    if (const auto cover = urlList(member(video, "cover")))
        info.thumbnailUrl = cover->first();
    else if (const auto avatar = urlList(member(author, "avatar_thumb")))
        info.thumbnailUrl = avatar->first();
    info.siteName = text(kSiteKey);
    info.pageUrl = pageUrl;
    info.isLive = false;
    info.liveStatus = LiveStatus::notLive;
    info.availability = VideoAvailability::public_;
    if (const auto created = int64Value(member(item, "create_time"))) {
        // Read as UTC so that the resulting day does not depend on the time zone of the machine.
        const QDateTime date = QDateTime::fromSecsSinceEpoch(*created, Qt::UTC);
        if (date.isValid())
            info.uploadDate = date.toString(QStringLiteral("yyyyMMdd"));
    }
    info.viewCount = int64Value(member(statistics, kPlayCountMember));
    info.likeCount = int64Value(member(statistics, "digg_count"));
    info.commentCount = int64Value(member(statistics, "comment_count"));
    info.channelId = secUid;
    // Without this id both page addresses stay unset, because there is nothing to build them from.
    if (secUid) {
        const QString userPage = SiteHosts::homeOriginOf(Hosts::kMain) + QStringLiteral("/user/") + *secUid;
        info.channelUrl = userPage;
        info.uploaderUrl = userPage;
    }
    info.uploaderId = stringValue(member(author, "unique_id"));
    if (!info.uploaderId)
        info.uploaderId = stringValue(member(author, "short_id"));
    info.extractor = text(kExtractorName);
    info.extractorKey = text(kExtractorName);

    // The formats have to be in place before the planner calls below, which read them from the
    // result; the local list must not be used after this move.
    info.formats = std::move(formats);
    info.qualities = DownloadPlanner::buildQualities(info.formats, duration, std::nullopt);
    info.qualitiesByContainer = DownloadPlanner::buildQualitiesByContainer(info.formats, duration);
    info.audioTracks = DownloadPlanner::buildAudioTrackOptions(info.formats, duration);

    const QByteArray meta = QJsonDocument(item).toJson(QJsonDocument::Compact);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString metaText = decoder.decode(meta);
    // An empty object stands in when decoding fails, so the field still holds valid JSON.
    info.metaJson = decoder.hasError() ? QStringLiteral("{}") : metaText;
    return info;
}

std::expected<ParsedVideoInfo, VideoError> parse(const QString &url, const CookieMap &cookies,
                                                 const ProgressCallback &progress, const Environment &environment) {
    report(progress, L(QStringLiteral("parse.step.douyinFallback")));
    const std::optional<QString> id = extractVideoID(url);
    // With an id the share page is requested directly. Without one the address itself is fetched,
    // and redirects may lead to the share page.
    const QString requestURL = id ? sharePageURL(*id, environment) : url;
    report(progress, L(QStringLiteral("parse.step.douyinRequest")));
    const auto html = fetchSharePageHTML(requestURL, cookies, environment);
    if (!html)
        return std::unexpected(html.error());
    report(progress, L(QStringLiteral("parse.step.douyinRead")));
    const auto item = parseAwemeItem(*html);
    if (!item)
        return std::unexpected(item.error());
    // The page address is rebuilt from the item's own id, so a short link is stored as the regular
    // video address.
    return buildParsedVideoInfo(*item, canonicalPageURL(url, *item), cookies, progress, environment);
}

} // namespace tarvio::DouyinSharePageExtractor
