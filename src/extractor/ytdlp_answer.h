#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <expected>
#include <functional>
#include <utility>
#include <vector>

namespace tarvio::YTDLPJSONBridge {

// The extractor's answer: one JSON object. A long collection's "entries" list runs to tens of
// megabytes, and held as one JSON document it costs about six times its text; so a top-level
// "entries" array stays text here and is read one element at a time. Everything else is a
// QJsonObject. Immutable once read, except for dropEntries(); safe to read from one thread at a
// time.
class YTDLPAnswer {
public:
    // The answer of `text`. Fails, with Qt's parse error and its offset ("<error> (offset <n>)"),
    // when the text is not JSON; an answer that is JSON but not an object fails with an empty
    // text. Costs one pass over the text, plus the parse of everything but the entries.
    [[nodiscard]] static std::expected<YTDLPAnswer, QString> read(QByteArray text);
    // An answer already held as an object (its entries are read from it).
    [[nodiscard]] static YTDLPAnswer fromObject(QJsonObject object);

    YTDLPAnswer() = default;

    // The answer's members; when the answer has a top-level "entries" array, that member is not
    // in it (forEachEntry and entryCount read the list).
    [[nodiscard]] const QJsonObject &info() const { return m_info; }
    // Whether a top-level "entries" member is an array.
    [[nodiscard]] bool hasEntries() const { return m_hasEntries; }
    [[nodiscard]] qsizetype entryCount() const;
    // Calls `visit` with each element of the top-level "entries" array, in order, until it
    // returns false. An element whose text Qt cannot read as JSON comes as an undefined value.
    void forEachEntry(const std::function<bool(const QJsonValue &)> &visit) const;
    // How many elements all "formats" and all "fragments" arrays hold, at any depth (entries
    // included).
    [[nodiscard]] qint64 formatCount() const { return m_formats; }
    [[nodiscard]] qint64 fragmentCount() const { return m_fragments; }
    // Lets go of the entries (and their text); the answer then has none.
    void dropEntries();

private:
    QJsonObject m_info;
    bool m_hasEntries = false;
    // Either the whole text and each entry's span in it, or (fromObject, or text the scan could
    // not follow) the entries as an array.
    QByteArray m_text;
    std::vector<std::pair<qsizetype, qsizetype>> m_entrySpans;
    QJsonArray m_entries;
    qint64 m_formats = 0;
    qint64 m_fragments = 0;
};

} // namespace tarvio::YTDLPJSONBridge
