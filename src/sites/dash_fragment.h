#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tarvio {

// One fragment of a DASH (or otherwise fragmented) stream, in play order. A fragment made by
// the manifest parser has exactly one of `url` (an address as the manifest writes it) and
// `path` (relative to the stream's fragment base URL).
struct DashFragment {
    std::optional<QString> url;
    std::optional<QString> path;
    // Seconds; absent for initialization fragments and list entries of unknown length.
    std::optional<double> duration;
    // Where the segment sits in its stream: its time in timescale units when the manifest has
    // a timeline, else its number. It names a live segment across manifest refreshes; absent
    // for initialization fragments. Not part of the JSON form.
    std::optional<qint64> position;
    friend bool operator==(const DashFragment &, const DashFragment &) = default;
};

// Writes "url", "path" and "duration" only when present.
QJsonObject toJson(const DashFragment &fragment);
// All three members are optional (missing or null); a present member of the wrong type gives
// nothing. Other members are ignored.
std::optional<DashFragment> dashFragmentFromJson(const QJsonObject &json);

} // namespace tarvio
