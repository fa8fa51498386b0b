// Collection import, the manager's side: the chosen entries of a collection preview are parsed one
// after another by the import session, each media page becomes a task, and the progress is
// published (and kept in the settings) for the import banner. One pass runs at a time.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "platform/settings_store.h"
#include "storage/localization.h"

namespace tarvio {

void DownloadManager::ensureCollectionImportSession() {
    if (m_collectionImport)
        return;
    auto enqueue = [this](const SiteCollectionImportEnqueueAction &action) -> std::expected<void, QString> {
        // A task the store refuses, or choices that do not fit the page, add no item.
        const qsizetype before = items().size();
        enqueueDownloadFromRequest(action.info, action.request, action.rawInput);
        if (items().size() > before)
            return {};
        return std::unexpected(L(QStringLiteral("error.user.downloadGeneric")));
    };
    // The session lives no longer than the manager; its callbacks may use it directly.
    m_collectionImport = SiteCollectionImportSession::create(std::move(enqueue), m_services.settings,
                                                             m_parseCoordinator);
    m_collectionImport->onProgressChanged = [this](const std::optional<SiteCollectionImportProgress> &progress) {
        publishCollectionImport(progress);
    };
    m_collectionImport->onFinished = [this](const SiteCollectionImportCompletionSummary &summary,
                                            const std::optional<QString> &message) {
        finalizeCollectionImportProgress(summary, message);
    };
}

void DownloadManager::publishCollectionImport(const std::optional<SiteCollectionImportProgress> &progress) {
    if (m_collectionImportProgress != progress) {
        m_collectionImportProgress = progress;
        announce(&DownloadManager::collectionImportProgressChanged);
    }
    const bool running = m_collectionImport && m_collectionImport->isRunning();
    if (m_collectionImportRunning != running) {
        m_collectionImportRunning = running;
        announce(&DownloadManager::collectionImportRunningChanged);
    }
}

bool DownloadManager::isCollectionImportRunning() const { return m_collectionImportRunning; }

void DownloadManager::startCollectionImportFromPreview(const std::optional<QSet<QString>> &selectedIDs) {
    if (!m_parsedCollectionPlan)
        return;
    const SiteCollectionPlan plan = *m_parsedCollectionPlan;
    setShowPreviewSheet(false);
    m_parsedCollectionPlan.reset();
    m_parsedVideoInfo.reset();
    announce(&DownloadManager::previewChanged);

    ensureCollectionImportSession();
    const auto started = m_collectionImport->start(plan, selectedIDs);
    if (!started)
        setParseError(started.error());
    publishCollectionImport(m_collectionImport->progress());
}

void DownloadManager::continueCollectionImportIfNeeded() {
    ensureCollectionImportSession();
    // A second pass over the same pending entries would parse and enqueue them twice.
    if (m_collectionImport->isRunning())
        return;
    m_collectionImport->resume();
    publishCollectionImport(m_collectionImport->progress());
}

void DownloadManager::retryCollectionImportFailures() {
    ensureCollectionImportSession();
    if (m_collectionImport->isRunning())
        return;
    m_collectionImport->retryFailures();
    publishCollectionImport(m_collectionImport->progress());
}

void DownloadManager::finalizeCollectionImportProgress(const SiteCollectionImportCompletionSummary &summary,
                                                       const std::optional<QString> &message) {
    (void)summary;
    setParseError(message);
    publishCollectionImport(m_collectionImport ? m_collectionImport->progress() : std::nullopt);
}

void DownloadManager::clearCollectionImportProgress() {
    if (m_collectionImport) {
        m_collectionImport->discard();
        publishCollectionImport(std::nullopt);
        return;
    }
    storeCollectionImportProgress(*m_services.settings, std::nullopt);
    publishCollectionImport(std::nullopt);
}

void DownloadManager::restoreCollectionImportProgressIfNeeded() {
    ensureCollectionImportSession();
    // Not continued by itself: the pending entries wait for the banner.
    const auto progress = m_collectionImport->restore();
    publishCollectionImport(progress);
    if (progress && (!progress->skippedItems.isEmpty() || !progress->failures.isEmpty())) {
        setParseError(L(QStringLiteral("warning.collectionImportPartial"))
                          .arg(progress->enqueuedCount)
                          .arg(progress->totalSelectedCount)
                          .arg(progress->skippedItems.size())
                          .arg(progress->failures.size()));
    }
}

} // namespace tarvio
