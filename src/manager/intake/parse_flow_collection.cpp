// Collection import, the parse flow's side: the chosen entries of a collection preview are parsed
// one after another by the import session, each media page becomes a task, and the progress is
// published (and kept in the settings) for the import banner. One pass runs at a time.
#include "manager/intake/parse_flow.h"

#include "platform/settings_store.h"
#include "storage/localization.h"

namespace tarvio {
namespace {

ParseNotice partialImportNotice(int added, int chosen, int skipped, int failed) {
    return {ParseNotice::Code::collectionImportPartial,
            UserFacingErrorCode::none,
            {QString::number(added), QString::number(chosen), QString::number(skipped), QString::number(failed)},
            {}};
}

} // namespace

void ParseFlow::ensureCollectionImportSession() {
    if (m_collectionImport)
        return;
    auto enqueue = [this](const SiteCollectionImportEnqueueAction &action) -> std::expected<void, QString> {
        // A task the store refuses, or choices that do not fit the page, add no item.
        const qsizetype before = m_context.items.items().size();
        enqueueDownloadFromRequest(action.info, action.request, action.rawInput);
        if (m_context.items.items().size() > before)
            return {};
        return std::unexpected(L(QStringLiteral("error.user.downloadGeneric")));
    };
    // The session lives no longer than the flow; its callbacks may use it directly.
    m_collectionImport = SiteCollectionImportSession::create(std::move(enqueue), m_context.services.settings,
                                                             m_parseCoordinator);
    m_collectionImport->onProgressChanged = [this](const std::optional<SiteCollectionImportProgress> &progress) {
        publishCollectionImport(progress);
    };
    m_collectionImport->onFinished = [this](const SiteCollectionImportCompletionSummary &summary,
                                            const std::optional<QString> &message) {
        finalizeCollectionImportProgress(summary, message);
    };
}

void ParseFlow::publishCollectionImport(const std::optional<SiteCollectionImportProgress> &progress) {
    setCollectionImportProgress(progress);
    const bool running = m_collectionImport && m_collectionImport->isRunning();
    if (m_collectionImportRunning != running) {
        m_collectionImportRunning = running;
        emit collectionImportRunningChanged();
    }
}

void ParseFlow::startCollectionImportFromPreview(const std::optional<QSet<QString>> &selectedIDs) {
    const std::optional<SiteCollectionPlan> preview = m_previews.collectionPlan;
    if (!preview)
        return;
    const SiteCollectionPlan plan = *preview;
    setShowPreviewSheet(false);
    // Read again: the sheet's closing may have changed the previews.
    Previews previews = m_previews;
    previews.collectionPlan.reset();
    previews.video.reset();
    setPreviews(std::move(previews));

    ensureCollectionImportSession();
    const auto started = m_collectionImport->start(plan, selectedIDs);
    if (!started)
        setParseError(ParseNotice{ParseNotice::Code::collectionImportNothing, {}, {}, started.error()});
    publishCollectionImport(m_collectionImport->progress());
}

void ParseFlow::continueCollectionImportIfNeeded() {
    ensureCollectionImportSession();
    // A second pass over the same pending entries would parse and enqueue them twice.
    if (m_collectionImport->isRunning())
        return;
    m_collectionImport->resume();
    publishCollectionImport(m_collectionImport->progress());
}

void ParseFlow::retryCollectionImportFailures() {
    ensureCollectionImportSession();
    if (m_collectionImport->isRunning())
        return;
    m_collectionImport->retryFailures();
    publishCollectionImport(m_collectionImport->progress());
}

void ParseFlow::finalizeCollectionImportProgress(const SiteCollectionImportCompletionSummary &summary,
                                                 const std::optional<QString> &message) {
    if (message)
        setParseError(partialImportNotice(summary.enqueuedCount, summary.totalSelectedCount, summary.skippedCount,
                                          summary.failedCount));
    else
        setParseError(std::nullopt);
    publishCollectionImport(m_collectionImport ? m_collectionImport->progress() : std::nullopt);
}

void ParseFlow::clearCollectionImportProgress() {
    if (m_collectionImport) {
        m_collectionImport->discard();
        publishCollectionImport(std::nullopt);
        return;
    }
    storeCollectionImportProgress(*m_context.services.settings, std::nullopt);
    publishCollectionImport(std::nullopt);
}

void ParseFlow::clearFinishedCollectionImport() {
    if (m_collectionImportProgress && !m_collectionImportProgress->pendingItems.isEmpty())
        return;
    clearCollectionImportProgress();
}

void ParseFlow::dismissCollectionImport() {
    clearCollectionImportProgress();
    setParseError(std::nullopt);
}

void ParseFlow::restoreCollectionImportProgressIfNeeded() {
    ensureCollectionImportSession();
    // Not continued by itself: the pending entries wait for the banner.
    const auto progress = m_collectionImport->restore();
    publishCollectionImport(progress);
    if (progress && (!progress->skippedItems.isEmpty() || !progress->failures.isEmpty())) {
        setParseError(partialImportNotice(progress->enqueuedCount, progress->totalSelectedCount,
                                          int(progress->skippedItems.size()), int(progress->failures.size())));
    }
}

} // namespace tarvio
