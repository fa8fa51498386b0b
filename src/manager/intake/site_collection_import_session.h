#pragma once

#include "manager/planners/site_collection_import_session_planner.h"
#include "platform/dispatch.h"
#include "sites/parse_cancellation_token.h"
#include "sites/site_collection_import_progress.h"
#include "sites/site_parse_coordinator.h"

#include <QSet>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {

namespace platform {
class SettingsStore;
}

// Runs one collection import at a time, entry by entry: parses the next pending entry through
// the parse coordinator, turns a media page into a task through the enqueue handler, records
// every other outcome as a failure, stores the progress under "collectionImportProgress" after
// every change and asks for the next step. A progress with entries pending (a collection may
// hold hundreds of thousands) is written on a queue of its own, so that the window never waits
// for it: a newer progress is never overwritten by an older one, and writes that queue up are
// folded into the latest. A progress with nothing pending, and nothing, are written before the
// call returns (and after every write queued before them); the queue is drained when the session
// is destroyed. An import that was interrupted (quit, stop()) is
// picked up again with restore() and resume(); the failures of a finished import can be retried.
//
// Lives on the main thread: create it, call it and let it go there; parse results hop back to
// the main thread before they touch anything, and every callback runs there. Owned through the
// std::shared_ptr that create() returns; a parse that ends after the session is gone is dropped.
class SiteCollectionImportSession : public std::enable_shared_from_this<SiteCollectionImportSession> {
public:
    // Creates the task for one parsed entry; an error text makes the entry a failure with that
    // reason instead. Without a handler every parsed entry fails with
    // "error.user.downloadGeneric" (nothing is ever reported as imported that was not).
    using EnqueueHandler = std::function<std::expected<void, QString>(const SiteCollectionImportEnqueueAction &action)>;

    // `settings` holds the stored progress, the user's default choices and "preferredClientHint";
    // the entries are parsed through `coordinator`.
    [[nodiscard]] static std::shared_ptr<SiteCollectionImportSession>
    create(EnqueueHandler enqueue, std::shared_ptr<platform::SettingsStore> settings, SiteParseCoordinator coordinator);
    ~SiteCollectionImportSession();
    SiteCollectionImportSession(const SiteCollectionImportSession &) = delete;
    SiteCollectionImportSession &operator=(const SiteCollectionImportSession &) = delete;

    // After every change of the current import (nothing once it is cleared).
    std::function<void(const std::optional<SiteCollectionImportProgress> &progress)> onProgressChanged;
    // When an import runs out of pending entries; `message` is the partial-import warning, or
    // nothing when every selected entry became a task. The finished import stays current (and
    // stored), so that its result can be shown and retryFailures() can pick up its failures.
    std::function<void(const SiteCollectionImportCompletionSummary &summary, const std::optional<QString> &message)>
        onFinished;

    // Imports the selected entries of `plan` (all without `selectedIDs`). An import with entries
    // still pending takes them after its own (SiteCollectionImportProgress::including) and runs
    // on; otherwise a new import replaces the current one (a running parse is cancelled) and
    // starts. When none of them can be imported nothing new starts, and the error is the
    // localised "error.collectionImportNoSupportedEntries"; a replacing import is then kept (and
    // stored) with nothing pending.
    std::expected<void, QString> start(const SiteCollectionPlan &plan, const std::optional<QSet<QString>> &selectedIDs);

    // Makes the stored import the current one without running it (at launch) and writes it back;
    // a stored value that does not decode is removed. Ignored while an import runs. Gives the
    // current import.
    std::optional<SiteCollectionImportProgress> restore();
    // Continues the current import with its first pending entry. False when there is no import
    // or it is running already. An import with nothing pending finishes at once (onFinished is
    // called before this returns).
    bool resume();
    // Replaces a finished or stopped current import with a new import of its failures and
    // starts it. False while running, or when there is nothing that failed.
    bool retryFailures();
    // Stops after the current step: a running parse is cancelled and its entry stays pending;
    // an entry whose task is being created is still counted. The import stays stored.
    void stop();
    // Stops and forgets the current import, also in the store.
    void discard();
    // Whether the current import has entries still to be imported.
    [[nodiscard]] bool isUnfinished() const { return m_progress && !m_progress->pendingItems.isEmpty(); }

    [[nodiscard]] const std::optional<SiteCollectionImportProgress> &progress() const { return m_progress; }
    [[nodiscard]] bool isRunning() const { return m_running; }

private:
    SiteCollectionImportSession(EnqueueHandler enqueue, std::shared_ptr<platform::SettingsStore> settings,
                                SiteParseCoordinator coordinator);

    void continueImport();
    void handleParsed(quint64 parseId, const SiteCollectionPlanItem &item, const SiteParseOutcome &result);
    void setProgress(std::optional<SiteCollectionImportProgress> progress);
    // Stores m_progress: queued while entries are pending, else at once (see the class).
    void persist();
    // Cancels the running parse and makes sure its result is ignored.
    void abandonParse();

    EnqueueHandler m_enqueue;
    std::shared_ptr<platform::SettingsStore> m_settings;
    SiteParseCoordinator m_coordinator;
    std::optional<SiteCollectionImportProgress> m_progress;
    bool m_running = false;
    // Tells the result of the parse in flight from those of abandoned ones.
    quint64 m_parseId = 0;
    // Changes whenever the current import is replaced.
    quint64 m_importId = 0;
    std::shared_ptr<ParseCancellationToken> m_token;
    // The latest progress not yet written, shared with the store queue's jobs.
    struct StoreSlot {
        std::mutex mutex;
        std::optional<std::optional<SiteCollectionImportProgress>> latest;
    };
    std::shared_ptr<StoreSlot> m_storeSlot = std::make_shared<StoreSlot>();
    // Last member: destroyed first, it runs the writes still queued while the rest is intact.
    platform::SerialQueue m_storeQueue{QStringLiteral("collection-import-store")};
};

} // namespace tarvio
