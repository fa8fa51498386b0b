/*
 * Builds parse policies and converts them and their site options to and from JSON. The options are
 * nested as text: a record becomes a JSON object, then compact text, then a plain string member of
 * the policy. Reading a policy therefore does not look inside that text; it is parsed when
 * decodeSiteOptions is asked for a particular record type. The object readers fetch their members
 * through a JsonObjectReader and ask ok() before they hand out a result. Older policy layouts are
 * converted while being read, so the rest of the program sees one form.
 */
#include "storage/download_parse_policy.h"

#include "storage/json_object_reader.h"

namespace tarvio {

namespace {

// Compared exactly with the site key, both to decide whether the oldest client members are read
// and whether an options text is made from hints.
constexpr auto kYouTube = "youtube";

// Serves the two map-valued options, extractorArgs and httpHeaders. The test is for presence, not
// for content, so a present but empty map still goes through the insert.
void insertIfPresent(QJsonObject &object, const QString &key, const std::optional<QMap<QString, QString>> &value) {
    if (value)
        object.insert(key, toJson(*value));
}

} // namespace

DownloadParsePolicy makeDownloadParsePolicy(const QString &siteKey, DownloadParseMode mode) {
    return DownloadParsePolicy{siteKey, mode, std::nullopt};
}

DownloadParsePolicy makeDownloadParsePolicy(const QString &siteKey, DownloadParseMode mode,
                                            const YouTubeSiteParseOptions &options) {
    // Nothing here checks that the site key suits the record type; the caller has to pair them, or
    // a later decode as the type expected for that site finds other members.
    return DownloadParsePolicy{siteKey, mode, toJsonText(options)};
}

DownloadParsePolicy makeDownloadParsePolicy(const QString &siteKey, DownloadParseMode mode,
                                            const YTDLPBridgeSiteParseOptions &options) {
    return DownloadParsePolicy{siteKey, mode, toJsonText(options)};
}

// The template has no general definition, just the two specializations here. Asking for another
// record type compiles but fails to link until a specialization is added.
template <>
std::optional<YouTubeSiteParseOptions> decodeSiteOptions(const DownloadParsePolicy &policy) {
    return youTubeSiteParseOptionsFromJsonText(policy.siteOptionsJSON);
}

template <>
std::optional<YTDLPBridgeSiteParseOptions> decodeSiteOptions(const DownloadParsePolicy &policy) {
    return ytdlpBridgeSiteParseOptionsFromJsonText(policy.siteOptionsJSON);
}

std::optional<YTDLPBridgeSiteParseOptions> ytdlpBridgeOptions(const DownloadParsePolicy &policy) {
    return decodeSiteOptions<YTDLPBridgeSiteParseOptions>(policy);
}

bool passesSiteCookieFile(const std::optional<YTDLPBridgeSiteParseOptions> &options) {
    // An empty optional compared with none is unequal, so options that carry no cookie policy pass
    // just as absent options do.
    return !(options && options->cookiePolicy == DownloadCookiePolicy::none);
}

std::optional<LegacyClientHints> decodeLegacyClientHints(const QJsonObject &policy, const QString &siteKey) {
    // An empty record and not nullopt: nullopt means failure, and downloadParsePolicyFromJson
    // would then reject the policies of all other sites.
    if (siteKey != QLatin1String(kYouTube))
        return LegacyClientHints{};
    JsonObjectReader r(policy);
    LegacyClientHints hints;
    hints.preferredClient = r.optionalString(QStringLiteral("preferredYouTubeClient"));
    hints.strict = r.optionalBool(QStringLiteral("strictPreferredClient")).value_or(false);
    if (!r.ok())
        return std::nullopt;
    return hints;
}

QJsonObject toJson(const YouTubeSiteParseOptions &options) {
    // The flag is written even when false, because youTubeSiteParseOptionsFromJson requires it.
    QJsonObject object{{QStringLiteral("strictPreferredClient"), options.strictPreferredClient}};
    insertIfPresent(object, QStringLiteral("preferredClientId"), options.preferredClientId);
    return object;
}

QJsonObject toJson(const YTDLPBridgeSiteParseOptions &options) {
    QJsonObject object{
        {QStringLiteral("preferFlatCollectionPreview"), options.preferFlatCollectionPreview},
        {QStringLiteral("allowCollectionImport"), options.allowCollectionImport},
    };
    if (options.collectionPreviewEntryLimit)
        object.insert(QStringLiteral("collectionPreviewEntryLimit"), *options.collectionPreviewEntryLimit);
    insertIfPresent(object, QStringLiteral("extractorArgs"), options.extractorArgs);
    insertIfPresent(object, QStringLiteral("geoBypassCountry"), options.geoBypassCountry);
    insertIfPresent(object, QStringLiteral("proxy"), options.proxy);
    insertIfPresent(object, QStringLiteral("formatFilter"), options.formatFilter);
    insertIfPresent(object, QStringLiteral("httpHeaders"), options.httpHeaders);
    insertIfPresent(object, QStringLiteral("userAgent"), options.userAgent);
    if (options.cookiePolicy)
        object.insert(QStringLiteral("cookiePolicy"), toJson(*options.cookiePolicy));
    return object;
}

QJsonObject toJson(const DownloadParsePolicy &policy) {
    QJsonObject object{
        {QStringLiteral("siteKey"), policy.siteKey},
        {QStringLiteral("mode"), toJson(policy.mode)},
    };
    // Inserted as a string, not as an object, so its quotes are escaped once the policy itself
    // becomes text: "siteOptionsJSON":"{\"strictPreferredClient\":true}".
    insertIfPresent(object, QStringLiteral("siteOptionsJSON"), policy.siteOptionsJSON);
    return object;
}

std::optional<YouTubeSiteParseOptions> youTubeSiteParseOptionsFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    YouTubeSiteParseOptions o;
    o.preferredClientId = r.optionalString(QStringLiteral("preferredClientId"));
    o.strictPreferredClient = r.requiredBool(QStringLiteral("strictPreferredClient"));
    if (!r.ok())
        return std::nullopt;
    return o;
}

std::optional<YTDLPBridgeSiteParseOptions> ytdlpBridgeSiteParseOptionsFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    YTDLPBridgeSiteParseOptions o;
    o.preferFlatCollectionPreview = r.requiredBool(QStringLiteral("preferFlatCollectionPreview"));
    o.allowCollectionImport = r.requiredBool(QStringLiteral("allowCollectionImport"));
    o.collectionPreviewEntryLimit = r.optionalInt(QStringLiteral("collectionPreviewEntryLimit"));
    o.extractorArgs = r.optionalStringMap(QStringLiteral("extractorArgs"));
    o.geoBypassCountry = r.optionalString(QStringLiteral("geoBypassCountry"));
    o.proxy = r.optionalString(QStringLiteral("proxy"));
    o.formatFilter = r.optionalString(QStringLiteral("formatFilter"));
    o.httpHeaders = r.optionalStringMap(QStringLiteral("httpHeaders"));
    o.userAgent = r.optionalString(QStringLiteral("userAgent"));
    o.cookiePolicy = r.optionalValue(QStringLiteral("cookiePolicy"), &downloadCookiePolicyFromJson);
    if (!r.ok())
        return std::nullopt;
    return o;
}

std::optional<DownloadParsePolicy> downloadParsePolicyFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadParsePolicy policy;
    // The older "siteName" becomes required just when no "siteKey" was obtained, so a policy with
    // neither fails at ok(). The key has to be settled before the legacy hints below, which depend
    // on it.
    if (const auto siteKey = r.optionalString(QStringLiteral("siteKey")))
        policy.siteKey = *siteKey;
    else
        policy.siteKey = r.requiredString(QStringLiteral("siteName"));
    // Only one mode exists; a stored one must name it.
    r.optionalValue(QStringLiteral("mode"), &downloadParseModeFromJson);
    // Taken over as it stands. A text that is no valid option record does not fail the policy; it
    // shows later, when decodeSiteOptions gives nothing.
    policy.siteOptionsJSON = r.optionalString(QStringLiteral("siteOptionsJSON"));
    auto hint = r.optionalString(QStringLiteral("preferredClientHint"));
    const auto strictHint = r.optionalBool(QStringLiteral("strictClientHint"));
    if (!r.ok())
        return std::nullopt;
    // Runs even if an options text is present, so a YouTube policy with a wrongly typed legacy
    // member is rejected although its hints would not have been used.
    const auto legacy = decodeLegacyClientHints(json, policy.siteKey);
    if (!legacy)
        return std::nullopt;

    // A stored options text wins outright; hints found beside it are not merged in.
    if (policy.siteOptionsJSON)
        return policy;

    // With "preferredClientHint" present, its own strict flag alone counts, false when missing.
    // Without it the oldest pair supplies the client, and either strict flag is enough:
    // "preferredYouTubeClient" of "a" with "strictPreferredClient" true gives the client "a",
    // strict, even if "strictClientHint" is false.
    bool strict = strictHint.value_or(false);
    if (!hint) {
        hint = legacy->preferredClient;
        strict = legacy->strict || strict;
    }
    // Older YouTube policies gain an options text even when they held no hint at all.
    if (policy.siteKey == QLatin1String(kYouTube))
        policy.siteOptionsJSON = toJsonText(YouTubeSiteParseOptions{hint, strict});
    return policy;
}

QString toJsonText(const YouTubeSiteParseOptions &options) { return compactJsonText(toJson(options)); }
QString toJsonText(const YTDLPBridgeSiteParseOptions &options) { return compactJsonText(toJson(options)); }
QString toJsonText(const DownloadParsePolicy &policy) { return compactJsonText(toJson(policy)); }

std::optional<YouTubeSiteParseOptions> youTubeSiteParseOptionsFromJsonText(const std::optional<QString> &text) {
    // The text readers pass the object reader as a function pointer, so a record obeys the same
    // rules whether it arrives as text or as an object.
    return decodeJsonText(text, &youTubeSiteParseOptionsFromJson);
}

std::optional<YTDLPBridgeSiteParseOptions>
ytdlpBridgeSiteParseOptionsFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &ytdlpBridgeSiteParseOptionsFromJson);
}

std::optional<DownloadParsePolicy> downloadParsePolicyFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadParsePolicyFromJson);
}

} // namespace tarvio
