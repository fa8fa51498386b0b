/*
 * Converts loosely typed JSON members into text, numbers, flags, lists and maps, and answers
 * nullopt, false or an empty container where a value does not fit. Numbers pass through two shared
 * helpers: exactInteger decides whether a value is a whole 64-bit number, and numberText builds on
 * it to write decimal text for the string, list and map rules. Strings take the opposite way,
 * through syntax checks that run before Qt's own parsers. The functions share no state, so they
 * can be called in any order.
 */
#include "extractor/extractor_value_rules.h"

#include <QJsonArray>
#include <QLocale>
#include <QVariant>

#include <cmath>

namespace tarvio::YTDLPJSONBridge {
namespace {

// 2^63 as a double; every double below it (and at or above -2^63) fits a qint64.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The number as a qint64 when it is a whole number in range. Qt's parser keeps whole JSON
// numbers that fit as integers (so 9007199254740993 stays exact); everything else arrives as a
// double, which must be finite and in range before it is converted.
std::optional<qint64> exactInteger(const QJsonValue &number) {
    const QVariant stored = number.toVariant();
    if (stored.typeId() == QMetaType::LongLong)
        return stored.toLongLong();
    const double value = number.toDouble();
    // The negated test also catches NaN, which fails both comparisons. The upper bound is strict
    // because 2^63 is one more than the largest qint64, and casting a double outside the range is
    // undefined behaviour.
    if (!(value >= -kTwoPow63 && value < kTwoPow63) || value != std::trunc(value))
        return std::nullopt;
    return static_cast<qint64>(value);
}

std::optional<QString> numberText(const QJsonValue &number) {
    if (const auto whole = exactInteger(number))
        return QString::number(*whole);
    const double value = number.toDouble();
    if (!std::isfinite(value))
        return std::nullopt;
    // Only whole values too large for a qint64 get this far; format 'f' with no decimals keeps
    // 1e20 from being written with an exponent.
    if (value == std::trunc(value))
        return QString::number(value, 'f', 0);
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// QChar::isDigit would also accept the decimal digits of other scripts, which this range test
// refuses.
bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Optional sign, then ASCII digits only.
bool isDecimalIntegerText(const QString &text) {
    qsizetype i = 0;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    // Refuses both empty text and a lone sign, neither of which the loop below would catch.
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (!isAsciiDigit(text[i]))
            return false;
    }
    return true;
}

// Optional sign, digits with an optional point (at least one digit on either side of it), then
// an optional exponent with at least one digit.
bool isDecimalNumberText(const QString &text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    // Moves the shared position past a run of digits and returns its length, so each call goes on
    // where the previous part ended.
    auto digits = [&] {
        const qsizetype start = i;
        while (i < n && isAsciiDigit(text[i]))
            ++i;
        return i - start;
    };
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    qsizetype mantissaDigits = digits();
    if (i < n && text[i] == QLatin1Char('.')) {
        ++i;
        mantissaDigits += digits();
    }
    // The counts from both sides of the point are added: "3." gives 1 + 0, ".5" gives 0 + 1, and
    // "." gives 0 and is refused.
    if (mantissaDigits == 0)
        return false;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        ++i;
        if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            ++i;
        if (digits() == 0)
            return false;
    }
    // Anything left over fails the text: "1.2.3" stops at the second point, position 3 of 5.
    return i == n;
}

} // namespace

std::optional<QString> stringValue(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double:
        return numberText(value);
    default:
        return std::nullopt;
    }
}

std::optional<qint64> intValue(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::Double: {
        // Whole numbers are taken first so that large ones stay exact; only fractions and
        // out-of-range values go on to truncation, where -12.9 becomes -12.
        if (const auto whole = exactInteger(value))
            return whole;
        const double truncated = std::trunc(value.toDouble());
        // NaN fails both comparisons.
        if (!(truncated >= -kTwoPow63 && truncated < kTwoPow63))
            return std::nullopt;
        return static_cast<qint64>(truncated);
    }
    case QJsonValue::String: {
        const QString text = value.toString();
        // Checked before parsing because Qt's conversion ignores surrounding blanks, which this
        // rule does not allow.
        if (!isDecimalIntegerText(text))
            return std::nullopt;
        bool ok = false;
        const qint64 parsed = text.toLongLong(&ok, 10);
        // The syntax check does not look at size: "9223372036854775808" passes it and is refused
        // here.
        if (!ok)
            return std::nullopt;
        return parsed;
    }
    default:
        return std::nullopt;
    }
}

std::optional<qint64> int64Value(const QJsonValue &value) { return intValue(value); }

std::optional<double> doubleValue(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? 1.0 : 0.0;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (!std::isfinite(number))
            return std::nullopt;
        return number;
    }
    case QJsonValue::String: {
        const QString text = value.toString();
        if (!isDecimalNumberText(text))
            return std::nullopt;
        bool ok = false;
        const double parsed = QLocale::c().toDouble(text, &ok);
        // "1e400" is well-formed but too large for a double, so it is refused here.
        if (!ok || !std::isfinite(parsed))
            return std::nullopt;
        return parsed;
    }
    default:
        return std::nullopt;
    }
}

QMap<QString, QString> dictionaryStringString(const QJsonValue &value) {
    QMap<QString, QString> result;
    if (!value.isObject())
        return result;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue member = it.value();
        // Booleans match neither branch and are dropped, although stringValue would turn them into
        // "1" or "0".
        if (member.isString()) {
            if (!member.toString().isEmpty())
                result.insert(it.key(), member.toString());
        } else if (member.isDouble()) {
            if (const auto text = numberText(member))
                result.insert(it.key(), *text);
        }
    }
    return result;
}

bool boolValue(const QJsonValue &value) {
    if (value.isBool())
        return value.toBool();
    return value.isDouble() && value.toDouble() == 1.0;
}

QStringList stringList(const QJsonValue &value) {
    QStringList result;
    if (!value.isArray())
        return result;
    for (const QJsonValue element : value.toArray()) {
        if (element.isString()) {
            result.append(element.toString());
        } else if (element.isDouble()) {
            if (const auto text = numberText(element))
                result.append(*text);
        }
    }
    return result;
}

QJsonObject objectValue(const QJsonValue &value) { return value.toObject(); }

QList<QJsonObject> objectList(const QJsonValue &value) {
    QList<QJsonObject> result;
    if (!value.isArray())
        return result;
    const QJsonArray array = value.toArray();
    result.reserve(array.size());
    for (const QJsonValue element : array) {
        // One wrong element discards the objects already collected, unlike stringList, which skips
        // it and goes on.
        if (!element.isObject())
            return {};
        result.append(element.toObject());
    }
    return result;
}

} // namespace tarvio::YTDLPJSONBridge
