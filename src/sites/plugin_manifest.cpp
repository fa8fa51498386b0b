/*
 * Reads the JSON manifest of a site plug-in into a PluginManifest and turns that into the
 * descriptors of the site, its routes and its capabilities. parsePluginManifest() loads the file
 * up to a size limit, the byte overload parses it, and the object overload checks the site key and
 * the number of routes before it fills the record; the first failure comes back as an error text.
 * Past those checks nothing rejects the manifest: a field of the wrong type counts as missing and
 * gets its default. The order of the filling matters, because the domain list is gathered from the
 * finished routes and then serves as the default of the session policy.
 */
#include "sites/plugin_manifest.h"

#include "storage/cookie_manager.h"
#include "storage/json_object_reader.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <algorithm>
#include <limits>

namespace tarvio {
namespace {

// The largest accepted file, 1048576 bytes; parsePluginManifest() reads one byte more to notice a
// larger one.
constexpr qint64 kMaxManifestBytes = 1024 * 1024;

// Value readers: a value of another type gives nothing, so the caller's default applies.

std::optional<QString> stringValue(const QJsonObject &json, const QString &key) {
    // An empty string is a value like any other, so "displayName": "" stays empty and does not
    // bring in the caller's default.
    const QJsonValue value = json.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// JSON booleans, and the numbers 0 and 1.
std::optional<bool> boolValue(const QJsonObject &json, const QString &key) {
    // Other numbers, such as 2 or 0.5, and texts such as "true" give nothing.
    const QJsonValue value = json.value(key);
    if (value.isBool())
        return value.toBool();
    if (value.isDouble()) {
        if (value.toDouble() == 0.0)
            return false;
        if (value.toDouble() == 1.0)
            return true;
    }
    return std::nullopt;
}

// The fallback applies to a missing key and to an unusable value alike; an explicit false still
// overrides a fallback of true.
bool flag(const QJsonObject &json, const char *key, bool fallback) {
    return boolValue(json, QString::fromLatin1(key)).value_or(fallback);
}

std::optional<qint64> integerValue(const QJsonObject &json, const QString &key) {
    const QJsonValue value = json.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return jsonInteger(value);
}

// An empty object counts as present. parseRouteExecutionOptions() relies on this to tell {} from a
// missing key.
std::optional<QJsonObject> objectValue(const QJsonObject &json, const QString &key) {
    const QJsonValue value = json.value(key);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

// An array keeps its string elements in order (an array without strings gives an empty list);
// anything else gives the fallback.
QStringList stringArray(const QJsonValue &value, const QStringList &fallback) {
    // ["a", 1, "b"] gives "a" and "b". An empty array gives an empty list and not the fallback,
    // which lets a manifest switch off an inherited default.
    if (!value.isArray())
        return fallback;
    QStringList result;
    for (const QJsonValue &element : value.toArray()) {
        if (element.isString())
            result.append(element.toString());
    }
    return result;
}

// An object all of whose values are strings; one other value makes the whole object missing.
std::optional<QMap<QString, QString>> stringObject(const QJsonObject &json, const QString &key) {
    const QJsonValue value = json.value(key);
    if (!value.isObject())
        return std::nullopt;
    return jsonStringMap(value);
}

// Used for the bridge options and for the request profile, so both take the same key and the same
// texts.
std::optional<DownloadCookiePolicy> cookiePolicyValue(const QJsonObject &json) {
    const auto text = stringValue(json, QStringLiteral("cookiePolicy"));
    if (!text)
        return std::nullopt;
    return downloadCookiePolicyFromRaw(*text);
}

// The first letter of each word in capitals, the other letters in lower case.
QString capitalizedWords(const QString &text) {
    // Supplies the display name of a manifest that has none. Only white space starts a new word,
    // so "foo_bar" becomes "Foo_bar".
    QString result;
    result.reserve(text.size());
    bool wordStart = true;
    for (const QChar c : text) {
        if (c.isSpace()) {
            result.append(c);
            wordStart = true;
            continue;
        }
        result.append(wordStart ? c.toUpper() : c.toLower());
        wordStart = false;
    }
    return result;
}

// Each key is read on its own, so an unusable one leaves the others in force.
YTDLPBridgeSiteParseOptions parseBridgeOptions(const QJsonObject &json) {
    YTDLPBridgeSiteParseOptions options;
    options.preferFlatCollectionPreview = flag(json, "preferFlatCollectionPreview", false);
    options.allowCollectionImport = flag(json, "allowCollectionImport", true);
    // The range test has to come before the narrowing cast: 3000000000 fits a qint64 but not a
    // 32-bit int and would arrive as another number. A limit outside the range leaves the struct's
    // own default in place. Zero and negative numbers inside it are passed on.
    if (const auto limit = integerValue(json, QStringLiteral("collectionPreviewEntryLimit"));
        limit && *limit >= std::numeric_limits<int>::min() && *limit <= std::numeric_limits<int>::max())
        options.collectionPreviewEntryLimit = static_cast<int>(*limit);
    // Here a missing map stays apart from an empty one, as stringObject() returns an optional.
    options.extractorArgs = stringObject(json, QStringLiteral("extractorArgs"));
    options.geoBypassCountry = stringValue(json, QStringLiteral("geoBypassCountry"));
    options.proxy = stringValue(json, QStringLiteral("proxy"));
    options.formatFilter = stringValue(json, QStringLiteral("formatFilter"));
    options.httpHeaders = stringObject(json, QStringLiteral("httpHeaders"));
    options.userAgent = stringValue(json, QStringLiteral("userAgent"));
    options.cookiePolicy = cookiePolicyValue(json);
    return options;
}

// A missing, empty or unknown "chunkStrategy" gives no tuning.
std::optional<DownloadRequestTuning> parseDownloadTuning(const QJsonObject &json) {
    const auto text = stringValue(json, QStringLiteral("chunkStrategy"));
    if (!text)
        return std::nullopt;
    const auto kind = downloadChunkStrategyKindFromRaw(*text);
    if (!kind)
        return std::nullopt;
    DownloadRequestTuning tuning;
    tuning.chunkStrategy = *kind;
    return tuning;
}

SiteRequestProfileOverrides parseRequestProfileOverrides(const QJsonObject &json) {
    SiteRequestProfileOverrides overrides;
    overrides.cookiePolicy = cookiePolicyValue(json);
    overrides.userAgent = stringValue(json, QStringLiteral("userAgent"));
    // Missing headers, or headers with a value that is not a string, become an empty map here, so
    // the two cases look the same afterwards.
    overrides.httpHeaders = stringObject(json, QStringLiteral("httpHeaders")).value_or(QMap<QString, QString>());
    // The tuning is only touched when the key holds an object; parseDownloadTuning() may still
    // find no known strategy in it and give none.
    if (const auto tuning = objectValue(json, QStringLiteral("downloadTuning")))
        overrides.downloadTuning = parseDownloadTuning(*tuning);
    return overrides;
}

// No options when both objects are absent; a present but empty object gives its defaults.
std::optional<SiteRouteExecutionOptions> parseRouteExecutionOptions(const std::optional<QJsonObject> &bridge,
                                                                    const std::optional<QJsonObject> &profile) {
    // "bridgeOptions": {} alone yields options whose bridge part has its defaults, with collection
    // import allowed, and whose request profile is left as constructed. With neither key the route
    // carries no options at all.
    if (!bridge && !profile)
        return std::nullopt;
    SiteRouteExecutionOptions options;
    if (bridge)
        options.ytdlpBridgeOptions = parseBridgeOptions(*bridge);
    if (profile)
        options.requestProfile = parseRequestProfileOverrides(*profile);
    return options;
}

// The keys a route shares with the top level of a route-less manifest.
void readRouteShape(const QJsonObject &json, PluginRouteManifest &route) {
    // Reads from whichever object is passed, the route's own or the whole manifest. When the
    // manifest has a usable "routes" array, these keys at its top level are not read, so a route
    // does not inherit path prefixes, priority, pattern or options.
    route.pathPrefixes = stringArray(json.value(QStringLiteral("pathPrefixes")), {});
    route.priority = integerValue(json, QStringLiteral("priority")).value_or(0);
    route.validURLPattern = stringValue(json, QStringLiteral("validURLPattern"));
    route.executionOptions = parseRouteExecutionOptions(objectValue(json, QStringLiteral("bridgeOptions")),
                                                        objectValue(json, QStringLiteral("requestProfile")));
}

// Nothing for a route whose key is empty after trimming.
std::optional<PluginRouteManifest> parsePluginRoute(const QString &siteKey, const QString &fallbackDisplayName,
                                                    const QStringList &fallbackDomains, const QJsonObject &json) {
    PluginRouteManifest route;
    // A missing or non-string key falls back to the site key, but a blank one does not: "  " is a
    // string, trims to nothing and drops the route.
    route.routeKey = stringValue(json, QStringLiteral("routeKey")).value_or(siteKey).trimmed();
    if (route.routeKey.isEmpty())
        return std::nullopt;
    route.displayName = stringValue(json, QStringLiteral("displayName")).value_or(fallbackDisplayName);
    // An explicit empty array leaves the route without domains of its own; only a missing or
    // non-array value takes over the top-level ones.
    route.domains = stringArray(json.value(QStringLiteral("domains")), fallbackDomains);
    readRouteShape(json, route);
    return route;
}

QList<PluginRouteManifest> parsePluginRoutes(const QString &siteKey, const QString &displayName,
                                             const QJsonObject &json, const QStringList &defaultDomains) {
    const QJsonValue routesValue = json.value(QStringLiteral("routes"));
    const QJsonArray routes = routesValue.toArray();
    // One element that is not an object makes the whole array unusable, and the manifest is then
    // read as a single route. The test for emptiness is needed because all_of() is true for an
    // empty range.
    const bool usable = routesValue.isArray() && !routes.isEmpty()
                        && std::all_of(routes.begin(), routes.end(), [](const QJsonValue &v) { return v.isObject(); });
    QList<PluginRouteManifest> result;
    if (usable) {
        for (const QJsonValue &element : routes) {
            // A route without a key is skipped and the rest keep their order. The result is
            // returned even if every route was skipped; the single-route form below is not tried
            // then.
            if (auto route = parsePluginRoute(siteKey, displayName, defaultDomains, element.toObject()))
                result.append(*std::move(route));
        }
        return result;
    }
    // The manifest itself is the one route.
    PluginRouteManifest route;
    route.routeKey = siteKey;
    route.displayName = displayName;
    route.domains = defaultDomains;
    readRouteShape(json, route);
    result.append(std::move(route));
    return result;
}

} // namespace

// Carries the route's own domains, not the list gathered for the whole site.
SiteRouteDescriptor routeDescriptor(const PluginRouteManifest &route) {
    SiteRouteDescriptor descriptor;
    descriptor.routeKey = route.routeKey;
    descriptor.displayName = route.displayName;
    descriptor.supportedDomains = route.domains;
    descriptor.pathPrefixes = route.pathPrefixes;
    descriptor.priority = route.priority;
    descriptor.validURLPattern = route.validURLPattern;
    descriptor.executionOptions = route.executionOptions;
    return descriptor;
}

// A flag has to be copied here to have an effect: one left out would keep the default of
// SiteCapabilities whatever the manifest says.
SiteCapabilities capabilities(const PluginManifest &manifest) {
    SiteCapabilities caps;
    caps.supportsLogin = manifest.supportsLogin;
    caps.supportsSubtitles = manifest.supportsSubtitles;
    caps.supportsSeparateAudioVideo = manifest.supportsSeparateAudioVideo;
    caps.supportsPlaylist = manifest.supportsPlaylist;
    caps.supportsStreamRefresh = manifest.supportsStreamRefresh;
    caps.supportsComments = manifest.supportsComments;
    caps.supportsChapters = manifest.supportsChapters;
    caps.requiresDRM = manifest.requiresDRM;
    caps.geoRestricted = manifest.geoRestricted;
    caps.requiresSubscription = manifest.requiresSubscription;
    return caps;
}

// The site gets the gathered domain list while each route keeps its own, in the manifest's order.
SiteDescriptor siteDescriptor(const PluginManifest &manifest) {
    SiteDescriptor descriptor;
    descriptor.siteKey = manifest.siteKey;
    descriptor.displayName = manifest.displayName;
    descriptor.loginURL = manifest.loginURL;
    descriptor.supportedDomains = manifest.domains;
    descriptor.capabilities = capabilities(manifest);
    descriptor.sessionPolicy = manifest.sessionPolicy;
    for (const PluginRouteManifest &route : manifest.routes)
        descriptor.routes.append(routeDescriptor(route));
    return descriptor;
}

// The checks stand before any filling, so an error never comes with a half-built manifest.
std::expected<PluginManifest, QString> pluginManifestFromJson(const QJsonObject &json) {
    const auto siteKey = stringValue(json, QStringLiteral("siteKey"));
    if (!siteKey)
        return std::unexpected(QStringLiteral("缺少 siteKey"));
    // The message quotes at most 64 characters, since the rejected key can be of any length.
    if (!CookieManager::isValidSiteKey(*siteKey))
        return std::unexpected(QStringLiteral("siteKey 不是有效的站点名: %1").arg(siteKey->left(64)));
    // Counts the raw elements, including those that would be dropped later, and so limits the work
    // before any route is parsed. A "routes" value that is not an array passes and leads to the
    // single-route form.
    if (const QJsonValue routes = json.value(QStringLiteral("routes"));
        routes.isArray() && routes.toArray().size() > kMaxPluginRoutes)
        return std::unexpected(
            QStringLiteral("路由过多: %1 条，上限 %2 条").arg(routes.toArray().size()).arg(kMaxPluginRoutes));

    PluginManifest manifest;
    manifest.siteKey = *siteKey;
    manifest.displayName = stringValue(json, QStringLiteral("displayName")).value_or(capitalizedWords(*siteKey));
    // Has two uses: the default for routes that name no domains, and the start of the gathered
    // list below.
    const QStringList topDomains = stringArray(json.value(QStringLiteral("domains")), {});
    // Needs the display name set above, as routes without their own take it over.
    manifest.routes = parsePluginRoutes(manifest.siteKey, manifest.displayName, json, topDomains);

    // Gathers the domains of the top level and of all routes, without empty strings and
    // duplicates. Top-level [b, a] and a route with [a, c] give b, a, c, sorted below to a, b, c.
    // The comparison is exact, so two spellings that differ in case both stay.
    QStringList domainUnion;
    QSet<QString> seen;
    const auto addDomains = [&](const QStringList &domains) {
        for (const QString &domain : domains) {
            if (!domain.isEmpty() && !seen.contains(domain)) {
                seen.insert(domain);
                domainUnion.append(domain);
            }
        }
    };
    addDomains(topDomains);
    // as_const() keeps the loop from detaching the implicitly shared list.
    for (const PluginRouteManifest &route : std::as_const(manifest.routes))
        addDomains(route.domains);
    // Makes the result independent of the order in which the manifest lists its domains and
    // routes.
    std::sort(domainUnion.begin(), domainUnion.end());
    manifest.domains = domainUnion;

    manifest.loginURL = stringValue(json, QStringLiteral("loginURL")).value_or(QString());
    manifest.supportsLogin = flag(json, "supportsLogin", false);
    manifest.supportsPlaylist = flag(json, "supportsPlaylist", false);
    manifest.supportsSubtitles = flag(json, "supportsSubtitles", false);
    // The one capability that is on unless the manifest turns it off.
    manifest.supportsSeparateAudioVideo = flag(json, "supportsSeparateAudioVideo", true);
    manifest.supportsStreamRefresh = flag(json, "supportsStreamRefresh", false);
    manifest.supportsComments = flag(json, "supportsComments", false);
    manifest.supportsChapters = flag(json, "supportsChapters", false);
    manifest.requiresDRM = flag(json, "requiresDRM", false);
    manifest.geoRestricted = flag(json, "geoRestricted", false);
    manifest.requiresSubscription = flag(json, "requiresSubscription", false);

    SiteSessionPolicy &policy = manifest.sessionPolicy;
    policy.loginCookieNames = stringArray(json.value(QStringLiteral("loginCookieNames")), {});
    policy.criticalCookieNames = stringArray(json.value(QStringLiteral("criticalCookieNames")), {});
    // The three domain lists default to the gathered one, so this must follow the sort. An
    // explicit empty array stays empty. The cookie names above have no such source and default to
    // none.
    policy.requestDomains = stringArray(json.value(QStringLiteral("requestDomains")), domainUnion);
    policy.loginDomains = stringArray(json.value(QStringLiteral("loginDomains")), domainUnion);
    policy.webDataDomains = stringArray(json.value(QStringLiteral("webDataDomains")), domainUnion);
    policy.cookieExportDomain = stringValue(json, QStringLiteral("cookieExportDomain"));
    return manifest;
}

std::expected<PluginManifest, QString> pluginManifestFromJson(const QByteArray &data) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return std::unexpected(QStringLiteral("JSON 无效: %1").arg(error.errorString()));
    // Valid JSON with an array at the top passes the parse test, so it needs its own error.
    if (!document.isObject())
        return std::unexpected(QStringLiteral("顶层不是 JSON 对象"));
    return pluginManifestFromJson(document.object());
}

std::expected<PluginManifest, QString> parsePluginManifest(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(QStringLiteral("无法读取文件: %1").arg(file.errorString()));
    // A manifest is a few kilobytes; refuse to load anything huge into memory.
    const QByteArray data = file.read(kMaxManifestBytes + 1);
    // Exactly 1048576 bytes pass. One more byte makes the read longer than the limit and is
    // refused; reading only up to the limit would hand a cut-off text to the parser and report bad
    // JSON instead of the size.
    if (data.size() > kMaxManifestBytes)
        return std::unexpected(QStringLiteral("文件过大"));
    return pluginManifestFromJson(data);
}

} // namespace tarvio
