// Failures: an engine's failure that a retry may mend (TaskFailureRules) is retried (after a
// fresh parse where the site hands out fresh stream addresses) until the retries are used up; an
// expired stream address is refreshed before a start; a task that cannot go on is marked failed
// and the user is told.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "manager/task_failure_rules.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sites/site_parse_error.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/localization.h"

#include <QRegularExpression>

namespace tarvio {

using platform::logLine;

// Entry point for a failure reported by an engine. Failures from aria2 are offered to the magnet
// flow first; when handleMagnetFailure returns true, the task is neither retried nor marked failed
// here. Everything else is turned into a decision and handled by handleDownloadFailure.
void DownloadManager::handleEngineFailure(EngineKind kind, qint64 taskId, const EngineFailure &failure) {
    // Magnets not stored yet and duplicate info hashes are the magnet flow's to show.
    if (kind == EngineKind::aria2 && handleMagnetFailure(taskId, failure))
        return;
    handleDownloadFailure(taskId, TaskFailureRules::decide(failure));
}

void DownloadManager::scheduleDownloadsSoon() {
    // The freed slot goes to the next waiting task once the caller (possibly a start made by
    // the scheduler) has returned.
    QMetaObject::invokeMethod(this, &DownloadManager::scheduleDownloads, Qt::QueuedConnection);
}

// Either puts the task back to waiting for another try or marks it failed for good. A retry needs
// four things: a decision that allows it, a fresh address where one is required, the autoRetry
// setting, and retries left. Every path ends by having the scheduler look for work, directly or
// through the method it calls.
void DownloadManager::handleDownloadFailure(qint64 taskId, const FailureDecision &decision) {
    const TaskFailureReason &reason = decision.reason;
    const QString error = reason.text();
    // The run is over: progress gathered for it is no longer worth writing.
    if (TaskRun *run = m_runs.find(taskId))
        run->dropPendingProgress();
    // The id is looked up first and then its row, since a task can lack either one. Both cases
    // count as having no list entry.
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    const std::optional<int> row = itemId == m_taskIdToUUID.cend() ? std::nullopt : m_items.rowOf(*itemId);
    if (!row) {
        logLine(QStringLiteral("[Tarvio] 下载%1 失败（已无 UI 条目）: %2").arg(taskId).arg(error));
        // Without a list entry nothing is retried or marked, but the slot is free again and must
        // be offered to waiting tasks.
        scheduleDownloadsSoon();
        return;
    }
    const auto record = fetchRecord(taskId);
    // A missing record leaves the handler null. Such a task cannot refresh its address and counts
    // as having no retries so far.
    const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr;
    const bool canRefresh = handler && handler->capabilities().supportsStreamRefresh;
    const qint64 retryCount = record ? record->retryCount : 0;
    // A spent address is worth a retry only where the page hands out a fresh one.
    const bool retryMayHelp = decision.retry && (!decision.needsFreshAddress || canRefresh);

    // The count is the number of retries already used. With maxRetryAttempts at 3, counts 0, 1 and
    // 2 pass and are logged as 1/3, 2/3 and 3/3; a count of 3 falls through to the final failure.
    if (retryMayHelp && m_settings.autoRetry && retryCount < m_settings.maxRetryAttempts) {
        logLine(QStringLiteral("[Tarvio] 下载%1 失败（自动重试 %2/%3）: %4")
                    .arg(taskId)
                    .arg(retryCount + 1)
                    .arg(m_settings.maxRetryAttempts)
                    .arg(error));
        (void)m_services.taskStore->incrementRetry(taskId);
        (void)m_services.taskStore->updateStatus(taskId, rawValue(DownloadState::waiting));
        // The list entry repeats what was just stored, so the list and the database both say
        // waiting. Speed and remaining time belong to the ended run and are cleared.
        m_items.update(*itemId, [](DownloadItem &item) {
            item.state = DownloadState::waiting;
            item.speed.reset();
            item.remainingTime.reset();
        });
        scheduleChanged();
        if (canRefresh)
            refreshStreamAndRetry(taskId, *row);
        else
            scheduleDownloadsSoon();
        return;
    }

    logLine(QStringLiteral("[Tarvio] 下载%1 最终失败: %2").arg(taskId).arg(error));
    // The last argument is keepStage: the stored stage is left as it was instead of becoming
    // failed, so the record still tells which phase the task had reached.
    markItemFailed(taskId, *itemId, reason, true);
}

// Parses the page again and passes the result to applyFreshUrls. The parse is asynchronous and its
// answer is moved to the main thread. If it fails, the task is marked failed at once, whatever
// retries remain.
void DownloadManager::refreshStreamAndRetry(qint64 taskId, int itemIndex) {
    const auto record = fetchRecord(taskId);
    const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr;
    if (!handler) {
        // Without a handler nothing can be refreshed. The task is already waiting, so the
        // scheduler can start it with the address it has.
        scheduleDownloadsSoon();
        return;
    }
    handler->parseVideo(
        record->rawInput, m_services.cookieStore->getCookies(record->siteName), record->parsePolicy(),
        [alive = std::weak_ptr(m_alive), handler, taskId, itemIndex](ParsedVideoOutcome outcome) {
            platform::dispatchMain([alive, handler, taskId, itemIndex, outcome = std::move(outcome)] {
                const auto manager = alive.lock();
                if (!manager)
                    return;
                DownloadManager &self = **manager;
                const QList<DownloadItem> &items = self.items();
                // The list may have changed meanwhile: the answer is used only for the same task.
                if (itemIndex >= items.size() || items[itemIndex].dbId != taskId) {
                    self.scheduleDownloadsSoon();
                    return;
                }
                const QUuid itemId = items[itemIndex].id;
                if (outcome) {
                    self.applyFreshUrls(taskId, itemId, *outcome, handler);
                    return;
                }
                logLine(QStringLiteral("[Tarvio] taskId=%1 重试前刷新失败: %2").arg(taskId).arg(description(outcome.error())));
                self.markItemFailed(taskId, itemId, TaskFailureReasons::refreshFailed(outcome.error()), true);
            });
        });
}

// Gets fresh addresses for a task before it starts. Unlike refreshStreamAndRetry, it picks the
// handler from the link found in the record's raw input, not from the stored site name, and finds
// the list entry by its id, so changes in row order do not matter.
void DownloadManager::refreshExpiredUrlAndDownload(qint64 dbId, const QUuid &itemId) {
    const auto record = fetchRecord(dbId);
    if (!record) {
        markItemFailed(dbId, itemId, {QStringLiteral("failure.taskRecordMissing"), {}});
        return;
    }
    // Raw input may be a shared text with a link inside. The match takes the first http or https
    // link and ends at the first character outside the set, such as a space. Being static, the
    // pattern is built once.
    static const QRegularExpression urlPattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"));
    const QRegularExpressionMatch match = urlPattern.match(record->rawInput);
    if (!match.hasMatch()) {
        markItemFailed(dbId, itemId, {QStringLiteral("error.unsupportedSite"), {}});
        return;
    }
    const QString pageUrl = match.captured(0);
    const auto extractor = VideoSiteFactory::extractor(pageUrl);
    const VideoSiteHandlerPtr handler = extractor ? VideoSiteFactory::handler(extractor->siteKey) : nullptr;
    if (!handler) {
        markItemFailed(dbId, itemId, {QStringLiteral("error.unsupportedSite"), {}});
        return;
    }
    logLine(QStringLiteral("[Tarvio] taskId=%1 URL 已过期，重新解析 %2").arg(dbId).arg(pageUrl));
    // The speed field carries the status text while the page is parsed, as no transfer is running
    // that could fill it.
    m_items.update(itemId, [](DownloadItem &item) { item.speed = L(QStringLiteral("status.refreshingUrl")); });
    scheduleChanged();
    handler->parseVideo(pageUrl, m_services.cookieStore->getCookies(handler->siteName()), record->parsePolicy(),
                        [alive = std::weak_ptr(m_alive), handler, dbId, itemId](ParsedVideoOutcome outcome) {
                            platform::dispatchMain([alive, handler, dbId, itemId, outcome = std::move(outcome)] {
                                const auto manager = alive.lock();
                                if (!manager)
                                    return;
                                DownloadManager &self = **manager;
                                if (outcome) {
                                    self.applyFreshUrls(dbId, itemId, *outcome, handler);
                                    return;
                                }
                                logLine(QStringLiteral("[Tarvio] taskId=%1 URL 刷新失败: %2")
                                            .arg(dbId)
                                            .arg(description(outcome.error())));
                                self.markItemFailed(dbId, itemId, TaskFailureReasons::refreshFailed(outcome.error()));
                            });
                        });
}

// The common end for a failed task. Memory and database both get the failed state and the reason,
// then the list is refreshed, the user is told, and the free slot is offered to the next task.
void DownloadManager::markItemFailed(qint64 dbId, const QUuid &itemId, const TaskFailureReason &reason, bool keepStage) {
    const QString text = reason.text();
    logLine(QStringLiteral("[Tarvio] 下载失败: taskId=%1 reason=%2").arg(QString::number(dbId), text));
    if (TaskRun *run = m_runs.find(dbId)) {
        // Progress still waiting to be written would otherwise reach the store after the failure.
        // The postprocessing marks go too, so a later run does not take them over.
        run->dropPendingProgress();
        run->postprocessActive = false;
        run->finalOutputPath.reset();
    }
    if (!keepStage)
        (void)m_services.taskStore->updateTaskStage(dbId, DownloadTaskStage::failed);
    m_items.update(itemId, [&](DownloadItem &item) {
        item.state = DownloadState::failed;
        item.speed.reset();
        item.remainingTime.reset();
        item.failureReason = reason;
    });
    (void)m_services.taskStore->updateStatus(dbId, rawValue(DownloadState::failed));
    (void)m_services.taskStore->updateFailureReason(dbId, reason);
    scheduleChanged();
    m_notifications.sendNotification(m_settings.showNotifications, L(QStringLiteral("notification.failed")), text);
    scheduleDownloadsSoon();
}

// Removes the reason from the list entry and the database. An entry without a reason returns
// early, which saves an update and a database write.
void DownloadManager::clearFailureReason(qint64 taskId, const QUuid &itemId) {
    const DownloadItem *item = m_items.item(itemId);
    if (!item || !item->failureReason)
        return;
    m_items.update(itemId, [](DownloadItem &changed) { changed.failureReason.reset(); });
    (void)m_services.taskStore->updateFailureReason(taskId, std::nullopt);
}

} // namespace tarvio
