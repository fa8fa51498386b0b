#pragma once

#include "manager/records/merge_info.h"
#include "sites/direct_http_file_metadata.h"
#include "sites/parsed_video_info.h"
#include "sites/video_stream_format.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

struct DownloadTaskCreationRequest;
struct TaskRunContext;

// Puts tasks into the list: a new one from a preview's (or a collection entry's) choices, and
// the stored ones at launch. For each task it writes the store's row, the list item, the task's
// row identity and the parts of its run that the engines need, then leaves the task to the
// scheduler.
//
// Owned by the manager, which fills in the hooks; lives and is used on the main thread only. A
// cover fetched in the background reaches the list on the main thread, and only while the
// creator still exists.
class TaskCreator final {
public:
    // What the creator asks of the manager and of the other parts. Every hook is set.
    struct Hooks {
        // Starts waiting tasks while fewer than the running limit download.
        std::function<void()> scheduleDownloads;
        // Keeps a new task's merge record with its run and in its row.
        std::function<void(qint64 taskId, const AudioInfo &info)> persistMergeInfo;
        // Puts a stored task's merge record back in its run.
        std::function<void(qint64 taskId, const AudioInfo &info)> restoreMergeInfo;
        // Finishes the subtitle work of a stored task that stopped inside it.
        std::function<void(qint64 taskId, const DownloadTaskRecord &record)> resumeSubtitlePostprocessIfNeeded;
        // The store refused a new task; `reason` is user-facing.
        std::function<void(const QString &reason)> creationFailed;
        // The stored tasks could not be read; `problem` is user-facing.
        std::function<void(const QString &problem)> storeUnreadable;
        // The previews a new task is made from, and their replacement once it exists.
        std::function<const std::optional<ParsedVideoInfo> &()> videoPreview;
        std::function<void(std::optional<ParsedVideoInfo> info)> setVideoPreview;
        std::function<const std::optional<DirectHTTPFileMetadata> &()> filePreview;
        std::function<void(std::optional<DirectHTTPFileMetadata> info)> setFilePreview;
        std::function<void(bool show)> setShowPreviewSheet;
        std::function<void(std::optional<QString> error)> setParseError;
    };

    // `context` must outlive the creator.
    TaskCreator(TaskRunContext &context, Hooks hooks);
    TaskCreator(const TaskCreator &) = delete;
    TaskCreator &operator=(const TaskCreator &) = delete;

    // --- New tasks ---

    // A new media task from the video preview's (or a collection entry's) choices: stored,
    // shown at the top of the list and handed to the scheduler; the video preview of the same
    // page is closed. Nothing happens when the choices do not fit the page; a task the store
    // cannot take is reported through creationFailed and nothing is shown.
    void enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                    const QString &rawInput);
    // A new task for the file preview's direct file, saved under `fileName` (a base name): the
    // preview sheet closes, and once the task is stored the file preview and the parse error
    // are cleared. Nothing happens without a file preview or when the name gives no task; a
    // refusal of the store is reported as above, with the sheet already closed.
    void startHTTPFileDownloadFromPreview(const QString &fileName);
    // The site handler's request profile for a stream of the page, or a generic one; nothing
    // for a site without a handler and an empty `url`.
    [[nodiscard]] static std::optional<DownloadRequestProfile>
    buildRequestProfile(const QString &siteName, const QString &pageUrl, const QString &url,
                        const std::optional<VideoStreamFormat> &format);

    // `fileName` in the download folder, cleaned to one path component first: no path the
    // manager makes can lead out of the folder, whatever a remote title or a stored row holds.
    [[nodiscard]] QString pathInDownloadFolder(const QString &fileName) const;
    // Stores a new task's row and gives its id; 0 when the store refuses it, which is logged
    // and reported through creationFailed.
    qint64 insertTaskOrReport(const DownloadTaskRecord &values);

    // --- Launch restore ---

    // Fills the list and the per-task runs from the store, writes the corrections the load plan
    // asks for, and gives the rows as read. A store that cannot be read leaves the list empty,
    // is reported through storeUnreadable and gives no rows.
    QList<DownloadTaskRecord> loadTasksFromDatabase();
    // Resumes the subtitle work of the rows, as read at launch, that stopped inside it.
    void recoverPostprocessTasksAfterLaunch(const QList<DownloadTaskRecord> &records);

private:
    // Downloads the cover at `url` to `targetPath` on a worker, stores its path with the task
    // and shows it on the item; a cover that cannot be fetched is left out without a word.
    void fetchThumbnailInBackground(qint64 taskId, const QUuid &itemId, const QString &url,
                                    const QString &targetPath);

    TaskRunContext &m_context;
    const Hooks m_hooks;
    // Points at this creator while it lives; background work holds it weakly.
    std::shared_ptr<TaskCreator *> m_alive = std::make_shared<TaskCreator *>(this);
};

} // namespace tarvio
