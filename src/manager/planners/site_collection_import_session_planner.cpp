/*
 * Decides the steps of importing a collection's entries one by one, while the caller carries them
 * out. nextAction picks an entry, the caller parses it, resolveOutcome turns the result into a
 * task request or a failure, and apply returns the progress to hand to the next nextAction call.
 * The progress passed in is not changed, so the returned one has to be kept.
 */
#include "manager/planners/site_collection_import_session_planner.h"

#include "sites/download_preview_defaults.h"
#include "platform/log.h"
#include "sites/site_parse_error.h"
#include "storage/localization.h"
#include "storage/user_facing_error_message.h"

namespace tarvio::SiteCollectionImportSessionPlanner {

SiteCollectionImportCompletionSummary summary(const SiteCollectionImportProgress &progress) {
    // The values fill the struct by position, so their order must follow its fields.
    return {progress.totalSelectedCount, progress.enqueuedCount, int(progress.skippedItems.size()),
            int(progress.failures.size())};
}

SiteCollectionImportSessionAction nextAction(const std::optional<SiteCollectionImportProgress> &progress,
                                             const std::optional<QString> &preferredClientHint,
                                             const SiteCollectionParsePolicyBuilder &parsePolicyBuilder) {
    if (!progress)
        return SiteCollectionImportCompletionSummary{};
    if (progress->pendingItems.isEmpty())
        return summary(*progress);

    // The entry stays pending here: asking again with the same progress gives the same entry.
    const SiteCollectionPlanItem &item = progress->pendingItems.first();
    const QString siteKey =
        item.siteKey ? *item.siteKey : SiteCollectionPlanBuilder::routedSiteKey(item.url).value_or(QString());
    SiteParseRequestContext context;
    context.preferredClientHint = preferredClientHint;
    // The builder may be empty, and calling an empty std::function would throw; the context then
    // keeps its default policy.
    if (parsePolicyBuilder)
        context.parsePolicy = parsePolicyBuilder(siteKey, item.url);
    return SiteCollectionImportParseStep{item, std::move(context)};
}

SiteCollectionImportParseOutcome resolveOutcome(const SiteCollectionPlanItem &item, const SiteParseOutcome &result,
                                                const platform::SettingsStore &settings) {
    if (!result) {
        // The detailed description goes to the log only. Both values are put in by one arg() call,
        // so a "%2" inside the item's id is not taken for a placeholder.
        platform::logLine(QStringLiteral("[Tarvio] 合集条目解析失败 item=%1: %2").arg(item.id, description(result.error())));
        // An error that holds no VideoError has no code of its own, so `none` is passed along with
        // the key of the generic text.
        const VideoError *failure = videoError(result.error());
        return SiteCollectionImportFailureReason{UserFacingErrorMessage::text(
            failure ? failure->code : UserFacingErrorCode::none, QStringLiteral("error.user.parseGeneric"))};
    }
    if (const auto *media = mediaDescriptor(*result)) {
        return SiteCollectionImportEnqueueAction{
            media->parsedVideoInfo,
            DownloadPreviewDefaults::makeTaskCreationRequest(media->parsedVideoInfo, item.url, settings), item.url};
    }
    return SiteCollectionImportFailureReason{L(QStringLiteral("error.unsupportedExtractionResult"))};
}

std::optional<SiteCollectionImportProgress> apply(const SiteCollectionImportParseOutcome &outcome,
                                                  const SiteCollectionPlanItem &item,
                                                  const std::optional<SiteCollectionImportProgress> &progress) {
    if (!progress)
        return std::nullopt;
    // Whatever is not a failure is counted as enqueued, so a new alternative in the outcome
    // variant would need its own branch here.
    if (const auto *failure = std::get_if<SiteCollectionImportFailureReason>(&outcome))
        return progress->recordingFailure(item, failure->reason);
    return progress->recordingEnqueued(item);
}

std::optional<SiteCollectionImportProgress> retry(const SiteCollectionImportProgress &progress) {
    if (progress.failures.isEmpty())
        return std::nullopt;
    SiteCollectionImportProgress next;
    next.sourcePageURL = progress.sourcePageURL;
    next.title = progress.title;
    // Counting starts again from the failed entries alone: after 10 selected entries with 2
    // failures, the new progress has a total of 2 and 2 pending. Entries enqueued or skipped
    // before are not carried over.
    next.totalSelectedCount = int(progress.failures.size());
    next.importableCount = next.totalSelectedCount;
    for (const auto &failure : progress.failures)
        next.pendingItems.append(failure.item);
    return next;
}

std::optional<QString> summaryMessage(const SiteCollectionImportCompletionSummary &summary) {
    if (summary.skippedCount == 0 && summary.failedCount == 0)
        return std::nullopt;
    // Each arg() fills the lowest placeholder left, so this order is fixed by the translations:
    // with 7 of 10 enqueued, 1 skipped and 2 failed, %1 to %4 become 7, 10, 1 and 2.
    return L(QStringLiteral("warning.collectionImportPartial"))
        .arg(summary.enqueuedCount)
        .arg(summary.totalSelectedCount)
        .arg(summary.skippedCount)
        .arg(summary.failedCount);
}

} // namespace tarvio::SiteCollectionImportSessionPlanner
