/*
 * Decides what a direct download is called, which extension it gets and whether a response looks
 * like a file at all. Text from headers and URLs is decoded first and cleaned afterwards, because
 * decoding can bring forth separators and control characters that were hidden in escapes. A name
 * comes from Content-Disposition or the URL and then passes the sanitiser; the extension is taken
 * from that name, the URL or the MIME type, and the download decision weighs header, type and
 * extension in a fixed order. The functions share no changing state, only constant tables built on
 * first use.
 */
#include "sites/direct_http_file_rules.h"

#include <QHash>
#include <QStringDecoder>
#include <QStringList>

namespace tarvio {

namespace {

// An extension longer than this is not kept whole when a long name is cut.
constexpr int kMaxKeptExtensionBytes = 16;

// The stateless decoder treats a sequence cut off at the end as an error instead of waiting for
// more input. The single byte E9 therefore fails as UTF-8 and is read as Latin-1 "é"; Latin-1
// gives every byte a character, so the fallback cannot fail.
QString decodeHeaderBytes(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return QString::fromLatin1(bytes);
    return text;
}

// Same test as above without the Latin-1 fallback, so that callers can keep their undecoded text
// instead.
std::optional<QString> strictUtf8(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Works on bytes, not characters, because one character may be spread over several escapes:
// "%C3%A9" gives the bytes C3 A9, which only together are "é" in UTF-8. A "+" is copied as it is,
// not turned into a space.
std::optional<QByteArray> percentDecodedBytes(const QByteArray &encoded) {
    QByteArray out;
    out.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded.at(i);
        if (c != '%') {
            out.append(c);
            continue;
        }
        // Both digits must lie inside the text. In "a%4" the sign is at index 1 and the size is 3,
        // so 1 + 2 >= 3 refuses it before the reads below go past the end.
        if (i + 2 >= encoded.size())
            return std::nullopt;
        const int high = hexDigit(encoded.at(i + 1));
        const int low = hexDigit(encoded.at(i + 2));
        if (high < 0 || low < 0)
            return std::nullopt;
        out.append(char(high * 16 + low));
        i += 2;
    }
    return out;
}

bool isReservedNameCharacter(char32_t c) {
    switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        return true;
    default:
        return false;
    }
}

bool isOtherCategory(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
        return true;
    default:
        return false;
    }
}

// Replaces the characters that may not stand in a file name (path separators, the characters
// other systems reserve, control and other invisible or unassigned code points) with "_".
// A lone surrogate counts as one such character.
QString replaceUnsafeCharacters(const QString &text) {
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        char32_t code = c.unicode();
        qsizetype width = 1;
        // A pair is joined into one code point before the tests; each half alone has the surrogate
        // category and would be replaced, which would destroy emoji. A pair that is refused gives
        // one "_", not two.
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, text.at(i + 1));
            width = 2;
        }
        if (isReservedNameCharacter(code) || isOtherCategory(code))
            out.append(QLatin1Char('_'));
        else
            out.append(text.mid(i, width));
        // The loop adds the other 1, so a pair is stepped over as a whole.
        i += width - 1;
    }
    return out;
}

// Text made of dots and spaces alone, such as "..", comes back empty; callers have to handle that.
QString trimDotsAndSpaces(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto trimmable = [](QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); };
    while (begin < end && trimmable(text.at(begin)))
        ++begin;
    while (end > begin && trimmable(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString trimDoubleQuotes(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == QLatin1Char('"'))
        ++begin;
    while (end > begin && text.at(end - 1) == QLatin1Char('"'))
        --end;
    return text.mid(begin, end - begin);
}

// The longest prefix of `text` whose UTF-8 form has at most `maxBytes` bytes, never cutting a
// surrogate pair.
QString truncatedToUtf8Bytes(const QString &text, int maxBytes) {
    int bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        int width = 1;
        int encoded = 1;
        // Counts what toUtf8 would produce without encoding: 4 bytes for a pair, 3 from U+0800, 2
        // from U+0080, else 1. A lone surrogate falls under the 3, the size of the replacement
        // character it is encoded as.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            width = 2;
            encoded = 4;
        } else if (c.unicode() >= 0x800) {
            encoded = 3;
        } else if (c.unicode() >= 0x80) {
            encoded = 2;
        }
        // Stops before the character that would pass the limit. With a limit of 4, "aéé" takes 1 +
        // 2 bytes, and the second "é" would make 5, so "aé" is returned.
        if (bytes + encoded > maxBytes)
            break;
        bytes += encoded;
        i += width;
    }
    return text.left(i);
}

// Expects a name already cleaned and trimmed. For 300 ASCII letters followed by ".mp4", the stem
// may use 200 - 3 - 1 = 196 bytes, and with the dot and extension the result is exactly 200 bytes
// long.
QString cutToMaxLength(const QString &name) {
    using DirectHTTPFileNameResolver::kMaxFileNameBytes;
    if (name.toUtf8().size() <= kMaxFileNameBytes)
        return name;
    const QString extension = pathExtension(name);
    const int extensionBytes = int(extension.toUtf8().size());
    if (!extension.isEmpty() && extensionBytes <= kMaxKeptExtensionBytes) {
        // Positions in the string count UTF-16 units while the limit counts UTF-8 bytes, so the
        // stem is cut off with size() and the room for it is worked out with extensionBytes.
        const QString stem = name.left(name.size() - extension.size() - 1);
        // Cutting can leave a dot or space at the new end, which the earlier trimming could not
        // see.
        const QString cut = trimDotsAndSpaces(truncatedToUtf8Bytes(stem, kMaxFileNameBytes - extensionBytes - 1));
        if (!cut.isEmpty())
            return cut + QLatin1Char('.') + extension;
    }
    // Without an extension, or with more than 16 bytes after the last dot, as in a sentence used
    // as a title, the whole name is cut like plain text.
    return trimDotsAndSpaces(truncatedToUtf8Bytes(name, kMaxFileNameBytes));
}

// Splits a header value at ";" outside double-quoted strings, trims every piece and drops the
// empty ones, so that a quoted file name may hold a ";".
QStringList splitParameters(const QString &value) {
    // The quotes stay in the pieces and are removed later by the caller. The value attachment;
    // filename="a;b.txt" gives two pieces, "attachment" and filename="a;b.txt". A quote that is
    // never closed makes the rest of the value one piece.
    QStringList pieces;
    QString current;
    bool quoted = false;
    for (const QChar c : value) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (c == QLatin1Char(';') && !quoted) {
            pieces.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    // The last piece has no ";" behind it, so the loop does not store it.
    pieces.append(current);
    QStringList result;
    for (const QString &piece : pieces) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            result.append(trimmed);
    }
    return result;
}

// charset'language'value with the value percent-encoded in that charset. Without the two
// apostrophes the whole text is the value (in UTF-8). Only the first two apostrophes separate,
// so an unencoded apostrophe in the name stays part of it.
QString decodeExtendedValue(const QString &value) {
    // For UTF-8''na%C3%AFve.txt the apostrophes are at 5 and 6: the charset becomes "utf-8", the
    // language between them is empty and ignored, and the rest decodes to "naïve.txt".
    const qsizetype first = value.indexOf(QLatin1Char('\''));
    const qsizetype second = first >= 0 ? value.indexOf(QLatin1Char('\''), first + 1) : -1;
    QString charset;
    QString encoded = value;
    if (second >= 0) {
        charset = value.left(first).trimmed().toLower();
        encoded = value.mid(second + 1);
    }
    if (encoded.isEmpty())
        return {};
    const auto bytes = percentDecodedBytes(encoded.toUtf8());
    // A malformed escape leaves the value readable as sent, without its charset prefix, rather
    // than losing the name.
    if (!bytes)
        return encoded;
    if (charset == QLatin1String("iso-8859-1") || charset == QLatin1String("latin1") ||
        charset == QLatin1String("iso_8859-1"))
        return QString::fromLatin1(*bytes);
    // Any other charset, a missing one included, is tried as UTF-8; bytes that do not fit leave
    // the escapes in place.
    return strictUtf8(*bytes).value_or(encoded);
}

// The first non-empty ";"-piece of the lower-cased type, untrimmed.
std::optional<QString> firstTypePiece(const std::optional<QString> &mimeType) {
    if (!mimeType)
        return std::nullopt;
    // Lower-casing here lets callers compare with plain lower-case literals: "Text/HTML;
    // charset=utf-8" gives "text/html". Skipping empty parts means a value of ";" alone counts as
    // no type.
    const QStringList pieces = mimeType->toLower().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces.first();
}

} // namespace

std::optional<QString> header(const QString &name, const platform::HttpResponseHead &response) {
    const auto value = platform::headerValue(response.headers, name.toLatin1());
    if (!value)
        return std::nullopt;
    return decodeHeaderBytes(*value);
}

// "100%.txt" gives nothing, since ".t" is not a pair of digits; both callers in this file then
// fall back to the raw text.
std::optional<QString> percentDecoded(const QString &text) {
    if (!text.contains(QLatin1Char('%')))
        return text;
    const auto bytes = percentDecodedBytes(text.toUtf8());
    if (!bytes)
        return std::nullopt;
    return strictUtf8(*bytes);
}

QString pathExtension(const QString &path) {
    const QString component = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // Without a "/" the search above gives -1 and the component starts at 0. "archive.tar.gz"
    // gives "gz"; ".profile" has its dot at 0 and gives nothing, as does a name without a dot
    // (-1); "name." gives the empty text too.
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {};
    return component.mid(dot + 1);
}

QString decodedLastPathComponent(const QUrl &url) {
    // The path is split while still encoded, so an escaped slash does not count as a separator:
    // "/dl/a%2Fb.zip" yields the component "a%2Fb.zip", decoded to "a/b.zip". The result may
    // therefore contain a "/" and must go through sanitizeFileName before it is used as a name.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        return {};
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path == QLatin1String("/"))
        return path;
    const QString component = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return percentDecoded(component).value_or(component);
}

namespace DirectHTTPFileNameResolver {

QString suggestedFileName(const platform::HttpResponseHead &response, const QUrl &finalURL) {
    if (const auto disposition = header(QStringLiteral("Content-Disposition"), response)) {
        const auto name = fileName(*disposition);
        // An empty name moves on to the URL. A name that is not empty but has nothing usable, such
        // as "...", stays the choice and becomes "download".
        if (name && !name->isEmpty())
            return sanitizeFileName(*name);
    }
    const QString component = decodedLastPathComponent(finalURL);
    // "/" stands for the root path and names no file; sanitised, it would become "_".
    if (!component.isEmpty() && component != QLatin1String("/"))
        return sanitizeFileName(component);
    return QStringLiteral("download");
}

QString sanitizeFileName(const QString &name) {
    // The order matters: outer white space goes first so that a tab or line break there does not
    // turn into "_", and separators are replaced before dots are trimmed. "../../etc/passwd"
    // becomes ".._.._etc_passwd" and then "_.._etc_passwd", one harmless component.
    QString result = trimDotsAndSpaces(replaceUnsafeCharacters(name.trimmed()));
    result = cutToMaxLength(result);
    if (result.isEmpty())
        return QStringLiteral("download");
    return result;
}

std::optional<QString> fileName(const QString &contentDisposition) {
    const QStringList pieces = splitParameters(contentDisposition);
    if (pieces.isEmpty())
        return std::nullopt;
    // The whole list is searched for the extended form before the plain one is considered, which
    // is what makes it win in either position. An empty extended value also ends the search, and
    // suggestedFileName then turns to the URL.
    for (const QString &piece : pieces) {
        if (piece.startsWith(QLatin1String("filename*="), Qt::CaseInsensitive))
            return decodeExtendedValue(trimDoubleQuotes(piece.mid(10)));
    }
    for (const QString &piece : pieces) {
        if (piece.startsWith(QLatin1String("filename="), Qt::CaseInsensitive)) {
            const QString value = trimDoubleQuotes(piece.mid(9));
            // Escapes are decoded in the plain form too: "a%20b.zip" becomes "a b.zip", while a
            // value with a stray "%" is kept as it stands.
            return percentDecoded(value).value_or(value);
        }
    }
    return std::nullopt;
}

} // namespace DirectHTTPFileNameResolver

namespace DirectHTTPFileTypeDetector {

const QSet<QString> &downloadableExtensions() {
    static const QSet<QString> extensions = {
        QStringLiteral("dmg"),  QStringLiteral("pkg"),  QStringLiteral("zip"),     QStringLiteral("rar"),
        QStringLiteral("7z"),   QStringLiteral("tar"),  QStringLiteral("gz"),      QStringLiteral("tgz"),
        QStringLiteral("bz2"),  QStringLiteral("xz"),   QStringLiteral("mp4"),     QStringLiteral("m4v"),
        QStringLiteral("mov"),  QStringLiteral("webm"), QStringLiteral("mkv"),     QStringLiteral("avi"),
        QStringLiteral("mp3"),  QStringLiteral("m4a"),  QStringLiteral("flac"),    QStringLiteral("wav"),
        QStringLiteral("pdf"),  QStringLiteral("doc"),  QStringLiteral("docx"),    QStringLiteral("xls"),
        QStringLiteral("xlsx"), QStringLiteral("ppt"),  QStringLiteral("pptx"),    QStringLiteral("exe"),
        QStringLiteral("msi"),  QStringLiteral("apk"),  QStringLiteral("ipa"),     QStringLiteral("bin"),
        QStringLiteral("torrent"),
    };
    return extensions;
}

// The first two sources are cleaned here because the name may come unsanitised and the URL
// component is freshly decoded. Just the part after the last dot counts, so "backup.tar.gz" gives
// "gz".
QString fileExtension(const QString &fileName, const std::optional<QString> &mimeType, const QUrl &finalURL) {
    const QString fromName = pathExtension(fileName).toLower();
    if (!fromName.isEmpty())
        return replaceUnsafeCharacters(fromName);
    const QString fromURL = pathExtension(decodedLastPathComponent(finalURL)).toLower();
    if (!fromURL.isEmpty())
        return replaceUnsafeCharacters(fromURL);
    if (const auto fromType = extensionForMimeType(mimeType))
        return *fromType;
    return QStringLiteral("bin");
}

bool isDownloadable(const platform::HttpResponseHead &response, const QString &fileExtension,
                    const std::optional<QString> &mimeType) {
    // Asked first, so the server's explicit wish outranks the type: a text/plain response marked
    // as an attachment is a download.
    if (const auto disposition = header(QStringLiteral("Content-Disposition"), response)) {
        const QString lower = disposition->toLower();
        if (lower.contains(QLatin1String("attachment")) || lower.contains(QLatin1String("filename=")))
            return true;
    }
    const auto type = firstTypePiece(mimeType);
    // Placed before the extension test so that a web page served under an address ending in ".zip"
    // is not taken for the archive.
    if (type && (*type == QLatin1String("text/html") || *type == QLatin1String("application/json") ||
                 *type == QLatin1String("text/plain")))
        return false;
    if (downloadableExtensions().contains(fileExtension.toLower()))
        return true;
    // Placed after the extension test, so a response without a type can still pass by its
    // extension.
    if (!type)
        return false;
    if (type->startsWith(QLatin1String("video/")) || type->startsWith(QLatin1String("audio/")) ||
        type->startsWith(QLatin1String("image/")))
        return true;
    static const QSet<QString> downloadableTypes = {
        QStringLiteral("application/x-apple-diskimage"),
        QStringLiteral("application/zip"),
        QStringLiteral("application/x-zip-compressed"),
        QStringLiteral("application/x-7z-compressed"),
        QStringLiteral("application/x-rar-compressed"),
        QStringLiteral("application/octet-stream"),
        QStringLiteral("application/x-binary"),
        QStringLiteral("application/pdf"),
        QStringLiteral("application/x-tar"),
        QStringLiteral("application/gzip"),
        QStringLiteral("application/vnd.android.package-archive"),
        QStringLiteral("application/x-msdownload"),
        QStringLiteral("application/vnd.apple.installer+xml"),
        QStringLiteral("application/x-bittorrent"),
    };
    return downloadableTypes.contains(*type);
}

// Covers fewer types than isDownloadable accepts. "application/octet-stream", for one, passes
// there but has no entry here, so fileExtension ends at "bin" for it when name and URL have no
// extension.
std::optional<QString> extensionForMimeType(const std::optional<QString> &mimeType) {
    const auto type = firstTypePiece(mimeType);
    if (!type)
        return std::nullopt;
    static const QHash<QString, QString> table = {
        {QStringLiteral("application/x-apple-diskimage"), QStringLiteral("dmg")},
        {QStringLiteral("application/zip"), QStringLiteral("zip")},
        {QStringLiteral("application/x-zip-compressed"), QStringLiteral("zip")},
        {QStringLiteral("application/pdf"), QStringLiteral("pdf")},
        {QStringLiteral("application/x-tar"), QStringLiteral("tar")},
        {QStringLiteral("application/gzip"), QStringLiteral("gz")},
        {QStringLiteral("application/vnd.android.package-archive"), QStringLiteral("apk")},
        {QStringLiteral("application/x-bittorrent"), QStringLiteral("torrent")},
        {QStringLiteral("video/mp4"), QStringLiteral("mp4")},
        {QStringLiteral("video/webm"), QStringLiteral("webm")},
        {QStringLiteral("audio/mpeg"), QStringLiteral("mp3")},
    };
    const auto it = table.constFind(*type);
    if (it == table.cend())
        return std::nullopt;
    return *it;
}

} // namespace DirectHTTPFileTypeDetector

} // namespace tarvio
