/*
 * Runs one parse as a background task and turns its result, a thrown std::exception or an early
 * cancellation into a single outcome for the completion. The token is read once, before the parse
 * starts.
 */
#include "extractor/site_parse_job.h"

#include "platform/dispatch.h"
#include "platform/log.h"

#include <exception>

namespace tarvio {

SiteParseOutcome cancelledParseOutcome() {
    return std::unexpected(SiteParseError(ParseCancellationError{}));
}

void runSiteParseJob(std::shared_ptr<const void> owner, std::shared_ptr<ParseCancellationToken> token,
                     std::function<SiteParseOutcome()> parse, SiteParseCompletion completion) {
    // The lambda never reads `owner`; holding it is what keeps the handler alive.
    platform::dispatchGlobal([owner = std::move(owner), token = std::move(token), parse = std::move(parse),
                              completion = std::move(completion)] {
        SiteParseOutcome outcome = cancelledParseOutcome();
        // A null token means the parse always runs. When skipped, the initial cancelled outcome
        // goes to the completion unchanged.
        if (!token || !token->isCancelled()) {
            try {
                outcome = parse();
            } catch (const std::exception &error) {
                // Nothing below is meant to throw; should a library do so anyway, the parse still
                // ends in one failure.
                const QString what = QString::fromLocal8Bit(error.what());
                platform::logLine(QStringLiteral("[Tarvio] 解析任务异常: %1").arg(what));
                outcome = std::unexpected(SiteParseError(VideoError::parse(what)));
            }
        }
        if (completion)
            completion(std::move(outcome));
    });
}

} // namespace tarvio
