#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace tarvio {

// Which chunk strategy the ranged HTTP engine uses for a task. The raw texts equal the case
// names and are stored as they stand.
enum class DownloadChunkStrategyKind { none, googleVideo, singleConnection };

QString rawValue(DownloadChunkStrategyKind value);
// Exact, case-sensitive match; nothing for any other text.
std::optional<DownloadChunkStrategyKind> downloadChunkStrategyKindFromRaw(const QString &raw);
// Accepts only a JSON string holding a raw value.
std::optional<DownloadChunkStrategyKind> downloadChunkStrategyKindFromJson(const QJsonValue &json);
inline QJsonValue toJson(DownloadChunkStrategyKind value) { return rawValue(value); }

// The chunking hint a request profile (or a route's profile overrides) carries. A profile
// without one leaves the choice to the engine's default strategy.
// JSON: {"chunkStrategy": "none" | "googleVideo" | "singleConnection"}; the member is required.
struct DownloadRequestTuning {
    DownloadChunkStrategyKind chunkStrategy = DownloadChunkStrategyKind::none;
    friend bool operator==(const DownloadRequestTuning &, const DownloadRequestTuning &) = default;
};

QJsonObject toJson(const DownloadRequestTuning &tuning);
// Nothing when "chunkStrategy" is missing, null, not a string or no raw value (letter case
// counts). Other members are ignored.
std::optional<DownloadRequestTuning> downloadRequestTuningFromJson(const QJsonObject &json);

QString toJsonText(const DownloadRequestTuning &tuning);
std::optional<DownloadRequestTuning> downloadRequestTuningFromJsonText(const std::optional<QString> &text);

} // namespace tarvio
