#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include <optional>
#include <type_traits>

namespace tarvio {

// Writes `value` under `key` only when it is present: stored records leave absent members out
// and never write null. Values that QJsonValue takes as they are (texts, numbers, Booleans) go in
// directly; records go through their toJson().
template <typename T>
void insertIfPresent(QJsonObject &object, const QString &key, const std::optional<T> &value) {
    if (!value)
        return;
    if constexpr (std::is_constructible_v<QJsonValue, const T &>)
        object.insert(key, QJsonValue(*value));
    else
        object.insert(key, toJson(*value));
}

// Reads the members of one stored JSON object by the rules that all records kept in the task
// table share:
// - a required member must be present, not null and of its type;
// - an optional member may be missing or null, both giving nothing, but when it holds a value
//   that value must have the member's type;
// - members nobody asks for are ignored.
// The first violation marks the reader failed; every later read then gives a default value, so
// a decoder reads its members in order and checks ok() once at the end. Never throws.
class JsonObjectReader {
public:
    explicit JsonObjectReader(const QJsonObject &object) : m_object(object) {}

    [[nodiscard]] bool ok() const { return m_ok; }
    void fail() { m_ok = false; }

    // True when the member is missing or null.
    [[nodiscard]] bool isAbsent(const QString &key) const;

    QString requiredString(const QString &key);
    std::optional<QString> optionalString(const QString &key);
    bool requiredBool(const QString &key);
    std::optional<bool> optionalBool(const QString &key);
    // Integers accept whole JSON numbers only (1.5 fails; so does a value out of range).
    qint64 requiredInt64(const QString &key);
    std::optional<qint64> optionalInt64(const QString &key);
    int requiredInt(const QString &key);
    std::optional<int> optionalInt(const QString &key);
    // An object whose members are all strings.
    std::optional<QMap<QString, QString>> optionalStringMap(const QString &key);

    // A member decoded by `decode` from its JSON value (enumerations). A decoder that gives
    // nothing fails the reader.
    template <typename T>
    T requiredValue(const QString &key, std::optional<T> (*decode)(const QJsonValue &));
    template <typename T>
    std::optional<T> optionalValue(const QString &key, std::optional<T> (*decode)(const QJsonValue &));

    // A member that holds a nested record: it must be a JSON object that `decode` accepts.
    template <typename T>
    T requiredRecord(const QString &key, std::optional<T> (*decode)(const QJsonObject &));
    template <typename T>
    std::optional<T> optionalRecord(const QString &key, std::optional<T> (*decode)(const QJsonObject &));

private:
    // The member's value when the reader has not failed and the member is there and not null.
    std::optional<QJsonValue> present(const QString &key) const;
    std::optional<QJsonValue> required(const QString &key);

    QJsonObject m_object;
    bool m_ok = true;
};

// A whole JSON number as an integer; nothing for other values, fractions and values outside
// the range of qint64.
std::optional<qint64> jsonInteger(const QJsonValue &value);
// An object of string members as a map; nothing when a member is not a string.
std::optional<QMap<QString, QString>> jsonStringMap(const QJsonValue &value);
QJsonObject toJson(const QMap<QString, QString> &map);

// The compact JSON text of an object.
QString compactJsonText(const QJsonObject &object);
// The object that a stored JSON text holds; nothing for an absent text, text that is not JSON
// and JSON that is not an object.
std::optional<QJsonObject> jsonObjectFromText(const std::optional<QString> &text);

// Decodes a stored column text with a record's decoder: nothing when the text is absent, is
// not a JSON object, or the record does not decode.
template <typename T>
std::optional<T> decodeJsonText(const std::optional<QString> &text,
                                std::optional<T> (*decode)(const QJsonObject &)) {
    const auto object = jsonObjectFromText(text);
    if (!object)
        return std::nullopt;
    return decode(*object);
}

template <typename T>
T JsonObjectReader::requiredValue(const QString &key, std::optional<T> (*decode)(const QJsonValue &)) {
    const auto value = required(key);
    if (!value)
        return T{};
    auto decoded = decode(*value);
    if (!decoded) {
        fail();
        return T{};
    }
    return *std::move(decoded);
}

template <typename T>
std::optional<T> JsonObjectReader::optionalValue(const QString &key,
                                                 std::optional<T> (*decode)(const QJsonValue &)) {
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    auto decoded = decode(*value);
    if (!decoded)
        fail();
    return decoded;
}

template <typename T>
T JsonObjectReader::requiredRecord(const QString &key, std::optional<T> (*decode)(const QJsonObject &)) {
    const auto value = required(key);
    if (!value)
        return T{};
    std::optional<T> decoded = value->isObject() ? decode(value->toObject()) : std::nullopt;
    if (!decoded) {
        fail();
        return T{};
    }
    return *std::move(decoded);
}

template <typename T>
std::optional<T> JsonObjectReader::optionalRecord(const QString &key,
                                                  std::optional<T> (*decode)(const QJsonObject &)) {
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    std::optional<T> decoded = value->isObject() ? decode(value->toObject()) : std::nullopt;
    if (!decoded)
        fail();
    return decoded;
}

} // namespace tarvio
