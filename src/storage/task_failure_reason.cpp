/*
 * Turns a stored failure reason into text for the user and converts it to and from JSON. text()
 * looks the key up at the moment of the call, so the same stored reason follows a change of
 * language. The technical detail travels through JSON but plays no part in the text.
 */
#include "storage/task_failure_reason.h"

#include "storage/localization.h"

#include <QJsonArray>

namespace tarvio {
namespace {

constexpr const char *kGenericFailureKey = "error.user.downloadGeneric";

// Fills %1..%9 in one pass, so that an argument which itself holds "%2" stays as it is.
QString filled(const QString &pattern, const QStringList &arguments) {
    // The pattern "%1 of %2" with "a%2" and "b" gives "a%2 of b". A placeholder with no argument
    // stays as written, as does "%0", and "%12" reads as "%1" followed by "2".
    QString result;
    result.reserve(pattern.size());
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('%') && i + 1 < pattern.size() && pattern.at(i + 1).isDigit()) {
            const int index = pattern.at(i + 1).digitValue() - 1;
            if (index >= 0 && index < arguments.size()) {
                result += arguments.at(index);
                ++i;
                continue;
            }
        }
        result += c;
    }
    return result;
}

} // namespace

QString TaskFailureReason::text() const {
    const QString pattern = L(key);
    // L() answers an unknown key with the key itself.
    if (pattern == key) {
        // A first argument of only spaces counts as missing, but one that is shown keeps its own
        // spaces.
        if (!arguments.isEmpty() && !arguments.first().trimmed().isEmpty())
            return arguments.first();
        return L(QString::fromLatin1(kGenericFailureKey));
    }
    return filled(pattern, arguments);
}

QJsonObject toJson(const TaskFailureReason &reason) {
    QJsonObject json{{QStringLiteral("key"), reason.key}};
    // Empty parts are left out; reading them back gives empty values again, so a reason with a key
    // survives the round trip.
    if (!reason.arguments.isEmpty())
        json.insert(QStringLiteral("arguments"), QJsonArray::fromStringList(reason.arguments));
    if (!reason.technical.isEmpty())
        json.insert(QStringLiteral("technical"), reason.technical);
    return json;
}

std::optional<TaskFailureReason> taskFailureReasonFromJson(const QJsonObject &json) {
    const QString key = json.value(QStringLiteral("key")).toString();
    if (key.isEmpty())
        return std::nullopt;
    TaskFailureReason reason{key, {}, json.value(QStringLiteral("technical")).toString()};
    for (const QJsonValue &argument : json.value(QStringLiteral("arguments")).toArray()) {
        if (argument.isString())
            reason.arguments.append(argument.toString());
    }
    return reason;
}

} // namespace tarvio
