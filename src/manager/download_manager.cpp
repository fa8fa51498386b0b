// The manager's state, its settings and its start-up.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "manager/intake/parse_flow.h"
#include "manager/planners/parse_policy_builder.h"
#include "manager/intake/task_creator.h"
#include "manager/finish/task_finisher.h"
#include "manager/operations/task_operations.h"
#include "manager/run/task_runner.h"
#include "manager/intake/torrent_intake.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"

#include <QJsonArray>
#include <QTimer>

#include <cmath>
#include <limits>

namespace tarvio {
namespace {

using platform::logLine;

constexpr int kRecentPathsKept = 5;
const char *const kProxyPasswordAccount = "proxyPassword";

QJsonValue settingValue(bool value) { return value; }
QJsonValue settingValue(int value) { return value; }
QJsonValue settingValue(const QString &value) { return value; }
QJsonValue settingValue(const QStringList &value) { return QJsonArray::fromStringList(value); }

} // namespace

bool SearchFilters::isActive() const {
    return !url.isEmpty() || !title.isEmpty() || !fileName.isEmpty() || !author.isEmpty() || !site.isEmpty();
}

DownloadManager::DownloadManager(const CoreServices &services, QObject *parent)
    : DownloadManager(services, Options{}, parent) {}

DownloadManager::DownloadManager(const CoreServices &services, const Options &options, QObject *parent)
    : QObject(parent), m_services(services), m_options(std::make_unique<const Options>(options)),
      m_alive(std::make_shared<DownloadManager *>(this)), m_notifications(services.notifier),
      m_postProcessor(std::make_unique<PostProcessOrchestrator>(services)),
      m_httpEvents(std::make_unique<EngineEventRelay>(EngineKind::http, m_alive)),
      m_fragmentEvents(std::make_unique<EngineEventRelay>(EngineKind::fragment, m_alive)),
      m_externalEvents(std::make_unique<EngineEventRelay>(EngineKind::external, m_alive)),
      m_aria2Events(std::make_unique<EngineEventRelay>(EngineKind::aria2, m_alive)),
      m_context{services, *m_options, m_settings, m_items, m_taskIdToUUID, m_runs, m_notifications,
                [this] { scheduleChanged(); }} {
    m_ytDLPHelperStatus.displayName = QStringLiteral("tarvio_helper");
    m_ytDLPJSRuntimeStatus.displayName = QStringLiteral("deno");

    // The engines, with what they report going through the relays to this manager.
    m_downloadEngine = std::make_unique<DownloadEngine>(services, *m_httpEvents);
    if (m_options->httpTiming)
        m_downloadEngine->setTiming(*m_options->httpTiming);
    m_aria2cRPCDownloader =
        std::make_unique<Aria2cRPCDownloader>(services, *m_aria2Events, m_options->aria2Config, m_aria2Events.get());
    m_fragmentEngine = std::make_unique<FragmentDownloadEngine>(services, *m_fragmentEvents, 10);
    if (m_options->fragmentTiming)
        m_fragmentEngine->setTiming(*m_options->fragmentTiming);
    m_externalEngine = std::make_unique<ExternalDownloadEngine>(services, *m_externalEvents);
    if (m_options->externalTiming)
        m_externalEngine->setTiming(*m_options->externalTiming);

    m_torrents = std::make_unique<TorrentIntake>(
        m_context, *m_aria2cRPCDownloader,
        TorrentIntake::Hooks{
            .selectionChanged = [this] { announce(&DownloadManager::torrentSelectionChanged); },
            .insertTask = [this](const DownloadTaskRecord &values) { return m_creator->insertTaskOrReport(values); },
            .markTaskFailed = [this](qint64 taskId, const QUuid &itemId, const TaskFailureReason &reason,
                                     bool keepStage) { m_runner->markItemFailed(taskId, itemId, reason, keepStage); },
            .showInputError =
                [this](const QString &message) {
                    setParseError(message);
                    setShowPreviewSheet(true);
                },
        });

    m_creator = std::make_unique<TaskCreator>(
        m_context,
        TaskCreator::Hooks{
            .scheduleDownloads = [this] { scheduleDownloads(); },
            .persistMergeInfo = [this](qint64 taskId, const AudioInfo &info) { persistMergeInfo(taskId, info); },
            .restoreMergeInfo = [this](qint64 taskId, const AudioInfo &info) { restoreMergeInfo(taskId, info); },
            .resumeSubtitlePostprocessIfNeeded =
                [this](qint64 taskId, const DownloadTaskRecord &record) { m_finisher->resumeSubtitlePostprocessIfNeeded(taskId, record); },
            .creationFailed = [this](const QString &reason) { emit taskCreationFailed(reason); },
            .storeUnreadable =
                [this](const QString &problem) {
                    m_storeProblem = problem;
                    announce(&DownloadManager::storeProblemChanged);
                },
            .videoPreview = [this]() -> const std::optional<ParsedVideoInfo> & { return m_parsedVideoInfo; },
            .setVideoPreview = [this](std::optional<ParsedVideoInfo> info) { setParsedVideoInfo(std::move(info)); },
            .filePreview = [this]() -> const std::optional<DirectHTTPFileMetadata> & { return m_parsedHTTPFileInfo; },
            .setFilePreview = [this](std::optional<DirectHTTPFileMetadata> info) { setParsedHTTPFileInfo(std::move(info)); },
            .setShowPreviewSheet = [this](bool show) { setShowPreviewSheet(show); },
            .setParseError = [this](std::optional<QString> error) { setParseError(std::move(error)); },
        });

    m_operations = std::make_unique<TaskOperations>(
        m_context, *m_downloadEngine, *m_aria2cRPCDownloader, *m_fragmentEngine, *m_externalEngine,
        TaskOperations::Hooks{
            .fetchRecord = [this](qint64 taskId) { return m_runner->fetchRecord(taskId); },
            .pathInDownloadFolder = [this](const QString &fileName) { return m_creator->pathInDownloadFolder(fileName); },
            .handleAddUrl = [this](const QString &text, const QString &source) { handleAddUrl(text, source); },
            .resumeSubtitlePostprocessIfNeeded =
                [this](qint64 taskId, const DownloadTaskRecord &record) {
                    m_finisher->resumeSubtitlePostprocessIfNeeded(taskId, record);
                },
            .scheduleDownloads = [this] { scheduleDownloads(); },
            .deselect =
                [this](const QUuid &itemId) {
                    if (m_selectedItems.remove(itemId))
                        announce(&DownloadManager::selectedItemsChanged);
                },
            .clearSelection =
                [this] {
                    if (m_selectedItems.isEmpty())
                        return;
                    m_selectedItems.clear();
                    announce(&DownloadManager::selectedItemsChanged);
                },
            .deleteFilesPromptChanged = [this] { announce(&DownloadManager::deleteFilesPromptChanged); },
            .openFailed = [this](const QString &path, bool openerMissing) { emit openFailed(path, openerMissing); },
        });

    // The parts that carry tasks, with what they ask of this manager.
    TaskFinisher::Hooks finisherHooks;
    finisherHooks.fetchRecord = [this](qint64 taskId) { return m_runner->fetchRecord(taskId); };
    finisherHooks.isCurrentRun = [this](qint64 taskId, quint64 generation) { return m_runner->isCurrentRun(taskId, generation); };
    finisherHooks.markItemFailed = [this](qint64 taskId, const QUuid &itemId, const TaskFailureReason &reason,
                                          bool keepStage) { m_runner->markItemFailed(taskId, itemId, reason, keepStage); };
    finisherHooks.scheduleDownloads = [this] { scheduleDownloads(); };
    finisherHooks.updateMergePhase = [this](qint64 taskId, MediaPhase phase) { updateMergePhase(taskId, phase); };
    finisherHooks.dispatchDownloadExecution = [this](EnginePhase phase, std::optional<DownloadTaskRecord> record,
                                                     quint64 generation) {
        m_runner->dispatchDownloadExecution({std::move(phase), std::move(record), generation});
    };
    finisherHooks.directRequestProfile = [this](const std::optional<DownloadTaskRecord> &record, bool preferAudio,
                                                const QString &downloadUrl) {
        return m_runner->directRequestProfile(record, preferAudio, downloadUrl);
    };
    finisherHooks.buildRequestProfile = [this](const QString &siteName, const QString &pageUrl, const QString &url,
                                               const std::optional<VideoStreamFormat> &format) {
        return TaskCreator::buildRequestProfile(siteName, pageUrl, url, format);
    };
    finisherHooks.resolveStoredSelection = &TaskRunner::resolveStoredSelection;
    m_finisher = std::make_unique<TaskFinisher>(m_context, *m_postProcessor, std::move(finisherHooks));

    ParseFlow::Hooks parseHooks;
    parseHooks.isParsing = [this] { return m_isParsing; };
    parseHooks.setParsing = [this](bool parsing) { setParsing(parsing); };
    parseHooks.setParseError = [this](std::optional<QString> error) { setParseError(std::move(error)); };
    parseHooks.parseSteps = [this] { return m_parseSteps; };
    parseHooks.setParseSteps = [this](QStringList steps) { setParseSteps(std::move(steps)); };
    parseHooks.previews = [this] {
        return ParseFlow::Previews{m_parsedVideoInfo, m_parsedHTTPFileInfo, m_parsedCollectionPlan};
    };
    parseHooks.setPreviews = [this](ParseFlow::Previews previews) {
        setPreviews(std::move(previews.video), std::move(previews.httpFile), std::move(previews.collectionPlan));
    };
    parseHooks.clearPreviews = [this] { clearPreviews(); };
    parseHooks.showPreviewSheet = [this] { return m_showPreviewSheet; };
    parseHooks.setShowPreviewSheet = [this](bool show) { setShowPreviewSheet(show); };
    parseHooks.showLoginPrompt = [this] { return m_showLoginPrompt; };
    parseHooks.loginSiteName = [this] { return m_loginSiteName; };
    parseHooks.loginSiteUrl = [this] { return m_loginSiteUrl; };
    parseHooks.setLoginPrompt = [this](bool show, const QString &site, const QString &loginUrl) {
        setLoginPrompt(show, site, loginUrl);
    };
    parseHooks.setCurrentRawInput = [this](const QString &input, const std::optional<QString> &source) {
        setCurrentRawInput(input, source);
    };
    parseHooks.setCollectionImportProgress = [this](const std::optional<SiteCollectionImportProgress> &progress) {
        setCollectionImportProgress(progress);
    };
    parseHooks.collectionImportRunningChanged = [this] { announce(&DownloadManager::collectionImportRunningChanged); };
    parseHooks.handleMagnetLink = [this](const QString &url) { m_torrents->handleMagnetLink(url); };
    parseHooks.handleTorrentURL = [this](const QString &url) { m_torrents->handleTorrentURL(url); };
    parseHooks.enqueueDownloadFromRequest = [this](const ParsedVideoInfo &info,
                                                   const DownloadTaskCreationRequest &request,
                                                   const QString &rawInput) {
        m_creator->enqueueDownloadFromRequest(info, request, rawInput);
    };
    m_parseFlow = std::make_unique<ParseFlow>(m_context, std::move(parseHooks), m_alive);

    TaskRunner::Hooks runnerHooks;
    runnerHooks.scheduleDownloads = [this] { scheduleDownloads(); };
    runnerHooks.handleMagnetFailure = [this](qint64 taskId, const EngineFailure &failure) {
        return m_torrents->handleMagnetFailure(taskId, failure);
    };
    runnerHooks.resumeSubtitlePostprocessIfNeeded = [this](qint64 taskId, const DownloadTaskRecord &record) {
        m_finisher->resumeSubtitlePostprocessIfNeeded(taskId, record);
    };
    runnerHooks.handleMediaOutputReady = [this](qint64 taskId, const QString &filePath, const QString &hash,
                                                const QString &expectedFileName) {
        m_finisher->handleMediaOutputReady(taskId, filePath, hash, expectedFileName);
    };
    runnerHooks.executeMergedPostProcess = [this](qint64 taskId, const QUuid &itemId, const AudioInfo &merge,
                                                  bool notifyOnFailure) {
        m_finisher->executeMergedPostProcess(taskId, itemId, merge, notifyOnFailure);
    };
    runnerHooks.updateMergePhase = [this](qint64 taskId, MediaPhase phase) { updateMergePhase(taskId, phase); };
    runnerHooks.persistMergeInfo = [this](qint64 taskId, const AudioInfo &info) { persistMergeInfo(taskId, info); };
    runnerHooks.persistSubtitleTrack = [this](qint64 taskId, const std::optional<SubtitleTrack> &track) {
        m_finisher->persistSubtitleTrack(taskId, track);
    };
    runnerHooks.pathInDownloadFolder = [this](const QString &fileName) { return m_creator->pathInDownloadFolder(fileName); };
    runnerHooks.buildRequestProfile = [this](const QString &siteName, const QString &pageUrl, const QString &url,
                                             const std::optional<VideoStreamFormat> &format) {
        return TaskCreator::buildRequestProfile(siteName, pageUrl, url, format);
    };
    m_runner = std::make_unique<TaskRunner>(
        m_context, TaskRunner::Engines{*m_downloadEngine, *m_fragmentEngine, *m_externalEngine, *m_aria2cRPCDownloader},
        std::move(runnerHooks));

    startUp();
}

DownloadManager::~DownloadManager() {
    // Reports and background results that arrive from now on find no manager.
    m_alive.reset();
    // The engines stop their tasks (without events) before the relays and maps go.
    m_externalEngine.reset();
    m_fragmentEngine.reset();
    m_aria2cRPCDownloader.reset();
    m_downloadEngine.reset();
}

void DownloadManager::startUp() {
    if (const auto &problem = m_services.taskStore->startupProblem())
        m_storeProblem = problem->description();
    loadSettings();
    syncAppleLanguagesPreference();
    VideoSiteFactory::registerAll();

    QList<DownloadTaskRecord> records;
    if (m_options->loadPersistedState)
        records = m_creator->loadTasksFromDatabase();
    if (m_options->restoreCollectionImportProgress.value_or(m_options->loadPersistedState))
        restoreCollectionImportProgressIfNeeded();
    if (m_options->prepareNotifications)
        m_notifications.refreshAuthorizationIfNeeded(m_settings.showNotifications, false);

    if (!m_options->loadPersistedState)
        return;
    if (m_settings.autoStart) {
        m_creator->recoverPostprocessTasksAfterLaunch(records);
        scheduleDownloads();
    }
    const bool hasMagnet = std::any_of(items().cbegin(), items().cend(), [](const DownloadItem &item) {
        return item.siteName == QStringLiteral("magnet");
    });
    if (hasMagnet) {
        // Stored magnets need the daemon whether or not they start now; its start blocks.
        platform::dispatchGlobal([alive = std::weak_ptr(m_alive), engine = m_aria2cRPCDownloader.get()] {
            if (alive.expired())
                return;
            if (engine->ensureDaemonRunning())
                logLine(QStringLiteral("[Tarvio] 启动 aria2c 守护进程以恢复磁力下载"));
        });
    }
}

// MARK: - Settings

void DownloadManager::loadSettings() {
    m_settings = ManagerSettings::load(m_services);
    m_aria2cRPCDownloader->setUserDownloadPath(m_settings.downloadPath);
    m_aria2cAvailable = m_aria2cRPCDownloader->findBinary().has_value();
}

void DownloadManager::writeSetting(const QString &key, const QJsonValue &value) {
    if (value.isUndefined())
        m_services.settings->remove(key);
    else
        m_services.settings->setValue(key, value);
}

void DownloadManager::announce(Signal signal) {
    emit(this->*signal)();
    scheduleChanged();
}

void DownloadManager::scheduleChanged() {
    if (m_changedScheduled)
        return;
    m_changedScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_changedScheduled = false;
        emit changed();
    });
}

// Most setters only assign, write their key and announce the change.
template <typename T>
void DownloadManager::updateSetting(T &member, const T &value, const char *key, Signal signal) {
    if (member == value)
        return;
    member = value;
    writeSetting(QLatin1String(key), settingValue(value));
    announce(signal);
}

void DownloadManager::setRecentDownloadPaths(const QStringList & paths) {
    updateSetting(m_settings.recentDownloadPaths, paths, "recentDownloadPaths", &DownloadManager::recentDownloadPathsChanged);
}
void DownloadManager::setMaxConnections(int count) {
    updateSetting(m_settings.maxConnections, count, "maxConnections", &DownloadManager::maxConnectionsChanged);
}
void DownloadManager::setAutoStart(bool on) {
    updateSetting(m_settings.autoStart, on, "autoStart", &DownloadManager::autoStartChanged);
}
void DownloadManager::setDeleteFilesOnRemove(bool on) {
    updateSetting(m_settings.deleteFilesOnRemove, on, "deleteFilesOnRemove", &DownloadManager::deleteFilesOnRemoveChanged);
}
void DownloadManager::setAppTheme(const QString & theme) {
    updateSetting(m_settings.appTheme, theme, "appTheme", &DownloadManager::appThemeChanged);
}
void DownloadManager::setAutoRetry(bool on) {
    updateSetting(m_settings.autoRetry, on, "autoRetry", &DownloadManager::autoRetryChanged);
}
void DownloadManager::setMaxRetryAttempts(int attempts) {
    updateSetting(m_settings.maxRetryAttempts, attempts, "maxRetryAttempts", &DownloadManager::maxRetryAttemptsChanged);
}
void DownloadManager::setEnableDragDrop(bool on) {
    updateSetting(m_settings.enableDragDrop, on, "enableDragDrop", &DownloadManager::enableDragDropChanged);
}
void DownloadManager::setEnableClipboardDetect(bool on) {
    updateSetting(m_settings.enableClipboardDetect, on, "enableClipboardDetect", &DownloadManager::enableClipboardDetectChanged);
}
void DownloadManager::setUseAria2c(bool on) {
    updateSetting(m_settings.useAria2c, on, "useAria2c", &DownloadManager::useAria2cChanged);
}
void DownloadManager::setEnableAutoBrowserCookie(bool on) {
    updateSetting(m_settings.enableAutoBrowserCookie, on, "enableAutoBrowserCookie", &DownloadManager::enableAutoBrowserCookieChanged);
}
void DownloadManager::setUseProxy(bool on) {
    updateSetting(m_settings.useProxy, on, "useProxy", &DownloadManager::useProxyChanged);
}
void DownloadManager::setProxyType(const QString & type) {
    updateSetting(m_settings.proxyType, type, "proxyType", &DownloadManager::proxyTypeChanged);
}
void DownloadManager::setProxyServer(const QString & server) {
    updateSetting(m_settings.proxyServer, server, "proxyServer", &DownloadManager::proxyServerChanged);
}
void DownloadManager::setProxyPort(const QString & port) {
    updateSetting(m_settings.proxyPort, port, "proxyPort", &DownloadManager::proxyPortChanged);
}
void DownloadManager::setProxyUsername(const QString & user) {
    updateSetting(m_settings.proxyUsername, user, "proxyUsername", &DownloadManager::proxyUsernameChanged);
}
void DownloadManager::setDefaultVideoFormat(const QString & format) {
    updateSetting(m_settings.defaultVideoFormat, format, "defaultVideoFormat", &DownloadManager::defaultVideoFormatChanged);
}
void DownloadManager::setDefaultQuality(const QString & quality) {
    updateSetting(m_settings.defaultQuality, quality, "defaultQuality", &DownloadManager::defaultQualityChanged);
}
void DownloadManager::setDefaultSubtitle(const QString & subtitle) {
    updateSetting(m_settings.defaultSubtitle, subtitle, "defaultSubtitle", &DownloadManager::defaultSubtitleChanged);
}
void DownloadManager::setDefaultAudioTrack(const QString & track) {
    updateSetting(m_settings.defaultAudioTrack, track, "defaultAudioTrack", &DownloadManager::defaultAudioTrackChanged);
}
void DownloadManager::setDefaultCoverFormat(const QString & format) {
    updateSetting(m_settings.defaultCoverFormat, format, "defaultCoverFormat", &DownloadManager::defaultCoverFormatChanged);
}
void DownloadManager::setPreferredClientHint(const QString & hint) {
    updateSetting(m_settings.preferredClientHint, hint, "preferredClientHint", &DownloadManager::preferredClientHintChanged);
}

void DownloadManager::setDownloadPath(const QString &path) {
    if (m_settings.downloadPath == path)
        return;
    m_settings.downloadPath = path;
    writeSetting(QStringLiteral("downloadPath"), path);
    m_aria2cRPCDownloader->setUserDownloadPath(path);
    announce(&DownloadManager::downloadPathChanged);
    addToRecentPaths(path);
}

void DownloadManager::setShowNotifications(bool on) {
    if (m_settings.showNotifications == on)
        return;
    m_settings.showNotifications = on;
    writeSetting(QStringLiteral("showNotifications"), on);
    announce(&DownloadManager::showNotificationsChanged);
    m_notifications.refreshAuthorizationIfNeeded(on, true);
}

void DownloadManager::setInterfaceLanguage(const QString &language) {
    if (m_settings.interfaceLanguage == language)
        return;
    m_settings.interfaceLanguage = language;
    writeSetting(QStringLiteral("interfaceLanguage"), language);
    syncAppleLanguagesPreference();
    announce(&DownloadManager::interfaceLanguageChanged);
}

void DownloadManager::setSpeedLimit(const QString &text) {
    const QString trimmed = text.trimmed();
    if (m_settings.speedLimit == trimmed && trimmed == text)
        return;
    m_settings.speedLimit = trimmed;
    writeSetting(QStringLiteral("speedLimit"), trimmed.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(trimmed));
    announce(&DownloadManager::speedLimitChanged);
}

void DownloadManager::setProxyPassword(const QString &password) {
    if (m_settings.proxyPassword == password)
        return;
    m_settings.proxyPassword = password;
    const QString account = QString::fromLatin1(kProxyPasswordAccount);
    if (password.isEmpty())
        m_services.secrets->remove(account);
    else
        m_services.secrets->write(account, password);
    announce(&DownloadManager::proxyPasswordChanged);
}

qint64 DownloadManager::speedLimitBytesPerSecForDownloads() const { return m_settings.speedLimitBytesPerSec(); }

void DownloadManager::addToRecentPaths(const QString &path) {
    if (path.isEmpty())
        return;
    QStringList paths = m_settings.recentDownloadPaths;
    paths.removeAll(path);
    paths.prepend(path);
    while (paths.size() > kRecentPathsKept)
        paths.removeLast();
    setRecentDownloadPaths(paths);
}

void DownloadManager::syncAppleLanguagesPreference() {
    if (m_settings.interfaceLanguage == QStringLiteral("system"))
        m_services.settings->remove(QStringLiteral("AppleLanguages"));
}

DownloadParsePolicy DownloadManager::buildParsePolicy(const QString &siteName, const std::optional<QString> &url) const {
    return tarvio::buildParsePolicy(siteName, url, m_settings.preferredClientHint);
}

// MARK: - View state

void DownloadManager::setSelectedItems(QSet<QUuid> ids) {
    if (m_selectedItems == ids)
        return;
    m_selectedItems = std::move(ids);
    announce(&DownloadManager::selectedItemsChanged);
}

void DownloadManager::setSearchFilters(SearchFilters filters) {
    if (m_searchFilters == filters)
        return;
    m_searchFilters = std::move(filters);
    announce(&DownloadManager::searchFiltersChanged);
}

void DownloadManager::setShowSearchSheet(bool show) {
    if (m_showSearchSheet == show)
        return;
    m_showSearchSheet = show;
    announce(&DownloadManager::showSearchSheetChanged);
}

void DownloadManager::setShowPreviewSheet(bool show) {
    if (m_showPreviewSheet == show)
        return;
    m_showPreviewSheet = show;
    announce(&DownloadManager::showPreviewSheetChanged);
}

void DownloadManager::setHelperStatuses(YTDLPJSONBridge::HelperStatus helper, YTDLPJSONBridge::HelperStatus jsRuntime) {
    m_ytDLPHelperStatus = std::move(helper);
    m_ytDLPJSRuntimeStatus = std::move(jsRuntime);
    announce(&DownloadManager::helperStatusChanged);
}

// MARK: - Texts

// MARK: - Quit

void DownloadManager::prepareForQuit() {
    // A parse is not taken up again at the next launch: its extractor is told to end now.
    m_parseFlow->stopParsingForQuit();
    // The progress gathered since the last once-a-second write is the resume point of the next
    // launch: it goes to the store now, not a second late.
    m_runner->flushPendingProgress();
    QList<qint64> running;
    for (const DownloadItem &item : m_items.items()) {
        if (item.state == DownloadState::downloading && item.dbId)
            running.append(*item.dbId);
    }
    m_downloadEngine->pauseAll();
    m_fragmentEngine->pauseAll();
    m_externalEngine->pauseAll();
    m_aria2cRPCDownloader->pauseAll();
    m_aria2cRPCDownloader->shutdownBeforeExit();
    // Post-processing stops too, running and waiting runs alike: a quit is not held up by it, and
    // the next launch post-processes those tasks again from what is on disk.
    m_runs.forEach([](qint64, TaskRun &run) {
        if (run.postprocess)
            run.postprocess->cancel();
    });
    m_postProcessor->stopAll();
    // An engine records a paused task as "paused", which a launch keeps for the user to start.
    // A quit is no pause of the user's: what was downloading stays so on record, and the next
    // launch starts it again when resume at launch is on.
    DatabaseManager &store = *m_services.taskStore;
    const bool batched = store.beginBatch().has_value();
    for (const qint64 taskId : running)
        (void)store.updateStatus(taskId, rawValue(DownloadState::downloading));
    if (batched)
        (void)store.commitBatch();
}

// --- Torrent intake ---

bool DownloadManager::showTorrentFileSelection() const { return m_torrents->showTorrentFileSelection(); }
PendingTorrentSelection *DownloadManager::pendingTorrentSelection() const {
    return m_torrents->pendingTorrentSelection();
}
void DownloadManager::handleMagnetAdded(qint64 taskId) { m_torrents->handleMagnetAdded(taskId); }
void DownloadManager::handleMagnetMetadataResolved(qint64 taskId, const QList<TorrentFileInfo> &files,
                                                   const PendingTorrentSelection::Completion &completion) {
    m_torrents->handleMagnetMetadataResolved(taskId, files, completion);
}

// --- Task creation and launch restore ---

void DownloadManager::enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                                 const QString &rawInput) {
    m_creator->enqueueDownloadFromRequest(info, request, rawInput);
}
void DownloadManager::startHTTPFileDownloadFromPreview(const QString &fileName) {
    m_creator->startHTTPFileDownloadFromPreview(fileName);
}

// --- task operations ---

QString DownloadManager::resolvedOutputPath(const DownloadItem &item) const { return m_operations->resolvedOutputPath(item); }
void DownloadManager::showItemInFinder(const DownloadItem &item) { m_operations->showItemInFinder(item); }
void DownloadManager::openDownloadedFile(const DownloadItem &item) { m_operations->openDownloadedFile(item); }
void DownloadManager::startItem(const QUuid &itemId) { m_operations->startItem(itemId); }
void DownloadManager::pauseItem(const QUuid &itemId) { m_operations->pauseItem(itemId); }
void DownloadManager::startAll() { m_operations->startAll(); }
void DownloadManager::pauseAll() { m_operations->pauseAll(); }
void DownloadManager::removeItem(const QUuid &itemId) { m_operations->removeItem(itemId); }
void DownloadManager::removeAllItems() { m_operations->removeAllItems(); }
void DownloadManager::confirmPendingRemoval(bool deleteFiles) { m_operations->confirmPendingRemoval(deleteFiles); }
void DownloadManager::cancelPendingRemoval() { m_operations->cancelPendingRemoval(); }
bool DownloadManager::showDeleteFilesPrompt() const { return m_operations->showDeleteFilesPrompt(); }
QString DownloadManager::deleteFilesPromptTitle() const { return m_operations->deleteFilesPromptTitle(); }
QString DownloadManager::deleteFilesPromptMessage() const { return m_operations->deleteFilesPromptMessage(); }
const std::optional<DownloadManager::PendingRemovalAction> &DownloadManager::pendingRemovalAction() const {
    return m_operations->pendingRemovalAction();
}
void DownloadManager::setPendingRemovalAction(std::optional<PendingRemovalAction> action) {
    m_operations->setPendingRemovalAction(std::move(action));
}
void DownloadManager::setShowDeleteFilesPrompt(bool show) { m_operations->setShowDeleteFilesPrompt(show); }

// --- Task finisher ---

void DownloadManager::handleMainDownloadCompletion(qint64 taskId, const QString &filePath, const QString &sha256,
                                                   bool isFragmentCompletion) {
    m_finisher->handleMainDownloadCompletion(taskId, filePath, sha256, isFragmentCompletion);
}

// --- parse flow ---

void DownloadManager::handleAddUrl(const QString &text, const QString &source) {
    m_parseFlow->handleAddUrl(text, source);
}
void DownloadManager::proceedAfterLogin() { m_parseFlow->proceedAfterLogin(); }
void DownloadManager::skipLogin() { m_parseFlow->skipLogin(); }
void DownloadManager::cancelCurrentParse(bool clearPreview) { m_parseFlow->cancelCurrentParse(clearPreview); }
void DownloadManager::setWebLoginPresenter(WebLoginPresenter presenter) {
    m_parseFlow->setWebLoginPresenter(std::move(presenter));
}
void DownloadManager::startCollectionImportFromPreview(const std::optional<QSet<QString>> &selectedIDs) {
    m_parseFlow->startCollectionImportFromPreview(selectedIDs);
}
void DownloadManager::continueCollectionImportIfNeeded() { m_parseFlow->continueCollectionImportIfNeeded(); }
void DownloadManager::retryCollectionImportFailures() { m_parseFlow->retryCollectionImportFailures(); }
bool DownloadManager::isCollectionImportRunning() const { return m_parseFlow->isCollectionImportRunning(); }
void DownloadManager::restoreCollectionImportProgressIfNeeded() {
    m_parseFlow->restoreCollectionImportProgressIfNeeded();
}
void DownloadManager::setClipboardReader(std::function<std::optional<QString>()> reader) {
    m_parseFlow->setClipboardReader(std::move(reader));
}
void DownloadManager::clipboardDidChange() { m_parseFlow->clipboardDidChange(); }
void DownloadManager::checkClipboardForVideoUrl() { m_parseFlow->checkClipboardForVideoUrl(); }

// --- task runner ---

void DownloadManager::startItemDownload(const DownloadItem &item) { m_runner->startItemDownload(item); }
void DownloadManager::handleEngineProgress(EngineKind kind, const DownloadProgress &progress) {
    m_runner->handleEngineProgress(kind, progress);
}
void DownloadManager::handleEngineFailure(EngineKind kind, qint64 taskId, const EngineFailure &failure) {
    m_runner->handleEngineFailure(kind, taskId, failure);
}
void DownloadManager::markItemFailed(qint64 dbId, const QUuid &itemId, const TaskFailureReason &reason,
                                     bool keepStage) {
    m_runner->markItemFailed(dbId, itemId, reason, keepStage);
}
void DownloadManager::applyFreshUrls(qint64 dbId, const QUuid &itemId, const ParsedVideoInfo &info,
                                     const VideoSiteHandlerPtr &handler) {
    m_runner->applyFreshUrls(dbId, itemId, info, handler);
}
std::optional<DownloadResolvedMatch> DownloadManager::resolveStoredSelection(const ParsedVideoInfo &info, const DownloadTaskRecord &record) { return TaskRunner::resolveStoredSelection(info, record); }

} // namespace tarvio
