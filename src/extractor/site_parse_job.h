#pragma once

#include "sites/any_site_extractor.h"
#include "sites/parse_cancellation_token.h"

#include <functional>
#include <memory>

namespace tarvio {

// The outcome of a parse that was cancelled.
[[nodiscard]] SiteParseOutcome cancelledParseOutcome();

// Runs `parse` on a worker thread and hands its outcome to `completion` there, exactly once.
// `owner` (the handler) stays alive until then. A token cancelled before the work starts ends
// the parse as cancelled; an exception escaping `parse` ends it in one parse failure rather than
// in a completion that never comes.
void runSiteParseJob(std::shared_ptr<const void> owner, std::shared_ptr<ParseCancellationToken> token,
                     std::function<SiteParseOutcome()> parse, SiteParseCompletion completion);

} // namespace tarvio
