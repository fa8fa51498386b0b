#pragma once

#include "sites/any_site_extractor.h"
#include "sites/manifest_load_report.h"
#include "sites/plugin_manifest.h"
#include "sites/site_descriptor.h"
#include "sites/video_site_handler.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

// One URL as the registry routed it: the site that claims it, that site's handler and the
// winning route's extractor (with its parser). Made once where an input comes in and handed
// down, so that no later step routes the same URL again; a task keeps the site key.
struct SiteRoute {
    // The URL as routed.
    QString url;
    QString siteKey;
    VideoSiteHandlerPtr handler;
    AnySiteExtractor extractor;
    // The site's stored cookies, read once for this input by whoever starts its parse; empty
    // until then.
    CookieMap cookies;

    // Claimed by a site of its own, not by the catch-all "generic" site.
    [[nodiscard]] bool isSpecific() const { return siteKey != QLatin1String("generic"); }
};

// The process-wide registry of site handlers, and the URL ranking that decides every URL's site.
//
// Filled once by registerAll(): the eager built-in handlers, then the sites of the built-in site
// manifests and of the plug-in folders, while the lazy built-in handlers wait as factories until
// the first lookup. Every lookup fills the registry first when it is still empty. A handler whose
// site key is already registered is dropped when a lazy factory makes it, so a manifest can stand
// in for a lazy built-in site but never for an eager one.
//
// Thread-safe: one lock guards the lists; it is never held while a handler's matcher or parser
// runs. Nothing is unregistered while the application runs; resetForTesting() empties it all.
class VideoSiteFactory {
public:
    VideoSiteFactory() = delete;

    using HandlerFactory = std::function<VideoSiteHandlerPtr()>;
    // Makes the handler of a manifest site. Without one, manifests are read but not registered.
    using ManifestHandlerFactory = std::function<VideoSiteHandlerPtr(const PluginManifest &manifest)>;

    // Where manifests are looked for; an empty path is skipped.
    struct ManifestFolders {
        // The built-in site manifests shipped with the application.
        QString builtInSiteManifests;
        // The "Plugins" folder of the application's resources.
        QString resourcePlugins;
        // The "Plugins" folder of the user's data folder (not created here).
        QString userPlugins;
        friend bool operator==(const ManifestFolders &, const ManifestFolders &) = default;
    };

    // The built-in handlers: `eager` ones are created and registered by registerAll() before any
    // manifest, `lazy` ones on the first lookup, each in list order. Set before registerAll();
    // a later call only affects a registry that has not been filled yet.
    static void setBuiltInHandlers(QList<HandlerFactory> eager, QList<HandlerFactory> lazy);

    static void setManifestHandlerFactory(ManifestHandlerFactory factory);
    // The folders to use instead of applicationManifestFolders() (installSiteHandlers() gives
    // those of the application's paths, a test its own); nullopt goes back to those.
    static void setManifestFolders(std::optional<ManifestFolders> folders);
    // The application's folders: the resources' "SiteManifests" and "Plugins", and the data
    // folder's "Plugins".
    [[nodiscard]] static ManifestFolders applicationManifestFolders();

    // Fills the registry once; does nothing when it was filled before or holds handlers already.
    // Order: the eager built-in handlers, the built-in site manifests, the resources' plug-ins,
    // the user's plug-ins; the lazy built-ins follow on the first lookup. Within a folder files
    // are taken in name order; a site key that is already registered is skipped, so an earlier
    // source wins over a later one. Returns what became of each manifest file; an empty report
    // when it did nothing.
    static ManifestLoadReport registerAll();
    // Replaces any handler with the same site key (the others keep their order) and appends
    // `handler` at the end. Null is ignored.
    static void registerHandler(VideoSiteHandlerPtr handler);
    // Runs the pending lazy factories in order, dropping a made handler whose site key is taken.
    static void instantiateLazyHandlers();

    // Registers the sites of the built-in site manifests and reports each file; also logs every
    // file it rejects or skips.
    static ManifestLoadReport loadBuiltinSiteManifests();
    // Registers the sites of the "*.tarvio-plugin.json" files directly in `folder` (name order;
    // the suffix is case-sensitive) and reports each file in that order. A file that is not a
    // valid manifest, or whose key is registered already, is skipped (and logged); a folder that
    // cannot be listed gives an empty report.
    static ManifestLoadReport discoverPlugins(const QString &folder);

    // The first handler whose siteName() equals `siteKey` exactly (case-sensitive); null when
    // none does.
    [[nodiscard]] static VideoSiteHandlerPtr handler(const QString &siteKey);
    // The best route extractor for `url` among all sites: highest route priority, then the
    // longest path prefix its route lists (0 without prefixes; not necessarily the prefix that
    // matched), then the earlier-registered site, then the site's earlier route. Nothing when no
    // route accepts the URL. Asks each site's routeMatch() once, so a URL costs time linear in
    // the routes of all sites.
    [[nodiscard]] static std::optional<AnySiteExtractor> extractor(const QString &url);
    // extractor(url) with the handler of its site; nothing when no route accepts the URL (or its
    // site has no handler any more). Cookies are left empty.
    [[nodiscard]] static std::optional<SiteRoute> route(const QString &url);
    // The handler of extractor(url), unless that is the catch-all "generic" site; null when
    // there is none. Decides whether an added URL belongs to a known site.
    [[nodiscard]] static VideoSiteHandlerPtr specificHandler(const QString &url);
    // The descriptor of every registered handler, in registration order.
    [[nodiscard]] static QList<SiteDescriptor> allSiteDescriptors();
    // Every registered handler, in registration order.
    [[nodiscard]] static QList<VideoSiteHandlerPtr> allHandlers();

    // The session policy of the site registered under `siteKey`; nothing for an unknown site.
    // The process-wide cookie store scopes cookies to hosts with it.
    [[nodiscard]] static std::optional<SiteSessionPolicy> sessionPolicy(const QString &siteKey);

    // Told every URL that extractor() ranks (and so route() and specificHandler()), on the
    // thread that asks; lets a test count routings. None by default.
    static void setRoutingObserver(std::function<void(const QString &url)> observer);

    // Empties the registry and forgets every setting made through the setters above.
    static void resetForTesting();
};

} // namespace tarvio
