/*
 * Turns a fragment into a JSON object and back; both directions spell out the same keys, so a key
 * changed in one must change in the other.
 */
#include "sites/dash_fragment.h"

#include "storage/json_object_reader.h"

namespace tarvio {

QJsonObject toJson(const DashFragment &fragment) {
    QJsonObject object;
    if (fragment.url)
        object.insert(QStringLiteral("url"), *fragment.url);
    if (fragment.path)
        object.insert(QStringLiteral("path"), *fragment.path);
    if (fragment.duration)
        object.insert(QStringLiteral("duration"), *fragment.duration);
    return object;
}

std::optional<DashFragment> dashFragmentFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DashFragment fragment;
    fragment.url = r.optionalString(QStringLiteral("url"));
    fragment.path = r.optionalString(QStringLiteral("path"));
    if (!r.ok())
        return std::nullopt;
    const QJsonValue duration = json.value(QStringLiteral("duration"));
    // Null must be sorted out first: isDouble() is false for it and would reject the whole
    // fragment.
    if (!duration.isUndefined() && !duration.isNull()) {
        if (!duration.isDouble())
            return std::nullopt;
        fragment.duration = duration.toDouble();
    }
    // `position` is still empty, so a fragment that had one compares unequal after a round trip.
    return fragment;
}

} // namespace tarvio
