#pragma once

#include "manager/common/alive_guard.h"
#include "manager/records/pending_removal_action.h"
#include "manager/task/task_run_context.h"
#include "storage/download_item.h"
#include "storage/download_task_record.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

class EngineRegistration;
class EngineRegistry;
class ParseFlow;
class TaskFinisher;
class TaskRunner;

namespace platform {
class DesktopWorkspace;
enum class WorkspaceResult;
class SerialQueue;
} // namespace platform

// What the user does to tasks in the list: start, pause, remove (with the delete-files prompt),
// the same for all tasks, and revealing or opening a task's file. It stops a run on the engine
// the task was started on, among the engines it is handed, and holds the question the
// delete-files prompt asks (the window words it); it says when the prompt changes and which
// rows went. A start goes to the runner's
// queue (or the finisher's subtitle work); a finished task whose file is gone goes back to the
// parse flow as new input.
//
// The manager owns it, and the engines, which outlive every call made here, and hands it to the
// window as the object the list's actions and the delete-files prompt use. Lives on the main
// thread; file checks and desktop actions run on workers and their answers come back to the
// main thread, where they are dropped once this object is gone.
class TaskOperations final : public QObject {
    Q_OBJECT

public:
    // The parts an operation hands a task to.
    struct Parts {
        TaskRunner &runner;
        TaskFinisher &finisher;
        ParseFlow &parseFlow;
    };

    // `context`, the engines and the parts must outlive this object.
    TaskOperations(TaskRunContext &context, EngineRegistry &engines, Parts parts, QObject *parent = nullptr);
    ~TaskOperations() override;
    TaskOperations(const TaskOperations &) = delete;
    TaskOperations &operator=(const TaskOperations &) = delete;

    // Where the item's media file is: the stored post-processing state's file, else the stored
    // file path, else its name in the task's download folder.
    [[nodiscard]] QString resolvedOutputPath(const DownloadItem &item) const;
    // Selects the output file in the file manager; else opens its folder, else the download folder.
    void showItemInFinder(const DownloadItem &item);
    // Opens the output file with its default application; without a file, reveals as above.
    void openDownloadedFile(const DownloadItem &item);

    // Starts or resumes a task; a task stopped inside its subtitle work resumes that; a completed
    // task whose file is gone or changed is added again as new input.
    void startItem(const QUuid &itemId);
    // Pauses a downloading task (its progress and status stored); a completed task as startItem.
    void pauseItem(const QUuid &itemId);
    // Paused and waiting tasks become waiting and the scheduler runs; failed ones stay.
    void startAll();
    // Every downloading task pauses.
    void pauseAll();

    // Removes a task after the delete-files prompt is answered. The prompt asks whatever
    // deleteFilesOnRemove says: with it on, its texts say the files go too.
    void removeItem(const QUuid &itemId);
    // The same for the tasks the list shows (`shown`, in list order; every task when no filter
    // narrows the list): the prompt counts them, and says when the list is narrowed. Nothing
    // happens when none is shown.
    void removeAllItems(const QList<QUuid> &shown);
    // The prompt's answers: remove (and with `deleteFiles` also delete the downloaded files), or
    // keep everything.
    void confirmPendingRemoval(bool deleteFiles);
    void cancelPendingRemoval();

    // The delete-files prompt: what it asks, none while it is closed, and the removal that waits
    // for its answer.
    [[nodiscard]] const std::optional<DeleteFilesQuestion> &deleteFilesQuestion() const {
        return m_deleteFilesQuestion;
    }
    [[nodiscard]] const std::optional<PendingRemovalAction> &pendingRemovalAction() const {
        return m_pendingRemovalAction;
    }

signals:
    // The delete-files prompt (its question and pending action) changed.
    void deleteFilesPromptChanged();
    // The desktop opened neither the file (or folder) at `path` nor a file manager on it (a file
    // to be shown in its folder names the folder); `openerMissing` when it has no opener
    // (xdg-open) at all.
    void openFailed(const QString &path, bool openerMissing);
    // The row went from the list (before the list announces it).
    void itemRemoved(const QUuid &itemId);
    // Every row went.
    void allItemsRemoved();

private:
    // A completed task is checked against its stored hash (on a worker) and, when its file is
    // gone or changed, its raw input (the page, file or magnet the user gave) is added again.
    void refetchUnlessIntact(const QUuid &itemId);
    // The engine the task was last started on; none for a task that has not started since launch.
    [[nodiscard]] EngineRegistration *engineOf(qint64 taskId) const;
    // Stops the task's download on the engine it was started on, keeping its resume state.
    void pauseActiveDownload(qint64 taskId);
    // Runs `action` on a worker; openFailed() with `path` unless the desktop took it.
    void runWorkspaceAction(const QString &path,
                            std::function<platform::WorkspaceResult(platform::DesktopWorkspace &)> action);
    // Stops the task's download on the engine it was started on, dropping its resume state.
    void cancelActiveDownload(qint64 taskId);
    void askDeleteFiles(PendingRemovalAction action, DeleteFilesQuestion question);
    void hideDeleteFilesPrompt();
    // Stops the task (its download and its post-processing), deletes its temporary streams, its
    // cached cover (and with `deleteFiles` its downloaded files) and its row, and forgets its
    // run. Files that a stopped post-processing run still holds go once it has let go of them,
    // so that it cannot put one back.
    void removeTaskFromEnginesAndStore(const DownloadItem &item, qint64 taskId, bool deleteFiles);
    void performRemoveItem(const QUuid &itemId, bool deleteFiles);
    // Removes the tasks of `shown` that are still in the list; when that is every task, the
    // list, the row identities and the runs are cleared at once (allItemsRemoved()).
    void performRemoveItems(const QList<QUuid> &shown, bool deleteFiles);
    // The files to delete with the task: its output file(s) with their ".part" and ".ytdl"
    // companions and what a post-processing step writes beside them, the hidden temporary
    // download file and the cover image beside the media, in the task's own download folder
    // (`record`'s; the folder setting without one); subtitles stay. A torrent's files are handed
    // to aria2 for deletion at once instead (none listed).
    [[nodiscard]] QStringList artifactsToDelete(const DownloadItem &item, const std::optional<qint64> &taskId,
                                                const std::optional<DownloadTaskRecord> &record);

    TaskRunContext &m_context;
    EngineRegistry &m_engines;
    const Parts m_parts;
    // The background work holds it weakly.
    AliveGuard<TaskOperations> m_alive{this};

    // The delete-files prompt.
    std::optional<DeleteFilesQuestion> m_deleteFilesQuestion;
    std::optional<PendingRemovalAction> m_pendingRemovalAction;

    // Checks of finished files (SHA-256 of the whole file), one at a time and off the main
    // thread; their answers reach the main thread in the order the checks were asked for.
    std::unique_ptr<platform::SerialQueue> m_fileChecks;
};

} // namespace tarvio
