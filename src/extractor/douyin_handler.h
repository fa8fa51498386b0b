#pragma once

#include "extractor/douyin_share_page_extractor.h"
#include "extractor/host_rule_site_handler.h"

namespace tarvio {

// Douyin: video, share, user and short-link pages. A page is read from the site's mobile share
// page first (DouyinSharePageExtractor, in-process); when that fails for any reason the page is
// parsed through the external extractor instead, after a log line. Streams found on the share
// page are downloaded without cookies over a single connection (see
// YTDLPBridgeBackedSiteHandler::buildBridgeMediaRequestProfile).
// Immutable; construct once and share.
class DouyinHandler final : public HostRuleSiteHandler {
public:
    // Reads the site's own share pages, with the bridge environment's cookie store.
    explicit DouyinHandler(YTDLPBridgeEnvironment bridge);
    // Reads share pages as `sharePages` says (a test's local server).
    DouyinHandler(YTDLPBridgeEnvironment bridge, DouyinSharePageExtractor::Environment sharePages);

    // Asks for a login unless the bridge environment's cookie store holds an unexpired session
    // with "sessionid" or "sessionid_ss" (see shouldPromptForSiteLogin).
    [[nodiscard]] bool shouldPromptForLogin(const CookieMap &cookies) const override;

    // Queues one work item on the global pool and returns at once; the completion runs exactly
    // once, on that thread. In the work item:
    //   1. a cancelled token ends the parse with ParseCancellationError;
    //   2. the share page is read; success gives a media result {"douyin", routeMatch(url),
    //      the page's media item}, even when the token was cancelled meanwhile;
    //   3. on failure a cancelled token ends the parse with ParseCancellationError (the
    //      extractor does not run); otherwise "[Tarvio] 抖音分享页解析失败，回退 tarvio_helper: ..."
    //      is logged and the page is parsed through the extractor (bridgeParse), whose result
    //      of any kind, or failure, is the outcome.
    void parseResult(const QString &url, const CookieMap &cookies,
                     const std::optional<DownloadParsePolicy> &parsePolicy,
                     std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                     SiteParseCompletion completion) const override;

    // The body of parseResult() on the calling thread (blocking).
    [[nodiscard]] SiteParseOutcome parseWithFallback(const QString &url, const CookieMap &cookies,
                                                     const std::optional<DownloadParsePolicy> &parsePolicy,
                                                     const std::shared_ptr<ParseCancellationToken> &token,
                                                     const SiteParseProgress &progress) const;

private:
    DouyinSharePageExtractor::Environment m_sharePages;
};

} // namespace tarvio
