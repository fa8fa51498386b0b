/*
 * Maps StreamingProtocol values to their raw texts and back, with rawValue as the one table for
 * both directions, so parsing accepts exactly the texts that writing produces.
 */
#include "sites/video_stream_format.h"

namespace tarvio {

QString rawValue(StreamingProtocol value) {
    switch (value) {
    case StreamingProtocol::progressive:
        return QStringLiteral("https");
    case StreamingProtocol::hlsManifest:
        return QStringLiteral("m3u8_native");
    case StreamingProtocol::dashSegments:
        return QStringLiteral("http_dash_segments");
    }
    // Reached only by a value outside the three enumerators.
    return {};
}

std::optional<StreamingProtocol> streamingProtocolFromRaw(const QString &raw) {
    // A new enumerator must join this list too, or its text would not parse back.
    for (const auto protocol :
         {StreamingProtocol::progressive, StreamingProtocol::hlsManifest, StreamingProtocol::dashSegments}) {
        if (raw == rawValue(protocol))
            return protocol;
    }
    return std::nullopt;
}

std::optional<StreamingProtocol> streamingProtocolFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return streamingProtocolFromRaw(json.toString());
}

} // namespace tarvio
