#pragma once

#include "storage/download_item.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

namespace tarvio {

// The YouTube handler's options: which extractor client to prefer, and whether only that
// client may be used. JSON: "preferredClientId" (optional), "strictPreferredClient" (required).
struct YouTubeSiteParseOptions {
    std::optional<QString> preferredClientId;
    bool strictPreferredClient = false;
    friend bool operator==(const YouTubeSiteParseOptions &, const YouTubeSiteParseOptions &) = default;
};

// Options of every handler that runs the external extractor. The two flags are required in
// JSON, every other member is optional and written only when present.
struct YTDLPBridgeSiteParseOptions {
    // List collection entries without resolving each one.
    bool preferFlatCollectionPreview = false;
    // A collection result may be offered for import entry by entry.
    bool allowCollectionImport = false;
    // List at most this many entries (used only when above 0).
    std::optional<int> collectionPreviewEntryLimit;
    std::optional<QMap<QString, QString>> extractorArgs;
    std::optional<QString> geoBypassCountry;
    std::optional<QString> proxy;
    std::optional<QString> formatFilter;
    std::optional<QMap<QString, QString>> httpHeaders;
    std::optional<QString> userAgent;
    std::optional<DownloadCookiePolicy> cookiePolicy;
    friend bool operator==(const YTDLPBridgeSiteParseOptions &, const YTDLPBridgeSiteParseOptions &) = default;
};

// How a page was parsed, kept with its task so that the page can be parsed the same way again
// (URL refresh, retry, collection import). The site's own option record travels as JSON text.
struct DownloadParsePolicy {
    QString siteKey;
    DownloadParseMode mode = DownloadParseMode::standard;
    // JSON text of a YouTubeSiteParseOptions ("youtube") or a YTDLPBridgeSiteParseOptions.
    std::optional<QString> siteOptionsJSON;
    friend bool operator==(const DownloadParsePolicy &, const DownloadParsePolicy &) = default;
};

// A policy with the option record's compact JSON text as its site options (none without one).
DownloadParsePolicy makeDownloadParsePolicy(const QString &siteKey,
                                            DownloadParseMode mode = DownloadParseMode::standard);
DownloadParsePolicy makeDownloadParsePolicy(const QString &siteKey, DownloadParseMode mode,
                                            const YouTubeSiteParseOptions &options);
DownloadParsePolicy makeDownloadParsePolicy(const QString &siteKey, DownloadParseMode mode,
                                            const YTDLPBridgeSiteParseOptions &options);

// The policy's site options decoded as `Options` (one of the two option records); nothing when
// the policy has no options text or it does not decode as that record.
template <typename Options>
std::optional<Options> decodeSiteOptions(const DownloadParsePolicy &policy);
template <>
std::optional<YouTubeSiteParseOptions> decodeSiteOptions(const DownloadParsePolicy &policy);
template <>
std::optional<YTDLPBridgeSiteParseOptions> decodeSiteOptions(const DownloadParsePolicy &policy);

// The extractor options of a policy. A YouTube policy's options lack the two required flags
// and so give nothing.
std::optional<YTDLPBridgeSiteParseOptions> ytdlpBridgeOptions(const DownloadParsePolicy &policy);

// Whether the site's exported cookie file may be handed to the extractor: only a cookie policy
// of none keeps it away (absent options or policy let it through).
bool passesSiteCookieFile(const std::optional<YTDLPBridgeSiteParseOptions> &options);

// The client preference that the oldest YouTube policies stored as their own members,
// "preferredYouTubeClient" and "strictPreferredClient" (missing counts as false). For any site
// key other than exactly "youtube" nothing is read: no client, not strict. Nothing (failure)
// when a member read holds a value of the wrong type.
struct LegacyClientHints {
    std::optional<QString> preferredClient;
    bool strict = false;
    friend bool operator==(const LegacyClientHints &, const LegacyClientHints &) = default;
};
std::optional<LegacyClientHints> decodeLegacyClientHints(const QJsonObject &policy, const QString &siteKey);

QJsonObject toJson(const YouTubeSiteParseOptions &options);
QJsonObject toJson(const YTDLPBridgeSiteParseOptions &options);
// Writes "siteKey", "mode" and, when present, "siteOptionsJSON"; never an older member.
QJsonObject toJson(const DownloadParsePolicy &policy);

std::optional<YouTubeSiteParseOptions> youTubeSiteParseOptionsFromJson(const QJsonObject &json);
// Fails on an unknown cookie policy text, besides missing flags and wrong types.
std::optional<YTDLPBridgeSiteParseOptions> ytdlpBridgeSiteParseOptionsFromJson(const QJsonObject &json);
// Reads today's layout and the older ones: the site key under "siteName", and YouTube client
// hints ("preferredClientHint"/"strictClientHint", or the older legacy pair), which a YouTube
// policy without options turns into a YouTubeSiteParseOptions text; other sites drop them.
// Fails without a site key, on a "mode" other than "standard" and on members of the wrong type.
std::optional<DownloadParsePolicy> downloadParsePolicyFromJson(const QJsonObject &json);

QString toJsonText(const YouTubeSiteParseOptions &options);
QString toJsonText(const YTDLPBridgeSiteParseOptions &options);
QString toJsonText(const DownloadParsePolicy &policy);
std::optional<YouTubeSiteParseOptions> youTubeSiteParseOptionsFromJsonText(const std::optional<QString> &text);
std::optional<YTDLPBridgeSiteParseOptions>
ytdlpBridgeSiteParseOptionsFromJsonText(const std::optional<QString> &text);
std::optional<DownloadParsePolicy> downloadParsePolicyFromJsonText(const std::optional<QString> &text);

// The task row's `parse_policy_json` column as a policy; nothing when the column is NULL or its
// text does not decode. Never reports an error.
inline std::optional<DownloadParsePolicy> parsePolicyFromColumn(const std::optional<QString> &text) {
    return downloadParsePolicyFromJsonText(text);
}

} // namespace tarvio
