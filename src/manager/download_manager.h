#pragma once

#include "extractor/ytdlp_helper_discovery.h"
#include "manager/records/merge_info.h"
#include "manager/state/download_items_model.h"
#include "manager/state/download_notification_coordinator.h"
#include "manager/records/fragment_download_info.h"
#include "manager/state/manager_settings.h"
#include "manager/records/pending_removal_action.h"
#include "manager/state/pending_torrent_selection.h"
#include "manager/records/task_run.h"
#include "manager/state/task_run_context.h"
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

namespace tarvio {

struct DownloadTaskCreationRequest;
struct DownloadManagerOptions;
struct FailureDecision;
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
struct DownloadProgress;
struct EngineFailure;
enum class EngineKind;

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
// The manager is the hub: it owns the published state, the settings, the list, the engines and
// the scheduler's slots, and hands the work to its parts, each of which gets the shared
// TaskRunContext and the hooks it needs: ParseFlow (input to preview), TorrentIntake (magnets and
// torrents), TaskCreator (new and stored tasks into the list), TaskRunner (a started task through
// its engine phases, progress, failures and retries), TaskFinisher (finished download to filed
// file: merge, post-processing, subtitles) and TaskOperations (the user's operations on tasks).
// The functions below keep the names the window and the tests call; most forward to a part.
class DownloadManager final : public QObject {
    Q_OBJECT

    // Settings: stored under the property's name in the settings store (the proxy password in
    // the secret store), loaded once at start and written back by every setter.
    Q_PROPERTY(QString downloadPath READ downloadPath WRITE setDownloadPath NOTIFY downloadPathChanged)
    Q_PROPERTY(QStringList recentDownloadPaths READ recentDownloadPaths WRITE setRecentDownloadPaths NOTIFY recentDownloadPathsChanged)
    Q_PROPERTY(int maxConnections READ maxConnections WRITE setMaxConnections NOTIFY maxConnectionsChanged)
    Q_PROPERTY(bool autoStart READ autoStart WRITE setAutoStart NOTIFY autoStartChanged)
    Q_PROPERTY(bool showNotifications READ showNotifications WRITE setShowNotifications NOTIFY showNotificationsChanged)
    Q_PROPERTY(bool deleteFilesOnRemove READ deleteFilesOnRemove WRITE setDeleteFilesOnRemove NOTIFY deleteFilesOnRemoveChanged)
    Q_PROPERTY(QString interfaceLanguage READ interfaceLanguage WRITE setInterfaceLanguage NOTIFY interfaceLanguageChanged)
    Q_PROPERTY(QString appTheme READ appTheme WRITE setAppTheme NOTIFY appThemeChanged)
    Q_PROPERTY(QString speedLimit READ speedLimit WRITE setSpeedLimit NOTIFY speedLimitChanged)
    Q_PROPERTY(bool autoRetry READ autoRetry WRITE setAutoRetry NOTIFY autoRetryChanged)
    Q_PROPERTY(int maxRetryAttempts READ maxRetryAttempts WRITE setMaxRetryAttempts NOTIFY maxRetryAttemptsChanged)
    Q_PROPERTY(bool enableDragDrop READ enableDragDrop WRITE setEnableDragDrop NOTIFY enableDragDropChanged)
    Q_PROPERTY(bool enableClipboardDetect READ enableClipboardDetect WRITE setEnableClipboardDetect NOTIFY enableClipboardDetectChanged)
    Q_PROPERTY(bool useAria2c READ useAria2c WRITE setUseAria2c NOTIFY useAria2cChanged)
    Q_PROPERTY(bool enableAutoBrowserCookie READ enableAutoBrowserCookie WRITE setEnableAutoBrowserCookie NOTIFY enableAutoBrowserCookieChanged)
    Q_PROPERTY(bool aria2cAvailable READ aria2cAvailable NOTIFY aria2cAvailableChanged)
    Q_PROPERTY(bool useProxy READ useProxy WRITE setUseProxy NOTIFY useProxyChanged)
    Q_PROPERTY(QString proxyType READ proxyType WRITE setProxyType NOTIFY proxyTypeChanged)
    Q_PROPERTY(QString proxyServer READ proxyServer WRITE setProxyServer NOTIFY proxyServerChanged)
    Q_PROPERTY(QString proxyPort READ proxyPort WRITE setProxyPort NOTIFY proxyPortChanged)
    Q_PROPERTY(QString proxyUsername READ proxyUsername WRITE setProxyUsername NOTIFY proxyUsernameChanged)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword NOTIFY proxyPasswordChanged)
    Q_PROPERTY(QString defaultVideoFormat READ defaultVideoFormat WRITE setDefaultVideoFormat NOTIFY defaultVideoFormatChanged)
    Q_PROPERTY(QString defaultQuality READ defaultQuality WRITE setDefaultQuality NOTIFY defaultQualityChanged)
    Q_PROPERTY(QString defaultSubtitle READ defaultSubtitle WRITE setDefaultSubtitle NOTIFY defaultSubtitleChanged)
    Q_PROPERTY(QString defaultAudioTrack READ defaultAudioTrack WRITE setDefaultAudioTrack NOTIFY defaultAudioTrackChanged)
    Q_PROPERTY(QString defaultCoverFormat READ defaultCoverFormat WRITE setDefaultCoverFormat NOTIFY defaultCoverFormatChanged)
    Q_PROPERTY(QString preferredClientHint READ preferredClientHint WRITE setPreferredClientHint NOTIFY preferredClientHintChanged)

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

    [[nodiscard]] QString downloadPath() const { return m_settings.downloadPath; }
    void setDownloadPath(const QString &path);
    [[nodiscard]] QStringList recentDownloadPaths() const { return m_settings.recentDownloadPaths; }
    void setRecentDownloadPaths(const QStringList &paths);
    [[nodiscard]] int maxConnections() const { return m_settings.maxConnections; }
    void setMaxConnections(int count);
    [[nodiscard]] bool autoStart() const { return m_settings.autoStart; }
    void setAutoStart(bool on);
    [[nodiscard]] bool showNotifications() const { return m_settings.showNotifications; }
    void setShowNotifications(bool on);
    [[nodiscard]] bool deleteFilesOnRemove() const { return m_settings.deleteFilesOnRemove; }
    void setDeleteFilesOnRemove(bool on);
    [[nodiscard]] QString interfaceLanguage() const { return m_settings.interfaceLanguage; }
    void setInterfaceLanguage(const QString &language);
    [[nodiscard]] QString appTheme() const { return m_settings.appTheme; }
    void setAppTheme(const QString &theme);
    // Kilobytes per second as the user typed it; "" for no limit.
    [[nodiscard]] QString speedLimit() const { return m_settings.speedLimit; }
    void setSpeedLimit(const QString &text);
    [[nodiscard]] bool autoRetry() const { return m_settings.autoRetry; }
    void setAutoRetry(bool on);
    [[nodiscard]] int maxRetryAttempts() const { return m_settings.maxRetryAttempts; }
    void setMaxRetryAttempts(int attempts);
    [[nodiscard]] bool enableDragDrop() const { return m_settings.enableDragDrop; }
    void setEnableDragDrop(bool on);
    [[nodiscard]] bool enableClipboardDetect() const { return m_settings.enableClipboardDetect; }
    void setEnableClipboardDetect(bool on);
    [[nodiscard]] bool useAria2c() const { return m_settings.useAria2c; }
    void setUseAria2c(bool on);
    [[nodiscard]] bool enableAutoBrowserCookie() const { return m_settings.enableAutoBrowserCookie; }
    void setEnableAutoBrowserCookie(bool on);
    // An aria2c executable was found at start; no setting.
    [[nodiscard]] bool aria2cAvailable() const { return m_aria2cAvailable; }
    [[nodiscard]] bool useProxy() const { return m_settings.useProxy; }
    void setUseProxy(bool on);
    [[nodiscard]] QString proxyType() const { return m_settings.proxyType; }
    void setProxyType(const QString &type);
    [[nodiscard]] QString proxyServer() const { return m_settings.proxyServer; }
    void setProxyServer(const QString &server);
    [[nodiscard]] QString proxyPort() const { return m_settings.proxyPort; }
    void setProxyPort(const QString &port);
    [[nodiscard]] QString proxyUsername() const { return m_settings.proxyUsername; }
    void setProxyUsername(const QString &user);
    // Kept in the secret store under "proxyPassword", never in the settings file.
    [[nodiscard]] QString proxyPassword() const { return m_settings.proxyPassword; }
    void setProxyPassword(const QString &password);
    [[nodiscard]] QString defaultVideoFormat() const { return m_settings.defaultVideoFormat; }
    void setDefaultVideoFormat(const QString &format);
    [[nodiscard]] QString defaultQuality() const { return m_settings.defaultQuality; }
    void setDefaultQuality(const QString &quality);
    [[nodiscard]] QString defaultSubtitle() const { return m_settings.defaultSubtitle; }
    void setDefaultSubtitle(const QString &subtitle);
    [[nodiscard]] QString defaultAudioTrack() const { return m_settings.defaultAudioTrack; }
    void setDefaultAudioTrack(const QString &track);
    [[nodiscard]] QString defaultCoverFormat() const { return m_settings.defaultCoverFormat; }
    void setDefaultCoverFormat(const QString &format);
    [[nodiscard]] QString preferredClientHint() const { return m_settings.preferredClientHint; }
    void setPreferredClientHint(const QString &hint);

    // The speed limit in bytes per second, 0 for none: the text read as a decimal number of
    // kilobytes (a comma counts as the decimal point) times 1024, truncated; a text that is no
    // positive number, or whose value does not fit, gives 0.
    [[nodiscard]] qint64 speedLimitBytesPerSecForDownloads() const;
    // Puts `path` at the front of the recent folders (at most 5, no repeats); "" changes nothing.
    void addToRecentPaths(const QString &path);
    // Removes "AppleLanguages" from the settings while the interface language follows the
    // system's.
    void syncAppleLanguagesPreference();
    // The parse policy of a page of `siteName` with the current preferred player client.
    [[nodiscard]] DownloadParsePolicy buildParsePolicy(const QString &siteName,
                                                       const std::optional<QString> &url) const;

    // --- View state ---

    [[nodiscard]] bool showSearchSheet() const { return m_showSearchSheet; }
    void setShowSearchSheet(bool show);
    [[nodiscard]] bool isParsing() const { return m_isParsing; }
    [[nodiscard]] const std::optional<ParsedVideoInfo> &parsedVideoInfo() const { return m_parsedVideoInfo; }
    [[nodiscard]] const std::optional<DirectHTTPFileMetadata> &parsedHTTPFileInfo() const { return m_parsedHTTPFileInfo; }
    // The direct file the file preview shows (the parse flow sets it).
    void setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info);
    [[nodiscard]] const std::optional<SiteCollectionPlan> &parsedCollectionPlan() const { return m_parsedCollectionPlan; }
    [[nodiscard]] const std::optional<SiteCollectionImportProgress> &collectionImportProgress() const {
        return m_collectionImportProgress;
    }
    [[nodiscard]] bool showPreviewSheet() const { return m_showPreviewSheet; }
    void setShowPreviewSheet(bool show);
    [[nodiscard]] bool showLoginPrompt() const { return m_showLoginPrompt; }
    [[nodiscard]] QString loginSiteName() const { return m_loginSiteName; }
    [[nodiscard]] QString loginSiteUrl() const { return m_loginSiteUrl; }
    [[nodiscard]] const std::optional<QString> &parseError() const { return m_parseError; }
    [[nodiscard]] QString currentRawInput() const { return m_currentRawInput; }
    [[nodiscard]] QString parseUrlSource() const { return m_parseUrlSource; }
    [[nodiscard]] QStringList parseSteps() const { return m_parseSteps; }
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
    // One import pass runs (an entry is being parsed or its task created).
    [[nodiscard]] bool isCollectionImportRunning() const;

    // --- Clipboard (parse_flow.cpp) and list filter (download_manager_view_state.cpp) ---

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
    // shown at the top of the list and handed to the scheduler. Nothing happens when the
    // choices do not fit the page; a task the store cannot take is reported through
    // taskCreationFailed() and nothing is shown.
    void enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                    const QString &rawInput);
    // A new task for the probed direct file, saved under `fileName` (a base name).
    void startHTTPFileDownloadFromPreview(const QString &fileName);

    // --- Task operations (task_operations.cpp) ---

    // The removal that waits for the delete-files prompt: one task (by its row identity) or all.
    using PendingRemovalAction = tarvio::PendingRemovalAction;

    // Where the item's media file is: the stored post-processing state's file, else the stored
    // file path, else its name in the download folder.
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
    // Removes a task: at once with its files when deleteFilesOnRemove is on, else after the
    // delete-files prompt is answered.
    void removeItem(const QUuid &itemId);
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

    // --- Stored per-task records ---

    void persistMergeInfo(qint64 taskId, const AudioInfo &info);
    // Records the phase (in memory, in the task's merge record) and stores the stage it stands for.
    void updateMergePhase(qint64 taskId, MediaPhase phase);
    void restoreMergeInfo(qint64 taskId, const AudioInfo &info);

    // The records kept for a task (nothing when it has none).
    [[nodiscard]] std::optional<AudioInfo> audioInfo(qint64 taskId) const;
    [[nodiscard]] std::optional<MediaPhase> mediaPhase(qint64 taskId) const;
    [[nodiscard]] std::optional<FragmentDownloadInfo> fragmentInfo(qint64 taskId) const;
    [[nodiscard]] std::optional<FragmentDownloadInfo> audioFragmentInfo(qint64 taskId) const;
    [[nodiscard]] std::optional<SubtitleTrack> subtitleTrack(qint64 taskId) const;
    [[nodiscard]] bool isPostprocessActive(qint64 taskId) const { return m_runs.isPostprocessActive(taskId); }
    [[nodiscard]] std::optional<QUuid> itemIdOfTask(qint64 taskId) const;

    // --- Scheduler and engine reports (download_manager_scheduler.cpp, task_runner.cpp, task_finisher.cpp) ---

    // Starts waiting tasks, top of the list first, while fewer than the running limit download.
    void scheduleDownloads();
    // Starts one task: the checks and store writes before its download, then one phase of it on
    // the engine its kind and plan call for (or the merge it only lacks). An item without a row
    // id or no longer in the list is ignored.
    void startItemDownload(const DownloadItem &item);
    void handleEngineProgress(EngineKind kind, const DownloadProgress &progress);
    void handleMainDownloadCompletion(qint64 taskId, const QString &filePath, const QString &sha256,
                                      bool isFragmentCompletion);

    // --- Failures (task_runner_failure.cpp) ---

    void handleEngineFailure(EngineKind kind, qint64 taskId, const EngineFailure &failure);
    // Fails the task for good: shown (and kept) with `reason`, and the user is told. Its stored
    // stage stays where it is when `keepStage`, so that a start goes on from the step that
    // failed (a post-processing step over a file already in place).
    void markItemFailed(qint64 dbId, const QUuid &itemId, const TaskFailureReason &reason, bool keepStage = false);

    // --- Collections and magnets (parse_flow_collection.cpp, torrent_intake.cpp) ---

    void restoreCollectionImportProgressIfNeeded();
    // What the aria2 engine reports of a magnet: it was added, its file list is known.
    void handleMagnetAdded(qint64 taskId);
    void handleMagnetMetadataResolved(qint64 taskId, const QList<TorrentFileInfo> &files,
                                      const PendingTorrentSelection::Completion &completion);

    // --- Fresh parse of a stored task (task_runner_failure.cpp) ---

    // Finds the task's stored choice among the fresh formats, rewrites its URL, resolved
    // selection, subtitle track, stream sources, merge record and list row, and queues it again;
    // a choice that cannot be found (or an empty fresh URL) fails the task and writes nothing else.
    void applyFreshUrls(qint64 dbId, const QUuid &itemId, const ParsedVideoInfo &info, const VideoSiteHandlerPtr &handler);
    // The stored choice in a fresh parse: through the stored request, or, for an older task
    // stored with a quality id only, through that quality's formats.
    [[nodiscard]] static std::optional<DownloadResolvedMatch> resolveStoredSelection(const ParsedVideoInfo &info,
                                                                                     const DownloadTaskRecord &record);

    // --- View state the window sets directly ---

    // The error view's retry and the import banner clear the error; the sheets' dismissals
    // clear their previews and the login prompt.
    void setParseError(std::optional<QString> error);
    void setParsedVideoInfo(std::optional<ParsedVideoInfo> info);
    void setParsedCollectionPlan(std::optional<SiteCollectionPlan> plan);
    void setShowLoginPrompt(bool show);

    // --- For the application and tests ---

    [[nodiscard]] const CoreServices &services() const { return m_services; }
    [[nodiscard]] DownloadEngine &downloadEngine() { return *m_downloadEngine; }
    [[nodiscard]] FragmentDownloadEngine &fragmentEngine() { return *m_fragmentEngine; }
    [[nodiscard]] ExternalDownloadEngine &externalEngine() { return *m_externalEngine; }
    [[nodiscard]] Aria2cRPCDownloader &aria2cRPCDownloader() { return *m_aria2cRPCDownloader; }
    [[nodiscard]] PostProcessOrchestrator &postProcessor() { return *m_postProcessor; }
    // Abandons a running parse (its extractor is told to end) and stops a collection import
    // after its current entry, pauses every running download of every engine (their resume
    // records are stored) and shuts the aria2c daemon down: what the application does before
    // it quits.
    void prepareForQuit();

signals:
    // Once per turn of the event loop after any published state changed.
    void changed();

    void downloadPathChanged();
    void recentDownloadPathsChanged();
    void maxConnectionsChanged();
    void autoStartChanged();
    void showNotificationsChanged();
    void deleteFilesOnRemoveChanged();
    void interfaceLanguageChanged();
    void appThemeChanged();
    void speedLimitChanged();
    void autoRetryChanged();
    void maxRetryAttemptsChanged();
    void enableDragDropChanged();
    void enableClipboardDetectChanged();
    void useAria2cChanged();
    void enableAutoBrowserCookieChanged();
    void aria2cAvailableChanged();
    void useProxyChanged();
    void proxyTypeChanged();
    void proxyServerChanged();
    void proxyPortChanged();
    void proxyUsernameChanged();
    void proxyPasswordChanged();
    void defaultVideoFormatChanged();
    void defaultQualityChanged();
    void defaultSubtitleChanged();
    void defaultAudioTrackChanged();
    void defaultCoverFormatChanged();
    void preferredClientHintChanged();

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
    template <typename T>
    void updateSetting(T &member, const T &value, const char *key, Signal signal);
    void scheduleChanged();
    // Writes one setting (or removes it when `value` is undefined).
    void writeSetting(const QString &key, const QJsonValue &value);

    // The view state the parse flow publishes (download_manager_view_state.cpp). Each setter
    // announces its state; those that compare announce only a change.
    void setParsing(bool parsing);
    void setParseSteps(QStringList steps);
    // Empties the previews; announced only when one was set.
    void clearPreviews();
    // Replaces all three previews; announced even when nothing changed.
    void setPreviews(std::optional<ParsedVideoInfo> video, std::optional<DirectHTTPFileMetadata> httpFile,
                     std::optional<SiteCollectionPlan> collectionPlan);
    void setLoginPrompt(bool show, const QString &site, const QString &loginUrl);
    // The input being parsed and, when given, where it came from.
    void setCurrentRawInput(const QString &input, const std::optional<QString> &source);
    void setCollectionImportProgress(const std::optional<SiteCollectionImportProgress> &progress);

    const CoreServices &m_services;
    const std::unique_ptr<const Options> m_options;
    // Points at this manager until its destructor begins; the relays and background work hold
    // it weakly.
    std::shared_ptr<DownloadManager *> m_alive;
    bool m_changedScheduled = false;

    // Published view state.
    DownloadItemsModel m_items;
    QSet<QUuid> m_selectedItems;
    bool m_showSearchSheet = false;
    SearchFilters m_searchFilters;
    bool m_isParsing = false;
    std::optional<ParsedVideoInfo> m_parsedVideoInfo;
    std::optional<DirectHTTPFileMetadata> m_parsedHTTPFileInfo;
    std::optional<SiteCollectionPlan> m_parsedCollectionPlan;
    std::optional<SiteCollectionImportProgress> m_collectionImportProgress;
    bool m_showPreviewSheet = false;
    bool m_showLoginPrompt = false;
    QString m_loginSiteName;
    QString m_loginSiteUrl;
    std::optional<QString> m_parseError;
    QString m_currentRawInput;
    QString m_parseUrlSource = QStringLiteral("manual");
    QStringList m_parseSteps;
    YTDLPJSONBridge::HelperStatus m_ytDLPHelperStatus;
    YTDLPJSONBridge::HelperStatus m_ytDLPJSRuntimeStatus;
    std::optional<QString> m_storeProblem;

    // Services of the manager.
    DownloadNotificationCoordinator m_notifications;
    std::unique_ptr<PostProcessOrchestrator> m_postProcessor;

    // The engines and the relays they report through (declared first: they outlive the engines).
    std::unique_ptr<EngineEventRelay> m_httpEvents;
    std::unique_ptr<EngineEventRelay> m_fragmentEvents;
    std::unique_ptr<EngineEventRelay> m_externalEvents;
    std::unique_ptr<EngineEventRelay> m_aria2Events;
    std::unique_ptr<DownloadEngine> m_downloadEngine;
    std::unique_ptr<Aria2cRPCDownloader> m_aria2cRPCDownloader;
    std::unique_ptr<FragmentDownloadEngine> m_fragmentEngine;
    std::unique_ptr<ExternalDownloadEngine> m_externalEngine;

    // Settings.
    ManagerSettings m_settings;
    bool m_aria2cAvailable = false;

    // The row of each task, and what the manager holds of each task (its parts and its run).
    QHash<qint64, QUuid> m_taskIdToUUID;
    TaskRuns m_runs;
    // All of the above, for the parts that carry tasks through their runs.
    TaskRunContext m_context;
    // Puts new and stored tasks into the list.
    std::unique_ptr<TaskCreator> m_creator;
    // Carries started tasks through their engine phases.
    std::unique_ptr<TaskRunner> m_runner;
    // Takes tasks from their finished download to completed (declared after what it refers to:
    // it goes first).
    std::unique_ptr<TaskFinisher> m_finisher;

    // Input, parses, the collection import and the clipboard; it publishes through the view
    // state above.
    std::unique_ptr<ParseFlow> m_parseFlow;

    // Magnets and torrents until their task is stored, and the torrent file prompt.
    std::unique_ptr<TorrentIntake> m_torrents;

    // The user's operations on tasks, with the delete-files prompt they publish here.
    std::unique_ptr<TaskOperations> m_operations;
};

} // namespace tarvio
