/*
 * Reads typed members from a stored JSON object and converts between objects, maps and text. The
 * typed reads go through present(), which gives nothing once the reader has failed, and a missing
 * required member or a wrong type marks that failure. The values a decoder collects therefore
 * count only if ok() is still true at the end. Reads of int narrow the qint64 reads, which rely on
 * jsonInteger().
 */
#include "storage/json_object_reader.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <limits>

namespace tarvio {

// Looks at the object without regard to the failed state, so its answer stays right after a
// failure, unlike that of present().
bool JsonObjectReader::isAbsent(const QString &key) const {
    const QJsonValue value = m_object.value(key);
    return value.isUndefined() || value.isNull();
}

std::optional<QJsonValue> JsonObjectReader::present(const QString &key) const {
    if (!m_ok)
        return std::nullopt;
    QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return value;
}

// On a reader that has already failed this calls fail() again, which changes nothing because the
// flag only ever goes to false.
std::optional<QJsonValue> JsonObjectReader::required(const QString &key) {
    auto value = present(key);
    if (!value)
        fail();
    return value;
}

QString JsonObjectReader::requiredString(const QString &key) {
    const auto value = required(key);
    if (!value)
        return {};
    // The type is tested first because toString() turns a number into an empty text, which would
    // pass for a stored empty string.
    if (!value->isString()) {
        fail();
        return {};
    }
    return value->toString();
}

// Nothing can mean an absent member or one of the wrong type; only ok() tells them apart. The
// other optional reads work the same way.
std::optional<QString> JsonObjectReader::optionalString(const QString &key) {
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isString()) {
        fail();
        return std::nullopt;
    }
    return value->toString();
}

bool JsonObjectReader::requiredBool(const QString &key) {
    const auto value = required(key);
    if (!value)
        return false;
    if (!value->isBool()) {
        fail();
        return false;
    }
    return value->toBool();
}

std::optional<bool> JsonObjectReader::optionalBool(const QString &key) {
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isBool()) {
        fail();
        return std::nullopt;
    }
    return value->toBool();
}

qint64 JsonObjectReader::requiredInt64(const QString &key) {
    const auto value = required(key);
    if (!value)
        return 0;
    const auto number = jsonInteger(*value);
    if (!number) {
        fail();
        return 0;
    }
    return *number;
}

std::optional<qint64> JsonObjectReader::optionalInt64(const QString &key) {
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    const auto number = jsonInteger(*value);
    if (!number)
        fail();
    return number;
}

int JsonObjectReader::requiredInt(const QString &key) {
    const qint64 number = requiredInt64(key);
    // After a failed read the number is 0, which passes this test, but the reader is already
    // marked. A value such as 3000000000 fits qint64 and fails here instead of being cut to a
    // wrong int.
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        fail();
        return 0;
    }
    return int(number);
}

std::optional<int> JsonObjectReader::optionalInt(const QString &key) {
    const auto number = optionalInt64(key);
    if (!number)
        return std::nullopt;
    if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) {
        fail();
        return std::nullopt;
    }
    return int(*number);
}

// An empty object gives an empty map, which is distinct from the nothing of an absent member.
std::optional<QMap<QString, QString>> JsonObjectReader::optionalStringMap(const QString &key) {
    const auto value = present(key);
    if (!value)
        return std::nullopt;
    auto map = jsonStringMap(*value);
    if (!map)
        fail();
    return map;
}

std::optional<qint64> jsonInteger(const QJsonValue &value) {
    if (!value.isDouble())
        return std::nullopt;
    // toInteger gives its default for fractions and out-of-range values; two different
    // defaults tell a real value from the fallback.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    // For 1.5 the two reads give 0 and 1, so they differ and nothing is returned; for 42 both give
    // 42. A stored 0 or 1 also reads the same twice, although it equals one of the defaults.
    if (a != b)
        return std::nullopt;
    return a;
}

std::optional<QMap<QString, QString>> jsonStringMap(const QJsonValue &value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    QMap<QString, QString> map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One member that is not a string rejects the whole map, so no partly filled map is
        // returned.
        if (!it.value().isString())
            return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

QJsonObject toJson(const QMap<QString, QString> &map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QString compactJsonText(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<QJsonObject> jsonObjectFromText(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    // An empty text is a parse error and gives nothing, while "{}" gives an empty object, on which
    // a decoder's required reads then fail.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace tarvio
