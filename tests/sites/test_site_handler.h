/*
 * Lets tests drive the real site-handler code with made-up sites: small builders turn keys,
 * domains and prefixes into descriptors, and the handler class inherits whatever it does not
 * override. A parse enters through parseResult, directly or by way of parseVideo, is logged under
 * a mutex and then answered through its completion from a queued task. The public hooks are plain
 * members read without that mutex, so set them before starting a parse. Handlers must be owned by
 * a shared_ptr, because the queued task takes one to its own handler.
 */
#pragma once

// A site handler for tests: site facts given at construction, a scripted parse run on the
// global pool, and every parse call recorded.

#include "platform/dispatch.h"
#include "sites/plugin_manifest.h"
#include "sites/video_site_handler.h"
#include "storage/json_object_reader.h"
#include "support/files.h"

#include <QFile>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace tarvio::test {

// The key doubles as the display name, so a test with two routes under one key has to change
// displayName to tell them apart. Leaving out the prefixes accepts any path on the domains.
inline SiteRouteDescriptor testRoute(const QString &key, QStringList domains, QStringList prefixes = {},
                                     qint64 priority = 0, std::optional<QString> pattern = std::nullopt) {
    SiteRouteDescriptor route;
    route.routeKey = key;
    route.displayName = key;
    route.supportedDomains = std::move(domains);
    route.pathPrefixes = std::move(prefixes);
    route.priority = priority;
    route.validURLPattern = std::move(pattern);
    return route;
}

// Site-wide domains are separate from those of the routes and stay empty unless given.
inline SiteDescriptor testSite(const QString &key, QList<SiteRouteDescriptor> routes, QStringList domains = {}) {
    SiteDescriptor facts;
    facts.siteKey = key;
    facts.displayName = key;
    facts.supportedDomains = std::move(domains);
    facts.routes = std::move(routes);
    return facts;
}

// A media outcome for `url` parsed by `siteKey`.
inline SiteParseOutcome mediaOutcome(const QString &siteKey, const QString &url) {
    NormalizedMediaDescriptor media;
    media.siteKey = siteKey;
    media.parsedVideoInfo.siteName = siteKey;
    media.parsedVideoInfo.pageUrl = url;
    media.parsedVideoInfo.title = QStringLiteral("title of ") + url;
    return SiteExtractionResult(media);
}

// A redirect is a successful outcome, not an error; parseVideo is where it turns into one, since
// it carries no video info.
inline SiteParseOutcome redirectOutcome(const QString &siteKey, const QString &from, const QString &to) {
    NormalizedRedirectDescriptor redirect;
    redirect.siteKey = siteKey;
    redirect.originalURL = from;
    redirect.targetURL = to;
    return SiteExtractionResult(redirect);
}

// An execution policy whose client-hint inheritance a test chooses.
class TestExecutionPolicy final : public SiteExecutionPolicy {
public:
    TestExecutionPolicy(QString siteKey, bool inherits) : m_siteKey(std::move(siteKey)), m_inherits(inherits) {}
    QString siteKey() const override { return m_siteKey; }
    QString kind() const override { return QStringLiteral("test"); }
    bool inheritsGlobalClientHintOnRebind() const override { return m_inherits; }
    // The hint is ignored: the policy depends on the site key alone.
    DownloadParsePolicy buildParsePolicy(const std::optional<QString> &) const override {
        return makeDownloadParsePolicy(m_siteKey);
    }

private:
    QString m_siteKey;
    bool m_inherits = false;
};

class TestSiteHandler : public VideoSiteHandler {
public:
    // Arguments of one parse, held by value so that a test can inspect them after the caller's
    // references are gone. The token stays shared, so its pointer can be compared with the one
    // passed in; it is null for calls that came through parseVideo.
    struct Call {
        QString url;
        CookieMap cookies;
        std::optional<DownloadParsePolicy> parsePolicy;
        std::shared_ptr<ParseCancellationToken> token;
    };
    // Runs on a pool thread; may report progress and must return the outcome.
    using Script = std::function<SiteParseOutcome(const Call &call, const SiteParseProgress &progress)>;

    explicit TestSiteHandler(SiteDescriptor facts) : VideoSiteHandler(std::move(facts)) {}

    // Replaces the shared route match (like the built-in sites with rules of their own).
    std::function<std::optional<SiteRouteMatch>(const QString &url)> customRouteMatch;
    // Default: one media item for the URL.
    Script script;
    // Whether a parse redirected to this site keeps the user's preferred client.
    bool inheritsClientHint = false;

    // The flag is read on each call, so a test may set it after construction. With the flag on,
    // each call builds a new policy object; compare what policies answer, not their pointers.
    std::shared_ptr<const SiteExecutionPolicy> executionPolicy() const override {
        if (!inheritsClientHint)
            return VideoSiteHandler::executionPolicy();
        return std::make_shared<TestExecutionPolicy>(siteName(), true);
    }

    // An empty answer from the custom match is final; it does not fall back to the shared rules.
    std::optional<SiteRouteMatch> routeMatch(const QString &url) const override {
        if (customRouteMatch)
            return customRouteMatch(url);
        return VideoSiteHandler::routeMatch(url);
    }

    void parseResult(const QString &url, const CookieMap &cookies, const std::optional<DownloadParsePolicy> &policy,
                     std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                     SiteParseCompletion completion) const override {
        Call call{url, cookies, policy, std::move(token)};
        {
            // Recording happens before the task is queued, so calls() already contains this parse
            // when parseResult returns, however late the script runs. The inner scope frees the
            // lock first, so a script may itself use calls().
            std::lock_guard lock(m_mutex);
            m_calls.append(call);
        }
        // Holding self keeps the handler alive until the completion has run, even if the test
        // drops its last pointer meanwhile.
        platform::dispatchGlobal([self = shared_from_this(), call, progress = std::move(progress),
                                  completion = std::move(completion)] {
            const auto *handler = static_cast<const TestSiteHandler *>(self.get());
            completion(handler->script ? handler->script(call, progress)
                                       : mediaOutcome(handler->siteName(), call.url));
        });
    }

    void parseVideo(const QString &url, const CookieMap &cookies, const std::optional<DownloadParsePolicy> &policy,
                    ParsedVideoCompletion completion) const override {
        // Passes a null token and an empty progress, so a script used on this path cannot count on
        // either.
        parseResult(url, cookies, policy, nullptr, {}, [completion = std::move(completion)](SiteParseOutcome outcome) {
            if (!outcome)
                return completion(std::unexpected(outcome.error()));
            if (const auto *media = mediaDescriptor(*outcome))
                return completion(media->parsedVideoInfo);
            completion(std::unexpected(VideoError::parse(QStringLiteral("not a media page"))));
        });
    }

    using VideoSiteHandler::buildParsePolicy;
    // {siteName, standard, {"route": matched route key or "", "hint": the hint or ""}}.
    DownloadParsePolicy buildParsePolicy(const QString &url,
                                         const std::optional<QString> &preferredClientHint) const override {
        // Goes through the override above, so a custom match also decides the route written into
        // the options.
        const auto match = routeMatch(url);
        // An absent hint and an empty one give the same text.
        QJsonObject options{{QStringLiteral("route"), match ? match->routeKey : QString()},
                            {QStringLiteral("hint"), preferredClientHint.value_or(QString())}};
        return DownloadParsePolicy{siteName(), DownloadParseMode::standard, compactJsonText(options)};
    }

    std::optional<DownloadRequestProfile> buildMediaRequestProfile(const std::optional<QString> &, const QString &,
                                                                   const std::optional<VideoStreamFormat> &) const override {
        return std::nullopt;
    }
    std::optional<DownloadRequestProfile> buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &,
                                                                           bool, const QString &) const override {
        return std::nullopt;
    }

    // Returns a copy taken under the lock, so the list can be walked while other parses are still
    // being recorded.
    QList<Call> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    // Mutable because parseResult is const yet has to record its call.
    mutable QList<Call> m_calls;
};

// The handler a manifest becomes in tests: its site facts, the shared route match.
inline VideoSiteHandlerPtr manifestTestHandler(const PluginManifest &manifest) {
    return std::make_shared<TestSiteHandler>(siteDescriptor(manifest));
}

} // namespace tarvio::test
