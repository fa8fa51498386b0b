#pragma once

#include "sites/parse_cancellation_token.h"
#include "sites/site_extraction_result.h"
#include "sites/site_parse_error.h"
#include "sites/site_route.h"
#include "storage/cookie_manager.h"
#include "storage/download_parse_policy.h"

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

// A progress text of a running parse ("调用 tarvio_helper 解析页面" ...). Called on the parse's
// own thread.
using SiteParseProgress = std::function<void(const QString &text)>;
using SiteParseOutcome = std::expected<SiteExtractionResult, SiteParseError>;
// Called exactly once per parse, on the thread the parse finished on (never assume the main
// thread).
using SiteParseCompletion = std::function<void(SiteParseOutcome outcome)>;
// Starts the parse of one page and returns at once; `token` may be null.
using SiteParser = std::function<void(const QString &url, const CookieMap &cookies,
                                      const std::optional<DownloadParsePolicy> &parsePolicy,
                                      std::shared_ptr<ParseCancellationToken> token, SiteParseProgress progress,
                                      SiteParseCompletion completion)>;
using SiteRouteMatcher = std::function<std::optional<SiteRouteMatch>(const QString &url)>;

// One route of one site, as the registry ranks it: which URLs the route accepts (`matcher`) and
// how a page of it is parsed (`parser`). Made by the handler's extractors(); both closures keep
// the handler alive.
struct AnySiteExtractor {
    QString siteKey;
    SiteRouteDescriptor route;
    // "tarvio_helper.bridge" for every extractor built by the handlers.
    QString family;
    // siteKey + ".tarvio_helper.bridge." + route key.
    QString extractorKey;
    SiteRouteMatcher matcher;
    SiteParser parser;
};

} // namespace tarvio
