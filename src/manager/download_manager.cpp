// The manager's state, its settings and its start-up.
#include "manager/download_manager.h"

#include "manager/finish/task_finisher.h"
#include "manager/intake/parse_flow.h"
#include "manager/intake/task_creator.h"
#include "manager/intake/torrent_intake.h"
#include "manager/operations/task_operations.h"
#include "manager/relay/engine_event_relay.h"
#include "manager/run/built_in_engines.h"
#include "manager/run/task_runner.h"
#include "manager/state/download_manager_options.h"
#include "torrent/aria2c_rpc_downloader.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"

#include <QTimer>

namespace tarvio {
namespace {

using platform::logLine;

} // namespace

bool SearchFilters::isActive() const {
    return !url.isEmpty() || !title.isEmpty() || !fileName.isEmpty() || !author.isEmpty() || !site.isEmpty();
}

DownloadManager::DownloadManager(const CoreServices &services, QObject *parent)
    : DownloadManager(services, Options{}, parent) {}

DownloadManager::DownloadManager(const CoreServices &services, const Options &options, QObject *parent)
    : QObject(parent), m_services(services), m_options(std::make_unique<const Options>(options)),
      m_notifications(services.notifier), m_postProcessor(std::make_unique<PostProcessOrchestrator>(services)),
      m_settings(services),
      m_tasks(TaskOutlets{services.taskStore.get(), &m_items, [this] { scheduleChanged(); },
                          [this](const QString &title, const QString &body) {
                              m_notifications.sendNotification(m_settings.values().showNotifications, title, body);
                          }}),
      m_context{services, *m_options, m_settings.values(), m_items, m_tasks, m_notifications,
                [this] { scheduleChanged(); }} {
    m_ytDLPHelperStatus.displayName = QStringLiteral("tarvio_helper");
    m_ytDLPJSRuntimeStatus.displayName = QStringLiteral("deno");

    // The engines, with what they report going through the relays to the parts: the
    // application's own, then those the options add.
    std::vector<EngineFactory> factories = builtInEngines();
    factories.insert(factories.end(), m_options->extraEngines.cbegin(), m_options->extraEngines.cend());
    for (const EngineFactory &make : factories) {
        auto relay = std::make_unique<EngineEventRelay>();
        m_engines.add(make(EngineSetup{services, *m_options, *relay, *relay}));
        m_relays.push_back(std::move(relay));
    }

    makeParts();
    startUp();
}

void DownloadManager::makeParts() {
    m_finisher = std::make_unique<TaskFinisher>(m_context, *m_postProcessor);
    m_runner = std::make_unique<TaskRunner>(m_context, m_engines, *m_finisher);
    m_creator = std::make_unique<TaskCreator>(m_context, *m_runner, m_newTaskRefusals);
    m_torrents = std::make_unique<TorrentIntake>(m_context, *m_engines.find<Aria2cRPCDownloader>(), *m_creator,
                                                 *m_runner, m_torrentPrompt);
    m_parseFlow = std::make_unique<ParseFlow>(m_context, *m_creator, *m_torrents);
    m_operations = std::make_unique<TaskOperations>(m_context, m_engines,
                                                    TaskOperations::Parts{*m_runner, *m_finisher, *m_parseFlow});

    const EngineEventRelay::Parts relayed{*m_runner, *m_finisher, *m_torrents};
    size_t index = 0;
    m_engines.forEach([&](EngineRegistration &engine) {
        m_relays[index++]->connect(engine, relayed);
    });

    connect(m_creator.get(), &TaskCreator::storeUnreadable, this, [this](const QString &detail) {
        m_storeProblem = TaskReadFailure{detail};
        announce(&DownloadManager::storeProblemChanged);
    });
    connect(m_torrents.get(), &TorrentIntake::inputRefused, m_parseFlow.get(), &ParseFlow::showInputError);

    connect(m_operations.get(), &TaskOperations::itemRemoved, this, [this](const QUuid &itemId) {
        if (m_selectedItems.remove(itemId))
            announce(&DownloadManager::selectedItemsChanged);
    });
    connect(m_operations.get(), &TaskOperations::allItemsRemoved, this, [this] { setSelectedItems({}); });
}

DownloadManager::~DownloadManager() {
    // Background work that comes back from now on finds no manager.
    m_alive.reset();
    // The engines stop their tasks (without events) before the relays and the parts go.
    m_engines.clear();
}

void DownloadManager::startUp() {
    if (const auto &problem = m_services.taskStore->startupProblem())
        m_storeProblem = *problem;
    loadSettings();
    VideoSiteFactory::registerAll();

    QList<DownloadTaskRecord> records;
    if (m_options->loadPersistedState)
        records = m_creator->loadTasksFromDatabase();
    if (m_options->restoreCollectionImportProgress.value_or(m_options->loadPersistedState))
        m_parseFlow->restoreCollectionImportProgressIfNeeded();
    if (m_options->prepareNotifications)
        m_notifications.refreshAuthorizationIfNeeded(m_settings.showNotifications(), false);

    if (!m_options->loadPersistedState)
        return;
    if (m_settings.autoStart()) {
        m_finisher->recoverPostprocessTasksAfterLaunch(records);
        m_runner->scheduleDownloads();
    }
    const bool hasMagnet = std::any_of(items().cbegin(), items().cend(), [](const DownloadItem &item) {
        return item.siteName == QStringLiteral("magnet");
    });
    if (hasMagnet) {
        // Stored magnets need the daemon whether or not they start now; its start blocks.
        platform::dispatchGlobal([alive = m_alive.weak(), engine = m_engines.find<Aria2cRPCDownloader>()] {
            if (alive.expired())
                return;
            if (engine->ensureDaemonRunning())
                logLine(QStringLiteral("[Tarvio] 启动 aria2c 守护进程以恢复磁力下载"));
        });
    }
}

// MARK: - Settings

void DownloadManager::loadSettings() {
    Aria2cRPCDownloader *aria2 = m_engines.find<Aria2cRPCDownloader>();
    m_settings.load(aria2->findBinary().has_value());
    aria2->setUserDownloadPath(m_settings.downloadPath());
    // What the engines and the notices take from the settings follows them.
    connect(&m_settings, &DownloadSettings::downloadPathChanged, this,
            [this, aria2] { aria2->setUserDownloadPath(m_settings.downloadPath()); });
    connect(&m_settings, &DownloadSettings::showNotificationsChanged, this,
            [this] { m_notifications.refreshAuthorizationIfNeeded(m_settings.showNotifications(), true); });
    connect(&m_settings, &DownloadSettings::anyChanged, this, &DownloadManager::scheduleChanged);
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

void DownloadManager::setHelperStatuses(YTDLPJSONBridge::HelperStatus helper, YTDLPJSONBridge::HelperStatus jsRuntime) {
    m_ytDLPHelperStatus = std::move(helper);
    m_ytDLPJSRuntimeStatus = std::move(jsRuntime);
    announce(&DownloadManager::helperStatusChanged);
}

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
    // Every engine pauses its tasks and lets go of what it runs (aria2 stops its daemon).
    m_engines.quitAll();
    // Post-processing stops too, running and waiting runs alike: a quit is not held up by it, and
    // the next launch post-processes those tasks again from what is on disk.
    m_tasks.forEach([](Task &task) {
        if (task.run.postprocess)
            task.run.postprocess->cancel();
    });
    m_postProcessor->stopAll();
    // An engine records a paused task as "paused", which a launch keeps for the user to start.
    // A quit is no pause of the user's: what was downloading stays so on record, and the next
    // launch starts it again when resume at launch is on.
    DatabaseManager &store = *m_services.taskStore;
    const bool batched = store.beginBatch().has_value();
    for (const qint64 taskId : running)
        m_tasks.of(taskId).transition({.state = DownloadState::downloading, .stateToRow = false});
    if (batched)
        (void)store.commitBatch();
}

} // namespace tarvio
