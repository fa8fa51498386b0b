/*
 * Parses Douyin pages in two stages: the share page is read in-process first, and the external
 * extractor takes over when that fails. The constructor gives the base class the site's facts and
 * host rules and keeps the environment for share pages. parseResult() packs its arguments into a
 * background job, which runs parseWithFallback(); that function does the work and can also be
 * called directly. The cancellation token is looked at between the stages, not during the
 * share-page read.
 */
#include "extractor/douyin_handler.h"

#include "extractor/site_facts_builders.h"
#include "extractor/site_host_tables.h"
#include "extractor/site_login_rules.h"
#include "extractor/site_parse_job.h"
#include "platform/log.h"

#include <exception>

namespace tarvio {
namespace {

using namespace SiteFactsBuilders;
using H = SiteHosts::Douyin;

SiteDescriptor douyinFacts() {
    const QStringList all{host(H::kMain), host(H::kShortLink), host(H::kSharePage)};
    SiteSessionPolicy policy = domainsPolicy(all, {host(H::kMain)}, all, exportDomain(H::kMain));
    policy.loginCookieNames = {QStringLiteral("sessionid"), QStringLiteral("sessionid_ss")};
    policy.criticalCookieNames = {QStringLiteral("sessionid"), QStringLiteral("sessionid_ss"), QStringLiteral("ttwid")};
    // Two names carry the login here, and the same pair stands in the login list; "ttwid" is
    // critical without being a login cookie.
    policy.authAnyCookieNames = {QStringLiteral("sessionid"), QStringLiteral("sessionid_ss")};
    // One header pair, built from the main domain, serves all four routes, the short-link and
    // share-page hosts included.
    const Headers home = originAndReferer(SiteHosts::homeOriginOf(H::kMain), SiteHosts::homePageOf(H::kMain));
    return facts("douyin", "抖音", SiteHosts::homePageOf(H::kMain), all,
                 SiteCapabilities{.supportsLogin = true, .supportsSeparateAudioVideo = true}, std::move(policy),
                 {route("shortlink", "Short Link", {host(H::kShortLink)}, {}, 90, home),
                  route("video", "Video", {host(H::kMain), host(H::kSharePage)}, {"/video"}, 10, home),
                  route("share", "Share", {host(H::kMain)}, {"/share"}, 20, home),
                  route("user", "User", {host(H::kMain)}, {"/user"}, 30, home)});
}

QList<SiteHostRule> douyinRules() {
    // The short-link host lies under the main domain: its rule goes first.
    return {hostRule({host(H::kShortLink)}, {}, "shortlink"),
            hostRule({host(H::kMain), host(H::kSharePage)},
                     {paths({"/video"}, "video"), paths({"/share"}, "share"), paths({"/user"}, "user")})};
}

// A missing token counts as not cancelled, so callers may pass null.
bool isCancelled(const std::shared_ptr<ParseCancellationToken> &token) { return token && token->isCancelled(); }

} // namespace

// The bridge is copied here, not moved, because the second argument reads its cookieStore and the
// order in which arguments are evaluated is not fixed.
DouyinHandler::DouyinHandler(YTDLPBridgeEnvironment bridge)
    : DouyinHandler(bridge, DouyinSharePageExtractor::defaultEnvironment(bridge.cookieStore)) {}

DouyinHandler::DouyinHandler(YTDLPBridgeEnvironment bridge, DouyinSharePageExtractor::Environment sharePages)
    : HostRuleSiteHandler(douyinFacts(), douyinRules(), std::move(bridge)), m_sharePages(std::move(sharePages)) {}

bool DouyinHandler::shouldPromptForLogin(const CookieMap &) const {
    return shouldPromptForSiteLogin(siteName(), *bridgeEnvironment().cookieStore);
}

// The job captures its arguments by value because it outlives this call, but it holds the handler
// as a plain pointer. For a handler that no shared_ptr owns, lock() yields null, and the caller
// has to keep the handler until the completion has run.
void DouyinHandler::parseResult(const QString &url, const CookieMap &cookies,
                                const std::optional<DownloadParsePolicy> &parsePolicy,
                                std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                                SiteParseCompletion completion) const {
    // The work item keeps a shared handler alive until the parse has completed.
    runSiteParseJob(weak_from_this().lock(), token,
                    [self = this, url, cookies, parsePolicy, token, progress = std::move(progress)] {
                        return self->parseWithFallback(url, cookies, parsePolicy, token, progress);
                    },
                    std::move(completion));
}

SiteParseOutcome DouyinHandler::parseWithFallback(const QString &url, const CookieMap &cookies,
                                                  const std::optional<DownloadParsePolicy> &parsePolicy,
                                                  const std::shared_ptr<ParseCancellationToken> &token,
                                                  const SiteParseProgress &progress) const {
    if (isCancelled(token))
        return cancelledParseOutcome();

    auto page = DouyinSharePageExtractor::parse(url, cookies, progress, m_sharePages);
    if (page) {
        NormalizedMediaDescriptor media;
        media.siteKey = siteName();
        // The route comes from the address the caller gave, not from the canonical page address
        // inside the parsed item.
        media.route = routeMatch(url);
        media.parsedVideoInfo = std::move(*page);
        return SiteExtractionResult(std::move(media));
    }

    // The share-page parse takes no token, so a cancellation during its request is noticed only
    // here, possibly as late as that request's 35-second limit. Without this check a cancelled
    // parse would still start the extractor.
    if (isCancelled(token))
        return cancelledParseOutcome();
    platform::logLine(
        QStringLiteral("[Tarvio] 抖音分享页解析失败，回退 tarvio_helper: %1").arg(page.error().description()));
    // The extractor gets the original address and the caller's policy, neither of which the
    // share-page stage changed.
    return bridgeParse(url, cookies, parsePolicy, token, progress);
}

} // namespace tarvio
