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

SiteParseOutcome parseFailure(const char *key) {
    return std::unexpected(SiteParseError(VideoError::parse(L(QString::fromLatin1(key)))));
}

// The policy a redirected parse continues with on the target site.
std::optional<DownloadParsePolicy> reboundPolicy(const SiteParseRequestContext &context, const QString &targetSiteKey,
                                                 const VideoSiteHandler &target, const QString &targetURL) {
    if (!context.parsePolicy)
        return std::nullopt;
    const DownloadParsePolicy &old = *context.parsePolicy;
    if (old.siteKey == targetSiteKey)
        return old;
    std::optional<QString> hint;
    if (target.executionPolicy()->inheritsGlobalClientHintOnRebind()) {
        hint = context.preferredClientHint;
        if (!hint && old.siteKey == QLatin1String("youtube")) {
            if (const auto options = decodeSiteOptions<YouTubeSiteParseOptions>(old))
                hint = options->preferredClientId;
        }
    }
    return target.buildParsePolicy(targetURL, hint);
}

// Runs on the parser's thread.
void handleResult(const SiteParseCoordinator &coordinator, SiteParseOutcome outcome,
                  const SiteParseRequestContext &context, int depth, const SiteParseProgress &progress,
                  const SiteParseCompletion &completion) {
    if (isCancelled(context))
        return completion(std::unexpected(SiteParseError(ParseCancellationError{})));
    const NormalizedRedirectDescriptor *redirect = outcome ? redirectDescriptor(*outcome) : nullptr;
    if (!redirect)
        return completion(std::move(outcome));

    // The target is routed afresh; the site the parser expected is not trusted.
    const QString target = redirect->targetURL;
    const auto targetExtractor = VideoSiteFactory::extractor(target);
    const VideoSiteHandlerPtr targetHandler =
        targetExtractor ? VideoSiteFactory::handler(targetExtractor->siteKey) : nullptr;
    if (!targetHandler)
        return completion(parseFailure("error.redirectResolveFailed"));

    report(progress, L(QStringLiteral("parse.step.siteRedirect")));
    SiteParseRequestContext next = context;
    next.parsePolicy = reboundPolicy(context, targetExtractor->siteKey, *targetHandler, target);
    coordinator.parse(target, next, depth + 1, progress, completion);
}

} // namespace

SiteParseCoordinator::SiteParseCoordinator(std::shared_ptr<CookieManager> cookieStore)
    : m_cookieStore(std::move(cookieStore)) {}

void SiteParseCoordinator::parse(const QString &url, const SiteParseRequestContext &context, int redirectDepth,
                                 SiteParseProgress progress, SiteParseCompletion completion) const {
    if (isCancelled(context))
        return completion(std::unexpected(SiteParseError(ParseCancellationError{})));
    if (redirectDepth > kMaxRedirectDepth)
        return completion(parseFailure("error.redirectLoop"));

    if (const auto search = SearchExtractorRegistry::findExtractor(url)) {
        const QString query = search->extractQuery(url);
        if (const auto searchURL = search->buildSearchURL(query, 1)) {
            report(progress, L(QStringLiteral("parse.step.search")).arg(search->searchSiteKey(), query));
            return parse(*searchURL, context, redirectDepth + 1, std::move(progress), std::move(completion));
        }
    }

    const auto extractor = VideoSiteFactory::extractor(url);
    const VideoSiteHandlerPtr handler = extractor ? VideoSiteFactory::handler(extractor->siteKey) : nullptr;
    if (!handler || !extractor->parser)
        return completion(parseFailure("error.unsupportedSite"));

    const CookieMap cookies = m_cookieStore->getCookies(handler->siteName());
    // The hop to a redirect target runs on the parser's thread, after this call has returned:
    // it works on a copy of this coordinator.
    extractor->parser(url, cookies, context.parsePolicy, context.cancellationToken, progress,
                      [coordinator = *this, context, redirectDepth, progress, completion](SiteParseOutcome outcome) {
                          handleResult(coordinator, std::move(outcome), context, redirectDepth, progress, completion);
                      });
}

} // namespace tarvio
