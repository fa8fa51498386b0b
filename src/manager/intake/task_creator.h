#pragma once

#include "engines/direct_http_task_planner.h"
#include "manager/common/alive_guard.h"
#include "manager/records/merge_info.h"
#include "sites/direct_http_file_metadata.h"
#include "sites/parsed_video_info.h"
#include "sites/video_stream_format.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

struct DownloadTaskCreationRequest;
struct TaskRunContext;
class NewTaskRefusals;
class TaskRunner;

// Puts tasks into the list: a new one from a preview's (or a collection entry's) choices, and
// the stored ones at launch. For each task it writes the store's row, the list item, the task's
// row identity and the parts of its run that the engines need, then leaves the task to the
// runner's queue.
//
// Owned by the manager; lives and is used on the main thread only. A cover fetched in the
// background reaches the list on the main thread, and only while the creator still exists.
class TaskCreator final : public QObject {
    Q_OBJECT

public:
    // `context`, `runner` and `refusals` must outlive the creator.
    TaskCreator(TaskRunContext &context, TaskRunner &runner, NewTaskRefusals &refusals, QObject *parent = nullptr);
    ~TaskCreator() override;

    // --- New tasks ---

    // A new media task from a video preview's (or a collection entry's) choices: stored, shown
    // at the top of the list and handed to the queue; true then. False, with nothing shown, when
    // the choices do not fit the page or the store cannot take the task (then also reported to
    // the refusals).
    bool enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                    const QString &rawInput);
    // A new task for the direct file `metadata` describes, as `draft` plans it: stored, shown and
    // queued; false when the store refuses it (reported as above).
    bool addHTTPFileTask(const DirectHTTPFileMetadata &metadata, const DirectHTTPTaskCreationDraft &draft);
    // Stores a new task's row and gives its id; 0 when the store refuses it, which is logged
    // and reported to the refusals.
    qint64 insertTaskOrReport(const DownloadTaskRecord &values);

    // --- Launch restore ---

    // Fills the list and the per-task runs from the store, writes the corrections the load plan
    // asks for, and gives the rows, as read, whose subtitle work stopped half-way (the launch
    // reads rows without some of their columns: see visitAllTasksForLaunch). A store that cannot
    // be read leaves the list empty, is reported through storeUnreadable and gives no rows.
    QList<DownloadTaskRecord> loadTasksFromDatabase();

signals:
    // The stored tasks could not be read; `detail` is the store's own message.
    void storeUnreadable(const QString &detail);

private:
    // Downloads the cover at `url` to `targetPath` on a worker, stores its path with the task
    // and shows it on the item; a cover that cannot be fetched is left out without a word.
    void fetchThumbnailInBackground(qint64 taskId, const QUuid &itemId, const QString &url,
                                    const QString &targetPath);

    TaskRunContext &m_context;
    TaskRunner &m_runner;
    NewTaskRefusals &m_refusals;
    // Background work holds it weakly.
    AliveGuard<TaskCreator> m_alive{this};
};

} // namespace tarvio
