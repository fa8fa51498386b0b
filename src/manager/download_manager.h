#pragma once

#include "extractor/ytdlp_helper_discovery.h"
#include "manager/common/alive_guard.h"
#include "manager/state/download_items_model.h"
#include "manager/state/download_notification_coordinator.h"
#include "manager/state/download_settings.h"
#include "manager/state/engine_registry.h"
#include "manager/records/parse_notice.h"
#include "manager/records/pending_removal_action.h"
#include "manager/task/task.h"
#include "manager/state/pending_torrent_selection.h"
#include "manager/task/task_run_context.h"
#include "postprocess/post_process_orchestrator.h"
#include "sites/direct_http_file_metadata.h"
#include "sites/download_selection_resolver.h"
#include "sites/parsed_video_info.h"
#include "sites/site_collection_import_progress.h"
#include "sites/site_collection_plan.h"
#include "sites/subtitle_track.h"
#include "sites/video_site_handler.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"
#include "storage/download_parse_policy.h"
#include "storage/download_request_profile.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarvio {

struct DownloadTaskCreationRequest;
struct DownloadManagerOptions;
class DownloadEngine;
class FragmentDownloadEngine;
class ExternalDownloadEngine;
class Aria2cRPCDownloader;
class EngineEventRelay;
class ParseFlow;
class TaskCreator;
class TaskFinisher;
class TaskOperations;
class TaskRunner;
class TorrentIntake;

// The list's filter: each text, when not empty, must occur in one field of the item.
struct SearchFilters {
    QString url;
    QString title;
    QString fileName;
    QString author;
    QString site;
    // At least one text is not empty.
    [[nodiscard]] bool isActive() const;
    friend bool operator==(const SearchFilters &, const SearchFilters &) = default;
};

// The hub every view binds to and that drives every engine: it keeps the task list and the
// user's settings, creates tasks from previews, starts them on the right engine, turns the
// engines' reports into progress, hands finished media to post-processing, retries, refreshes
// and restores, and carries out the user's task operations.
//
// One manager per application, made on the main thread after the application's services and
// site handlers exist; it lives, and is used, on the main thread only. Engines, parses and
// post-processing report on their own threads; their reports hop to the main thread and are
// dropped once the manager is gone. Published state is announced by the signal of each property
// and, coalesced, by changed() once per turn of the event loop.
//
// The manager is a facade: it owns the settings, the list, the engines and its parts, and
// publishes what the window binds to. Each part gets the shared TaskRunContext and holds the
// other parts it hands work to: ParseFlow (input to preview, and the view state of that),
// TorrentIntake (magnets and torrents), TaskCreator (new and stored tasks into the list),
// TaskRunner (the queue, and a started task through its engine phases, progress, failures and
// retries), TaskFinisher (finished download to filed file: merge, post-processing, subtitles)
// and TaskOperations (the user's operations on tasks). The engines report through relays
// straight to the runner, the finisher and the torrent intake. The functions below keep the
// names the window calls; most forward to a part.
class DownloadManager final : public QObject {
    Q_OBJECT

    // View state. The previews, the import progress and the helper statuses are records without
    // a Qt type: read them through their getters, hear of them through the signals named here.
    Q_PROPERTY(bool showSearchSheet READ showSearchSheet WRITE setShowSearchSheet NOTIFY showSearchSheetChanged)
    Q_PROPERTY(bool isParsing READ isParsing NOTIFY isParsingChanged)
    Q_PROPERTY(bool showPreviewSheet READ showPreviewSheet WRITE setShowPreviewSheet NOTIFY showPreviewSheetChanged)
    Q_PROPERTY(bool showLoginPrompt READ showLoginPrompt NOTIFY loginPromptChanged)
    Q_PROPERTY(QString loginSiteName READ loginSiteName NOTIFY loginPromptChanged)
    Q_PROPERTY(QString loginSiteUrl READ loginSiteUrl NOTIFY loginPromptChanged)
    Q_PROPERTY(QString currentRawInput READ currentRawInput NOTIFY currentRawInputChanged)
    Q_PROPERTY(QString parseUrlSource READ parseUrlSource NOTIFY currentRawInputChanged)
    Q_PROPERTY(QStringList parseSteps READ parseSteps NOTIFY parseStepsChanged)
    Q_PROPERTY(bool showTorrentFileSelection READ showTorrentFileSelection NOTIFY torrentSelectionChanged)
    Q_PROPERTY(bool isCollectionImportRunning READ isCollectionImportRunning NOTIFY collectionImportRunningChanged)
    Q_PROPERTY(bool showDeleteFilesPrompt READ showDeleteFilesPrompt NOTIFY deleteFilesPromptChanged)
    Q_PROPERTY(QString deleteFilesPromptTitle READ deleteFilesPromptTitle NOTIFY deleteFilesPromptChanged)
    Q_PROPERTY(QString deleteFilesPromptMessage READ deleteFilesPromptMessage NOTIFY deleteFilesPromptChanged)

public:
    // How the manager starts (download_manager_options.h).
    using Options = DownloadManagerOptions;

    // `services` must outlive the manager; the site handlers must be installed
    // (installSiteHandlers) before it is made.
    DownloadManager(const CoreServices &services, const Options &options, QObject *parent = nullptr);
    explicit DownloadManager(const CoreServices &services, QObject *parent = nullptr);
    ~DownloadManager() override;
    DownloadManager(const DownloadManager &) = delete;
    DownloadManager &operator=(const DownloadManager &) = delete;

    // --- The task list ---

    // The list that views show, newest first.
    [[nodiscard]] DownloadItemsModel *itemsModel() { return &m_items; }
    [[nodiscard]] const QList<DownloadItem> &items() const { return m_items.items(); }
    [[nodiscard]] const QSet<QUuid> &selectedItems() const { return m_selectedItems; }
    void setSelectedItems(QSet<QUuid> ids);
    [[nodiscard]] const SearchFilters &searchFilters() const { return m_searchFilters; }
    void setSearchFilters(SearchFilters filters);

    // --- Settings ---

    // The user's settings, which the window binds to.
    [[nodiscard]] DownloadSettings &settings() { return m_settings; }
    [[nodiscard]] const DownloadSettings &settings() const { return m_settings; }
    // The parse policy of a page of `siteName` with the current preferred player client.
    [[nodiscard]] DownloadParsePolicy buildParsePolicy(const QString &siteName,
                                                       const std::optional<QString> &url) const;

    // --- View state ---

    [[nodiscard]] bool showSearchSheet() const { return m_showSearchSheet; }
    void setShowSearchSheet(bool show);
    // The parse flow's state (parse_flow.h).
    [[nodiscard]] bool isParsing() const;
    [[nodiscard]] const std::optional<ParsedVideoInfo> &parsedVideoInfo() const;
    [[nodiscard]] const std::optional<DirectHTTPFileMetadata> &parsedHTTPFileInfo() const;
    // The direct file the file preview shows (the parse flow sets it).
    void setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info);
    [[nodiscard]] const std::optional<SiteCollectionPlan> &parsedCollectionPlan() const;
    [[nodiscard]] const std::optional<SiteCollectionImportProgress> &collectionImportProgress() const;
    [[nodiscard]] bool showPreviewSheet() const;
    void setShowPreviewSheet(bool show);
    [[nodiscard]] bool showLoginPrompt() const;
    [[nodiscard]] QString loginSiteName() const;
    [[nodiscard]] QString loginSiteUrl() const;
    [[nodiscard]] const std::optional<ParseNotice> &parseError() const;
    [[nodiscard]] QString currentRawInput() const;
    [[nodiscard]] QString parseUrlSource() const;
    [[nodiscard]] QStringList parseSteps() const;
    [[nodiscard]] const YTDLPJSONBridge::HelperStatus &ytDLPHelperStatus() const { return m_ytDLPHelperStatus; }
    [[nodiscard]] const YTDLPJSONBridge::HelperStatus &ytDLPJSRuntimeStatus() const { return m_ytDLPJSRuntimeStatus; }
    // The application's start-up probe hands its findings over.
    void setHelperStatuses(YTDLPJSONBridge::HelperStatus helper, YTDLPJSONBridge::HelperStatus jsRuntime);
    [[nodiscard]] bool showTorrentFileSelection() const;
    [[nodiscard]] bool showDeleteFilesPrompt() const;
    [[nodiscard]] QString deleteFilesPromptTitle() const;
    [[nodiscard]] QString deleteFilesPromptMessage() const;
    // What went wrong with the task store at start (its file was no database and was moved
    // aside, it could not be opened, or its tasks could not be read), user-facing, for the
    // window to show; nothing when it opened and read well.
    [[nodiscard]] const std::optional<QString> &storeProblem() const { return m_storeProblem; }

    // --- Input and the parse flow (parse_flow.cpp) ---

    // Every input the user gives: typed or pasted text, a drop, the clipboard, a task started
    // anew. `source` is "manual", "drag" or "clipboard". Ends in a preview, an error, the login
    // prompt or (magnets, ".torrent" URLs) the torrent file selection, all in the view state. A
    // page URL is routed to its site on a worker, isParsing() true meanwhile.
    void handleAddUrl(const QString &text, const QString &source);
    // The login prompt's answers: hide it and parse the current input on the route it was given
    // when it came in; after a login with the site's cookies as the login left them.
    void proceedAfterLogin();
    void skipLogin();
    // Abandons the running parse or probe (its late results are dropped); with `clearPreview`
    // also empties the previews and closes the sheet.
    void cancelCurrentParse(bool clearPreview);
    // Opens the web login window for `site` at `loginUrl`; `done` is called once, on the main
    // thread, with whether a session was obtained. The window installs it; without one every
    // login ends without a session.
    using WebLoginPresenter =
        std::function<void(const QString &site, const QString &loginUrl, std::function<void(bool)> done)>;
    void setWebLoginPresenter(WebLoginPresenter presenter);

    // --- Collection import (parse_flow_collection.cpp) ---

    // Imports the chosen entries (all without `selectedIDs`) of the collection preview.
    void startCollectionImportFromPreview(const std::optional<QSet<QString>> &selectedIDs);
    // Goes on with the pending entries of the current import; nothing while a pass runs.
    void continueCollectionImportIfNeeded();
    // Replaces a finished import by a new one of its failed entries and runs it.
    void retryCollectionImportFailures();
    // Stops the current import and forgets it with what it left to do (the banner goes).
    void dismissCollectionImport();
    // One import pass runs (an entry is being parsed or its task created).
    [[nodiscard]] bool isCollectionImportRunning() const;

    // --- Clipboard (parse_flow.cpp) and list filter (download_manager_filter.cpp) ---

    // What the clipboard holds as plain text (nothing when none); the window installs it.
    void setClipboardReader(std::function<std::optional<QString>()> reader);
    // The window connects the clipboard's change signal here.
    void clipboardDidChange();
    // Adds a copied magnet link, or a copied text whose first link a site-specific route
    // accepts, as input from the clipboard; when detection is on, the clipboard changed and no
    // parse, preview or login prompt is busy. Called by the window every few seconds.
    void checkClipboardForVideoUrl();
    // The items the list shows: those matching every non-empty search filter (case-insensitive
    // substring), in list order; all items when no filter is set.
    [[nodiscard]] QList<DownloadItem> filteredItems() const;

    // --- Magnets and torrents (torrent_intake.cpp) ---

    // The prompt the torrent file sheet shows; null when none.
    [[nodiscard]] PendingTorrentSelection *pendingTorrentSelection() const;

    // --- Task creation (task_creator.cpp) ---

    // A new media task from the video preview's (or a collection entry's) choices: stored,
    // shown at the top of the list and handed to the queue; the video preview of the same page
    // closes. Nothing happens when the choices do not fit the page; a task the store cannot
    // take is reported through taskCreationFailed() and nothing is shown.
    void enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                    const QString &rawInput);
    // A new task for the probed direct file, saved under `fileName` (a base name).
    void startHTTPFileDownloadFromPreview(const QString &fileName);

    // --- Task operations (task_operations.cpp) ---

    // The removal that waits for the delete-files prompt: one task (by its row identity) or all.
    using PendingRemovalAction = tarvio::PendingRemovalAction;

    // Selects the output file in the file manager; else opens its folder, else the download folder.
    void showItemInFinder(const DownloadItem &item);
    // Opens the output file with its default application; without a file, reveals as above.
    void openDownloadedFile(const DownloadItem &item);
    // Starts or resumes a task; a task stopped inside its subtitle work resumes that; a completed
    // task whose file is gone or changed is added again as new input.
    void startItem(const QUuid &itemId);
    // Pauses a downloading task (its progress and status stored); a completed task as startItem.
    void pauseItem(const QUuid &itemId);
    // Removes a task once the delete-files prompt is answered; the prompt asks even while
    // deleteFilesOnRemove is on (deleting files is never done unasked).
    void removeItem(const QUuid &itemId);
    // The same for the tasks the list shows (filteredItems()): the prompt says how many, and a
    // task the filter hides stays.
    void removeAllItems();
    // The prompt's answers: remove (and with `deleteFiles` also delete the downloaded files), or
    // keep everything.
    void confirmPendingRemoval(bool deleteFiles);
    void cancelPendingRemoval();
    [[nodiscard]] const std::optional<PendingRemovalAction> &pendingRemovalAction() const;
    void setPendingRemovalAction(std::optional<PendingRemovalAction> action);
    void setShowDeleteFilesPrompt(bool show);
    // Paused and waiting tasks become waiting and the scheduler runs; failed ones stay.
    void startAll();
    // Every downloading task pauses.
    void pauseAll();

    // --- View state the window sets directly ---

    // The error view's retry and the import banner clear the error; the sheets' dismissals
    // clear their previews and the login prompt.
    void setParseError(std::optional<ParseNotice> error);
    void setParsedVideoInfo(std::optional<ParsedVideoInfo> info);
    void setParsedCollectionPlan(std::optional<SiteCollectionPlan> plan);
    void setShowLoginPrompt(bool show);

    // --- The parts, for the application and tests ---

    [[nodiscard]] TaskRunContext &taskContext() { return m_context; }
    [[nodiscard]] TaskRunner &runner() { return *m_runner; }
    [[nodiscard]] TaskFinisher &finisher() { return *m_finisher; }
    [[nodiscard]] TaskCreator &creator() { return *m_creator; }
    [[nodiscard]] TorrentIntake &torrents() { return *m_torrents; }
    [[nodiscard]] ParseFlow &parseFlow() { return *m_parseFlow; }
    [[nodiscard]] TaskOperations &operations() { return *m_operations; }

    [[nodiscard]] const CoreServices &services() const { return m_services; }
    // The engines the tasks run on, and the built-in ones by type.
    [[nodiscard]] EngineRegistry &engines() { return m_engines; }
    [[nodiscard]] DownloadEngine &downloadEngine();
    [[nodiscard]] FragmentDownloadEngine &fragmentEngine();
    [[nodiscard]] ExternalDownloadEngine &externalEngine();
    [[nodiscard]] Aria2cRPCDownloader &aria2cRPCDownloader();
    [[nodiscard]] PostProcessOrchestrator &postProcessor() { return *m_postProcessor; }
    // Abandons a running parse (its extractor is told to end) and stops a collection import
    // after its current entry, pauses every running download of every engine (their resume
    // records are stored) and shuts the aria2c daemon down: what the application does before
    // it quits.
    void prepareForQuit();

signals:
    // Once per turn of the event loop after any published state changed.
    void changed();

    void selectedItemsChanged();
    void searchFiltersChanged();
    void showSearchSheetChanged();
    void isParsingChanged();
    void previewChanged();  // parsedVideoInfo, parsedHTTPFileInfo or parsedCollectionPlan
    void collectionImportProgressChanged();
    void collectionImportRunningChanged();
    void showPreviewSheetChanged();
    void loginPromptChanged();
    void parseErrorChanged();
    void currentRawInputChanged();
    void parseStepsChanged();
    void helperStatusChanged();
    void torrentSelectionChanged();
    void deleteFilesPromptChanged();
    void storeProblemChanged();

    // A task could not be created because the store refused it; `reason` is user-facing.
    void taskCreationFailed(const QString &reason);
    // The desktop opened neither the file (or folder) at `path` nor a file manager on it;
    // `openerMissing` when it has no opener (xdg-open) at all, else no program took the path.
    void openFailed(const QString &path, bool openerMissing);
    // "aria2cDaemonRestarted": the aria2c daemon came back after it died.
    void aria2cDaemonRestarted();

private:
    // Start-up, in the order of its steps.
    void loadSettings();
    void startUp();
    using Signal = void (DownloadManager::*)();
    // Announces published state: emits `signal` and schedules one changed().
    void announce(Signal signal);
    void scheduleChanged();
    // Makes the parts and connects them: each to the others it hands work to, the engines'
    // relays to the parts that hear them, and the parts' announcements to this manager's.
    void makeParts();
    // Publishes each change `part` announces with `partSignal` as this manager's `signal`.
    template <typename Part, typename PartSignal>
    void republish(Part *part, PartSignal partSignal, Signal signal);

    const CoreServices &m_services;
    const std::unique_ptr<const Options> m_options;
    // Background work holds it weakly.
    AliveGuard<DownloadManager> m_alive{this};
    bool m_changedScheduled = false;

    // Published view state.
    DownloadItemsModel m_items;
    QSet<QUuid> m_selectedItems;
    bool m_showSearchSheet = false;
    SearchFilters m_searchFilters;
    YTDLPJSONBridge::HelperStatus m_ytDLPHelperStatus;
    YTDLPJSONBridge::HelperStatus m_ytDLPJSRuntimeStatus;
    std::optional<QString> m_storeProblem;

    // Services of the manager.
    DownloadNotificationCoordinator m_notifications;
    std::unique_ptr<PostProcessOrchestrator> m_postProcessor;

    // The relays the engines report through, one per engine in the order of registration
    // (declared first: they outlive the engines), and the engines.
    std::vector<std::unique_ptr<EngineEventRelay>> m_relays;
    EngineRegistry m_engines;

    // Settings.
    DownloadSettings m_settings;

    // The row of each task, and what the manager holds of each task (its parts and its run).
    TaskTable m_tasks;
    // All of the above, for the parts that carry tasks through their runs.
    TaskRunContext m_context;

    // The parts, each made after those it holds and so gone before them.
    // Tasks from their finished download to completed.
    std::unique_ptr<TaskFinisher> m_finisher;
    // The queue, and started tasks through their engine phases.
    std::unique_ptr<TaskRunner> m_runner;
    // New and stored tasks into the list.
    std::unique_ptr<TaskCreator> m_creator;
    // Magnets and torrents until their task is stored, and the torrent file prompt.
    std::unique_ptr<TorrentIntake> m_torrents;
    // Input, parses, the previews, the collection import and the clipboard.
    std::unique_ptr<ParseFlow> m_parseFlow;
    // The user's operations on tasks, with the delete-files prompt.
    std::unique_ptr<TaskOperations> m_operations;
};

} // namespace tarvio
