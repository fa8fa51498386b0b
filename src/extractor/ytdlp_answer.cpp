/*
 * Reads the extractor's JSON answer while keeping a long top-level "entries" list as text. read()
 * walks the bytes with Scan, which yields the list's span, each element's span and the counts; it
 * then cuts the list out and lets Qt parse only the remainder. When there is no such list, or the
 * walk or that parse fails, Qt parses the whole text and fromObject() takes over. An answer is
 * therefore in one of two states, told apart by whether m_text is null, and entryCount() and
 * forEachEntry() must both branch on it.
 */
#include "extractor/ytdlp_answer.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cctype>
#include <optional>

namespace tarvio::YTDLPJSONBridge {
namespace {

// Deeper than this the scan gives up, and Qt's parser (which has its own limit) has the word.
constexpr int kMaxScanDepth = 512;

// A walk over JSON text that checks its shape, finds where each value ends and counts the
// elements of "formats" and "fragments" arrays. It does not check what strings and numbers hold:
// what it passes is read by Qt's parser afterwards, value by value.
class Scan {
public:
    Scan(const char *begin, const char *end) : m_begin(begin), m_p(begin), m_end(end) {}

    // Running totals, meaningful only after topLevel() has returned true: a walk that stops
    // halfway leaves partial sums here, and read() then drops them and counts again through
    // countArrays().
    qint64 formats = 0;
    qint64 fragments = 0;

    // The top-level object. Records the span of a top-level "entries" array and of each of its
    // elements. False when the text is not an object the scan can follow, or names "entries"
    // twice at the top.
    bool topLevel(std::optional<std::pair<qsizetype, qsizetype>> &entries,
                  std::vector<std::pair<qsizetype, qsizetype>> &elements) {
        skipSpace();
        if (!consume('{'))
            return false;
        skipSpace();
        if (!consume('}')) {
            for (;;) {
                std::optional<QString> key = readKey();
                if (!key)
                    return false;
                skipSpace();
                // Only an array is kept as text. With "entries": null the member takes the
                // ordinary path, `entries` stays unset, and read() falls through to the whole
                // parse.
                if (*key == QLatin1String("entries") && peek() == '[') {
                    // There is room for one span only, so a second array cannot be cut out.
                    // Failing here hands the text to Qt's parser.
                    if (entries)
                        return false;
                    const qsizetype begin = offset();
                    if (!array(1, &elements))
                        return false;
                    // The span is half-open, from the "[" to just past the "]". For
                    // {"entries":[1,2]} it is 11 to 16 and the elements are 12 to 13 and 14 to 15.
                    entries = std::pair{begin, offset()};
                } else if (!memberValue(*key, 1)) {
                    return false;
                }
                skipSpace();
                if (consume(','))
                    continue;
                if (consume('}'))
                    break;
                return false;
            }
        }
        // Anything but white space after the closing brace fails the scan, so Qt's parser decides
        // about trailing text.
        skipSpace();
        return m_p == m_end;
    }

private:
    const char *m_begin;
    const char *m_p;
    const char *m_end;

    [[nodiscard]] qsizetype offset() const { return m_p - m_begin; }
    // The end of the text reads as a zero byte. No branch in value() accepts that byte, so a
    // truncated answer ends in number(), which consumes nothing and fails.
    [[nodiscard]] char peek() const { return m_p < m_end ? *m_p : '\0'; }
    bool consume(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // A string; `escaped` tells whether it holds a backslash.
    bool string(bool &escaped) {
        escaped = false;
        if (!consume('"'))
            return false;
        while (m_p < m_end) {
            const char c = *m_p++;
            if (c == '"')
                return true;
            if (c == '\\') {
                escaped = true;
                if (m_p == m_end)
                    return false;
                ++m_p;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                // Raw control characters are not allowed in JSON strings. The cast matters: where
                // char is signed, the bytes of non-ASCII UTF-8 are negative and would be rejected
                // here too.
                return false;
            }
        }
        return false;
    }

    // An object's key and the colon after it.
    std::optional<QString> readKey() {
        skipSpace();
        const char *start = m_p;
        bool escaped = false;
        if (!string(escaped))
            return std::nullopt;
        QString key;
        if (escaped) {
            const QByteArray wrapped = '[' + QByteArray(start, m_p - start) + ']';
            const QJsonDocument document = QJsonDocument::fromJson(wrapped);
            if (!document.isArray())
                return std::nullopt;
            key = document.array().at(0).toString();
        } else {
            // `start` is at the opening quote and m_p just past the closing one, so both quotes
            // come off the length: "id" spans 4 bytes and yields 2.
            key = QString::fromUtf8(start + 1, m_p - start - 2);
        }
        skipSpace();
        if (!consume(':'))
            return std::nullopt;
        return key;
    }

    // Expects white space to be skipped already, since peek() must see the value's first byte.
    // Counted arrays are still walked through value(), so "fragments" inside an element of
    // "formats" are counted as well.
    bool memberValue(const QString &key, int depth) {
        if (peek() == '[' && (key == QLatin1String("formats") || key == QLatin1String("fragments"))) {
            qsizetype count = 0;
            if (!array(depth, nullptr, &count))
                return false;
            (key == QLatin1String("formats") ? formats : fragments) += count;
            return true;
        }
        return value(depth);
    }

    // A mismatch leaves the position in the middle of the word. That does no harm, because every
    // false result ends the whole scan.
    bool literal(const char *word) {
        for (const char *c = word; *c; ++c) {
            if (!consume(*c))
                return false;
        }
        return true;
    }

    // Takes any run of number characters, so 1e--5 passes here and is judged when Qt reads it. At
    // least one character is required, which makes a missing value, as in [,], fail.
    bool number() {
        const char *start = m_p;
        while (m_p < m_end && (std::isdigit(static_cast<unsigned char>(*m_p)) || *m_p == '-' || *m_p == '+' ||
                               *m_p == '.' || *m_p == 'e' || *m_p == 'E'))
            ++m_p;
        return m_p != start;
    }

    // `depth` is that of the enclosing container; each nested object or array adds one. The first
    // byte alone selects the kind of value.
    bool value(int depth) {
        skipSpace();
        switch (peek()) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1, nullptr);
        case '"': {
            bool escaped = false;
            return string(escaped);
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // object(), array(), memberValue() and value() call each other, so this depth check is what
    // bounds the stack used on deeply nested text.
    bool object(int depth) {
        if (depth > kMaxScanDepth || !consume('{'))
            return false;
        skipSpace();
        if (consume('}'))
            return true;
        for (;;) {
            // After a comma a key is mandatory: {"a":1,} fails here, as readKey() finds "}"
            // instead of a quote.
            std::optional<QString> key = readKey();
            if (!key)
                return false;
            skipSpace();
            if (!memberValue(*key, depth))
                return false;
            skipSpace();
            if (consume(','))
                continue;
            return consume('}');
        }
    }

    // An array; records each element's span in `elements` and their number in `count` when given.
    bool array(int depth, std::vector<std::pair<qsizetype, qsizetype>> *elements, qsizetype *count = nullptr) {
        if (depth > kMaxScanDepth || !consume('['))
            return false;
        skipSpace();
        if (consume(']'))
            return true;
        for (;;) {
            skipSpace();
            // Taken after the white space, so a span starts exactly at the value's first byte.
            // forEachEntry() relies on this when it looks at that byte to choose how to parse.
            const qsizetype begin = offset();
            if (!value(depth))
                return false;
            if (elements)
                elements->emplace_back(begin, offset());
            if (count)
                ++*count;
            skipSpace();
            if (consume(','))
                continue;
            return consume(']');
        }
    }
};

// The counterpart of Scan's counting for JSON that is already parsed.
// {"formats":[{"fragments":[{},{}]}]} gives 1 format and 2 fragments.
void countArrays(const QJsonValue &value, qint64 &formats, qint64 &fragments) {
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            countArrays(element, formats, fragments);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isArray()) {
            if (it.key() == QLatin1String("formats"))
                formats += it->toArray().size();
            else if (it.key() == QLatin1String("fragments"))
                fragments += it->toArray().size();
        }
        // Descends into the arrays just counted too; otherwise lists nested inside their elements
        // would be missed.
        countArrays(it.value(), formats, fragments);
    }
}

} // namespace

std::expected<YTDLPAnswer, QString> YTDLPAnswer::read(QByteArray text) {
    Scan scan(text.constData(), text.constData() + text.size());
    std::optional<std::pair<qsizetype, qsizetype>> entries;
    std::vector<std::pair<qsizetype, qsizetype>> elements;
    // `scan` points into `text`, so the text must stay unchanged until the walk is over. The spans
    // are offsets and remain valid after the move into the answer.
    if (scan.topLevel(entries, elements) && entries) {
        // The rest of the answer, with an empty list where the entries stood.
        const QByteArray rest = text.left(entries->first) + QByteArrayLiteral("[]") + text.mid(entries->second);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(rest, &error);
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            YTDLPAnswer answer;
            answer.m_info = document.object();
            // Removes the empty placeholder list, so that info() never shows an "entries" array
            // that looks like a real, empty one.
            answer.m_info.remove(QLatin1String("entries"));
            answer.m_hasEntries = true;
            answer.m_text = std::move(text);
            answer.m_entrySpans = std::move(elements);
            answer.m_formats = scan.formats;
            answer.m_fragments = scan.fragments;
            return answer;
        }
    }
    // No entries, or text the scan could not follow: Qt reads it whole and has the last word.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // The parsed document holds its own data, so the text is released before the object is
    // processed further and the two do not stay in memory together.
    text = QByteArray();
    if (error.error != QJsonParseError::NoError)
        return std::unexpected(QStringLiteral("%1 (offset %2)").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return std::unexpected(QString());
    return fromObject(document.object());
}

YTDLPAnswer YTDLPAnswer::fromObject(QJsonObject object) {
    YTDLPAnswer answer;
    // Must run before "entries" is removed below, or the formats and fragments inside the entries
    // would not be counted.
    countArrays(object, answer.m_formats, answer.m_fragments);
    const QJsonValue entries = object.value(QLatin1String("entries"));
    // An "entries" member of another type stays in m_info, and hasEntries() is false.
    if (entries.isArray()) {
        answer.m_hasEntries = true;
        answer.m_entries = entries.toArray();
        object.remove(QLatin1String("entries"));
    }
    answer.m_info = std::move(object);
    return answer;
}

// Null, not empty, is the test: text kept by read() holds at least its braces, while fromObject()
// and dropEntries() leave m_text null.
qsizetype YTDLPAnswer::entryCount() const {
    return m_text.isNull() ? m_entries.size() : qsizetype(m_entrySpans.size());
}

// `visit` must not call dropEntries() on the same answer, as that would release the text, spans or
// array being walked. In the text state each element is parsed anew on every call and only one is
// held at a time.
void YTDLPAnswer::forEachEntry(const std::function<bool(const QJsonValue &)> &visit) const {
    if (m_text.isNull()) {
        for (const QJsonValue &element : m_entries) {
            if (!visit(element))
                return;
        }
        return;
    }
    for (const auto &[begin, end] : m_entrySpans) {
        const char *start = m_text.constData() + begin;
        QJsonValue element;
        if (*start == '{' || *start == '[') {
            // Read in place: the text outlives the document, which copies what it keeps.
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(start, end - begin));
            if (document.isObject())
                element = document.object();
            else if (document.isArray())
                element = document.array();
            else
                element = QJsonValue(QJsonValue::Undefined);
        } else {
            // A scalar element: wrapped, as Qt reads only objects and arrays at the top.
            const QJsonDocument document =
                QJsonDocument::fromJson('[' + QByteArray(start, end - begin) + ']');
            // Text Qt cannot read, such as the 1e--5 that number() lets through, becomes Undefined
            // here, which a visitor can tell from a real null.
            element = document.isArray() ? document.array().at(0) : QJsonValue(QJsonValue::Undefined);
        }
        if (!visit(element))
            return;
    }
}

// Resetting m_text also returns the answer to the array state, where the emptied m_entries gives a
// count of 0. The format and fragment totals are kept and still include the dropped entries.
void YTDLPAnswer::dropEntries() {
    m_text = QByteArray();
    m_entrySpans = {};
    m_entries = QJsonArray();
    m_hasEntries = false;
}

} // namespace tarvio::YTDLPJSONBridge
