#pragma once

#include "sites/any_site_extractor.h"
#include "sites/parse_cancellation_token.h"
#include "sites/video_site_factory.h"
#include "storage/download_parse_policy.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

class CookieManager;

// What goes with one parse.
struct SiteParseRequestContext {
    // The user's preferred player client ("automatic" by default), carried through redirects.
    std::optional<QString> preferredClientHint;
    // The task's stored or freshly built parse policy.
    std::optional<DownloadParsePolicy> parsePolicy;
    // Null: the parse cannot be cancelled.
    std::shared_ptr<ParseCancellationToken> cancellationToken;
};

// The single entry through which a page URL or a search shortcut is parsed: routes it through
// the process-wide site registry (VideoSiteFactory) and hands the site's stored cookies, read
// from the cookie store it was made with, to the route's parser. An input that was routed where
// it came in is parsed on that route and with the cookies read there (parseRouted).
//
// A small value: copies share the cookie store, and a running parse keeps what it needs, so the
// coordinator itself may go away before the parses it started end. Thread-safe.
class SiteParseCoordinator {
public:
    // The deepest redirect level that is still parsed: a first parse may be followed by three
    // hops (search shortcut or redirect); the fourth fails with "error.redirectLoop".
    static constexpr int kMaxRedirectDepth = 3;

    // `cookieStore` (never null) gives each site's stored cookies to its parser.
    explicit SiteParseCoordinator(std::shared_ptr<CookieManager> cookieStore);

    // Parses `url` (callers pass redirectDepth 0): turns a search shortcut into its first search
    // page, routes the URL through the site registry, hands the site's stored cookies to the
    // route's parser, and follows redirects the parser reports to freshly routed targets.
    //
    // `completion` runs exactly once: synchronously on the calling thread for early failures
    // (cancelled token, redirect loop, unsupported site), otherwise on the thread the parser
    // finished on. Failures: ParseCancellationError when the token is cancelled before routing
    // or by the time a result arrives (even a successful one); VideoError::parse with the
    // localised "error.redirectLoop", "error.unsupportedSite" or "error.redirectResolveFailed";
    // a parser's own failure unchanged. `progress` (may be empty) receives the coordinator's and
    // the parser's progress texts on those same threads.
    void parse(const QString &url, const SiteParseRequestContext &context, int redirectDepth,
               SiteParseProgress progress, SiteParseCompletion completion) const;

    // Parses a page that its caller routed (VideoSiteFactory::route) and read the cookies of:
    // the route's parser gets the route's URL and cookies; nothing is routed or read again.
    // A redirect the parser reports is a new target and goes on as in parse(). Completes with
    // "error.unsupportedSite" when the route has no handler or parser; otherwise as parse().
    void parseRouted(const SiteRoute &route, const SiteParseRequestContext &context, SiteParseProgress progress,
                     SiteParseCompletion completion) const;

private:
    // Hands the route's URL and cookies to its parser; what the parser ends with comes to
    // finish().
    void start(const SiteRoute &route, const SiteParseRequestContext &context, int redirectDepth,
               SiteParseProgress progress, SiteParseCompletion completion) const;
    // Runs on the parser's thread: passes the outcome on, or follows the redirect it reports.
    void finish(SiteParseOutcome outcome, const SiteParseRequestContext &context, int redirectDepth,
                const SiteParseProgress &progress, const SiteParseCompletion &completion) const;

    std::shared_ptr<CookieManager> m_cookieStore;
};

} // namespace tarvio
