#pragma once

#include "sites/site_descriptor.h"
#include "sites/site_route.h"
#include "storage/site_session_policy.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>

namespace tarvio {

// The file name suffix of site and plug-in manifests (compared case-sensitively).
inline constexpr char kPluginManifestSuffix[] = ".tarvio-plugin.json";

// One URL route of a manifest site; maps one to one onto a SiteRouteDescriptor.
struct PluginRouteManifest {
    QString routeKey;
    QString displayName;
    QStringList domains;
    QStringList pathPrefixes;
    qint64 priority = 0;
    std::optional<QString> validURLPattern;
    std::optional<SiteRouteExecutionOptions> executionOptions;
    friend bool operator==(const PluginRouteManifest &, const PluginRouteManifest &) = default;
};

// A site described by a JSON manifest file instead of code.
struct PluginManifest {
    QString siteKey;
    QString displayName;
    // "" when the site has no login page.
    QString loginURL;
    // The sorted union of the manifest's and its routes' domains.
    QStringList domains;
    bool supportsLogin = false;
    bool supportsPlaylist = false;
    bool supportsSubtitles = false;
    bool supportsSeparateAudioVideo = true;
    bool supportsStreamRefresh = false;
    bool supportsComments = false;
    bool supportsChapters = false;
    bool requiresDRM = false;
    bool geoRestricted = false;
    bool requiresSubscription = false;
    SiteSessionPolicy sessionPolicy;
    QList<PluginRouteManifest> routes;
    friend bool operator==(const PluginManifest &, const PluginManifest &) = default;
};

[[nodiscard]] SiteRouteDescriptor routeDescriptor(const PluginRouteManifest &route);
[[nodiscard]] SiteCapabilities capabilities(const PluginManifest &manifest);
// The site facts of a manifest site: key, names, domains, routes, capabilities, session policy.
[[nodiscard]] SiteDescriptor siteDescriptor(const PluginManifest &manifest);

// The most routes one manifest may list: many more than any site needs, and few enough that
// every URL is routed in a moment, whatever the routes' patterns.
inline constexpr qsizetype kMaxPluginRoutes = 1000;

// Manifests are outside input. A file is rejected (with a short reason for the log) when it
// cannot be read, is larger than 1 MiB, is not a JSON object, has no text "siteKey", its site
// key is not a plain name as CookieManager::isValidSiteKey defines it (so that a key can never
// name a path), or its "routes" array holds more than kMaxPluginRoutes elements. Inside an
// accepted file nothing is fatal: a value of the wrong type counts as missing and takes its
// default, unusable routes are dropped, unknown cookie policies and chunk strategies are left
// out. Reading one costs time linear in its size.
[[nodiscard]] std::expected<PluginManifest, QString> parsePluginManifest(const QString &path);
[[nodiscard]] std::expected<PluginManifest, QString> pluginManifestFromJson(const QByteArray &data);
[[nodiscard]] std::expected<PluginManifest, QString> pluginManifestFromJson(const QJsonObject &object);

} // namespace tarvio
