/*
 * Fixes the rules by which loosely typed JSON from the extractor becomes C++ values. Each test
 * writes its inputs as JSON text, turns them into a QJsonValue through member() or
 * memberOrMissing(), and compares what a conversion returns. The scalar conversions to text and
 * numbers report an unusable value as std::nullopt, while boolValue falls back to false and the
 * list, map and object conversions fall back to an empty container. NaN, infinities and some
 * out-of-range doubles are passed as hand-built QJsonValues instead.
 */
#include "extractor/extractor_value_rules.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;

// Reads one member of a real document, so that numbers are typed the way Qt's parser types the
// extractor's output (whole numbers as integers, the rest as doubles).
QJsonValue member(const char *jsonValue) {
    // The value is wrapped in an object because a bare scalar is not accepted as a document's top
    // level: "15" becomes {"m": 15}.
    const QByteArray text = QByteArray(R"({"m": )") + jsonValue + "}";
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    // A mistyped row would otherwise go unnoticed: a failed parse leaves an empty document, whose
    // member is undefined, and that would satisfy the rows that expect std::nullopt.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    return document.object().value(QLatin1String("m"));
}

// Marks a member that is not there at all, as distinct from the JSON text "null", which is a
// member holding null.
constexpr const char *kMissing = nullptr;

// Looking up a key in an empty object yields an undefined QJsonValue, the same thing a reader gets
// for an absent key.
QJsonValue memberOrMissing(const char *jsonValue) {
    return jsonValue ? member(jsonValue) : QJsonObject().value(QLatin1String("m"));
}

TEST(ExtractorValueRules, StringValue) {
    // Numbers are written in plain digits: a whole double loses its fraction (12.0 gives "12") and
    // an exponent is expanded (1e3 gives "1000"). Integers must not pass through a double, since
    // 9007199254740993 is 2^53 + 1 and would come back ending in 2. Booleans become "1" and "0";
    // arrays, objects and null have no text form.
    const struct {
        const char *json;
        std::optional<QString> expected;
    } cases[] = {
        {R"("abc")", QStringLiteral("abc")},
        {R"("")", QString()},
        {R"(" 15 ")", QStringLiteral(" 15 ")},
        {"15", QStringLiteral("15")},
        {"-3", QStringLiteral("-3")},
        {"12.0", QStringLiteral("12")},
        {"12.9", QStringLiteral("12.9")},
        {"0.1", QStringLiteral("0.1")},
        {"1e3", QStringLiteral("1000")},
        {"1e20", QStringLiteral("100000000000000000000")},
        {"9007199254740993", QStringLiteral("9007199254740993")},  // beyond a double's precision
        {"9223372036854775807", QStringLiteral("9223372036854775807")},
        {"true", QStringLiteral("1")},
        {"false", QStringLiteral("0")},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"a": "b"})", std::nullopt},
        {kMissing, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto text = stringValue(memberOrMissing(c.json));
        // QString() equals an empty string here, so the row for "" accepts either one, but not
        // std::nullopt.
        EXPECT_EQ(text, c.expected) << (c.json ? c.json : "<missing>");
    }
    // An empty string is a value, not absence.
    ASSERT_TRUE(stringValue(member(R"("")")).has_value());
    // Values that only code can build: nothing but absence for them.
    EXPECT_EQ(stringValue(QJsonValue(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    EXPECT_EQ(stringValue(QJsonValue(std::numeric_limits<double>::infinity())), std::nullopt);
}

TEST(ExtractorValueRules, IntegerRules) {
    // Numbers are treated leniently and texts strictly: the number 12.0 gives 12, but the text
    // "12.0" gives nothing. A text must be an optional single sign followed by ASCII digits alone,
    // with no blanks, separators or exponent. Both ends of the qint64 range are valid, and one
    // past the maximum is absent rather than clamped or wrapped.
    const struct {
        const char *json;
        std::optional<qint64> expected;
    } cases[] = {
        {"15", 15},
        {"-15", -15},
        {"0", 0},
        {"1", 1},
        {"12.9", 12},
        {"-12.9", -12},  // toward zero
        {"0.5", 0},
        {"12.0", 12},
        {"1e3", 1000},
        {"9007199254740993", 9007199254740993LL},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt},  // out of range as a number
        {"1e20", std::nullopt},
        {"-1e300", std::nullopt},
        {"true", 1},
        {"false", 0},
        {R"("15")", 15},
        {R"("+15")", 15},
        {R"("-15")", -15},
        {R"("007")", 7},
        {R"("9223372036854775807")", std::numeric_limits<qint64>::max()},
        {R"("-9223372036854775808")", std::numeric_limits<qint64>::min()},
        {R"("9223372036854775808")", std::nullopt},  // out of range as a text
        {R"(" 15")", std::nullopt},
        {R"("15 ")", std::nullopt},
        {R"("1:30")", std::nullopt},
        {R"("1,000")", std::nullopt},
        {R"("12.0")", std::nullopt},
        {R"("1e3")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("-")", std::nullopt},
        {R"("+-1")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("١٥")", std::nullopt},  // digits of another script
        {R"("true")", std::nullopt},
        {"null", std::nullopt},
        {"[15]", std::nullopt},
        {R"({"v": 15})", std::nullopt},
        {kMissing, std::nullopt},
    };
    for (const auto &c : cases) {
        const QJsonValue value = memberOrMissing(c.json);
        EXPECT_EQ(intValue(value), c.expected) << (c.json ? c.json : "<missing>");
        // Both functions share one table, so intValue must cover the full 64-bit range as well and
        // may not narrow to int.
        EXPECT_EQ(int64Value(value), c.expected) << (c.json ? c.json : "<missing>");
    }
    // The qint64 range ends near 9.223e18, so 9.3e18 lies just outside it. Casting such a double,
    // or NaN, to an integer is undefined behaviour in C++, which means the range has to be checked
    // before the conversion.
    for (double odd : {std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 9.3e18, -9.3e18})
        EXPECT_EQ(intValue(QJsonValue(odd)), std::nullopt) << odd;
}

TEST(ExtractorValueRules, DoubleValue) {
    // Unlike the integer rules, a text may carry a decimal point and an exponent, and digits may
    // be missing on one side of the point (".5", "5."). The whole text must still be a finite
    // decimal number: blanks, a decimal comma, hexadecimal and names such as "inf" are refused.
    // The number 1.7976931348623157e308 is the largest finite double and must pass.
    const struct {
        const char *json;
        std::optional<double> expected;
    } cases[] = {
        {"12.5", 12.5},
        {"-0.25", -0.25},
        {"3", 3.0},
        {"1e20", 1e20},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"9223372036854775807", 9223372036854775807.0},
        {"true", 1.0},
        {"false", 0.0},
        {R"("12.5")", 12.5},
        {R"("+12.5")", 12.5},
        {R"("-12")", -12.0},
        {R"(".5")", 0.5},
        {R"("5.")", 5.0},
        {R"("1e5")", 1e5},
        {R"("2.5E-3")", 2.5e-3},
        {R"(" 12.5")", std::nullopt},
        {R"("12.5 ")", std::nullopt},
        {R"("12,5")", std::nullopt},
        {R"("1e")", std::nullopt},
        {R"(".")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("1e400")", std::nullopt},  // overflows to infinity
        {R"("inf")", std::nullopt},
        {R"("-infinity")", std::nullopt},
        {R"("nan")", std::nullopt},
        {R"("0x1p3")", std::nullopt},
        {R"("1:30")", std::nullopt},
        {"null", std::nullopt},
        {"[1.5]", std::nullopt},
        {kMissing, std::nullopt},
    };
    // The comparison is exact, without a tolerance, so a text such as "2.5E-3" has to round to the
    // same double as the C++ literal.
    for (const auto &c : cases)
        EXPECT_EQ(doubleValue(memberOrMissing(c.json)), c.expected) << (c.json ? c.json : "<missing>");
    EXPECT_EQ(doubleValue(QJsonValue(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    EXPECT_EQ(doubleValue(QJsonValue(-std::numeric_limits<double>::infinity())), std::nullopt);
}

TEST(ExtractorValueRules, BooleanForm) {
    // Only true itself and a number equal to 1 count as true. Texts are not interpreted, not even
    // "true" or "1", and 2 is false although it is non-zero. As the result is a plain bool, an
    // absent member cannot be told from false.
    const struct {
        const char *json;
        bool expected;
    } cases[] = {
        {"true", true}, {"1", true},        {"1.0", true},     {"false", false},
        {"0", false},   {"2", false},       {"1.5", false},    {"-1", false},
        {R"("true")", false}, {R"("1")", false}, {"null", false}, {"[true]", false},
        {kMissing, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(boolValue(memberOrMissing(c.json)), c.expected) << (c.json ? c.json : "<missing>");
}

TEST(ExtractorValueRules, TextList) {
    // Of nine elements five survive, in their order. Texts and numbers are kept, including the
    // empty text, while null, objects, arrays and also true are dropped, although stringValue
    // would turn true into "1".
    EXPECT_EQ(stringList(member(R"(["a", 7, null, "", 2.5, true, {"x": 1}, ["y"], 1e20])")),
              QStringList({QStringLiteral("a"), QStringLiteral("7"), QString(),
                           QStringLiteral("2.5"), QStringLiteral("100000000000000000000")}));
    // A lone scalar is not wrapped into a list of one: "a" gives an empty list, just as an empty
    // array would.
    for (const char *notAList : {R"("a")", "7", "null", R"({"0": "a"})"})
        EXPECT_TRUE(stringList(member(notAList)).isEmpty()) << notAList;
    EXPECT_TRUE(stringList(memberOrMissing(kMissing)).isEmpty());
}

TEST(ExtractorValueRules, TextMap) {
    const QMap<QString, QString> expected{
        {QStringLiteral("User-Agent"), QStringLiteral("Mozilla/5.0")},
        {QStringLiteral("X-Count"), QStringLiteral("3")},
        {QStringLiteral("X-Ratio"), QStringLiteral("0.5")},
    };
    // Three of the eight members remain. Numbers become text as in stringValue, but an empty text
    // is dropped here, whereas stringList keeps it; the boolean, the null and the nested values go
    // too.
    EXPECT_EQ(dictionaryStringString(member(R"({
                  "User-Agent": "Mozilla/5.0", "Empty": "", "X-Count": 3, "X-Ratio": 0.5,
                  "Nested": {"a": "b"}, "List": ["c"], "Flag": true, "Nothing": null})")),
              expected);
    // An array holding a single object is not unwrapped to that object.
    for (const char *notAnObject : {R"("a")", "[]", R"([{"a": "b"}])", "null"})
        EXPECT_TRUE(dictionaryStringString(member(notAnObject)).isEmpty()) << notAnObject;
    EXPECT_TRUE(dictionaryStringString(memberOrMissing(kMissing)).isEmpty());
}

TEST(ExtractorValueRules, ObjectsAndListsOfObjects) {
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(objectValue(member(R"({"a": 1})")), (QJsonObject{{QStringLiteral("a"), 1}}));
    // The text "{}" stays a text; it is not parsed as JSON a second time.
    for (const char *notAnObject : {"[]", R"("{}")", "null", "1"})
        EXPECT_TRUE(objectValue(member(notAnObject)).isEmpty()) << notAnObject;

    const auto two = objectList(member(R"([{"id": 1}, {"id": 2}])"));
    // Must stop the test on failure, because two[1] is read next.
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(intValue(two[1].value(QLatin1String("id"))), 2);
    // One element that is not an object makes the whole list absent.
    for (const char *spoilt : {R"([{"id": 1}, null])", R"([{"id": 1}, "x"])", R"([[{"id": 1}]])",
                               R"({"id": 1})", "null"})
        EXPECT_TRUE(objectList(member(spoilt)).isEmpty()) << spoilt;
    // An empty array gives the same empty result as a spoilt list, so a caller cannot tell the two
    // apart.
    EXPECT_TRUE(objectList(member("[]")).isEmpty());
}

} // namespace
} // namespace tarvio
