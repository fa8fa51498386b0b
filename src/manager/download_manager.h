#pragma once

#include "extractor/ytdlp_helper_discovery.h"
#include "manager/common/alive_guard.h"
#include "manager/state/download_items_model.h"
#include "manager/state/download_notification_coordinator.h"
#include "manager/state/download_settings.h"
#include "manager/state/engine_registry.h"
#include "manager/records/store_problem.h"
#include "manager/state/new_task_refusals.h"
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
// dropped once the manager is gone. Published state is announced by its own signal and,
// coalesced, by changed() once per turn of the event loop.
//
// The manager is a facade: it owns the settings, the list, the engines and its parts. Each part
// gets the shared TaskRunContext and holds the other parts it hands work to: ParseFlow (input to
// preview, and the view state of that), TorrentIntake (magnets and torrents), TaskCreator (new
// and stored tasks into the list), TaskRunner (the queue, and a started task through its engine
// phases, progress, failures and retries), TaskFinisher (finished download to filed file: merge,
// post-processing, subtitles) and TaskOperations (the user's operations on tasks). The engines
// report through relays straight to the runner, the finisher and the torrent intake.
//
// The window binds to the list, the selection, the filter and the settings here, and to four
// objects the facade hands it: the parse flow (input, previews, login prompt, collection
// import), the task operations (start, pause, remove and the delete-files prompt), the
// torrent file prompt and the new tasks the store refused. Each change of their state also
// counts for changed(). What only the window shows (which sheet or panel is up) stays with the
// window.
class DownloadManager final : public QObject {
    Q_OBJECT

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

    // --- The helper programs and the task store ---

    [[nodiscard]] const YTDLPJSONBridge::HelperStatus &ytDLPHelperStatus() const { return m_ytDLPHelperStatus; }
    [[nodiscard]] const YTDLPJSONBridge::HelperStatus &ytDLPJSRuntimeStatus() const { return m_ytDLPJSRuntimeStatus; }
    // The application's start-up probe hands its findings over.
    void setHelperStatuses(YTDLPJSONBridge::HelperStatus helper, YTDLPJSONBridge::HelperStatus jsRuntime);
    // What went wrong with the task store at start (its file was no database and was moved
    // aside, it could not be opened, or its tasks could not be read), user-facing, for the
    // window to show; nothing when it opened and read well.
    [[nodiscard]] const std::optional<StoreProblem> &storeProblem() const { return m_storeProblem; }

    // --- What the window binds to beside the list ---

    // Every input of the user (typed, dropped, from the clipboard), the previews, the login
    // prompt and the collection import (parse_flow.h).
    [[nodiscard]] ParseFlow &parseFlow() { return *m_parseFlow; }
    [[nodiscard]] const ParseFlow &parseFlow() const { return *m_parseFlow; }
    // The user's operations on tasks and the delete-files prompt (task_operations.h).
    [[nodiscard]] TaskOperations &operations() { return *m_operations; }
    [[nodiscard]] const TaskOperations &operations() const { return *m_operations; }
    // The file prompt of a new magnet or torrent (pending_torrent_selection.h).
    [[nodiscard]] TorrentSelectionPrompt &torrentPrompt() { return m_torrentPrompt; }
    [[nodiscard]] const TorrentSelectionPrompt &torrentPrompt() const { return m_torrentPrompt; }
    // The new tasks the store refused, each reported as it happens (new_task_refusals.h).
    [[nodiscard]] NewTaskRefusals &newTaskRefusals() { return m_newTaskRefusals; }

    // --- List filter (download_manager_filter.cpp) ---

    // The items the list shows: those matching every non-empty search filter (case-insensitive
    // substring), in list order; all items when no filter is set.
    [[nodiscard]] QList<DownloadItem> filteredItems() const;
    // Asks to remove the tasks the list shows (filteredItems()): the delete-files prompt says
    // how many, and a task the filter hides stays (TaskOperations::removeAllItems()).
    void removeAllItems();

    // --- The parts, for the application and tests ---

    [[nodiscard]] TaskRunContext &taskContext() { return m_context; }
    [[nodiscard]] TaskRunner &runner() { return *m_runner; }

    [[nodiscard]] const CoreServices &services() const { return m_services; }
    // The engines the tasks run on (the built-in ones by type: engines().find<DownloadEngine>()).
    [[nodiscard]] EngineRegistry &engines() { return m_engines; }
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
    void helperStatusChanged();
    void storeProblemChanged();

private:
    // Start-up, in the order of its steps.
    void loadSettings();
    void startUp();
    using Signal = void (DownloadManager::*)();
    // Announces published state: emits `signal` and schedules one changed().
    void announce(Signal signal);
    void scheduleChanged();
    // Makes the parts and connects them: each to the others it hands work to, the engines'
    // relays to the parts that hear them, and the parts' reports to this manager's.
    void makeParts();

    const CoreServices &m_services;
    const std::unique_ptr<const Options> m_options;
    // Background work holds it weakly.
    AliveGuard<DownloadManager> m_alive{this};
    bool m_changedScheduled = false;

    // Published view state.
    DownloadItemsModel m_items;
    QSet<QUuid> m_selectedItems;
    SearchFilters m_searchFilters;
    YTDLPJSONBridge::HelperStatus m_ytDLPHelperStatus;
    YTDLPJSONBridge::HelperStatus m_ytDLPJSRuntimeStatus;
    std::optional<StoreProblem> m_storeProblem;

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
    // New and stored tasks into the list, and where it reports a new task the store refused.
    NewTaskRefusals m_newTaskRefusals;
    std::unique_ptr<TaskCreator> m_creator;
    // The torrent file prompt, and magnets and torrents until their task is stored.
    TorrentSelectionPrompt m_torrentPrompt;
    std::unique_ptr<TorrentIntake> m_torrents;
    // Input, parses, the previews, the collection import and the clipboard.
    std::unique_ptr<ParseFlow> m_parseFlow;
    // The user's operations on tasks, with the delete-files prompt.
    std::unique_ptr<TaskOperations> m_operations;
};

} // namespace tarvio
