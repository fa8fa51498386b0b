/*
 * Converts the source kind of a format to and from its stored text. Reading compares against
 * rawValue() for each kind, so both directions share one set of spellings.
 */
#include "sites/parse_runtime_metadata.h"

namespace tarvio {

QString rawValue(ParseSourceKind value) {
    switch (value) {
    case ParseSourceKind::client:
        return QStringLiteral("client");
    case ParseSourceKind::dashManifest:
        return QStringLiteral("dash_manifest");
    case ParseSourceKind::hlsManifest:
        return QStringLiteral("hls_manifest");
    }
    return {};
}

std::optional<ParseSourceKind> parseSourceKindFromRaw(const QString &raw) {
    // A new kind must be added to this list as well as to rawValue(), or its text can be written
    // but not read back.
    for (const auto kind : {ParseSourceKind::client, ParseSourceKind::dashManifest, ParseSourceKind::hlsManifest}) {
        if (raw == rawValue(kind))
            return kind;
    }
    return std::nullopt;
}

std::optional<ParseSourceKind> parseSourceKindFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return parseSourceKindFromRaw(json.toString());
}

} // namespace tarvio
