#include "sites/video_site_factory.h"

#include <algorithm>
#include <mutex>

namespace tarvio {
namespace {

struct Registry {
    // Recursive so that a handler constructor that looks something up cannot deadlock; it then
    // sees the registry as filled so far.
    std::recursive_mutex lock;
    bool registered = false;
    QList<VideoSiteHandlerPtr> handlers;
    QList<VideoSiteFactory::HandlerFactory> lazyHandlerFactories;

    QList<VideoSiteFactory::HandlerFactory> eagerBuiltIns;
    QList<VideoSiteFactory::HandlerFactory> lazyBuiltIns;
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
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    if (r.handlers.isEmpty())
        VideoSiteFactory::registerAll();
    if (!r.lazyHandlerFactories.isEmpty())
        VideoSiteFactory::instantiateLazyHandlers();
    return r.handlers;
}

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

void VideoSiteFactory::registerAll() {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    if (r.registered || !r.handlers.isEmpty())
        return;
    r.registered = true;

    for (const HandlerFactory &factory : std::as_const(r.eagerBuiltIns)) {
        if (auto handler = factory ? factory() : nullptr)
            registerHandler(std::move(handler));
    }
    r.lazyHandlerFactories.append(r.lazyBuiltIns);
}

void VideoSiteFactory::registerHandler(VideoSiteHandlerPtr handler) {
    if (!handler)
        return;
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    const QString key = handler->siteName();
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
        AnySiteExtractor extractor;
        qsizetype handlerIndex = 0;
        qsizetype extractorIndex = 0;
        qsizetype longestPrefix = 0;
    };
    // Matchers run outside the registry lock: they are the handlers' own code.
    const QList<VideoSiteHandlerPtr> handlers = completedHandlers();
    std::vector<Candidate> candidates;
    for (qsizetype h = 0; h < handlers.size(); ++h) {
        const QList<AnySiteExtractor> extractors = handlers[h]->extractors();
        for (qsizetype e = 0; e < extractors.size(); ++e) {
            const AnySiteExtractor &extractor = extractors[e];
            if (extractor.matcher && extractor.matcher(url))
                candidates.push_back({extractor, h, e, longestPathPrefix(extractor.route)});
        }
    }
    if (candidates.empty())
        return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        if (a.extractor.route.priority != b.extractor.route.priority)
            return a.extractor.route.priority > b.extractor.route.priority;
        if (a.longestPrefix != b.longestPrefix)
            return a.longestPrefix > b.longestPrefix;
        if (a.handlerIndex != b.handlerIndex)
            return a.handlerIndex < b.handlerIndex;
        return a.extractorIndex < b.extractorIndex;
    });
    return std::move(candidates.front().extractor);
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

void VideoSiteFactory::resetForTesting() {
    Registry &r = registry();
    std::lock_guard lock(r.lock);
    r.registered = false;
    r.handlers.clear();
    r.lazyHandlerFactories.clear();
    r.eagerBuiltIns.clear();
    r.lazyBuiltIns.clear();
}

} // namespace tarvio
