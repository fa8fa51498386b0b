#pragma once

#include "storage/download_request_tuning.h"
#include "storage/download_item.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <expected>
#include <optional>
#include <variant>

namespace tarvio {

// The YouTube client data of a stream: which extractor client produced it and what that client
// may do. JSON keys equal the member names; all are required except `variantId`.
struct YouTubeRuntimeContext {
    QString clientId;
    QString requestedClientId;
    QString baseClientId;
    std::optional<QString> variantId;
    QString clientName;
    QString clientVersion;
    bool playerTokenProvided = false;
    bool canFetchGvsToken = false;
    bool canFetchSubsToken = false;
    bool isAuthenticated = false;
    bool isPremium = false;
    friend bool operator==(const YouTubeRuntimeContext &, const YouTubeRuntimeContext &) = default;
};

// Bilibili ids of a stream; every member is optional.
struct BilibiliRuntimeContext {
    std::optional<QString> bvid;
    std::optional<qint64> aid;
    std::optional<qint64> cid;
    friend bool operator==(const BilibiliRuntimeContext &, const BilibiliRuntimeContext &) = default;
};

// Free site data of any other site, stored as an object of string members.
struct GenericRuntimeContext {
    QMap<QString, QString> values;
    friend bool operator==(const GenericRuntimeContext &, const GenericRuntimeContext &) = default;
};

// Site data of a stream, tagged by site. JSON: {"kind": K, K: payload} with K one of "youtube",
// "bilibili", "generic"; only the payload of the written kind is present.
using SiteRuntimeContext = std::variant<YouTubeRuntimeContext, BilibiliRuntimeContext, GenericRuntimeContext>;

// "youtube", "bilibili" or "generic".
QString siteRuntimeContextKind(const SiteRuntimeContext &context);

// The site data that goes with a request profile or a chosen stream.
struct SiteRequestContext {
    std::optional<SiteRuntimeContext> runtime;
    friend bool operator==(const SiteRequestContext &, const SiteRequestContext &) = default;
};

// How to fetch one media or subtitle URL again, kept with a task so that a resumed or refreshed
// download sends the same requests.
struct DownloadRequestProfile {
    QString url;
    // Site key of the handler that made the profile; the cookie store is asked for its cookies.
    QString sourceSite;
    // "https", "m3u8_native" or "http_dash_segments".
    QString streamingProtocolRaw;
    QMap<QString, QString> httpHeaders;
    DownloadCookiePolicy cookiePolicy = DownloadCookiePolicy::siteScoped;
    // Absent: the engine's default user agent.
    std::optional<QString> userAgent;
    std::optional<SiteRequestContext> siteContext;
    // Absent: the engine's default chunk strategy.
    std::optional<DownloadRequestTuning> downloadTuning;
    friend bool operator==(const DownloadRequestProfile &, const DownloadRequestProfile &) = default;
};

// True when requests built from the profile carry the cookie store's Cookie header for
// `sourceSite` (policy siteScoped); false for policy none.
bool attachesSiteCookies(const DownloadRequestProfile &profile);

QJsonObject toJson(const YouTubeRuntimeContext &context);
QJsonObject toJson(const BilibiliRuntimeContext &context);
QJsonObject toJson(const SiteRuntimeContext &context);
QJsonObject toJson(const SiteRequestContext &context);
// Writes "httpHeaders" (also when empty) and "cookiePolicy" always; "userAgent", "siteContext"
// and "downloadTuning" only when present. Never the older flat YouTube keys.
QJsonObject toJson(const DownloadRequestProfile &profile);

// Each decoder gives nothing when a required member is missing, null or of the wrong type, an
// optional member has the wrong type, or a nested record or enumeration text does not decode.
std::optional<YouTubeRuntimeContext> youTubeRuntimeContextFromJson(const QJsonObject &json);
std::optional<BilibiliRuntimeContext> bilibiliRuntimeContextFromJson(const QJsonObject &json);
// Fails on a "kind" other than the three and on a missing payload member.
std::optional<SiteRuntimeContext> siteRuntimeContextFromJson(const QJsonObject &json);
std::optional<SiteRequestContext> siteRequestContextFromJson(const QJsonObject &json);
// Also reads profiles written before site contexts existed, whose YouTube client data stood as
// flat keys of the profile (see decodeLegacySiteRequestContext).
std::optional<DownloadRequestProfile> downloadRequestProfileFromJson(const QJsonObject &json);

// Rebuilds a site context from the flat YouTube keys of an older record ("actualClientId" or
// else "clientId", "requestedClientId" (defaults to the client id), "baseClientId",
// "variantId", "clientName", "clientVersion"). For a `sourceSite` other than exactly "youtube"
// nothing is read and the result is no context. The result is no context, without error, when
// any of client id, requested client id, base client id, client name or client version is
// missing; the five flags of a rebuilt context are false. A key read that holds a non-string
// is an error, carrying that key.
std::expected<std::optional<SiteRequestContext>, QString>
decodeLegacySiteRequestContext(const QJsonObject &object, const QString &sourceSite);

QString toJsonText(const DownloadRequestProfile &profile);
std::optional<DownloadRequestProfile> downloadRequestProfileFromJsonText(const std::optional<QString> &text);

} // namespace tarvio
