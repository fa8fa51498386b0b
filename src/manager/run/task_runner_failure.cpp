// Failures: an engine's failure that a retry may mend (TaskFailureRules) is retried (after a
// fresh parse where the site hands out fresh stream addresses) until the retries are used up; an
// expired stream address is refreshed before a start; a task that cannot go on is marked failed
// and the user is told.
//
// A stored task after its page was parsed again: the user's choice found among the fresh
// formats, and everything that depends on stream URLs rewritten before the task waits again.
#include "manager/run/task_runner.h"

#include "manager/planners/media_request_profile.h"
#include "manager/planners/stored_selection.h"
#include "manager/planners/task_failure_rules.h"
#include "manager/records/task_failure_reasons.h"
#include "manager/state/download_manager_options.h"
#include "manager/planners/download_task_persistence_adapter.h"
#include "manager/planners/task_failure_rules.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sites/site_parse_error.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/json_object_reader.h"
#include "storage/localization.h"

#include <QRegularExpression>

namespace tarvio {

using platform::logLine;
using DownloadTaskPersistenceAdapter::freshUrl;

namespace {

// A reason as the log keeps it: what the user reads, and what the failing part said itself.
QString loggedReason(const TaskFailureReason &reason) {
    // With a text of "A" and a technical part of "B" the log gets "A [B]"; with no technical part
    // it gets "A" alone, without empty brackets.
    if (reason.technical.isEmpty())
        return reason.text();
    return reason.text() + QStringLiteral(" [") + reason.technical + u']';
}

} // namespace

// The queued call can capture a bare `this` because its context object, m_queuedCalls, is a
// member: Qt discards calls still queued for an object that is destroyed, so none can run after
// the runner is gone.
void TaskRunner::scheduleDownloadsSoon() {
    // The freed slot goes to the next waiting task once the caller (possibly a start made by
    // the scheduler) has returned.
    QMetaObject::invokeMethod(&m_queuedCalls, [this] { scheduleDownloads(); }, Qt::QueuedConnection);
}

// Ends in one of three ways: a task without a row only passes its slot on, a failure worth another
// try puts the task back to waiting, and the rest goes to markItemFailed. Pending progress is
// dropped first in all three, so that a later flush cannot write state from the ended run.
void TaskRunner::handleDownloadFailure(qint64 taskId, const FailureDecision &decision) {
    const TaskFailureReason &reason = decision.reason;
    const QString error = loggedReason(reason);
    // The run is over: progress gathered for it is no longer worth writing.
    if (TaskRun *run = m_context.tasks.runOf(taskId))
        run->dropPendingProgress();
    const auto itemId = m_context.tasks.itemIdOf(taskId);
    // The row is found in two steps, task to item id and item id to row; a gap in either counts as
    // having no row.
    const std::optional<int> row = !itemId ? std::nullopt : m_context.items.rowOf(*itemId);
    if (!row) {
        logLine(QStringLiteral("[Tarvio] 下载%1 失败（已无 UI 条目）: %2").arg(taskId).arg(error));
        scheduleDownloadsSoon();
        return;
    }
    const auto record = m_context.fetchRecord(taskId);
    // A missing record does not rule out a retry: the handler is then null, canRefresh false and
    // the count 0, so a failure that needs no fresh address can still be tried again.
    const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr;
    const bool canRefresh = handler && handler->capabilities().supportsStreamRefresh;
    const qint64 retryCount = record ? record->retryCount : 0;
    // A spent address is worth a retry only where the page hands out a fresh one.
    const bool retryMayHelp = decision.retry && (!decision.needsFreshAddress || canRefresh);

    // The count is of retries already made. With maxRetryAttempts at 3, a stored count of 2 passes
    // and is logged as 3/3, while a count of 3 goes on to markItemFailed.
    if (retryMayHelp && m_context.settings.autoRetry && retryCount < m_context.settings.maxRetryAttempts) {
        logLine(QStringLiteral("[Tarvio] 下载%1 失败（自动重试 %2/%3）: %4")
                    .arg(taskId)
                    .arg(retryCount + 1)
                    .arg(m_context.settings.maxRetryAttempts)
                    .arg(error));
        // The task goes back to waiting before a refresh or a scheduler pass is begun, since the
        // scheduler starts waiting tasks only. The activity and the time left belong to the ended
        // transfer and are cleared in the same step that raises the stored retry count.
        m_context.tasks.of(taskId).transition({.state = DownloadState::waiting,
                                                .row = [](DownloadItem &item) {
                                                    item.activity = RowActivity::none;
                                                    item.secondsLeft.reset();
                                                },
                                                .record = [taskId](DatabaseManager &store) { (void)store.incrementRetry(taskId); }});
        // Where the site supports it, the page is parsed again for every retry, even when the
        // failure did not ask for a fresh address.
        if (canRefresh)
            refreshStreamAndRetry(taskId, *row);
        else
            scheduleDownloadsSoon();
        return;
    }

    // Its one line says why (markItemFailed).
    markItemFailed(taskId, reason, true);
}

// Parses the stored input again and lets applyFreshUrls queue the task with the new addresses. A
// parse that fails ends the automatic retry at once: the task is marked failed, and the retries it
// had left are not used.
void TaskRunner::refreshStreamAndRetry(qint64 taskId, int itemIndex) {
    const auto record = m_context.fetchRecord(taskId);
    const VideoSiteHandlerPtr handler = record ? VideoSiteFactory::handler(record->siteName) : nullptr;
    // handleDownloadFailure has already set the task to waiting, so without a handler a scheduler
    // pass is enough to try it again with the addresses it has.
    if (!handler) {
        scheduleDownloadsSoon();
        return;
    }
    // The callback carries its own copy of the handler, because applyFreshUrls needs it after this
    // call has returned, to build the stream addresses from the parsed formats.
    handler->parseVideo(
        record->rawInput, m_context.services.cookieStore->getCookies(record->siteName), record->parsePolicy(),
        [alive = m_alive.weak(), handler, taskId, itemIndex](ParsedVideoOutcome outcome) {
            // The weak handle is turned into a pointer only inside the dispatched call. The runner
            // lives on the main thread, so it cannot go away between this check and its use there;
            // a check made before the dispatch would leave that gap open.
            platform::dispatchMain([alive, handler, taskId, itemIndex, outcome = std::move(outcome)] {
                TaskRunner *const runner = alive.get();
                if (!runner)
                    return;
                TaskRunner &self = *runner;
                const QList<DownloadItem> &items = self.m_context.items.items();
                // The list may have changed meanwhile: the answer is used only for the same task.
                if (itemIndex >= items.size() || items[itemIndex].dbId != taskId) {
                    self.scheduleDownloadsSoon();
                    return;
                }
                // The id is copied out because row numbers shift when items are added or removed,
                // while applyFreshUrls needs to find the same item whatever its row.
                const QUuid itemId = items[itemIndex].id;
                if (outcome) {
                    self.applyFreshUrls(taskId, itemId, *outcome, handler);
                    return;
                }
                logLine(QStringLiteral("[Tarvio] taskId=%1 重试前刷新失败: %2").arg(taskId).arg(description(outcome.error())));
                self.markItemFailed(taskId, TaskFailureReasons::refreshFailed(outcome.error()), true);
            });
        });
}

// Works from the address found inside the stored input, not from the input as a whole, and lets
// that address choose the handler. The outcome comes back later on the main thread: applyFreshUrls
// queues the task again, or the task is marked failed.
void TaskRunner::refreshExpiredUrlAndDownload(qint64 dbId, const QUuid &itemId) {
    const auto record = m_context.fetchRecord(dbId);
    if (!record) {
        markItemFailed(dbId, {QStringLiteral("failure.taskRecordMissing"), {}});
        return;
    }
    // Takes the first http or https address and stops at the first character outside the class,
    // such as a space or a double quote, so text pasted around the address is left out. Being
    // static, the pattern is built once and shared by later calls.
    static const QRegularExpression urlPattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"));
    const QRegularExpressionMatch match = urlPattern.match(record->rawInput);
    if (!match.hasMatch()) {
        markItemFailed(dbId, {QStringLiteral("error.unsupportedSite"), {}});
        return;
    }
    const QString pageUrl = match.captured(0);
    const auto extractor = VideoSiteFactory::extractor(pageUrl);
    // An address that no extractor knows gives a null handler too, so the one test below covers
    // both an unknown address and an unknown site.
    const VideoSiteHandlerPtr handler = extractor ? VideoSiteFactory::handler(extractor->siteKey) : nullptr;
    if (!handler) {
        markItemFailed(dbId, {QStringLiteral("error.unsupportedSite"), {}});
        return;
    }
    logLine(QStringLiteral("[Tarvio] taskId=%1 URL 已过期，重新解析 %2").arg(dbId).arg(pageUrl));
    // Set before the parse begins, so that the row shows the refresh during the wait. An item that
    // has left the list is passed over here, and the parse goes ahead regardless.
    m_context.items.update(itemId, [](DownloadItem &item) { item.activity = RowActivity::refreshingLink; });
    m_context.changed();
    // The cookies follow the site of the handler chosen from the address, whereas the retry path
    // takes them by the record's site name. The parse policy comes from the record in both.
    handler->parseVideo(pageUrl, m_context.services.cookieStore->getCookies(handler->siteName()), record->parsePolicy(),
                        [alive = m_alive.weak(), handler, dbId, itemId](ParsedVideoOutcome outcome) {
                            platform::dispatchMain([alive, handler, dbId, itemId, outcome = std::move(outcome)] {
                                TaskRunner *const runner = alive.get();
                                if (!runner)
                                    return;
                                TaskRunner &self = *runner;
                                if (outcome) {
                                    self.applyFreshUrls(dbId, itemId, *outcome, handler);
                                    return;
                                }
                                logLine(QStringLiteral("[Tarvio] taskId=%1 URL 刷新失败: %2")
                                            .arg(dbId)
                                            .arg(description(outcome.error())));
                                // keepStage is left at false here, unlike in the retry path, so
                                // the stored stage is not held for the next start.
                                self.markItemFailed(dbId, TaskFailureReasons::refreshFailed(outcome.error()));
                            });
                        });
}

void TaskRunner::markItemFailed(qint64 dbId, const TaskFailureReason &reason, bool keepStage) {
    m_context.failTask(dbId, reason, keepStage);
}

// Writes to the store only when the listed item has a reason to clear, so an ordinary start costs
// no write here.
void TaskRunner::clearFailureReason(qint64 taskId, const QUuid &itemId) {
    const DownloadItem *item = m_context.items.item(itemId);
    if (!item || !item->failureReason)
        return;
    // `item` points into the list and is good only until the list changes, so it must not be read
    // after this update.
    m_context.items.update(itemId, [](DownloadItem &changed) { changed.failureReason.reset(); });
    (void)m_context.services.taskStore->updateFailureReason(taskId, std::nullopt);
}

// Works in two halves: first it finds the formats and checks each address, then it writes. The
// order matters, since a choice that is gone or an address that is missing must not leave the task
// with a mix of old and new streams. The task is set to waiting and the scheduler called last,
// when a start can already read the new values.
void TaskRunner::applyFreshUrls(qint64 dbId, const QUuid &itemId, const ParsedVideoInfo &info,
                                const VideoSiteHandlerPtr &handler) {
    const auto stored = m_context.services.taskStore->fetchTask(dbId);
    // The outer test is for a read that failed, the inner one for a read that found no row; both
    // are reported as a missing record.
    if (!stored || !stored->has_value()) {
        markItemFailed(dbId, {QStringLiteral("failure.taskRecordMissing"), {}});
        return;
    }
    const DownloadTaskRecord &record = **stored;
    const auto match = resolveStoredSelection(info, record);
    if (!match || (!match->isAudioOnly && !match->videoFormat)) {
        markItemFailed(dbId, {QStringLiteral("failure.formatGone"), {}});
        return;
    }
    const VideoStreamFormat mainFormat = match->isAudioOnly ? *match->audioFormat : *match->videoFormat;
    // A merge is needed only for a video format without sound that has a matched audio format. A
    // video with its own sound is taken alone even if an audio format was matched, and an
    // audio-only choice has nothing to merge.
    const bool shouldMerge = !match->isAudioOnly && !mainFormat.hasAudio && match->audioFormat.has_value();
    const VideoSiteHandler *site = handler.get();
    const QString refreshedUrl = freshUrl(mainFormat, site);
    if (refreshedUrl.isEmpty()) {
        markItemFailed(dbId, {QStringLiteral("failure.noFreshLink"), {}});
        return;
    }
    std::optional<QString> refreshedAudioUrl;
    // The audio address is checked before the first write as well, so a fresh video address is
    // never stored beside a stale audio one.
    if (shouldMerge) {
        refreshedAudioUrl = freshUrl(*match->audioFormat, site);
        if (refreshedAudioUrl->isEmpty()) {
            markItemFailed(dbId, {QStringLiteral("failure.noFreshLink"), {}});
            return;
        }
    }
    // These two profiles go into the merge record only; the resolved selection and the fragment
    // sources get theirs through profileBuilder below.
    const auto videoRequestProfile = buildRequestProfile(record.siteName, record.rawInput, refreshedUrl, mainFormat);
    const auto audioRequestProfile =
        shouldMerge ? buildRequestProfile(record.siteName, record.rawInput, *refreshedAudioUrl, match->audioFormat)
                    : std::nullopt;
    // Nothing is written before this point: every failure above leaves the task as it was.

    const DownloadTaskPersistenceAdapter::RequestProfileBuilder profileBuilder =
        [siteName = record.siteName, pageUrl = record.rawInput](
            const QString &url, const std::optional<VideoStreamFormat> &format) -> std::optional<DownloadRequestProfile> {
        return buildRequestProfile(siteName, pageUrl, url, format);
    };
    (void)m_context.services.taskStore->updateTaskUrl(dbId, refreshedUrl);
    (void)m_context.services.taskStore->updateSelectionResolvedJson(
        dbId, toJsonText(DownloadTaskPersistenceAdapter::makeResolvedSelection(record, *match, site, profileBuilder)));
    m_context.persistSubtitleTrack(dbId, match->subtitleTrack);

    // A progressive format has no fragment record. A segmented video with progressive audio, for
    // example, gives a video source and an empty audio source.
    const auto fragmentSource = [&](const VideoStreamFormat &format) -> std::optional<FragmentDownloadInfo> {
        if (format.streamingProtocol == StreamingProtocol::progressive)
            return std::nullopt;
        return makeFragmentDownloadInfo(format, profileBuilder(freshUrl(format, site), format), false);
    };
    FragmentDownloadSources sources{fragmentSource(mainFormat),
                                    shouldMerge ? fragmentSource(*match->audioFormat) : std::nullopt};
    TaskRun &run = m_context.tasks.of(dbId).run;
    // Assigned even when empty, so that a choice now served as a progressive download does not
    // keep the fragment records of an earlier parse. The run and the store receive the same
    // sources.
    run.videoFragments = sources.video;
    run.audioFragments = sources.audio;
    (void)m_context.services.taskStore->updateFragmentJson(dbId, fragmentJsonText(sources));

    if (shouldMerge) {
        // Only an existing merge record is brought up to date. It is copied and changed field by
        // field, so that what does not depend on the fresh parse stays as it was.
        if (run.mergeInfo) {
            MergeInfo info = *run.mergeInfo;
            info.audioUrl = *refreshedAudioUrl;
            info.videoFormatId = mainFormat.id;
            info.audioFormatId = match->audioFormat->id;
            info.videoRequestProfile = videoRequestProfile;
            info.audioRequestProfile = audioRequestProfile;
            run.mergeInfo = info;
            m_context.persistMergeInfo(dbId, info);
        }
    }

    // Gives nothing for a format that is absent or has no runtime metadata, which clears the id
    // the row held from the earlier parse.
    const auto clientIdOf = [](const std::optional<VideoStreamFormat> &format) -> std::optional<QString> {
        if (!format || !format->runtimeMetadata)
            return std::nullopt;
        return format->runtimeMetadata->clientId;
    };
    // False means the item left the list while its page was parsed. The store has its new values
    // by then, but the task is not set to waiting.
    const bool listed = m_context.items.update(itemId, [&](DownloadItem &item) {
        item.url = refreshedUrl;
        item.totalBytes = match->totalSize;
        item.videoClientId = clientIdOf(match->videoFormat);
        item.audioClientId = clientIdOf(match->audioFormat);
    });
    if (listed)
        m_context.tasks.of(dbId).transition({.state = DownloadState::waiting});
    // The refreshed task is not started directly: the scheduler goes from the top of the list, so
    // a waiting task above it may take the free slot first.
    scheduleDownloads();
}

} // namespace tarvio
