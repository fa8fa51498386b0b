#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// How members of the extractor's JSON document are read. The extractor is loose about types (a
// count may come as a number or a text, a flag as a Boolean or a number), so every mapping of
// the document reads its members through these rules and none of them ever fails: a missing
// member (QJsonValue::Undefined, as QJsonObject::value gives it), JSON null, or a type that the
// rule does not accept reads as absent.
//
// The extractor bridge is a namespace of stateless operations spread over several headers; this
// one holds its value rules.
namespace tarvio::YTDLPJSONBridge {

// A string unchanged (also the empty string); a number as its decimal text (whole numbers
// without a fractional part, e.g. 12.0 -> "12", 1e20 -> "100000000000000000000"; fractional
// ones in their shortest round-trip form, e.g. "12.9"); true / false as "1" / "0".
std::optional<QString> stringValue(const QJsonValue &value);

// A whole number unchanged; a fractional one truncated toward zero; true / false as 1 / 0; a
// string only when it is a complete decimal integer: an optional "+" or "-", ASCII digits only,
// no blanks, no fraction, no separators, within the 64-bit range. Numbers outside the 64-bit
// range read as absent.
std::optional<qint64> intValue(const QJsonValue &value);

// The same rule as intValue; both give 64-bit integers.
std::optional<qint64> int64Value(const QJsonValue &value);

// A number as a double; true / false as 1 / 0; a string only when it is a complete number in
// decimal notation ("12", "-0.5", ".5", "3.", "1e5"), without surrounding blanks. Texts such as
// "inf" or "nan", hexadecimal forms and texts that overflow to infinity read as absent, so the
// result is always finite.
std::optional<double> doubleValue(const QJsonValue &value);

// An object's members whose values are non-empty strings (unchanged) or numbers (decimal text as
// in stringValue); other members, and empty strings, are dropped. Not an object: an empty map.
QMap<QString, QString> dictionaryStringString(const QJsonValue &value);

// True only for the JSON Boolean true and for the number 1; false for everything else, the text
// "true" and absence included.
bool boolValue(const QJsonValue &value);

// A list's string elements unchanged and its number elements as decimal text, in order; other
// elements are dropped. Not a list: an empty list.
QStringList stringList(const QJsonValue &value);

// The object, or an empty object when the member is not one.
QJsonObject objectValue(const QJsonValue &value);

// The list's objects, or an empty list when the member is not a list or any one of its elements
// is not an object.
QList<QJsonObject> objectList(const QJsonValue &value);

} // namespace tarvio::YTDLPJSONBridge
