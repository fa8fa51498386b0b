/*
 * Converts a chunk strategy to its stored text and back, and wraps it in a one-member JSON object.
 * Both directions search the same table, so a text written here reads back as the same enumerator.
 * Decoding goes from text to object to member, and a failure at one step makes the result empty.
 */
#include "storage/download_request_tuning.h"

#include "storage/json_object_reader.h"

#include <array>
#include <utility>

namespace tarvio {
namespace {

// A new enumerator needs a row here and a larger array size; without the row it compiles but has
// no text and cannot be decoded.
constexpr std::array<std::pair<DownloadChunkStrategyKind, const char *>, 3> kChunkStrategyKinds{{
    {DownloadChunkStrategyKind::none, "none"},
    {DownloadChunkStrategyKind::googleVideo, "googleVideo"},
    {DownloadChunkStrategyKind::singleConnection, "singleConnection"},
}};

} // namespace

QString rawValue(DownloadChunkStrategyKind value) {
    for (const auto &[kind, raw] : kChunkStrategyKinds) {
        if (kind == value)
            return QLatin1String(raw);
    }
    return {};
}

std::optional<DownloadChunkStrategyKind> downloadChunkStrategyKindFromRaw(const QString &raw) {
    // Letter case counts: "googleVideo" matches the second row, while "googlevideo" matches none
    // and falls through to nothing.
    for (const auto &[kind, text] : kChunkStrategyKinds) {
        if (raw == QLatin1String(text))
            return kind;
    }
    return std::nullopt;
}

std::optional<DownloadChunkStrategyKind> downloadChunkStrategyKindFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return downloadChunkStrategyKindFromRaw(json.toString());
}

QJsonObject toJson(const DownloadRequestTuning &tuning) {
    return QJsonObject{{QStringLiteral("chunkStrategy"), toJson(tuning.chunkStrategy)}};
}

std::optional<DownloadRequestTuning> downloadRequestTuningFromJson(const QJsonObject &json) {
    JsonObjectReader reader(json);
    DownloadRequestTuning tuning;
    tuning.chunkStrategy = reader.requiredValue(QStringLiteral("chunkStrategy"), &downloadChunkStrategyKindFromJson);
    if (!reader.ok())
        return std::nullopt;
    return tuning;
}

QString toJsonText(const DownloadRequestTuning &tuning) { return compactJsonText(toJson(tuning)); }

std::optional<DownloadRequestTuning> downloadRequestTuningFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadRequestTuningFromJson);
}

} // namespace tarvio
