#include "manager/intake/site_collection_import_session.h"

#include "extractor/ytdlp_document_mapping.h"
#include "manager/planners/parse_policy_builder.h"
#include "platform/dispatch.h"
#include "platform/settings_store.h"
#include "sites/parse_cancellation_token.h"
#include "sites/site_parse_coordinator.h"
#include "storage/localization.h"

namespace tarvio {

std::shared_ptr<SiteCollectionImportSession>
SiteCollectionImportSession::create(EnqueueHandler enqueue, std::shared_ptr<platform::SettingsStore> settings,
                                    SiteParseCoordinator coordinator) {
    return std::shared_ptr<SiteCollectionImportSession>(
        new SiteCollectionImportSession(std::move(enqueue), std::move(settings), std::move(coordinator)));
}

SiteCollectionImportSession::SiteCollectionImportSession(EnqueueHandler enqueue,
                                                         std::shared_ptr<platform::SettingsStore> settings,
                                                         SiteParseCoordinator coordinator)
    : m_enqueue(std::move(enqueue)), m_settings(std::move(settings)), m_coordinator(std::move(coordinator)) {}

SiteCollectionImportSession::~SiteCollectionImportSession() {
    if (m_token)
        m_token->cancel();
}

std::expected<void, QString> SiteCollectionImportSession::start(const SiteCollectionPlan &plan,
                                                                const std::optional<QSet<QString>> &selectedIDs) {
    const SiteCollectionImportPlan importPlan = SiteCollectionImportPlanner::build(plan, selectedIDs);
    if (isUnfinished()) {
        // The user started that import too: it is kept, and the new entries wait behind it.
        if (importPlan.importableItems.isEmpty() && importPlan.skippedItems.isEmpty())
            return {};
        setProgress(m_progress->including(importPlan));
        if (!m_running) {
            m_running = true;
            continueImport();
        }
        if (importPlan.importableItems.isEmpty())
            return std::unexpected(L(QStringLiteral("error.collectionImportNoSupportedEntries")));
        return {};
    }
    abandonParse();
    m_running = false;
    ++m_importId;
    // The progress stays even with nothing to import: the banner shows what was skipped.
    setProgress(SiteCollectionImportProgress::starting(importPlan));
    if (importPlan.importableItems.isEmpty())
        return std::unexpected(L(QStringLiteral("error.collectionImportNoSupportedEntries")));
    m_running = true;
    continueImport();
    return {};
}

std::optional<SiteCollectionImportProgress> SiteCollectionImportSession::restore() {
    if (m_running)
        return m_progress;
    // What is stored is read only once every queued write has landed.
    m_storeQueue.sync([] {});
    const QString key = QString::fromLatin1(kCollectionImportProgressKey);
    auto stored = loadCollectionImportProgress(*m_settings);
    if (!stored && m_settings->contains(key))
        m_settings->remove(key);
    // Written back in this version's form.
    if (stored)
        storeCollectionImportProgress(*m_settings, stored);
    ++m_importId;
    m_progress = std::move(stored);
    if (onProgressChanged)
        onProgressChanged(m_progress);
    return m_progress;
}

bool SiteCollectionImportSession::resume() {
    if (!m_progress || m_running)
        return false;
    m_running = true;
    continueImport();
    return true;
}

bool SiteCollectionImportSession::retryFailures() {
    if (!m_progress || m_running)
        return false;
    auto next = SiteCollectionImportSessionPlanner::retry(*m_progress);
    if (!next)
        return false;
    ++m_importId;
    setProgress(std::move(next));
    m_running = true;
    continueImport();
    return true;
}

void SiteCollectionImportSession::stop() {
    abandonParse();
    m_running = false;
}

void SiteCollectionImportSession::discard() {
    stop();
    ++m_importId;
    setProgress(std::nullopt);
}

void SiteCollectionImportSession::abandonParse() {
    ++m_parseId;
    if (m_token) {
        m_token->cancel();
        m_token.reset();
    }
}

void SiteCollectionImportSession::setProgress(std::optional<SiteCollectionImportProgress> progress) {
    m_progress = std::move(progress);
    persist();
    if (onProgressChanged)
        onProgressChanged(m_progress);
}

void SiteCollectionImportSession::persist() {
    {
        std::lock_guard lock(m_storeSlot->mutex);
        m_storeSlot->latest = m_progress;
    }
    // Whichever job runs first writes the latest progress; the others find nothing left.
    auto write = [slot = m_storeSlot, settings = m_settings] {
        std::optional<std::optional<SiteCollectionImportProgress>> latest;
        {
            std::lock_guard lock(slot->mutex);
            latest.swap(slot->latest);
        }
        if (latest)
            storeCollectionImportProgress(*settings, *latest);
    };
    if (m_progress && !m_progress->pendingItems.isEmpty())
        m_storeQueue.async(std::move(write));
    else
        m_storeQueue.sync(write);
}

void SiteCollectionImportSession::continueImport() {
    const std::optional<QString> hint = m_settings->optionalString(QStringLiteral("preferredClientHint"));
    const auto action = SiteCollectionImportSessionPlanner::nextAction(
        m_progress, hint, [&hint](const QString &siteKey, const QString &url) -> std::optional<DownloadParsePolicy> {
            return buildParsePolicy(siteKey, url, hint);
        });

    if (const auto *summary = std::get_if<SiteCollectionImportCompletionSummary>(&action)) {
        m_running = false;
        const SiteCollectionImportCompletionSummary finished = *summary;
        // The finished import stays (stored) for the banner, until a retry or a new parse.
        if (onFinished)
            onFinished(finished, SiteCollectionImportSessionPlanner::summaryMessage(finished));
        return;
    }

    SiteCollectionImportParseStep step = std::get<SiteCollectionImportParseStep>(action);
    m_token = std::make_shared<ParseCancellationToken>();
    step.context.cancellationToken = m_token;
    const quint64 parseId = ++m_parseId;
    std::weak_ptr<SiteCollectionImportSession> weakSelf = weak_from_this();
    if (!step.item.media.isEmpty()) {
        // The entry came with its media, and its URL leads back to the whole collection: it is
        // imported from what it carries. Through the main queue too, so that the loop never
        // re-enters itself.
        platform::dispatchMain([weakSelf, parseId, item = step.item] {
            const auto self = weakSelf.lock();
            if (!self)
                return;
            const QString siteKey = item.siteKey.value_or(QStringLiteral("generic"));
            const SiteParseOutcome outcome = SiteExtractionResult{NormalizedMediaDescriptor{
                siteKey, std::nullopt, YTDLPJSONBridge::buildParsedVideoInfo(siteKey, item.url, item.media)}};
            self->handleParsed(parseId, item, outcome);
        });
        return;
    }
    // The coordinator answers on a worker thread, or at once on this one for early failures;
    // both go through the main queue so that the loop never re-enters itself.
    m_coordinator.parse(step.item.url, step.context, 0, {},
                        [weakSelf, parseId, item = step.item](SiteParseOutcome outcome) {
                            platform::dispatchMain([weakSelf, parseId, item, outcome = std::move(outcome)] {
                                if (const auto self = weakSelf.lock())
                                    self->handleParsed(parseId, item, outcome);
                            });
                        });
}

void SiteCollectionImportSession::handleParsed(quint64 parseId, const SiteCollectionPlanItem &item,
                                               const SiteParseOutcome &result) {
    if (parseId != m_parseId || !m_running)
        return;
    m_token.reset();
    // Cancelled by someone other than stop() (which already ignores the result): the entry stays
    // pending, as after stop().
    if (!result && isCancellation(result.error())) {
        m_running = false;
        return;
    }

    auto outcome = SiteCollectionImportSessionPlanner::resolveOutcome(item, result, *m_settings);
    const quint64 importId = m_importId;
    if (const auto *enqueue = std::get_if<SiteCollectionImportEnqueueAction>(&outcome)) {
        std::expected<void, QString> created =
            std::unexpected(L(QStringLiteral("error.user.downloadGeneric")));
        if (m_enqueue)
            created = m_enqueue(*enqueue);
        if (!created)
            outcome = SiteCollectionImportFailureReason{created.error()};
        // The handler may have replaced or dropped the import; the task it made belongs to no
        // import any more.
        if (importId != m_importId)
            return;
    }
    setProgress(SiteCollectionImportSessionPlanner::apply(outcome, item, m_progress));
    if (m_running && parseId == m_parseId)
        continueImport();
}

} // namespace tarvio
