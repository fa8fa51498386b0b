#pragma once

#include "sites/download_task_creation_request.h"
#include "sites/any_site_extractor.h"
#include "sites/parsed_video_info.h"
#include "sites/site_collection_import_progress.h"
#include "sites/site_parse_coordinator.h"
#include "storage/download_parse_policy.h"

#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace tarvio {

namespace platform {
class SettingsStore;
}

// Parse this entry next. The context has no cancellation token; whoever starts the parse adds
// a fresh one.
struct SiteCollectionImportParseStep {
    SiteCollectionPlanItem item;
    SiteParseRequestContext context;
};

// Nothing is pending. When the import ran to its end, enqueuedCount + skippedCount +
// failedCount = totalSelectedCount.
struct SiteCollectionImportCompletionSummary {
    int totalSelectedCount = 0;
    int enqueuedCount = 0;
    int skippedCount = 0;
    int failedCount = 0;
    friend bool operator==(const SiteCollectionImportCompletionSummary &,
                           const SiteCollectionImportCompletionSummary &) = default;
};

using SiteCollectionImportSessionAction =
    std::variant<SiteCollectionImportParseStep, SiteCollectionImportCompletionSummary>;

// Create a task for an entry that parsed into one media page.
struct SiteCollectionImportEnqueueAction {
    ParsedVideoInfo info;
    DownloadTaskCreationRequest request;
    // The entry's URL, recorded as the task's raw input.
    QString rawInput;
    friend bool operator==(const SiteCollectionImportEnqueueAction &, const SiteCollectionImportEnqueueAction &) = default;
};

// The entry failed; the text is the reason shown to the user.
struct SiteCollectionImportFailureReason {
    QString reason;
    friend bool operator==(const SiteCollectionImportFailureReason &, const SiteCollectionImportFailureReason &) = default;
};

using SiteCollectionImportParseOutcome =
    std::variant<SiteCollectionImportEnqueueAction, SiteCollectionImportFailureReason>;

// The parse policy for an entry of site `siteKey` ("" when no site accepts the URL) at `url`.
using SiteCollectionParsePolicyBuilder =
    std::function<std::optional<DownloadParsePolicy>(const QString &siteKey, const QString &url)>;

// The steps of a collection import, one decision at a time. Pure functions, no state: the caller
// parses, creates tasks, stores the progress and asks again.
namespace SiteCollectionImportSessionPlanner {

// Without a progress: finished with zero counts. Without pending entries: finished with the
// progress's counts. Otherwise the first pending entry is parsed next, with the parse policy
// `parsePolicyBuilder` gives for its site key (the item's own, else the routed one, else "")
// and URL, and `preferredClientHint`.
[[nodiscard]] SiteCollectionImportSessionAction
nextAction(const std::optional<SiteCollectionImportProgress> &progress, const std::optional<QString> &preferredClientHint,
           const SiteCollectionParsePolicyBuilder &parsePolicyBuilder);

// What an entry's parse comes to: one media page becomes a task request made from the user's
// defaults in `settings`; an error (logged with "[Tarvio] ") becomes a failure with its
// user-facing message; a collection or redirect becomes the failure
// "error.unsupportedExtractionResult".
[[nodiscard]] SiteCollectionImportParseOutcome resolveOutcome(const SiteCollectionPlanItem &item,
                                                              const SiteParseOutcome &result,
                                                              const platform::SettingsStore &settings);

// The progress after `outcome` for `item`: counted once against the first pending entry with
// the item's id (see SiteCollectionImportProgress::recordingFailure / recordingEnqueued).
// Nothing without a progress.
[[nodiscard]] std::optional<SiteCollectionImportProgress>
apply(const SiteCollectionImportParseOutcome &outcome, const SiteCollectionPlanItem &item,
      const std::optional<SiteCollectionImportProgress> &progress);

// A new import of the failed entries, in the order they failed; nothing when none failed.
[[nodiscard]] std::optional<SiteCollectionImportProgress> retry(const SiteCollectionImportProgress &progress);

// The summary of a progress (the counts nextAction reports once nothing is pending).
[[nodiscard]] SiteCollectionImportCompletionSummary summary(const SiteCollectionImportProgress &progress);

// The message for a finished import: the localised "warning.collectionImportPartial" with the
// enqueued, total, skipped and failed counts when something was skipped or failed; nothing
// otherwise.
[[nodiscard]] std::optional<QString> summaryMessage(const SiteCollectionImportCompletionSummary &summary);

} // namespace SiteCollectionImportSessionPlanner
} // namespace tarvio
