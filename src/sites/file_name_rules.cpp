#include "sites/file_name_rules.h"

namespace tarvio::FileNameRules {
namespace {

// Leaves room beside the output for ".part", ".ytdl", ".temp" and subtitle names within the
// 255-byte name limit of Linux file systems.
constexpr qsizetype kMaxFileNameBytes = 200;
constexpr qsizetype kMaxExtensionBytes = 32;

// Path separators and control characters (newlines, escapes, NUL) have no place in a name, nor
// have the marks that would show it reordered.
QString replaceUnsafeCharacters(const QString &text) {
    QString result = withoutBidiControls(text);
    for (QChar &c : result) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    return result;
}

QString withoutLeadingDots(QString text) {
    text = text.trimmed();
    qsizetype dots = 0;
    while (dots < text.size() && (text.at(dots) == QLatin1Char('.') || text.at(dots).isSpace()))
        ++dots;
    return text.mid(dots);
}

// The longest prefix of `text` whose UTF-8 form fits in `maxBytes`, never splitting a character.
QString truncatedToUtf8Bytes(const QString &text, qsizetype maxBytes) {
    qsizetype bytes = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        qsizetype units = 1;
        char32_t code = text.at(end).unicode();
        if (text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(end), text.at(end + 1));
            units = 2;
        }
        const qsizetype size = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return text.left(end);
}

} // namespace

QString withoutBidiControls(QString text) {
    text.removeIf([](QChar c) {
        const char16_t code = c.unicode();
        return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
               (code >= 0x2066 && code <= 0x2069);
    });
    return text;
}

QString outputFileName(const QString &baseName, const QString &container) {
    QString extension = withoutLeadingDots(replaceUnsafeCharacters(container));
    if (extension.isEmpty() || extension.toUtf8().size() > kMaxExtensionBytes)
        extension = QStringLiteral("mp4");
    QString base = withoutLeadingDots(replaceUnsafeCharacters(baseName));
    const qsizetype budget = kMaxFileNameBytes - 1 - extension.toUtf8().size();
    base = truncatedToUtf8Bytes(base, budget).trimmed();
    if (base.isEmpty())
        base = QStringLiteral("download");
    return base + QLatin1Char('.') + extension;
}

QString cleanedFileName(const QString &fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0 && dot + 1 < fileName.size() && fileName.indexOf(QLatin1Char('/'), dot) < 0 &&
                              fileName.mid(dot + 1).toUtf8().size() <= kMaxExtensionBytes;
    if (hasExtension && !withoutLeadingDots(replaceUnsafeCharacters(fileName.left(dot))).trimmed().isEmpty())
        return outputFileName(fileName.left(dot), fileName.mid(dot + 1));
    QString base = truncatedToUtf8Bytes(withoutLeadingDots(replaceUnsafeCharacters(fileName)), kMaxFileNameBytes).trimmed();
    return base.isEmpty() ? QStringLiteral("download") : base;
}

} // namespace tarvio::FileNameRules
