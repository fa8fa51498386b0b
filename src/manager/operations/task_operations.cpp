// What the user does to tasks in the list: start, pause, remove (with the delete-files prompt),
// the same for all tasks, and revealing or opening a task's file.
#include "manager/operations/task_operations.h"

#include "manager/finish/task_finisher.h"
#include "manager/intake/parse_flow.h"
#include "manager/run/task_runner.h"
#include "manager/state/engine_registry.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "manager/planners/download_subtitle_postprocess_planner.h"
#include "manager/planners/start_plan.h"
#include "manager/records/torrent_task.h"
#include "platform/crypto.h"
#include "platform/desktop_workspace.h"
#include "platform/dispatch.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "postprocess/media_file_paths.h"
#include "storage/database_manager.h"
#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <utility>

namespace tarvio {

namespace {

// Deletes a file; a file that is not there, or cannot go, stays as it is.
void removeFileQuietly(const QString &path) {
    if (!path.isEmpty())
        QFile::remove(path);
}

// The media file a record names: its post-processing state decides when it names one (an empty
// name there means "none"), else the file path column.
std::optional<QString> recordedOutputPath(const DownloadTaskRecord &record) {
    if (const auto state = record.postprocessState(); state && state->filePath)
        return state->filePath->isEmpty() ? std::nullopt : state->filePath;
    if (record.filePath && !record.filePath->isEmpty())
        return record.filePath;
    return std::nullopt;
}

} // namespace

TaskOperations::TaskOperations(TaskRunContext &context, EngineRegistry &engines, Parts parts, QObject *parent)
    : QObject(parent), m_context(context), m_engines(engines), m_parts(parts),
      m_fileChecks(std::make_unique<platform::SerialQueue>(QStringLiteral("finished-file checks"))) {}

TaskOperations::~TaskOperations() { m_alive.reset(); }

// MARK: - Revealing and opening

QString TaskOperations::resolvedOutputPath(const DownloadItem &item) const {
    const auto record = item.dbId ? m_context.fetchRecord(*item.dbId) : std::nullopt;
    if (record) {
        if (auto path = recordedOutputPath(*record))
            return *path;
    }
    return TaskRunContext::pathInFolder(m_context.folderOf(record), item.fileName);
}

void TaskOperations::showItemInFinder(const DownloadItem &item) {
    const QString path = resolvedOutputPath(item);
    const QFileInfo file(path);
    if (file.isFile()) {
        // Where no file manager takes the file, its folder is what failed to open.
        runWorkspaceAction(file.absolutePath(),
                           [path](platform::DesktopWorkspace &workspace) { return workspace.revealFile(path); });
        return;
    }
    const QString folder =
        QFileInfo(file.absolutePath()).isDir() ? file.absolutePath() : m_context.settings.downloadPath;
    runWorkspaceAction(folder, [folder](platform::DesktopWorkspace &workspace) { return workspace.open(folder); });
}

void TaskOperations::openDownloadedFile(const DownloadItem &item) {
    const QString path = resolvedOutputPath(item);
    if (!QFileInfo(path).isFile()) {
        showItemInFinder(item);
        return;
    }
    runWorkspaceAction(path, [path](platform::DesktopWorkspace &workspace) { return workspace.open(path); });
}

void TaskOperations::runWorkspaceAction(const QString &path,
                                        std::function<platform::WorkspaceResult(platform::DesktopWorkspace &)> action) {
    // A D-Bus round trip, or the opener's first seconds: never on the main thread. A desktop that
    // takes neither (no file manager, no xdg-open, or no program for the path) is told to the
    // user rather than ignored.
    platform::dispatchGlobal([alive = m_alive.weak(), workspace = m_context.services.workspace, path,
                              action = std::move(action)] {
        const platform::WorkspaceResult result = action(*workspace);
        if (result == platform::WorkspaceResult::done)
            return;
        platform::dispatchMain([alive, path, openerMissing = result == platform::WorkspaceResult::noOpener] {
            if (TaskOperations *const operations = alive.get())
                emit operations->openFailed(path, openerMissing);
        });
    });
}

// MARK: - Start and pause

void TaskOperations::refetchUnlessIntact(const QUuid &itemId) {
    const DownloadItem *item = m_context.items.item(itemId);
    if (!item)
        return;
    const auto record = (item->dbId ? m_context.fetchRecord(*item->dbId) : std::nullopt);
    // What the user gave, not the media address the parse found behind it: that address may
    // have expired, and for a page whose picture and sound came apart it names only one of them.
    // A direct file or a magnet was given as its own address.
    const QString input = record && !record->rawInput.trimmed().isEmpty() ? record->rawInput : item->url;
    const bool checkable = record && record->filePath && record->md5 && QFileInfo(*record->filePath).isFile();
    if (!checkable) {
        m_parts.parseFlow.handleAddUrl(input, QStringLiteral("manual"));
        return;
    }
    // Hashing a large file takes seconds: it runs on a worker, and the answer is used only if
    // the task is still in the list and still completed.
    m_fileChecks->async([alive = m_alive.weak(), itemId, input, path = *record->filePath, stored = *record->md5] {
        const bool intact = platform::sha256File(path).value_or(QString()) == stored;
        platform::dispatchMain([alive, itemId, input, intact] {
            TaskOperations *const operations = alive.get();
            if (!operations || intact)
                return;
            const DownloadItem *current = operations->m_context.items.item(itemId);
            if (current && current->state == DownloadState::completed)
                operations->m_parts.parseFlow.handleAddUrl(input, QStringLiteral("manual"));
        });
    });
}

void TaskOperations::startItem(const QUuid &itemId) {
    const DownloadItem *item = m_context.items.item(itemId);
    if (!item)
        return;
    // A post-processing run stopped by a pause that has not let go of the files yet: the start
    // goes through the scheduler, which waits for it.
    const TaskRun *run = item->dbId ? m_context.tasks.runOf(*item->dbId) : nullptr;
    const bool stoppedRunOut = run && run->postprocess;
    if (const auto record = (item->dbId && !stoppedRunOut ? m_context.fetchRecord(*item->dbId) : std::nullopt);
        record && DownloadSubtitlePostprocessPlanner::shouldResume(*record)) {
        m_parts.finisher.resumeSubtitlePostprocessIfNeeded(record->id, *record);
        return;
    }
    if (item->state == DownloadState::completed) {
        refetchUnlessIntact(itemId);
        return;
    }
    // A run is under way: a second start would download the same file over it.
    if (item->state == DownloadState::downloading)
        return;
    if (item->dbId)
        m_context.tasks.of(*item->dbId).transition({.state = DownloadState::waiting});
    m_context.changed();
    m_parts.runner.scheduleDownloads();
}

EngineRegistration *TaskOperations::engineOf(qint64 taskId) const {
    const Task *task = m_context.tasks.find(taskId);
    return task && task->engine ? m_engines.find(*task->engine) : nullptr;
}

// A task not started since the launch has no engine of its own yet; an engine may still hold
// something of it from an earlier session (aria2 its stored download), so each is asked, and
// one that knows nothing of the task ignores the call.
void TaskOperations::pauseActiveDownload(qint64 taskId) {
    // The recording engine interrupts ffmpeg (SIGINT) so that it closes the file it writes.
    if (EngineRegistration *engine = engineOf(taskId))
        engine->pause(taskId);
    else
        m_engines.forEach([taskId](EngineRegistration &each) { each.pause(taskId); });
}

void TaskOperations::cancelActiveDownload(qint64 taskId) {
    if (EngineRegistration *engine = engineOf(taskId))
        engine->cancel(taskId);
    else
        m_engines.forEach([taskId](EngineRegistration &each) { each.cancel(taskId); });
}

void TaskOperations::pauseItem(const QUuid &itemId) {
    const DownloadItem *item = m_context.items.item(itemId);
    if (!item || !item->dbId)
        return;
    const qint64 taskId = *item->dbId;
    if (item->state == DownloadState::completed) {
        refetchUnlessIntact(itemId);
        return;
    }
    if (item->state != DownloadState::downloading)
        return;
    pauseActiveDownload(taskId);
    if (TaskRun *run = m_context.tasks.runOf(taskId))
        run->stopPostprocess();
    if (item->downloadedBytes > 0) {
        const auto record = m_context.fetchRecord(taskId);
        (void)m_context.services.taskStore->updateProgress(taskId, item->downloadedBytes,
                                                   record ? record->progressJson : std::nullopt);
    }
    m_context.tasks.of(taskId).transition(
        {.state = DownloadState::paused, .row = [](DownloadItem &changed) { changed.activity = RowActivity::none; }});
    m_context.changed();
}

void TaskOperations::startAll() {
    for (const DownloadItem &item : QList<DownloadItem>(m_context.items.items())) {
        if (item.state != DownloadState::paused && item.state != DownloadState::waiting)
            continue;
        if (item.dbId)
            m_context.tasks.of(*item.dbId).transition({.state = DownloadState::waiting});
    }
    m_context.changed();
    m_parts.runner.scheduleDownloads();
}

void TaskOperations::pauseAll() {
    for (const DownloadItem &item : QList<DownloadItem>(m_context.items.items())) {
        if (item.state != DownloadState::downloading)
            continue;
        if (item.dbId) {
            pauseActiveDownload(*item.dbId);
            if (TaskRun *run = m_context.tasks.runOf(*item.dbId))
                run->stopPostprocess();
            m_context.tasks.of(*item.dbId).transition(
                {.state = DownloadState::paused, .row = [](DownloadItem &changed) { changed.activity = RowActivity::none; }});
        }
    }
    m_context.changed();
}

// MARK: - Removal

void TaskOperations::askDeleteFiles(PendingRemovalAction action, DeleteFilesQuestion question) {
    m_pendingRemovalAction = std::move(action);
    m_deleteFilesQuestion = question;
    emit deleteFilesPromptChanged();
    m_context.changed();
}

void TaskOperations::removeItem(const QUuid &itemId) {
    if (!m_context.items.item(itemId))
        return;
    askDeleteFiles(PendingRemovalAction::one(itemId),
                   {DeleteFilesQuestion::Scope::oneTask, 1, m_context.settings.deleteFilesOnRemove});
}

void TaskOperations::removeAllItems(const QList<QUuid> &shown) {
    if (shown.isEmpty())
        return;
    // A filter narrows the list: only what it shows goes, and the prompt says so.
    const bool narrowed = shown.size() < m_context.items.items().size();
    askDeleteFiles(PendingRemovalAction::all(shown),
                   {narrowed ? DeleteFilesQuestion::Scope::shownTasks : DeleteFilesQuestion::Scope::allTasks,
                    shown.size(), m_context.settings.deleteFilesOnRemove});
}

void TaskOperations::confirmPendingRemoval(bool deleteFiles) {
    const auto action = std::exchange(m_pendingRemovalAction, std::nullopt);
    hideDeleteFilesPrompt();
    if (!action)
        return;
    if (action->single)
        performRemoveItem(*action->single, deleteFiles);
    else
        performRemoveItems(action->shown, deleteFiles);
}

void TaskOperations::cancelPendingRemoval() {
    m_pendingRemovalAction.reset();
    hideDeleteFilesPrompt();
}

void TaskOperations::hideDeleteFilesPrompt() {
    m_deleteFilesQuestion.reset();
    emit deleteFilesPromptChanged();
    m_context.changed();
}

void TaskOperations::removeTaskFromEnginesAndStore(const DownloadItem &item, qint64 taskId, bool deleteFiles) {
    cancelActiveDownload(taskId);
    const auto record = m_context.fetchRecord(taskId);
    // The folder the task was made for, where its files are, whatever the setting says now.
    const QString folder = m_context.folderOf(record);
    QStringList files;
    std::shared_ptr<PostProcessRun> postprocess;
    if (TaskRun *run = m_context.tasks.runOf(taskId)) {
        // The separate video and audio streams, and what a merge made of them before it took its
        // final name, are of no use without their task, whatever the answer.
        if (run->mergeInfo) {
            files << run->mergeInfo->videoTmpPath << run->mergeInfo->audioTmpPath;
            const QString merged = mergeWorkingPath(taskId, run->mergeInfo->finalPath);
            // (under the Matroska name when the merge had to fall back to it)
            for (const QString &path : {merged, MediaFilePaths::replacingExtension(merged, QStringLiteral("mkv"))})
                files << path << MediaFilePaths::workingFilesOf(path);
        }
        postprocess = run->postprocess;
    }
    // Nor is the hidden file a download is written to before it gets its name (laid out at the
    // full size of the file, it may hold gigabytes no one can see).
    files << workingFilePath(folder, taskId);
    if (deleteFiles)
        files << artifactsToDelete(item, taskId, record);
    files << DownloadPostprocessPipeline::thumbnailCachePath(taskId, m_context.services.paths.caches);
    const auto deleteAll = [files] {
        for (const QString &path : files)
            removeFileQuietly(path);
    };
    // Post-processing still at work on the files would put its result back in place after
    // they are gone: it is stopped, and they go once it has let go of them.
    if (postprocess) {
        postprocess->cancel();
        postprocess->whenSettled(deleteAll);
    } else {
        deleteAll();
    }
    (void)m_context.services.taskStore->deleteTask(taskId);
    m_context.tasks.drop(taskId);
}

void TaskOperations::performRemoveItem(const QUuid &itemId, bool deleteFiles) {
    const DownloadItem *found = m_context.items.item(itemId);
    if (!found)
        return;
    const DownloadItem item = *found;
    if (item.dbId) {
        const qint64 taskId = *item.dbId;
        removeTaskFromEnginesAndStore(item, taskId, deleteFiles);
    } else if (deleteFiles) {
        for (const QString &path : artifactsToDelete(item, std::nullopt, std::nullopt))
            removeFileQuietly(path);
    }
    m_context.items.remove(itemId);
    emit itemRemoved(itemId);
    m_context.changed();
    m_parts.runner.scheduleDownloads();
}

void TaskOperations::performRemoveItems(const QList<QUuid> &shown, bool deleteFiles) {
    const QList<DownloadItem> items = m_context.items.items();
    const QSet<QUuid> chosen(shown.cbegin(), shown.cend());
    const bool every = std::all_of(items.cbegin(), items.cend(), [&](const DownloadItem &item) { return chosen.contains(item.id); });
    if (!every) {
        // What the filter hid, and what came after the question, stays.
        for (const QUuid &itemId : shown)
            performRemoveItem(itemId, deleteFiles);
        return;
    }
    for (const DownloadItem &item : items) {
        if (item.dbId)
            removeTaskFromEnginesAndStore(item, *item.dbId, deleteFiles);
        else if (deleteFiles) {
            for (const QString &path : artifactsToDelete(item, std::nullopt, std::nullopt))
                removeFileQuietly(path);
        }
    }
    m_context.items.clear();
    m_context.tasks.clear();
    emit allItemsRemoved();
    m_context.changed();
}

QStringList TaskOperations::artifactsToDelete(const DownloadItem &item, const std::optional<qint64> &taskId,
                                              const std::optional<DownloadTaskRecord> &record) {
    if (record && isTorrentTask(record, record->url)) {
        // A torrent's files are the ones aria2 laid out for it (with its own folder, for a
        // multi-file torrent), deleted once aria2 has let go of them; nothing else of the
        // download folder goes.
        auto *aria2 = m_engines.find<Aria2cRPCDownloader>();
        if (const auto files = torrentTaskFiles(*record, *m_context.services.taskStore);
            aria2 && files && !files->files.isEmpty()) {
            aria2->removeDownloadFiles(files->files, torrent_files::ownFolderOf(files->files, files->folder));
            if (TaskRun *run = m_context.tasks.runOf(*taskId))
                run->finalOutputPath.reset();
            return {};
        }
    }
    QStringList candidates;
    // The cover the task itself wrote beside the media, as its record names it; a picture of
    // that name that the task did not write is the user's and stays.
    std::optional<QString> writtenCover = item.thumbnailPath;
    if (record) {
        if (auto path = recordedOutputPath(*record))
            candidates.append(*path);
        if (record->thumbnailPath)
            writtenCover = record->thumbnailPath;
    }
    const QString folder = m_context.folderOf(record);
    candidates.append(TaskRunContext::pathInFolder(folder, item.fileName));
    if (taskId) {
        candidates.append(workingFilePath(folder, *taskId));
        if (TaskRun *run = m_context.tasks.runOf(*taskId))
            run->finalOutputPath.reset();
    }
    candidates.removeDuplicates();
    QStringList files;
    for (const QString &path : std::as_const(candidates)) {
        for (const char *suffix : {"", ".part", ".ytdl"})
            files << path + QLatin1String(suffix);
        // What a post-processing step was writing beside the file.
        files << MediaFilePaths::workingFilesOf(path);
    }
    if (writtenCover && !writtenCover->isEmpty())
        files << *writtenCover;
    return files;
}

} // namespace tarvio
