#pragma once

#include "storage/download_request_profile.h"

#include <QJsonValue>
#include <QString>

#include <optional>

namespace tarvio {

// Where a format's description came from: "client" (an extractor client's answer),
// "dash_manifest" or "hls_manifest".
enum class ParseSourceKind { client, dashManifest, hlsManifest };

// Exact, case-sensitive match of the raw text; nothing for any other text. The JSON form is the
// raw text as a single string.
QString rawValue(ParseSourceKind value);
std::optional<ParseSourceKind> parseSourceKindFromRaw(const QString &raw);
std::optional<ParseSourceKind> parseSourceKindFromJson(const QJsonValue &json);
inline QJsonValue toJson(ParseSourceKind value) { return rawValue(value); }

// The provenance of one format: which extractor client produced it, what that client could do
// and the site data that request profiles built from the format carry along.
struct ParseRuntimeMetadata {
    ParseSourceKind sourceKind = ParseSourceKind::client;
    std::optional<QString> clientId;
    std::optional<QString> requestedClientId;
    std::optional<QString> baseClientId;
    std::optional<QString> variantId;
    std::optional<QString> clientName;
    std::optional<QString> clientVersion;
    // Host of the media server.
    std::optional<QString> remoteHost;
    bool playerTokenProvided = false;
    bool canFetchGvsToken = false;
    bool canFetchSubsToken = false;
    bool isAuthenticated = false;
    bool isPremium = false;
    // When a scheduled stream becomes available, seconds since 1970.
    std::optional<qint64> availableAtTimestamp;
    std::optional<SiteRuntimeContext> siteContext;
    friend bool operator==(const ParseRuntimeMetadata &, const ParseRuntimeMetadata &) = default;
};

} // namespace tarvio
