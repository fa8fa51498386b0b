/*
 * Converts the profile of a media request to and from JSON, including its headers, cookie policy,
 * site context and tuning. The site context can hold a variant of per-site runtime data, stored as
 * a tagged object: "kind" names the alternative, and a member of that same name holds its payload.
 * Reading goes down the same levels as writing, and each level gives nothing when its
 * JsonObjectReader is not ok(). A profile without "siteContext" takes another path, which rebuilds
 * the context from flat members of the older layout, for YouTube alone.
 */
#include "storage/download_request_profile.h"

#include "storage/json_object_reader.h"

namespace tarvio {

namespace {

// These texts are both the value of "kind" and the key of the payload, and the first is also
// compared with a profile's source site. Changing one makes contexts already stored under it
// unreadable.
constexpr auto kYouTube = "youtube";
constexpr auto kBilibili = "bilibili";
constexpr auto kGeneric = "generic";

} // namespace

QString siteRuntimeContextKind(const SiteRuntimeContext &context) {
    // With one overload per alternative, a type added to the variant does not compile here until
    // it has a kind. The reader gives no such warning: siteRuntimeContextFromJson needs its branch
    // added by hand.
    struct Visitor {
        const char *operator()(const YouTubeRuntimeContext &) const { return kYouTube; }
        const char *operator()(const BilibiliRuntimeContext &) const { return kBilibili; }
        const char *operator()(const GenericRuntimeContext &) const { return kGeneric; }
    };
    return QLatin1String(std::visit(Visitor{}, context));
}

bool attachesSiteCookies(const DownloadRequestProfile &profile) {
    // A profile stored without a cookie policy counts as site-scoped as well, since
    // downloadRequestProfileFromJson fills in that default.
    return profile.cookiePolicy == DownloadCookiePolicy::siteScoped;
}

QJsonObject toJson(const YouTubeRuntimeContext &context) {
    QJsonObject object{
        {QStringLiteral("clientId"), context.clientId},
        {QStringLiteral("requestedClientId"), context.requestedClientId},
        {QStringLiteral("baseClientId"), context.baseClientId},
        {QStringLiteral("clientName"), context.clientName},
        {QStringLiteral("clientVersion"), context.clientVersion},
        {QStringLiteral("playerTokenProvided"), context.playerTokenProvided},
        {QStringLiteral("canFetchGvsToken"), context.canFetchGvsToken},
        {QStringLiteral("canFetchSubsToken"), context.canFetchSubsToken},
        {QStringLiteral("isAuthenticated"), context.isAuthenticated},
        {QStringLiteral("isPremium"), context.isPremium},
    };
    // The one member left out when absent; the reader requires all the others, so they are written
    // even when empty or false.
    insertIfPresent(object, QStringLiteral("variantId"), context.variantId);
    return object;
}

QJsonObject toJson(const BilibiliRuntimeContext &context) {
    // All three members are optional, so an empty object is a valid payload and reads back as a
    // context without any identifiers.
    QJsonObject object;
    insertIfPresent(object, QStringLiteral("bvid"), context.bvid);
    insertIfPresent(object, QStringLiteral("aid"), context.aid);
    insertIfPresent(object, QStringLiteral("cid"), context.cid);
    return object;
}

QJsonObject toJson(const SiteRuntimeContext &context) {
    const QString kind = siteRuntimeContextKind(context);
    const QJsonObject payload = std::visit(
        [](const auto &value) -> QJsonObject {
            using T = std::decay_t<decltype(value)>;
            // The generic context has no member names of its own: its map is the payload. The
            // other alternatives use their own overloads, and a new one needs its own too, because
            // a call without a match could convert the value back into the variant and recurse.
            if constexpr (std::is_same_v<T, GenericRuntimeContext>)
                return toJson(value.values);
            else
                return toJson(value);
        },
        context);
    // A Bilibili context whose bvid is "x" becomes {"kind":"bilibili","bilibili":{"bvid":"x"}}. No
    // kind may itself be called "kind", or the two members would collide.
    return QJsonObject{{QStringLiteral("kind"), kind}, {kind, payload}};
}

QJsonObject toJson(const SiteRequestContext &context) {
    QJsonObject object;
    // A context without runtime data is written as an empty object, which on reading stays
    // distinct from a missing "siteContext".
    if (context.runtime)
        object.insert(QStringLiteral("runtime"), toJson(*context.runtime));
    return object;
}

QJsonObject toJson(const DownloadRequestProfile &profile) {
    QJsonObject object{
        {QStringLiteral("url"), profile.url},
        {QStringLiteral("sourceSite"), profile.sourceSite},
        {QStringLiteral("streamingProtocolRaw"), profile.streamingProtocolRaw},
        {QStringLiteral("httpHeaders"), toJson(profile.httpHeaders)},
        {QStringLiteral("cookiePolicy"), toJson(profile.cookiePolicy)},
    };
    insertIfPresent(object, QStringLiteral("userAgent"), profile.userAgent);
    // Leaving the member out sends a later read down the legacy path. That yields no context
    // either, as the flat client members it looks for are not written here.
    if (profile.siteContext)
        object.insert(QStringLiteral("siteContext"), toJson(*profile.siteContext));
    if (profile.downloadTuning)
        object.insert(QStringLiteral("downloadTuning"), toJson(*profile.downloadTuning));
    return object;
}

std::optional<YouTubeRuntimeContext> youTubeRuntimeContextFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    YouTubeRuntimeContext c;
    c.clientId = r.requiredString(QStringLiteral("clientId"));
    c.requestedClientId = r.requiredString(QStringLiteral("requestedClientId"));
    c.baseClientId = r.requiredString(QStringLiteral("baseClientId"));
    c.variantId = r.optionalString(QStringLiteral("variantId"));
    c.clientName = r.requiredString(QStringLiteral("clientName"));
    c.clientVersion = r.requiredString(QStringLiteral("clientVersion"));
    c.playerTokenProvided = r.requiredBool(QStringLiteral("playerTokenProvided"));
    c.canFetchGvsToken = r.requiredBool(QStringLiteral("canFetchGvsToken"));
    c.canFetchSubsToken = r.requiredBool(QStringLiteral("canFetchSubsToken"));
    c.isAuthenticated = r.requiredBool(QStringLiteral("isAuthenticated"));
    c.isPremium = r.requiredBool(QStringLiteral("isPremium"));
    if (!r.ok())
        return std::nullopt;
    return c;
}

std::optional<BilibiliRuntimeContext> bilibiliRuntimeContextFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    BilibiliRuntimeContext c;
    c.bvid = r.optionalString(QStringLiteral("bvid"));
    c.aid = r.optionalInt64(QStringLiteral("aid"));
    c.cid = r.optionalInt64(QStringLiteral("cid"));
    if (!r.ok())
        return std::nullopt;
    return c;
}

namespace {

std::optional<GenericRuntimeContext> genericRuntimeContextFromJson(const QJsonObject &json) {
    // The payload object is the map itself, so jsonStringMap decides whether it is acceptable, and
    // its refusal fails the context.
    auto values = jsonStringMap(json);
    if (!values)
        return std::nullopt;
    return GenericRuntimeContext{*std::move(values)};
}

template <typename T>
std::optional<SiteRuntimeContext> payload(JsonObjectReader &r, const QString &kind,
                                          std::optional<T> (*decode)(const QJsonObject &)) {
    // The kind doubles as the key to read. The call returns a plain T even on failure, so ok()
    // must be asked before the value is wrapped in the variant.
    T value = r.requiredRecord(kind, decode);
    if (!r.ok())
        return std::nullopt;
    return SiteRuntimeContext{std::move(value)};
}

} // namespace

std::optional<SiteRuntimeContext> siteRuntimeContextFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    const QString kind = r.requiredString(QStringLiteral("kind"));
    // Stops before the kind is compared, because a missing or wrongly typed one leaves no usable
    // text to choose a branch by.
    if (!r.ok())
        return std::nullopt;
    if (kind == QLatin1String(kYouTube))
        return payload(r, kind, &youTubeRuntimeContextFromJson);
    if (kind == QLatin1String(kBilibili))
        return payload(r, kind, &bilibiliRuntimeContextFromJson);
    if (kind == QLatin1String(kGeneric))
        return payload(r, kind, &genericRuntimeContextFromJson);
    // An unknown kind gives the same result as a damaged payload; the caller cannot tell the two
    // apart.
    return std::nullopt;
}

std::optional<SiteRequestContext> siteRequestContextFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    SiteRequestContext c;
    c.runtime = r.optionalRecord(QStringLiteral("runtime"), &siteRuntimeContextFromJson);
    if (!r.ok())
        return std::nullopt;
    return c;
}

std::expected<std::optional<SiteRequestContext>, QString>
decodeLegacySiteRequestContext(const QJsonObject &object, const QString &sourceSite) {
    // Success without a context, as opposed to the error result: profiles of other sites stay
    // readable, and their members are not looked at.
    if (sourceSite != QLatin1String(kYouTube))
        return std::optional<SiteRequestContext>{};

    JsonObjectReader r(object);
    QString failedKey;
    const auto read = [&](const char *key) -> std::optional<QString> {
        const QString name = QLatin1String(key);
        auto value = r.optionalString(name);
        // Keeps the first key that failed. The reader covers all these reads together, so without
        // the isEmpty() test a later, valid key would replace the one at fault.
        if (!r.ok() && failedKey.isEmpty())
            failedKey = name;
        return value;
    };

    // The newer "actualClientId" wins; "clientId" is only looked at without it.
    std::optional<QString> clientId = read("actualClientId");
    if (!clientId)
        clientId = read("clientId");
    std::optional<QString> requestedClientId = read("requestedClientId");
    // With no request recorded, the client in use is taken as the one requested: a lone "clientId"
    // of "web" fills both members.
    if (!requestedClientId)
        requestedClientId = clientId;
    const auto baseClientId = read("baseClientId");
    const auto variantId = read("variantId");
    const auto clientName = read("clientName");
    const auto clientVersion = read("clientVersion");
    // Tested before completeness, because a wrongly typed member is an error, while a missing one
    // just means that there is no context to rebuild.
    if (!failedKey.isEmpty())
        return std::unexpected(failedKey);

    if (!clientId || !requestedClientId || !baseClientId || !clientName || !clientVersion)
        return std::optional<SiteRequestContext>{};
    // The older layout supplies the identifying texts alone. The token, sign-in and premium flags
    // are not read and keep the values the struct starts with.
    YouTubeRuntimeContext youtube;
    youtube.clientId = *clientId;
    youtube.requestedClientId = *requestedClientId;
    youtube.baseClientId = *baseClientId;
    youtube.variantId = variantId;
    youtube.clientName = *clientName;
    youtube.clientVersion = *clientVersion;
    return std::optional<SiteRequestContext>{SiteRequestContext{SiteRuntimeContext{youtube}}};
}

std::optional<DownloadRequestProfile> downloadRequestProfileFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadRequestProfile p;
    p.url = r.requiredString(QStringLiteral("url"));
    p.sourceSite = r.requiredString(QStringLiteral("sourceSite"));
    p.streamingProtocolRaw = r.requiredString(QStringLiteral("streamingProtocolRaw"));
    p.httpHeaders = r.optionalStringMap(QStringLiteral("httpHeaders")).value_or(QMap<QString, QString>{});
    // A missing policy means site-scoped cookies, but one that is present and invalid must not
    // slip into that default; the ok() check below rejects the profile.
    p.cookiePolicy = r.optionalValue(QStringLiteral("cookiePolicy"), &downloadCookiePolicyFromJson)
                         .value_or(DownloadCookiePolicy::siteScoped);
    p.userAgent = r.optionalString(QStringLiteral("userAgent"));
    // Comes before the site context because the legacy path branches on sourceSite, which has to
    // have been read properly.
    if (!r.ok())
        return std::nullopt;
    if (r.isAbsent(QStringLiteral("siteContext"))) {
        // Gets the whole profile object, since the older client members lie directly beside "url".
        // The name of a failing key is dropped here: the caller just sees nothing.
        const auto legacy = decodeLegacySiteRequestContext(json, p.sourceSite);
        if (!legacy)
            return std::nullopt;
        p.siteContext = *legacy;
    } else {
        p.siteContext = r.optionalRecord(QStringLiteral("siteContext"), &siteRequestContextFromJson);
    }
    p.downloadTuning = r.optionalRecord(QStringLiteral("downloadTuning"), &downloadRequestTuningFromJson);
    // The second check is for the nested records, which are read after the first one.
    if (!r.ok())
        return std::nullopt;
    return p;
}

QString toJsonText(const DownloadRequestProfile &profile) { return compactJsonText(toJson(profile)); }

std::optional<DownloadRequestProfile> downloadRequestProfileFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadRequestProfileFromJson);
}

} // namespace tarvio
