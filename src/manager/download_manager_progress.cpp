// Engine progress on the main thread: the list row of the task, and the resume state the store
// keeps for a restart. Rows are updated per report; the store writes of all tasks are gathered
// and made once a second in one transaction, so that many running tasks cost the main thread
// one short write a second.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "platform/log.h"
#include "storage/database_manager.h"
#include "storage/download_resume_state.h"

#include <algorithm>
#include <chrono>

#include <vector>

namespace tarvio {
namespace {

constexpr auto kProgressFlushInterval = std::chrono::seconds(1);

// "m:ss" below an hour, else "h:mm:ss".
QString remainingText(qint64 seconds) {
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds % 3600 / 60;
    const qint64 secs = seconds % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(secs, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
}

} // namespace

void DownloadManager::handleEngineProgress(EngineKind kind, const DownloadProgress &progress) {
    const qint64 taskId = progress.taskId;
    // Temporary ids of magnets not yet stored, and tasks without a row in the list, show nothing.
    const auto itemId = m_taskIdToUUID.constFind(taskId);
    if (taskId < 1 || itemId == m_taskIdToUUID.cend())
        return;

    TaskRun &run = m_runs.of(taskId);
    const std::optional<AudioInfo> merge = kind != EngineKind::external ? run.merge : std::nullopt;
    const bool isSplit = merge.has_value();
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    qint64 total = progress.totalBytes;
    qint64 downloaded = progress.downloadedBytes;
    if (isSplit && merge->videoSize + merge->audioSize > 0) {
        // Both streams advance one bar (when their sizes are known; else each stream its own).
        total = merge->videoSize + merge->audioSize;
        if (audioPhase)
            downloaded = merge->videoSize + progress.downloadedBytes;
    }

    QString url;
    const bool found = m_items.update(*itemId, [&](DownloadItem &item) {
        item.progress = total >= 1 ? double(downloaded) / double(total) : 0.0;
        item.speed = formatSpeed(progress.bytesPerSecond);
        if (kind != EngineKind::fragment || total > 0)
            item.fileSize = formatFileSize(total);
        item.downloadedBytes = downloaded;
        item.totalBytes = total;
        if (progress.bytesPerSecond > 0 && total > downloaded)
            item.remainingTime = remainingText((total - downloaded) / progress.bytesPerSecond);
        else
            item.remainingTime.reset();
        url = item.url;
    });
    if (!found)
        return;
    scheduleChanged();

    switch (kind) {
    case EngineKind::http: {
        const QString mediaUrl = isSplit && audioPhase ? merge->audioUrl : url;
        // The engine keeps its chunk table in the row; the resume state carries it along.
        const auto record = fetchRecord(taskId);
        const DownloadResumeState state = buildProgressiveResumeState(
            taskId, mediaUrl, progress.totalBytes, record ? record->progressJson : std::nullopt);
        run.pendingResumeState = toJsonText(state);
        break;
    }
    case EngineKind::fragment: {
        QString outputPath;
        // The file the engine writes (its ".part"/".ytdl" pair lies beside it).
        if (isSplit)
            outputPath = audioPhase ? merge->audioTmpPath : merge->videoTmpPath;
        else
            outputPath = m_settings.downloadPath + QStringLiteral("/.") + QString::number(taskId) + QStringLiteral(".dl");
        persistFragmentResumeState(taskId, progress, outputPath);
        break;
    }
    case EngineKind::aria2:
        // aria2 keeps its own control file; the row keeps the size reached.
        run.pendingDownloadedSize = progress.downloadedBytes;
        break;
    case EngineKind::external:
        break;
    }

    if (!m_progressFlushTimer) {
        m_progressFlushTimer = new QTimer(this);
        m_progressFlushTimer->setSingleShot(true);
        m_progressFlushTimer->setInterval(kProgressFlushInterval);
        connect(m_progressFlushTimer, &QTimer::timeout, this, &DownloadManager::flushPendingProgress);
    }
    if (!m_progressFlushTimer->isActive() && (run.pendingResumeState || run.pendingDownloadedSize))
        m_progressFlushTimer->start();
}

void DownloadManager::persistFragmentResumeState(qint64 taskId, const DownloadProgress &progress,
                                                 const QString &outputPath) {
    const bool audioPhase = currentMainTaskStage(taskId) == DownloadTaskStage::downloadingAudio;
    const auto record = fetchRecord(taskId);
    TaskRun &run = m_runs.of(taskId);
    const AudioInfo *info = run.merge ? &*run.merge : nullptr;

    DownloadResumeState state;
    const DownloadItem *item = m_items.itemOfTask(taskId);
    if (item) {
        state.totalBytes = item->totalBytes;
        state.mediaURL = item->url;
    } else if (progress.totalBytes > 0) {
        state.totalBytes = progress.totalBytes;
    } else if (record) {
        state.totalBytes = record->fileSize;
    }
    if (info)
        state.audioURL = info->audioUrl;
    const auto resolved = record ? record->selectionResolved() : std::nullopt;
    if (audioPhase) {
        state.mediaRequestProfile = info ? (info->audioRequestProfile ? info->audioRequestProfile : info->videoRequestProfile)
                                         : std::nullopt;
    } else {
        state.mediaRequestProfile = info && info->videoRequestProfile ? info->videoRequestProfile
                                    : resolved && resolved->video     ? resolved->video->requestProfile
                                                                      : std::nullopt;
    }
    state.audioRequestProfile = info && info->audioRequestProfile ? info->audioRequestProfile
                                : resolved && resolved->audio     ? resolved->audio->requestProfile
                                                                  : std::nullopt;
    state.downloadedBytes = progress.downloadedBytes;
    const DownloadFragmentResumeState position{progress.fragmentIndex.value_or(0), progress.downloadedBytes, outputPath};
    if (audioPhase)
        state.audioFragment = position;
    else
        state.videoFragment = position;
    run.pendingResumeState = toJsonText(state);
}

void DownloadManager::flushPendingProgress() {
    std::vector<std::pair<qint64, TaskRun *>> pending;
    m_runs.forEach([&](qint64 taskId, TaskRun &run) {
        if (run.pendingResumeState || run.pendingDownloadedSize)
            pending.emplace_back(taskId, &run);
    });
    if (pending.empty())
        return;
    DatabaseManager &store = *m_services.taskStore;
    const bool batched = store.beginBatch().has_value();
    for (const auto &[taskId, run] : pending) {
        if (run->pendingResumeState)
            (void)store.updateResumeStateJson(taskId, *run->pendingResumeState);
        if (run->pendingDownloadedSize)
            (void)store.updateProgress(taskId, *run->pendingDownloadedSize, std::nullopt);
        run->dropPendingProgress();
    }
    if (batched)
        (void)store.commitBatch();
}

} // namespace tarvio
