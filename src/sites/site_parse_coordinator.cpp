/*
 * Carries a parse from its URL to one completion, through any search pages and redirects on the
 * way. Both entry points check their input and meet in start(), which calls the route's parser;
 * its outcome comes back to finish(), which either completes or starts the next hop. Each hop
 * raises the depth by one, and that depth is what ends a redirect loop. Progress, completion and
 * context are copied along the chain, so nothing depends on the first caller's stack.
 */
#include "sites/site_parse_coordinator.h"

#include "sites/search_extractor.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"

namespace tarvio {
namespace {

bool isCancelled(const SiteParseRequestContext &context) {
    return context.cancellationToken && context.cancellationToken->isCancelled();
}

void report(const SiteParseProgress &progress, const QString &text) {
    if (progress)
        progress(text);
}

SiteParseOutcome parseFailure(const char *key, UserFacingErrorCode code = UserFacingErrorCode::none) {
    return std::unexpected(SiteParseError(VideoError::parse(L(QString::fromLatin1(key)), code)));
}

// The policy a redirected parse continues with on the target site.
std::optional<DownloadParsePolicy> reboundPolicy(const SiteParseRequestContext &context, const QString &targetSiteKey,
                                                 const VideoSiteHandler &target, const QString &targetURL) {
    if (!context.parsePolicy)
        return std::nullopt;
    const DownloadParsePolicy &old = *context.parsePolicy;
    // The same site keeps its policy whole, even though the page URL has changed.
    if (old.siteKey == targetSiteKey)
        return old;
    std::optional<QString> hint;
    // A target that does not inherit gets an empty hint, whatever the user prefers.
    if (target.executionPolicy()->inheritsGlobalClientHintOnRebind()) {
        hint = context.preferredClientHint;
        // The request's own hint wins. Only without one is the client stored in the old policy's
        // YouTube options carried over to the new site.
        if (!hint && old.siteKey == QLatin1String("youtube")) {
            if (const auto options = decodeSiteOptions<YouTubeSiteParseOptions>(old))
                hint = options->preferredClientId;
        }
    }
    return target.buildParsePolicy(targetURL, hint);
}

// The checks before a page is routed: a cancelled parse or one past the deepest redirect level
// ends, a search shortcut goes on as its first search page. True when the parse was taken care of.
bool endedOrSearched(const SiteParseCoordinator &coordinator, const QString &url,
                     const SiteParseRequestContext &context, int depth, SiteParseProgress &progress,
                     SiteParseCompletion &completion) {
    if (isCancelled(context)) {
        completion(std::unexpected(SiteParseError(ParseCancellationError{})));
        return true;
    }
    // Depths 0 to 3 pass and 4 fails. The test comes before the search lookup, so search shortcuts
    // cannot get round the limit.
    if (depth > SiteParseCoordinator::kMaxRedirectDepth) {
        completion(parseFailure("error.redirectLoop"));
        return true;
    }
    if (const auto search = SearchExtractorRegistry::findExtractor(url)) {
        const QString query = search->extractQuery(url);
        // When no search URL can be built, the input falls through and is routed like an ordinary
        // URL.
        if (const auto searchURL = search->buildSearchURL(query, 1)) {
            report(progress, L(QStringLiteral("parse.step.search")).arg(search->searchSiteKey(), query));
            // The callbacks are moved from only here, after the last report. A caller that gets
            // true must not use them again; on false they are untouched.
            coordinator.parse(*searchURL, context, depth + 1, std::move(progress), std::move(completion));
            return true;
        }
    }
    return false;
}

} // namespace

SiteParseCoordinator::SiteParseCoordinator(std::shared_ptr<CookieManager> cookieStore)
    : m_cookieStore(std::move(cookieStore)) {}

void SiteParseCoordinator::parse(const QString &url, const SiteParseRequestContext &context, int redirectDepth,
                                 SiteParseProgress progress, SiteParseCompletion completion) const {
    if (endedOrSearched(*this, url, context, redirectDepth, progress, completion))
        return;
    std::optional<SiteRoute> route = VideoSiteFactory::route(url);
    if (!route || !route->extractor.parser)
        return completion(parseFailure("error.unsupportedSite", UserFacingErrorCode::unsupported));
    // Cookies are looked up by the routed site's key, once the route is known to have a parser.
    route->cookies = m_cookieStore->getCookies(route->siteKey);
    start(*route, context, redirectDepth, std::move(progress), std::move(completion));
}

void SiteParseCoordinator::parseRouted(const SiteRoute &route, const SiteParseRequestContext &context,
                                       SiteParseProgress progress, SiteParseCompletion completion) const {
    if (isCancelled(context))
        return completion(std::unexpected(SiteParseError(ParseCancellationError{})));
    if (!route.handler || !route.extractor.parser)
        return completion(parseFailure("error.unsupportedSite", UserFacingErrorCode::unsupported));
    // Starts at depth 0 without the search check, so a routed page still has all its redirect hops
    // ahead of it.
    start(route, context, 0, std::move(progress), std::move(completion));
}

void SiteParseCoordinator::start(const SiteRoute &route, const SiteParseRequestContext &context, int redirectDepth,
                                 SiteParseProgress progress, SiteParseCompletion completion) const {
    // The hop to a redirect target runs on the parser's thread, after this call has returned:
    // it works on a copy of this coordinator.
    route.extractor.parser(route.url, route.cookies, context.parsePolicy, context.cancellationToken, progress,
                           [coordinator = *this, context, redirectDepth, progress, completion](SiteParseOutcome outcome) {
                               // `progress` goes both to the parser and into this callback, since
                               // a later hop has to report through it too.
                               coordinator.finish(std::move(outcome), context, redirectDepth, progress, completion);
                           });
}

void SiteParseCoordinator::finish(SiteParseOutcome outcome, const SiteParseRequestContext &context, int redirectDepth,
                                  const SiteParseProgress &progress, const SiteParseCompletion &completion) const {
    // Tested before the outcome is looked at, so a cancelled parse does not follow its redirect.
    if (isCancelled(context))
        return completion(std::unexpected(SiteParseError(ParseCancellationError{})));
    // A failed outcome gives null here, and so leaves unchanged by the same path as a media page
    // or collection.
    const NormalizedRedirectDescriptor *redirect = outcome ? redirectDescriptor(*outcome) : nullptr;
    if (!redirect)
        return completion(std::move(outcome));

    // The target is a page of its own, routed afresh (once); the site the parser expected is not
    // trusted.
    std::optional<SiteRoute> target = VideoSiteFactory::route(redirect->targetURL);
    if (!target)
        return completion(parseFailure("error.redirectResolveFailed"));

    report(progress, L(QStringLiteral("parse.step.siteRedirect")));
    // Only the parse policy changes for the next hop; the client hint and cancellation token go on
    // as they are.
    SiteParseRequestContext next = context;
    next.parsePolicy = reboundPolicy(context, target->siteKey, *target->handler, target->url);
    // Copies, because the originals are const and endedOrSearched() may move from what it is
    // given.
    SiteParseProgress nextProgress = progress;
    SiteParseCompletion nextCompletion = completion;
    // The target is checked at its own depth: a redirect from depth 0 is tested as 1. If the
    // target is itself a search shortcut, its search page is parsed at 2, so that detour uses two
    // levels.
    if (endedOrSearched(*this, target->url, next, redirectDepth + 1, nextProgress, nextCompletion))
        return;
    if (!target->extractor.parser)
        return completion(parseFailure("error.unsupportedSite", UserFacingErrorCode::unsupported));
    target->cookies = m_cookieStore->getCookies(target->siteKey);
    start(*target, next, redirectDepth + 1, std::move(nextProgress), std::move(nextCompletion));
}

} // namespace tarvio
