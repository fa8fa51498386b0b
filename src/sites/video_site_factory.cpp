/*
 * Keeps one process-wide list of site handlers, fills it on the first lookup and ranks their
 * routes to find the site of a URL. Lookups go through completedHandlers(), which loads the eager
 * built-ins and the manifests, then runs the waiting lazy factories, under one recursive lock.
 * Matching and ranking work on the returned snapshot without the lock. route() and
 * specificHandler() build on extractor() and fetch the handler again by site key. The built-in
 * lists and manifest settings are read during the fill, so they have to be set before the first
 * lookup.
 */
#include "sites/video_site_factory.h"

#include "platform/log.h"
#include "storage/app_directories.h"
#include "storage/app_resource_bundle.h"

#include <QDir>

#include <algorithm>
#include <mutex>

namespace tarvio {
namespace {

struct Registry {
    // Recursive so that a handler constructor that looks something up cannot deadlock; it then
    // sees the registry as filled so far.
    std::recursive_mutex lock;
    // Set before the first factory runs, so a lookup made inside one returns from registerAll() at
    // once instead of filling the registry again. It also stops a fill that produced no handler
    // from being repeated on every lookup.
    bool registered = false;
    QList<VideoSiteHandlerPtr> handlers;
    QList<VideoSiteFactory::HandlerFactory> lazyHandlerFactories;

    QList<VideoSiteFactory::HandlerFactory> eagerBuiltIns;
    QList<VideoSiteFactory::HandlerFactory> lazyBuiltIns;
    VideoSiteFactory::ManifestHandlerFactory manifestHandlerFactory;
    std::optional<VideoSiteFactory::ManifestFolders> manifestFolders;
    std::function<void(const QString &url)> routingObserver;
};

Registry &registry() {
    static Registry instance;
    return instance;
}

bool hasSite(const QList<VideoSiteHandlerPtr> &handlers, const QString &siteKey) {
    return std::any_of(handlers.cbegin(), handlers.cend(),
                       [&](const VideoSiteHandlerPtr &h) { return h->siteName() == siteKey; });
}

// Fills and completes the registry, then returns a snapshot of the handlers.
QList<VideoSiteHandlerPtr> completedHandlers() {
    // Both steps stay under one lock, so another thread waits for the whole fill and cannot take a
    // list without its lazy sites. The returned list is a copy: later registrations do not change
    // it, and its shared pointers keep the handlers alive after the lock is gone.
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    // A handler registered by hand before the first lookup makes the list non-empty, and the
    // built-ins and manifests are then not loaded here.
    if (r.handlers.isEmpty())
        VideoSiteFactory::registerAll();
    if (!r.lazyHandlerFactories.isEmpty())
        VideoSiteFactory::instantiateLazyHandlers();
    return r.handlers;
}

// The manifest files directly in `folder`, sorted by name so that the order (and with it which of
// two files for one site key wins) does not depend on the file system.
QStringList manifestFileNames(const QString &folder) {
    const QDir dir(folder);
    // QDir takes an empty path as the current directory, so it is refused separately; without
    // that, manifests lying in the working directory would be loaded.
    if (folder.isEmpty() || !dir.exists())
        return {};
    QStringList names;
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString &name : entries) {
        if (name.endsWith(QLatin1String(kPluginManifestSuffix), Qt::CaseSensitive))
            names.append(name);
    }
    // QString compares by code unit, not by locale: B.tarvio-plugin.json comes before
    // a.tarvio-plugin.json, so of two valid files with one site key the B file wins.
    std::sort(names.begin(), names.end());
    return names;
}

enum class ManifestSource { builtIn, plugin };

// Parses and registers the manifests of one folder, appending what became of each file to
// `report`. Called with the registry lock held.
void registerManifestFolder(Registry &r, const QString &folder, ManifestSource source, ManifestLoadReport &report) {
    using Outcome = ManifestLoadReport::Entry::Outcome;
    const QString prefix = source == ManifestSource::builtIn ? QStringLiteral("[SiteManifest] ")
                                                             : QStringLiteral("[Plugin] ");
    for (const QString &name : manifestFileNames(folder)) {
        ManifestLoadReport::Entry &entry = report.entries.emplace_back();
        entry.folder = folder;
        entry.fileName = name;
        const auto manifest = parsePluginManifest(folder + QLatin1Char('/') + name);
        if (!manifest) {
            entry.outcome = Outcome::invalid;
            entry.reason = manifest.error();
            platform::logLine(prefix + QStringLiteral("manifest 无效，跳过: %1 (%2)").arg(name, manifest.error()));
            continue;
        }
        entry.siteKey = manifest->siteKey;
        // Tested before the handler is made, because registerHandler() would replace the earlier
        // site rather than keep it. With files a and b for one key, once a has loaded, b is
        // reported as alreadyRegistered.
        if (hasSite(r.handlers, manifest->siteKey)) {
            entry.outcome = Outcome::alreadyRegistered;
            platform::logLine(source == ManifestSource::builtIn
                                  ? prefix + QStringLiteral("站点 %1 已注册，跳过 (%2)").arg(manifest->siteKey, name)
                                  : prefix + QStringLiteral("插件 %1 已注册，跳过").arg(manifest->siteKey));
            continue;
        }
        // A missing factory and a factory that returns null end the same way: the file is reported
        // as noHandler, and its key stays free for a later manifest or a lazy built-in.
        VideoSiteHandlerPtr handler = r.manifestHandlerFactory ? r.manifestHandlerFactory(*manifest) : nullptr;
        if (!handler) {
            entry.outcome = Outcome::noHandler;
            platform::logLine(prefix + QStringLiteral("无法为 %1 创建站点处理器，跳过 (%2)").arg(manifest->siteKey, name));
            continue;
        }
        VideoSiteFactory::registerHandler(std::move(handler));
        entry.outcome = Outcome::loaded;
        if (source == ManifestSource::plugin)
            platform::logLine(prefix + QStringLiteral("已加载插件: %1 (%2)").arg(manifest->siteKey, name));
    }
}

// The length of the longest listed prefix, 0 without any: "/a" and "/watch/" give 7. extractor()
// uses it to put the route with the longer prefix first when priorities tie.
qsizetype longestPathPrefix(const SiteRouteDescriptor &route) {
    qsizetype longest = 0;
    for (const QString &prefix : route.pathPrefixes)
        longest = std::max(longest, prefix.size());
    return longest;
}

} // namespace

void VideoSiteFactory::setBuiltInHandlers(QList<HandlerFactory> eager, QList<HandlerFactory> lazy) {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    r.eagerBuiltIns = std::move(eager);
    r.lazyBuiltIns = std::move(lazy);
}

ManifestLoadReport VideoSiteFactory::registerAll() {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    if (r.registered || !r.handlers.isEmpty())
        return {};
    r.registered = true;

    for (const HandlerFactory &factory : std::as_const(r.eagerBuiltIns)) {
        if (auto handler = factory ? factory() : nullptr)
            registerHandler(std::move(handler));
    }
    r.lazyHandlerFactories.append(r.lazyBuiltIns);

    // Manifest sites come before the lazy built-ins, so a manifest can stand in for one of them.
    const ManifestFolders folders = r.manifestFolders.value_or(applicationManifestFolders());
    ManifestLoadReport report = loadBuiltinSiteManifests();
    report.entries.append(discoverPlugins(folders.resourcePlugins).entries);
    report.entries.append(discoverPlugins(folders.userPlugins).entries);
    return report;
}

void VideoSiteFactory::setManifestHandlerFactory(ManifestHandlerFactory factory) {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    r.manifestHandlerFactory = std::move(factory);
}

void VideoSiteFactory::setManifestFolders(std::optional<ManifestFolders> folders) {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    r.manifestFolders = std::move(folders);
}

// The values fill ManifestFolders by position, so their order has to follow its fields: built-in
// manifests, resource plug-ins, user plug-ins.
VideoSiteFactory::ManifestFolders VideoSiteFactory::applicationManifestFolders() {
    return {AppResourceBundle::siteManifestsFolder(), AppResourceBundle::pluginsFolder(),
            AppDirectories::applicationSupport() + QStringLiteral("/Plugins")};
}

ManifestLoadReport VideoSiteFactory::loadBuiltinSiteManifests() {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    const ManifestFolders folders = r.manifestFolders.value_or(applicationManifestFolders());
    ManifestLoadReport report;
    registerManifestFolder(r, folders.builtInSiteManifests, ManifestSource::builtIn, report);
    if (const qsizetype count = report.loaded().size(); count > 0)
        platform::logLine(QStringLiteral("[SiteManifest] 已加载 %1 个内置站点 manifest").arg(count));
    return report;
}

ManifestLoadReport VideoSiteFactory::discoverPlugins(const QString &folder) {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    ManifestLoadReport report;
    registerManifestFolder(r, folder, ManifestSource::plugin, report);
    return report;
}

void VideoSiteFactory::registerHandler(VideoSiteHandlerPtr handler) {
    if (!handler)
        return;
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    const QString key = handler->siteName();
    // Replacing moves the site to the end: with a, b, c registered, a new a gives b, c, a, and a
    // then loses full ties in extractor() to both. Lists handed out earlier still hold the old
    // handler.
    r.handlers.removeIf([&](const VideoSiteHandlerPtr &existing) { return existing->siteName() == key; });
    r.handlers.append(std::move(handler));
}

void VideoSiteFactory::instantiateLazyHandlers() {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    // Taken out first, so that a lookup made by a handler constructor does not run them twice.
    const QList<HandlerFactory> factories = std::exchange(r.lazyHandlerFactories, {});
    for (const HandlerFactory &factory : factories) {
        VideoSiteHandlerPtr handler = factory ? factory() : nullptr;
        // The opposite of registerHandler(): the site already present stays and the new handler is
        // discarded. The key can only be asked of a finished handler, so the factory has run even
        // when its result is dropped.
        if (handler && !hasSite(r.handlers, handler->siteName()))
            r.handlers.append(std::move(handler));
    }
}

VideoSiteHandlerPtr VideoSiteFactory::handler(const QString &siteKey) {
    for (const VideoSiteHandlerPtr &handler : completedHandlers()) {
        if (handler->siteName() == siteKey)
            return handler;
    }
    return nullptr;
}

std::optional<AnySiteExtractor> VideoSiteFactory::extractor(const QString &url) {
    struct Candidate {
        qsizetype handlerIndex = 0;
        qsizetype routeIndex = 0;
        qint64 priority = 0;
        qsizetype longestPrefix = 0;
    };
    // Matchers run outside the registry lock: they are the handlers' own code.
    const QList<VideoSiteHandlerPtr> handlers = completedHandlers();
    // Copied under the lock and called after its release, so a slow observer does not hold up
    // other threads and replacing the observer cannot destroy the one being run.
    std::function<void(const QString &)> observer;
    {
        Registry &r = registry();
        std::lock_guard lock(r.lock);
        observer = r.routingObserver;
    }
    if (observer)
        observer(url);
    // The extractor of route R answers when its site's routeMatch() picks a route with R's key:
    // one routeMatch() per site gives the candidates of all its routes, so a URL costs time
    // linear in the routes, and only the winner's extractor is made.
    std::vector<Candidate> candidates;
    for (qsizetype h = 0; h < handlers.size(); ++h) {
        const auto match = handlers[h]->routeMatch(url);
        if (!match)
            continue;
        const QList<SiteRouteDescriptor> &routes = handlers[h]->routes();
        for (qsizetype e = 0; e < routes.size(); ++e) {
            // Routes of one site that share a key all become candidates. A key missing from
            // routes() gives none, so an override of routeMatch() has to answer with a listed one.
            if (routes[e].routeKey == match->routeKey)
                candidates.push_back({h, e, routes[e].priority, longestPathPrefix(routes[e])});
        }
    }
    if (candidates.empty())
        return std::nullopt;
    // With (priority 5, prefix 0), (priority 5, prefix 7) and (priority 1, prefix 20), the first
    // test puts the last one behind and the second picks prefix 7. No two candidates share both
    // indexes, so there is never a full tie.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        if (a.longestPrefix != b.longestPrefix)
            return a.longestPrefix > b.longestPrefix;
        if (a.handlerIndex != b.handlerIndex)
            return a.handlerIndex < b.handlerIndex;
        return a.routeIndex < b.routeIndex;
    });
    const Candidate &best = candidates.front();
    return handlers[best.handlerIndex]->extractor(best.routeIndex);
}

std::optional<SiteRoute> VideoSiteFactory::route(const QString &url) {
    std::optional<AnySiteExtractor> best = extractor(url);
    if (!best)
        return std::nullopt;
    // A second lookup under its own lock: the registry may have changed since the ranking, so the
    // site can be gone by now, or its handler can be a newer one than the extractor's.
    VideoSiteHandlerPtr found = handler(best->siteKey);
    if (!found)
        return std::nullopt;
    // The key lives inside the extractor that the next line moves from, so it is copied out first.
    const QString siteKey = best->siteKey;
    return SiteRoute{url, siteKey, std::move(found), std::move(*best), {}};
}

VideoSiteHandlerPtr VideoSiteFactory::specificHandler(const QString &url) {
    const auto best = extractor(url);
    if (!best || best->siteKey == QLatin1String("generic"))
        return nullptr;
    return handler(best->siteKey);
}

QList<SiteDescriptor> VideoSiteFactory::allSiteDescriptors() {
    QList<SiteDescriptor> descriptors;
    for (const VideoSiteHandlerPtr &handler : completedHandlers())
        descriptors.append(handler->descriptor());
    return descriptors;
}

QList<VideoSiteHandlerPtr> VideoSiteFactory::allHandlers() { return completedHandlers(); }

std::optional<SiteSessionPolicy> VideoSiteFactory::sessionPolicy(const QString &siteKey) {
    if (const VideoSiteHandlerPtr found = handler(siteKey))
        return found->sessionPolicy();
    return std::nullopt;
}

void VideoSiteFactory::setRoutingObserver(std::function<void(const QString &url)> observer) {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    r.routingObserver = std::move(observer);
}

void VideoSiteFactory::resetForTesting() {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    // Cleared along with the handlers, since with the flag left set registerAll() would do nothing
    // and lookups would find the registry empty.
    r.registered = false;
    r.handlers.clear();
    r.lazyHandlerFactories.clear();
    r.eagerBuiltIns.clear();
    r.lazyBuiltIns.clear();
    r.manifestHandlerFactory = nullptr;
    r.manifestFolders.reset();
    r.routingObserver = nullptr;
}

} // namespace tarvio
