/*
 * Turns HLS media playlist text and parsed DASH segments into one form, an ordered list of
 * FragmentRef. For HLS, a single pass over the lines carries the key, byte range and sequence
 * number in force until a URI line or map tag makes an entry of them, with small helpers reading
 * the attributes, ranges and URLs. Refresh timing is read in a separate pass over the same kind of
 * text. Nothing is kept between calls, so each parse lists everything in the text and telling new
 * segments from old is left to the caller.
 */
#include "engines/fragment_plan_builder.h"

#include <QStringView>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvio::FragmentPlanBuilder {
namespace {

// These lengths include the colon. mid() cuts the tag off by them, so a wrong count would leave
// part of the tag in the first attribute name or in the range length.
constexpr qsizetype kKeyTagLength = 11;        // "#EXT-X-KEY:"
constexpr qsizetype kMapTagLength = 11;        // "#EXT-X-MAP:"
constexpr qsizetype kByteRangeTagLength = 17;  // "#EXT-X-BYTERANGE:"
// Serves both as the interval when none is asked for and as the longest one liveRefreshSeconds()
// returns.
constexpr double kDefaultLiveRefreshSeconds = 5;
constexpr double kMinLiveRefreshSeconds = 1;

// Plain decimal digits (surrounding white space allowed) that fit an unsigned 64-bit number.
std::optional<quint64> parseUnsigned(QStringView text) {
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const quint64 digit = quint64(c.unicode() - u'0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes,
        // while digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The same, limited to what a byte offset can be.
std::optional<qint64> parseOffset(QStringView text) {
    const auto value = parseUnsigned(text);
    if (!value || *value > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return qint64(*value);
}

// Builds the half-open range, so start 100 and length 50 give [100, 150). Empty and negative
// ranges are refused, and the limit is checked by subtraction because start + length could itself
// overflow a signed number.
std::optional<ByteRange> rangeOf(qint64 start, qint64 length) {
    if (start < 0 || length < 1 || start > std::numeric_limits<qint64>::max() - length)
        return std::nullopt;
    return ByteRange{start, start + length};
}

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// The match is case-sensitive; an address with an upper-case scheme goes through QUrl in the
// callers instead.
bool isHttpText(const QString &text) {
    return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
}

} // namespace

// Reads NAME=value pairs by jumping from one equals sign to the next. Names are trimmed and
// upper-cased, so lookups must use capitals; values are kept as written, and a repeated name keeps
// its last value. METHOD=AES-128,URI="k?a=1,2" gives two attributes, as a comma or equals sign
// inside quotes does not split the value.
QMap<QString, QString> parseM3U8Attributes(const QString &text) {
    QMap<QString, QString> attributes;
    const qsizetype length = text.size();
    qsizetype pos = 0;
    const auto trimmedName = [](QStringView name) {
        qsizetype first = 0;
        qsizetype last = name.size();
        while (first < last && (name[first] == u' ' || name[first] == u'\t'))
            ++first;
        while (last > first && (name[last - 1] == u' ' || name[last - 1] == u'\t'))
            --last;
        return name.mid(first, last - first).toString().toUpper();
    };
    while (pos <= length) {
        const qsizetype equals = text.indexOf(u'=', pos);
        if (equals < 0)
            break;
        const QString name = trimmedName(QStringView(text).mid(pos, equals - pos));
        const qsizetype valueStart = equals + 1;
        if (valueStart >= length) {
            attributes.insert(name, QString());
            break;
        }
        if (text[valueStart] == u'"') {
            const qsizetype close = text.indexOf(u'"', valueStart + 1);
            // With no closing quote, the rest of the text becomes the value and parsing ends.
            if (close < 0) {
                attributes.insert(name, text.mid(valueStart + 1));
                break;
            }
            attributes.insert(name, text.mid(valueStart + 1, close - valueStart - 1));
            pos = close + 1;
            if (pos < length && text[pos] == u',')
                ++pos;
            continue;
        }
        const qsizetype comma = text.indexOf(u',', valueStart);
        if (comma < 0) {
            attributes.insert(name, text.mid(valueStart));
            break;
        }
        attributes.insert(name, text.mid(valueStart, comma - valueStart));
        pos = comma + 1;
    }
    return attributes;
}

QString urljoin(const QString &base, const QString &path) {
    if (isHttpText(path))
        return path;
    const QUrl baseUrl(base);
    if (base.isEmpty() || !baseUrl.isValid())
        return path;
    const QUrl reference(path);
    if (!reference.isValid())
        return path;
    const QUrl resolved = baseUrl.resolved(reference);
    if (!resolved.isValid() || resolved.isEmpty())
        return path;
    return resolved.toString(QUrl::FullyEncoded);
}

QByteArray hexToData(const QString &hex) {
    // An odd digit count means a leading zero was left out, so it is put back to keep the pairs
    // aligned: "123" is read as 01 23.
    const QString digits = hex.size() % 2 == 1 ? QLatin1Char('0') + hex : hex;
    QByteArray bytes;
    bytes.reserve(digits.size() / 2);
    for (qsizetype i = 0; i + 1 < digits.size(); i += 2) {
        const int high = hexDigit(digits[i]);
        const int low = hexDigit(digits[i + 1]);
        if (high < 0 || low < 0)
            continue;
        bytes.append(char((high << 4) | low));
    }
    // Padding goes in front, which keeps the numeric value of a short IV in big-endian order: "1"
    // becomes fifteen zero bytes and then 01.
    if (bytes.size() < 16)
        bytes.prepend(QByteArray(16 - bytes.size(), '\0'));
    return bytes;
}

// The returned optional is always filled, so any key tag replaces the key before it. With
// METHOD=NONE only the method is set, and the entries that follow then carry no decryptInfo. For
// AES-128 the key's URL is resolved here, but the key bytes stay unset.
std::optional<HLSDecryptInfo> parseKeyTag(const QString &line, const QString &baseUrl) {
    const auto attributes = parseM3U8Attributes(line.mid(kKeyTagLength));
    HLSDecryptInfo info;
    info.method = attributes.value(QStringLiteral("METHOD"), QStringLiteral("NONE"));
    if (info.method != QLatin1String("AES-128"))
        return info;
    if (const auto uri = attributes.constFind(QStringLiteral("URI")); uri != attributes.cend())
        info.keyUrl = urljoin(baseUrl, *uri);
    if (const auto iv = attributes.constFind(QStringLiteral("IV")); iv != attributes.cend()) {
        // Without the 0x prefix the value is not taken and iv stays absent, which leaves the IV to
        // the media sequence number.
        if (iv->startsWith(QLatin1String("0x")) || iv->startsWith(QLatin1String("0X")))
            info.iv = hexToData(iv->mid(2));
    }
    return info;
}

// Reads <length>[@<start>]. Without a readable start, the range begins at offset, the end of the
// previous one: "1000@500" gives [500, 1500), and a following "200" with offset 1500 gives [1500,
// 1700).
std::optional<ByteRange> parseByteRange(const QString &line, qint64 offset) {
    const QStringList pieces = line.mid(kByteRangeTagLength).split(u'@', Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    const auto length = parseOffset(pieces[0]);
    if (!length)
        return std::nullopt;
    qint64 start = offset;
    if (pieces.size() > 1) {
        if (const auto explicitStart = parseOffset(pieces[1]))
            start = *explicitStart;
    }
    return rangeOf(start, *length);
}

std::optional<std::pair<QString, std::optional<ByteRange>>> parseMapTag(const QString &line, const QString &baseUrl) {
    const auto attributes = parseM3U8Attributes(line.mid(kMapTagLength));
    const QString uri = attributes.value(QStringLiteral("URI"));
    if (uri.isEmpty())
        return std::nullopt;
    std::optional<ByteRange> range;
    if (const auto value = attributes.constFind(QStringLiteral("BYTERANGE")); value != attributes.cend()) {
        const QStringList pieces = value->split(u'@', Qt::SkipEmptyParts);
        if (!pieces.isEmpty()) {
            if (const auto length = parseOffset(pieces[0])) {
                // A map range without a start begins at 0; unlike a segment's range, it does not
                // continue from the one before.
                const qint64 start = pieces.size() > 1 ? parseOffset(pieces[1]).value_or(0) : 0;
                range = rangeOf(start, *length);
            }
        }
    }
    return std::pair{urljoin(baseUrl, uri), range};
}

// Tags affect only the entries after them, so the order of lines matters. With media sequence 100,
// a map and two segments become indexes 0, 1 and 2, where the map has no sequence and the segments
// have 100 and 101. A refusal returns the error alone, without the entries read so far.
std::expected<QList<FragmentRef>, ManifestError> parseMediaPlaylist(const QString &text, const QString &playlistUrl) {
    QList<FragmentRef> entries;
    quint64 sequence = 0;
    std::optional<HLSDecryptInfo> currentKey;
    std::optional<ByteRange> pendingRange;
    qint64 runningOffset = 0;
    bool sawHeader = false;

    // Adds one entry and returns false, adding nothing, once the list is full. `segment` is false
    // for a map: it gets no sequence of its own, though an encrypted one still takes the current
    // number, that of the next segment, into its decryptInfo.
    const auto append = [&](QString url, std::optional<ByteRange> range, bool segment) -> bool {
        if (entries.size() >= kMaxPlaylistEntries)
            return false;
        FragmentRef entry;
        entry.index = int(entries.size());
        entry.url = std::move(url);
        entry.byteRange = range;
        // The entry's key: the current one when it decrypts, with the entry's sequence number
        // (kept bit for bit: the IV is that number as an unsigned 64-bit value).
        if (currentKey && currentKey->method == QLatin1String("AES-128")) {
            entry.decryptInfo = currentKey;
            entry.decryptInfo->mediaSequence = qint64(sequence);
        }
        if (segment)
            entry.sequence = qint64(sequence);
        entries.append(std::move(entry));
        return true;
    };
    const auto refused = [](ManifestError::Cause cause, const QString &detail, qint64 limit = 0) {
        return std::unexpected(ManifestError{ManifestError::Kind::invalidFormat, detail, cause, limit});
    };
    const auto tooMany = [&] {
        return refused(ManifestError::Cause::tooManyEntries,
                       QStringLiteral("播放列表超过 %1 个片段").arg(kMaxPlaylistEntries), kMaxPlaylistEntries);
    };
    const auto noHeader = [&] { return refused(ManifestError::Cause::notM3u, QStringLiteral("缺少 #EXTM3U 头")); };

    for (QStringView rawLine : QStringView(text).tokenize(u'\n')) {
        QString line = rawLine.trimmed().toString();
        // A byte order mark does not count as white space for trimmed(), so it has to be removed
        // by hand or the header test below would fail.
        if (!sawHeader && line.startsWith(QChar(0xfeff)))
            line = line.mid(1).trimmed();
        if (line.isEmpty())
            continue;
        if (!sawHeader) {
            if (!line.startsWith(QLatin1String("#EXTM3U")))
                return noHeader();
            sawHeader = true;
            continue;
        }
        if (line.startsWith(QLatin1String("#EXT-X-MEDIA-SEQUENCE:"))) {
            // A number that cannot be read counts as 0, the same as a playlist without the tag.
            sequence = parseUnsigned(QStringView(line).mid(22)).value_or(0);
        } else if (line.startsWith(QLatin1String("#EXT-X-KEY:"))) {
            currentKey = parseKeyTag(line, playlistUrl);
        } else if (line.startsWith(QLatin1String("#EXT-X-BYTERANGE:"))) {
            // The running offset moves on as soon as the tag is read, not at the URI line. A range
            // that cannot be read leaves both the offset and any pending range as they were.
            if (const auto range = parseByteRange(line, runningOffset)) {
                pendingRange = range;
                runningOffset = range->second;
            }
        } else if (line.startsWith(QLatin1String("#EXT-X-MAP:"))) {
            // A map without a URI is passed over. Its range touches neither runningOffset nor
            // pendingRange, so the segments around it keep their own byte positions.
            if (const auto map = parseMapTag(line, playlistUrl)) {
                if (!append(map->first, map->second, false))
                    return tooMany();
            }
        } else if (line.startsWith(QLatin1String("#EXT-X-STREAM-INF"))) {
            // The URIs of a master playlist name other playlists; going on would list those as
            // media fragments.
            return refused(ManifestError::Cause::masterPlaylist, QStringLiteral("这是主播放列表，不是媒体播放列表"));
        } else if (line.startsWith(u'#')) {
            // Durations are among the tags skipped here, so HLS entries have no duration;
            // playlistTiming() is what reads them.
            continue;
        } else {
            if (!append(urljoin(playlistUrl, line), pendingRange, true))
                return tooMany();
            ++sequence;  // unsigned: wraps instead of overflowing
            // A byte range belongs to one segment only; the next one needs a tag of its own or it
            // gets no range.
            pendingRange.reset();
        }
    }
    // Empty or blank text never reaches the header test inside the loop, so it is refused here. A
    // playlist with a header and no segments passes and gives an empty list.
    if (!sawHeader)
        return noHeader();
    // The total is known only after the last line, so it is filled in afterwards; it counts map
    // entries too.
    for (FragmentRef &entry : entries)
        entry.fragmentCount = int(entries.size());
    return entries;
}

// Takes the shorter of the asked interval and half the window, so that a refresh comes before the
// listed segments have all moved on, then keeps it within 1 to 5 seconds. Asked 4 with window 6
// gives 3; asked 10 without a window gives 5; window 1 gives 0.5, raised to 1.
double liveRefreshSeconds(std::optional<double> asked, std::optional<double> window) {
    double seconds = asked.value_or(kDefaultLiveRefreshSeconds);
    if (window)
        seconds = std::min(seconds, *window / 2);
    return std::clamp(seconds, kMinLiveRefreshSeconds, kDefaultLiveRefreshSeconds);
}

// Collects the summed segment durations, the target duration and whether the playlist is live. It
// does not check the header or refuse anything: text with neither an end tag nor the VOD type
// counts as live, and so does an EVENT playlist until its end tag appears.
PlaylistTiming playlistTiming(const QString &text) {
    // "#EXTINF:<seconds>[,<title>]" and "#EXT-X-TARGETDURATION:<seconds>".
    const auto seconds = [](QStringView value) -> std::optional<double> {
        bool ok = false;
        const double number = value.trimmed().toDouble(&ok);
        // Zero, negative, infinite and unreadable values count as absent, so they cannot distort
        // the sum or lead to a useless interval.
        if (!ok || !std::isfinite(number) || !(number > 0))
            return std::nullopt;
        return number;
    };
    PlaylistTiming timing;
    bool ended = false;
    for (QStringView rawLine : QStringView(text).tokenize(u'\n')) {
        const QStringView line = rawLine.trimmed();
        if (line.startsWith(QLatin1String("#EXTINF:"))) {
            // Cutting at the first comma drops the title: "4.5,News" adds 4.5. The sum stays
            // absent, rather than 0, until one usable duration has been read.
            if (const auto duration = seconds(line.mid(8).split(u',').front()))
                timing.listedSeconds = timing.listedSeconds.value_or(0) + *duration;
        } else if (line.startsWith(QLatin1String("#EXT-X-TARGETDURATION:"))) {
            timing.targetDuration = seconds(line.mid(22));
        } else if (line == QLatin1String("#EXT-X-ENDLIST") ||
                   (line.startsWith(QLatin1String("#EXT-X-PLAYLIST-TYPE:")) &&
                    line.mid(21).trimmed() == QLatin1String("VOD"))) {
            ended = true;
        }
    }
    timing.live = !ended;
    return timing;
}

// Maps parsed DASH segments onto the list form used for HLS. A segment's own URL wins over its
// path, which needs a base URL to be used. The segment's position becomes the sequence, which
// names it across manifest refreshes even when its place in the list shifts.
QList<FragmentRef> fragmentsFromDash(const QList<DashFragment> &fragments, const std::optional<QString> &baseUrl) {
    QList<FragmentRef> result;
    // Indexes and the fragment count are int, so a longer list is cut to what an int can hold.
    const int count = int(std::min<qsizetype>(fragments.size(), std::numeric_limits<int>::max()));
    for (int position = 0; position < count; ++position) {
        const DashFragment &fragment = fragments[position];
        QString url;
        if (fragment.url) {
            url = *fragment.url;
        } else if (fragment.path && baseUrl) {
            if (isHttpText(*fragment.path)) {
                url = *fragment.path;
            } else {
                const QUrl base(*baseUrl);
                const QUrl reference(*fragment.path);
                const QUrl resolved = base.isValid() && reference.isValid() ? base.resolved(reference) : QUrl();
                // When base and path do not resolve to a usable URL, the path is kept as written,
                // as urljoin() does.
                url = resolved.isValid() && !resolved.isEmpty() ? resolved.toString(QUrl::FullyEncoded)
                                                                : *fragment.path;
            }
        } else {
            continue;
        }
        FragmentRef entry;
        entry.index = position;
        entry.url = url;
        entry.duration = fragment.duration;
        entry.fragmentCount = count;
        entry.sequence = fragment.position;
        result.append(std::move(entry));
    }
    return result;
}

} // namespace tarvio::FragmentPlanBuilder
