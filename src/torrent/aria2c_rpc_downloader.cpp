#include "torrent/aria2c_rpc_downloader.h"

#include "engines/download_request_headers.h"
#include "engines/download_request_redirect_delegate.h"
#include "platform/http_client.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"
#include "storage/download_item.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"
#include "torrent/aria2c_events.h"
#include "torrent/aria2c_proxy_options.h"
#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tarvio {

using platform::logLine;

namespace {

// A run's work item waits in slices of this length for its run to end (each slice only sleeps
// again).
constexpr auto kRunWaitSlice = std::chrono::hours(1);
// How long a removal with files waits for aria2 to let go of the download, and how often it looks.
constexpr auto kReleaseWait = std::chrono::seconds(10);
constexpr auto kReleasePoll = std::chrono::milliseconds(200);
// The most a look at where a download's redirects lead may take, in milliseconds.
constexpr int kRedirectLookupTimeoutMs = 30'000;

QString folderOf(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : (slash == 0 ? QStringLiteral("/") : path.left(slash));
}

QString lastComponentOf(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString describePlan(const DownloadExecutionPlan &plan) {
    return std::visit(
        [](const auto &p) -> QString {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, ProgressiveDownloadPlan>)
                return QStringLiteral("progressive(url=%1, output=%2, connections=%3)")
                    .arg(p.url, p.outputPath)
                    .arg(p.maxConnections);
            else if constexpr (std::is_same_v<T, MagnetDownloadPlan>)
                return QStringLiteral("torrent(url=%1, output=%2)").arg(p.url, p.outputPath);
            else if constexpr (std::is_same_v<T, ExternalDownloadPlan>)
                return QStringLiteral("external(url=%1)").arg(p.url);
            else
                return QStringLiteral("fragment");
        },
        plan);
}

// The daemon could not be made to run: a missing aria2c is toolMissing ("未找到外部工具:
// aria2c"); a port held by another program is daemonPortTaken with the port as its message;
// every other reason is daemon, saying what went wrong.
EngineFailure daemonUnavailable(Aria2cDaemon::StartFailure failure, quint16 rpcPort) {
    using Code = EngineFailure::Code;
    const auto daemonFailure = [](const QString &text) { return EngineFailure{Code::daemon, text, text}; };
    switch (failure) {
    case Aria2cDaemon::StartFailure::toolMissing: {
        EngineFailure result = toEngineFailure(ExternalDownloadError::toolNotFound(QStringLiteral("aria2c")));
        result.detail = QStringLiteral("aria2c was not found");
        return result;
    }
    case Aria2cDaemon::StartFailure::launchFailed:
        return daemonFailure(L(QStringLiteral("engine.daemonLaunchFailed")));
    case Aria2cDaemon::StartFailure::notReady:
        return daemonFailure(L(QStringLiteral("engine.daemonNoAnswer")));
    case Aria2cDaemon::StartFailure::portTaken:
        return {Code::daemonPortTaken, QString::number(rpcPort),
                QStringLiteral("another program listens on the RPC port %1").arg(rpcPort)};
    case Aria2cDaemon::StartFailure::shuttingDown:
        return daemonFailure(L(QStringLiteral("engine.daemonShuttingDown")));
    }
    return daemonFailure(L(QStringLiteral("engine.daemonNoAnswer")));
}

std::optional<QString> infoHashOf(const Aria2cRPCClient::DownloadStatus &status) {
    if (status.infoHash && !status.infoHash->isEmpty())
        return status.infoHash;
    return std::nullopt;
}

} // namespace

// A run of this engine. The cancel that stops it is carried out by the run's own work item, once
// whatever the run was adding has been added; the cancels' tickets wait here until then.
struct Aria2cRPCDownloader::Run final : EngineRun {
    using EngineRun::EngineRun;

    std::mutex cancelLock;  // a leaf
    std::vector<Aria2cCancelOrder::Ticket> cancelTickets;
    // The work item has begun the cancel: a ticket that comes later is not carried out by it.
    bool cancelTaken = false;
};

Aria2cRPCDownloader::RunPtr Aria2cRPCDownloader::makeRun(qint64 taskId) {
    return std::make_shared<Run>(taskId);
}

Aria2cRPCDownloader::Aria2cRPCDownloader(const CoreServices &services, DownloadEvents &events, Aria2cDaemonConfig config,
                                         Aria2cEvents *aria2Events, Aria2cWaitLimits limits)
    : m_services(services),
      m_aria2Events(aria2Events),
      m_limits(limits),
      m_table(events),
      m_book(services.settings),
      m_poller(m_daemon, m_book, *this, m_lifetime, [&services] { return services.now(); }, limits.metadataTimeout),
      m_torrentSwitch(m_daemon, m_book, m_table, m_lifetime),
      m_daemon(services, std::move(config), m_lifetime,
               Aria2cDaemon::Hooks{
                   .pollTick = [this] { m_poller.pollOnce(); },
                   .sessionStarted = [this] { restoreSession(); },
                   .restartBegins = [this] { restartBegins(); },
                   .restarted = [this] { restarted(); },
                   .restartsExhausted = [this] { restartsExhausted(); },
               }) {}

Aria2cRPCDownloader::~Aria2cRPCDownloader() {
    m_lifetime.cancel();
    // No event from here on; the runs' work items return without touching aria2, whose
    // downloads stay for the next engine.
    m_table.stopAll();
    // Queued resolutions see the cancelled lifetime and return; a running one finishes its
    // call first.
    std::unique_ptr<platform::SerialQueue> metadataQueue;
    {
        std::lock_guard guard(m_metadataQueueLock);
        metadataQueue = std::move(m_metadataQueue);
    }
    metadataQueue.reset();
    stopDaemon();
    m_table.waitUntilIdle();
}

// --- Runs ---

void Aria2cRPCDownloader::runTask(const RunPtr &run, const std::function<void()> &begin) {
    run->waitForPredecessor();
    if (begin && !run->isStopped() && !m_lifetime.isCancelled())
        begin();
    // The run lives while aria2 holds its download. Its token is cancelled by a stop, and also
    // when the run has ended (see completeTask and failTask), which lets this item go.
    while (run->cancellation.sleepFor(kRunWaitSlice)) {
    }
    if (m_lifetime.isCancelled())
        return;
    switch (run->stopKind()) {
    case EngineRun::Stop::pause:
        pauseInAria2(run->taskId);
        break;
    case EngineRun::Stop::cancel: {
        // Every run in the table was made by makeRun().
        auto &own = static_cast<Run &>(*run);
        std::vector<Aria2cCancelOrder::Ticket> tickets;
        {
            std::lock_guard guard(own.cancelLock);
            own.cancelTaken = true;
            tickets.swap(own.cancelTickets);
        }
        cancelInAria2(run->taskId);
        for (const auto ticket : tickets)
            m_cancelOrder->carriedOut(ticket);
        break;
    }
    case EngineRun::Stop::none:
        break;
    }
}

Aria2cRPCDownloader::RunPtr Aria2cRPCDownloader::adoptRun(qint64 taskId) {
    RunPtr run = makeRun(taskId);
    if (!m_table.add(run))
        return m_table.find(taskId);
    m_table.spawn([this, run] { runTask(run, nullptr); }, run);
    return run;
}

bool Aria2cRPCDownloader::completeTask(qint64 taskId, const QString &filePath, const QString &sha256) {
    const auto run = m_table.find(taskId);
    if (!run)
        return false;
    const bool ended = m_table.complete(run, filePath, sha256);
    run->cancellation.cancel();
    return ended;
}

bool Aria2cRPCDownloader::failRun(const RunPtr &run, const EngineFailure &failure) {
    const bool ended = m_table.fail(run, failure);
    run->cancellation.cancel();
    return ended;
}

bool Aria2cRPCDownloader::failTask(qint64 taskId, const EngineFailure &failure) {
    const auto run = m_table.find(taskId);
    return run && failRun(run, failure);
}

void Aria2cRPCDownloader::releaseTask(qint64 taskId) {
    if (const auto run = m_table.find(taskId)) {
        m_table.release(run);
        run->cancellation.cancel();
    }
}

void Aria2cRPCDownloader::reportProgress(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status) {
    if (const auto run = m_table.find(taskId))
        m_table.progress(run, {taskId, status.completedBytes(), status.totalBytes(), status.speedBytes()});
}

std::vector<qint64> Aria2cRPCDownloader::runningTaskIds() const { return m_table.taskIds(); }

// --- The daemon ---

bool Aria2cRPCDownloader::ensureDaemonRunning() { return m_daemon.ensureRunning().has_value(); }

void Aria2cRPCDownloader::stopDaemon() {
    m_daemon.stop();
    m_book.forgetMetadataWaitTimes();
}

void Aria2cRPCDownloader::shutdownBeforeExit() {
    m_lifetime.cancel();
    m_table.stopAll();
    m_daemon.shutdownBeforeExit();
}

void Aria2cRPCDownloader::restoreSession() {
    if (m_lifetime.isCancelled())
        return;
    purgeBrokenAriaDownloads();
    restoreGIDMapping();
}

void Aria2cRPCDownloader::restartBegins() { m_book.keepBindingsForRestart(); }

void Aria2cRPCDownloader::restarted() {
    m_book.putBackKeptBindings();
    const auto bindings = m_book.bindings();
    for (const qint64 taskId : m_book.pendingMetadataTasks()) {
        if (const auto it = bindings.find(taskId); it != bindings.end())
            logLine(QStringLiteral("[Aria2cRPC] 自动重启后恢复元数据任务 taskId=%1 gid=%2").arg(taskId).arg(it->second));
    }
    if (m_aria2Events)
        m_aria2Events->daemonRestarted();
}

void Aria2cRPCDownloader::restartsExhausted() {
    const EngineFailure failure = toEngineFailure(Aria2cRPCClient::RPCError::connectionRefused(),
                                                  QStringLiteral("the aria2c daemon could not be restarted"));
    for (const auto &[taskId, gid] : m_book.bindings())
        failTask(taskId, failure);
}

// --- The download folder ---

QString Aria2cRPCDownloader::userDownloadPath() const {
    std::lock_guard guard(m_folderLock);
    return m_userDownloadPath;
}

void Aria2cRPCDownloader::setUserDownloadPath(QString path) {
    std::lock_guard guard(m_folderLock);
    m_userDownloadPath.swap(path);
}

// --- Start, pause, cancel ---

std::expected<void, StartRefused> Aria2cRPCDownloader::startDownload(qint64 taskId,
                                                                     const DownloadExecutionPlan &execution,
                                                                     qint64 speedLimit) {
    m_daemon.debugLog(
        QStringLiteral("startDownload called taskId=%1 execution=%2").arg(taskId).arg(describePlan(execution)));
    if (!std::holds_alternative<ProgressiveDownloadPlan>(execution) &&
        !std::holds_alternative<MagnetDownloadPlan>(execution))
        return std::unexpected(StartRefused{StartRefused::Reason::unsupportedPlan,
                                            DownloaderSelectorError::unsupportedExecutionPlan().description()});
    RunPtr run = makeRun(taskId);
    if (!m_table.add(run))
        return std::unexpected(StartRefused{StartRefused::Reason::alreadyRunning,
                                            QStringLiteral("Aria2cRPCDownloader runs task %1 already").arg(taskId)});
    m_table.spawn([this, run, execution, speedLimit, cancelMark = m_cancelOrder->lastAsked()] {
        runTask(run, [&] { beginDownload(run, execution, speedLimit, cancelMark); });
    }, run);
    return {};
}

void Aria2cRPCDownloader::beginDownload(const RunPtr &run, const DownloadExecutionPlan &execution, qint64 speedLimit,
                                        Aria2cCancelOrder::Ticket cancelMark) {
    const qint64 taskId = run->taskId;
    if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&execution))
        setUserDownloadPath(folderOf(plan->outputPath));
    else if (const auto *magnet = std::get_if<MagnetDownloadPlan>(&execution))
        setUserDownloadPath(magnet->outputPath);

    if (const auto started = m_daemon.ensureRunning(); !started) {
        m_daemon.debugLog(QStringLiteral("startDownload: ensureDaemonRunning FAILED for taskId=%1").arg(taskId));
        failRun(run, daemonUnavailable(started.error(), m_daemon.config().rpcPort));
        return;
    }
    m_daemon.debugLog(QStringLiteral("startDownload: ensureDaemonRunning OK for taskId=%1").arg(taskId));
    // Paused or cancelled while the daemon started: nothing is added (the stop is applied next).
    if (run->isStopped())
        return;
    if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&execution))
        startProgressiveDownload(run, *plan, speedLimit);
    else if (const auto *magnet = std::get_if<MagnetDownloadPlan>(&execution))
        startMagnetDownload(run, *magnet, false, cancelMark);
}

void Aria2cRPCDownloader::startProgressiveDownload(const RunPtr &run, const ProgressiveDownloadPlan &plan,
                                                   qint64 speedLimit) {
    Aria2cRPCClient::Options options;
    options.insert(QStringLiteral("out"), lastComponentOf(plan.outputPath));
    options.insert(QStringLiteral("dir"), folderOf(plan.outputPath));
    const QString connections = QString::number(plan.maxConnections);
    options.insert(QStringLiteral("max-connection-per-server"), connections);
    options.insert(QStringLiteral("split"), connections);
    options.insert(QStringLiteral("min-split-size"), QStringLiteral("1M"));
    options.insert(QStringLiteral("auto-file-renaming"), QStringLiteral("false"));
    options.insert(QStringLiteral("allow-overwrite"), QStringLiteral("true"));
    if (speedLimit >= 1)
        options.insert(QStringLiteral("max-overall-download-limit"), QString::number(speedLimit));
    // Every request of the download goes through the user's proxy, read now. The engine
    // chooser sends a download whose proxy aria2 cannot use elsewhere; one whose proxy changed
    // to such a proxy since is failed rather than sent around it.
    const std::optional<platform::HttpProxy> proxy = userProxy();
    const auto proxyOptions = aria2ProxyOptions(proxy);
    if (!proxyOptions) {
        logLine(QStringLiteral("[Aria2cRPC] aria2c 无法使用 SOCKS 代理，不绕过代理下载 taskId=%1").arg(run->taskId));
        EngineFailure failure;
        failure.code = EngineFailure::Code::network;
        failure.network = EngineFailure::Network::cannotConnect;
        failure.message = QStringLiteral("aria2c cannot use a SOCKS proxy");
        failRun(run, failure);
        return;
    }
    for (auto it = proxyOptions->cbegin(); it != proxyOptions->cend(); ++it)
        options.insert(it.key(), it.value());

    Aria2cRPCClient &rpc = m_daemon.rpc();
    // A download of this task that aria2 still holds (paused before) goes on; a second one for
    // the same file would leave the first in aria2's session for good.
    if (const auto bound = m_book.gidOf(run->taskId)) {
        const auto status = rpc.tellStatus(*bound);
        const bool live = status && status->isUsable();
        const bool sameFile = status && status->files && !status->files->isEmpty() &&
                              status->files->first().path == plan.outputPath;
        if (live && sameFile) {
            // It goes on through the proxy in force now, not the one it was added with.
            (void)rpc.changeOption(*bound, *proxyOptions);
            if (status->isHeld())
                (void)rpc.unpause(*bound);
            logLine(QStringLiteral("[Aria2cRPC] 续传已有下载 taskId=%1 gid=%2 status=%3")
                        .arg(run->taskId)
                        .arg(*bound, status->status));
            return;
        }
        if (live) {
            (void)rpc.forceRemove(*bound);
            (void)rpc.removeDownloadResult(*bound);
        }
        m_book.unbind(run->taskId, *bound);
    }
    // The same headers as the HTTP engine sends: standard ones, the plan's, the profile's and the
    // cookie store's Cookie for this URL. aria2 sends its headers on to every host a redirect
    // leads to, so when they hold anything of the site's own, the redirects are followed here
    // first (with the headers rebuilt at each hop) and aria2 starts where they end, with the
    // headers for that URL.
    const QUrl given(plan.url);
    QUrl url = given;
    QMap<QString, QString> headers =
        DownloadRequestHeaders::build(url, plan.requestProfile, plan.headers, m_services.cookieStore.get());
    if (DownloadRequestHeaders::holdsOriginBoundHeaders(headers)) {
        url = redirectTarget(given, headers, plan, proxy, run->cancellation);
        if (run->isStopped())
            return;
        headers = DownloadRequestHeaders::build(url, plan.requestProfile, plan.headers, m_services.cookieStore.get(),
                                                given);
    }
    if (!headers.isEmpty()) {
        QStringList lines;
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            lines.append(it.key() + QStringLiteral(": ") + it.value());
        options.insert(QStringLiteral("header"), lines.join(QLatin1Char('\n')));
    }
    const auto gid = rpc.addUri(url == given ? plan.url : url.toString(QUrl::FullyEncoded), options);
    if (!gid) {
        failRun(run, toEngineFailure(toAria2cFailure(gid.error()), QStringLiteral("aria2.addUri")));
        return;
    }
    m_book.bind(run->taskId, *gid);
}

QUrl Aria2cRPCDownloader::redirectTarget(const QUrl &url, const QMap<QString, QString> &headers,
                                        const ProgressiveDownloadPlan &plan,
                                        const std::optional<platform::HttpProxy> &proxy,
                                        const platform::CancellationToken &cancel) const {
    platform::HttpRequest request;
    request.url = url;
    request.proxy = proxy.value_or(platform::HttpProxy{});
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    // Its first byte only (a link signed for GET may refuse HEAD); the body is refused unread.
    request.headers.append({QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=0-0")});
    request.connectTimeoutMs = kRedirectLookupTimeoutMs;
    request.idleTimeoutMs = kRedirectLookupTimeoutMs;
    request.totalTimeoutMs = kRedirectLookupTimeoutMs;
    DownloadRequestRedirectDelegate redirects(request, plan.requestProfile, plan.headers, m_services.cookieStore.get());
    platform::HttpHooks hooks;
    redirects.install(hooks);
    hooks.onResponseHead = [](const platform::HttpResponseHead &) { return false; };
    platform::HttpClient client;
    const platform::HttpResult result = client.perform(request, hooks, &cancel);
    // Without an answer aria2 asks the URL itself (and meets what it meets).
    if (result.status <= 0 || result.effectiveUrl.isEmpty())
        return url;
    if (result.redirectCount > 0)
        logLine(QStringLiteral("[Aria2cRPC] 重定向已先行跟随: %1 → %2")
                    .arg(url.host(), result.effectiveUrl.host()));
    return result.effectiveUrl;
}

void Aria2cRPCDownloader::startMagnetDownload(const RunPtr &run, const MagnetDownloadPlan &plan, bool isResume,
                                              Aria2cCancelOrder::Ticket cancelMark) {
    const qint64 taskId = run->taskId;
    Aria2cRPCClient &rpc = m_daemon.rpc();
    if (const auto bound = m_book.gidOf(taskId)) {
        const auto status = rpc.tellStatus(*bound, Aria2cRPCClient::statusKeys());
        if (status && status->isHeld()) {
            (void)rpc.unpause(*bound);
            logLine(QStringLiteral("[Aria2cRPC] magnet 已在跟踪 taskId=%1，unpause 恢复下载").arg(taskId));
        } else {
            logLine(QStringLiteral("[Aria2cRPC] magnet 已在跟踪 taskId=%1（跳过重复添加）").arg(taskId));
        }
        return;
    }

    if (!waitForEarlierCancels(run, cancelMark))
        return;
    auto options = magnetOptions(plan.outputPath.isEmpty() ? stateDirectory() : plan.outputPath);
    // Without a file list the task waits for its metadata, and its content download is held
    // until the metadata step has set the files on it.
    if (!plan.selectedFileIndices)
        options.insert(QStringLiteral("pause-metadata"), QStringLiteral("true"));
    // A stored task added again without a file list still takes only the files the user chose:
    // aria2 applies the option to the content download that follows the metadata.
    // Its files go where they went before, to the paths chosen when it was stored.
    addStoredFileChoice(taskId, plan.selectedFileIndices ? plan.selectedFileIndices : storedFileSelection(taskId),
                        options);
    const auto gid = rpc.addMagnet(plan.url, options);
    if (!gid) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 添加失败 taskId=%1 error=%2").arg(taskId).arg(describe(gid.error())));
        failRun(run, toEngineFailure(toAria2cFailure(gid.error()), QStringLiteral("aria2.addUri")));
        return;
    }
    logLine(QStringLiteral("[Aria2cRPC] magnet 已添加 taskId=%1 gid=%2 resume=%3")
                .arg(taskId)
                .arg(*gid, isResume ? QStringLiteral("yes") : QStringLiteral("no")));
    m_book.bind(taskId, *gid);

    if (plan.selectedFileIndices) {
        (void)rpc.unpause(*gid);
        return;
    }
    m_book.enterMetadataWait(taskId, m_services.now(), false);
    if (taskId < 0) {
        if (m_aria2Events && !run->isStopped())
            m_aria2Events->magnetAdded(taskId);
        logLine(QStringLiteral("[Aria2cRPC] magnet 已加入待解析队列 taskId=%1").arg(taskId));
    } else if (isResume) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 恢复下载 taskId=%1（等待元数据）").arg(taskId));
    }
}

bool Aria2cRPCDownloader::pauseDownload(qint64 taskId) {
    // A run's work item pauses aria2's download itself, after anything it is still adding.
    if (m_table.stop(taskId, EngineRun::Stop::pause))
        return true;
    if (m_book.isBound(taskId)) {
        m_table.spawn([this, taskId] {
            if (!m_lifetime.isCancelled())
                pauseInAria2(taskId);
        });
    }
    return false;
}

bool Aria2cRPCDownloader::cancelDownload(qint64 taskId) {
    const Aria2cCancelOrder::Ticket ticket = m_cancelOrder->ask();
    const RunPtr run = m_table.stop(taskId, EngineRun::Stop::cancel);
    if (run) {
        // The run's work item carries the cancel out after whatever it is adding.
        auto &own = static_cast<Run &>(*run);
        std::lock_guard guard(own.cancelLock);
        if (!own.cancelTaken) {
            own.cancelTickets.push_back(ticket);
            return true;
        }
    }
    // Not running here, but aria2 may still hold a download of it (paused, or known only by its
    // stored key).
    m_table.spawn([this, taskId, ticket] {
        if (m_lifetime.isCancelled())
            return;
        cancelInAria2(taskId);
        m_cancelOrder->carriedOut(ticket);
    });
    return run != nullptr;
}

bool Aria2cRPCDownloader::waitForEarlierCancels(const RunPtr &run, Aria2cCancelOrder::Ticket cancelMark) {
    return m_cancelOrder->waitFor(cancelMark, {&run->cancellation, &m_lifetime});
}

void Aria2cRPCDownloader::removeDownloadFiles(const QStringList &files, const QString &ownFolder) {
    if (files.isEmpty())
        return;
    m_table.spawn([this, files, ownFolder] {
        const QSet<QString> removed(files.cbegin(), files.cend());
        // aria2 writes a download's control file when it stops it: the files go once it let go.
        // Only a download into a folder above the files can write one of them; only its file
        // list is read.
        const auto writesOneOf = [&] {
            if (!m_daemon.isRunning())
                return false;
            Aria2cRPCClient &rpc = m_daemon.rpc();
            const QStringList keys = Aria2cRPCClient::statusKeys();
            QList<Aria2cRPCClient::DownloadStatus> held = rpc.tellActive(keys).value_or(QList<Aria2cRPCClient::DownloadStatus>());
            held += rpc.tellWaiting(0, 1000, keys).value_or(QList<Aria2cRPCClient::DownloadStatus>());
            return std::any_of(held.begin(), held.end(), [&](const Aria2cRPCClient::DownloadStatus &status) {
                const QString dir = status.dir.value_or(QString());
                if (dir.isEmpty() || !files.first().startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/')))
                    return false;
                const auto listed = rpc.tellStatus(status.gid, Aria2cRPCClient::statusKeysWithFiles());
                return listed && listed->files &&
                       std::any_of(listed->files->begin(), listed->files->end(),
                                   [&](const auto &file) { return removed.contains(file.path); });
            });
        };
        const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
        while (writesOneOf() && std::chrono::steady_clock::now() < deadline) {
            if (!m_lifetime.sleepFor(kReleasePoll))
                break;
        }
        torrent_files::removeDownloadFiles(files, ownFolder);
        logLine(QStringLiteral("[Aria2cRPC] 已删除下载的文件 count=%1 folder=%2").arg(files.size()).arg(ownFolder));
    });
}

void Aria2cRPCDownloader::pauseInAria2(qint64 taskId) {
    if (const auto gid = m_book.gidOf(taskId))
        (void)m_daemon.rpc().pause(*gid);
}

void Aria2cRPCDownloader::cancelInAria2(qint64 taskId) {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    const auto [mapped, stored, keptTorrent] = m_book.forget(taskId);

    // The task's download as aria2 last knew it: its info hash and its folder.
    std::optional<Aria2cRPCClient::DownloadStatus> known;
    if (mapped) {
        if (auto status = rpc.tellStatus(*mapped, Aria2cRPCClient::statusKeys()))
            known = std::move(*status);
    } else if (stored) {
        if (auto status = rpc.tellStatus(*stored, Aria2cRPCClient::statusKeys()))
            known = std::move(*status);
        (void)rpc.forceRemove(*stored);
        (void)rpc.removeDownloadResult(*stored);
    }
    if ((!known || !infoHashOf(*known)) && (mapped || stored)) {
        if (const auto stopped = rpc.tellStopped(0, 200, Aria2cRPCClient::statusKeys())) {
            for (const auto &status : *stopped) {
                if ((status.gid == mapped || status.gid == stored) && infoHashOf(status)) {
                    known = status;
                    break;
                }
            }
        }
    }
    if (const auto infoHash = known ? infoHashOf(*known) : std::nullopt) {
        if (!removeAllDownloadsForInfoHash(*infoHash, taskId))
            removeTorrentFilesOf(*infoHash, known->dir.value_or(QString()), keptTorrent);
    } else if (mapped) {
        (void)rpc.forceRemove(*mapped);
        (void)rpc.removeDownloadResult(*mapped);
    }
}

void Aria2cRPCDownloader::removeTorrentFilesOf(const QString &infoHash, const QString &folder,
                                               const std::optional<QString> &keptTorrent) {
    // A magnet's metadata download that is being stopped may still save its ".torrent": the
    // files go once aria2 holds no download of the hash that could write or read one.
    const QString wanted = infoHash.toLower();
    const auto holdsOne = [&] {
        Aria2cRPCClient &rpc = m_daemon.rpc();
        const QStringList keys = Aria2cRPCClient::statusKeys();
        auto held = rpc.tellActive(keys).value_or(QList<Aria2cRPCClient::DownloadStatus>());
        held += rpc.tellWaiting(0, 1000, keys).value_or(QList<Aria2cRPCClient::DownloadStatus>());
        return std::any_of(held.cbegin(), held.cend(), [&](const Aria2cRPCClient::DownloadStatus &status) {
            return status.infoHash && status.infoHash->toLower() == wanted;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
    while (holdsOne()) {
        // Still held after all that time: whatever holds it now needs its ".torrent".
        if (std::chrono::steady_clock::now() >= deadline || !m_lifetime.sleepFor(kReleasePoll))
            return;
    }
    const QString name = wanted + QStringLiteral(".torrent");
    QStringList removed;
    for (const QString &path : {folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name,
                                torrent_files::keptTorrentsFolder(stateDirectory()) + QLatin1Char('/') + name,
                                keptTorrent.value_or(QString())}) {
        if (!path.isEmpty() && QFileInfo(path).isFile() && QFile::remove(path))
            removed.append(path);
    }
    if (!removed.isEmpty())
        logLine(QStringLiteral("[Aria2cRPC] 已删除取消下载的 .torrent 文件 %1").arg(removed.join(QStringLiteral(", "))));
}

// --- The task map ---

void Aria2cRPCDownloader::remapTaskId(qint64 oldId, qint64 newId) {
    m_book.remap(oldId, newId);
    // The run moves with its binding: the temporary one ends without an event, the stored id
    // runs on.
    if (const auto run = m_table.find(oldId); run && m_table.release(run)) {
        run->cancellation.cancel();
        adoptRun(newId);
    }
    logLine(QStringLiteral("[Aria2cRPC] taskId 重映射 %1 -> %2").arg(oldId).arg(newId));
}

bool Aria2cRPCDownloader::bindTaskToGID(qint64 taskId, const QString &gid, bool unpause) {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    const auto status = rpc.tellStatus(gid, Aria2cRPCClient::statusKeys());
    if (!status || !status->isUsable())
        return false;
    m_book.bind(taskId, gid);
    adoptRun(taskId);
    if (unpause && status->isHeld() && followUserProxy(gid, *status)) {
        (void)rpc.unpause(gid);
        logLine(QStringLiteral("[Aria2cRPC] 已恢复暂停下载 taskId=%1 gid=%2").arg(taskId).arg(gid));
    }
    return true;
}

std::optional<platform::HttpProxy> Aria2cRPCDownloader::userProxy() const {
    return ProxyConfig(m_services.settings, m_services.secrets).proxyDictionary();
}

bool Aria2cRPCDownloader::followUserProxy(const QString &gid, const Aria2cRPCClient::DownloadStatus &status) {
    // Torrent traffic does not go through the proxy.
    if (status.infoHash && !status.infoHash->isEmpty())
        return true;
    const auto options = aria2ProxyOptions(userProxy());
    if (!options)
        return false;
    (void)m_daemon.rpc().changeOption(gid, *options);
    return true;
}

// --- Info hashes ---

std::optional<QString> Aria2cRPCDownloader::extractInfoHash(const QString &magnet) {
    static const QString marker = QStringLiteral("xt=urn:btih:");
    const qsizetype at = magnet.toLower().indexOf(marker);
    if (at < 0)
        return std::nullopt;
    const qsizetype from = at + marker.size();
    const qsizetype amp = magnet.indexOf(QLatin1Char('&'), from);
    const QString hash = magnet.mid(from, amp < 0 ? -1 : amp - from);
    if (hash.isEmpty())
        return std::nullopt;
    return hash;
}

bool Aria2cRPCDownloader::removeAllDownloadsForInfoHash(const QString &infoHash, qint64 forTask) {
    Aria2cRPCClient &rpc = m_daemon.rpc();
    const QString wanted = infoHash.toLower();
    QList<Aria2cRPCClient::DownloadStatus> statuses;
    const QStringList keys = Aria2cRPCClient::statusKeys();
    if (auto stopped = rpc.tellStopped(0, 200, keys))
        statuses.append(*stopped);
    if (auto waiting = rpc.tellWaiting(0, 100, keys))
        statuses.append(*waiting);
    if (auto active = rpc.tellActive(keys))
        statuses.append(*active);
    bool othersRemain = false;
    for (const auto &status : statuses) {
        if (!status.infoHash || status.infoHash->toLower() != wanted)
            continue;
        // Another task's download is that task's business: it keeps running, bound and told.
        if (const auto owner = m_book.ownerOf(status.gid); owner && *owner != forTask) {
            othersRemain = true;
            continue;
        }
        m_book.dropGid(status.gid);
        (void)rpc.forceRemove(status.gid);
        (void)rpc.removeDownloadResult(status.gid);
        logLine(QStringLiteral("[Aria2cRPC] cancelDownload 清除 InfoHash 下载 gid=%1 status=%2")
                    .arg(status.gid, status.status));
    }
    return othersRemain;
}

void Aria2cRPCDownloader::tidyFinishedDownload(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status) {
    if (!status.files)
        return;
    const QStringList foundBefore = m_book.filesFoundBefore(taskId);
    QStringList paths;
    QStringList unchosen;
    bool partly = false;
    for (const auto &file : *status.files) {
        paths.append(file.path);
        if (file.selected != QStringLiteral("false"))
            continue;
        partly = true;
        if (!foundBefore.contains(file.path))
            unchosen.append(file.path);
    }
    const QString ownFolder = torrent_files::ownFolderOf(paths, status.dir.value_or(QString()));
    if (partly) {
        // aria2 keeps its control file while the torrent lacks pieces, and it writes the parts of
        // a file it was not asked for that share a piece with a chosen one.
        torrent_files::removeDownloadFiles(unchosen, ownFolder);
        logLine(QStringLiteral("[Aria2cRPC] 已清理未选择的文件 taskId=%1 count=%2").arg(taskId).arg(unchosen.size()));
    }
    if (!foundBefore.isEmpty())
        m_book.setFilesFoundBefore(taskId, {});
    torrent_files::giveUsualModes(paths, ownFolder);
}

QString Aria2cRPCDownloader::completedFilePath(const Aria2cRPCClient::DownloadStatus &status) {
    if (!status.files || status.files->isEmpty())
        return {};
    for (const auto &file : *status.files) {
        if (file.selected == QStringLiteral("true"))
            return file.path;
    }
    return status.files->first().path;
}

// --- Magnet and torrent intake ---

Aria2cRPCClient::Options Aria2cRPCDownloader::magnetOptions(const QString &dir) {
    // aria2 writes a magnet's torrent (and keeps a torrent it is handed) in this folder as soon
    // as it has it, and does not create the folder for that: without the file a magnet cannot
    // move to it, and a torrent is left out of the saved session.
    QDir().mkpath(dir);
    Aria2cRPCClient::Options options;
    options.insert(QStringLiteral("dir"), dir);
    // A torrent's files go to paths where nothing else is (see torrent_files::freeTargets), and
    // aria2 resumes its own partial files from their control file: it never needs to write over
    // a file it finds without one, which would be the user's.
    options.insert(QStringLiteral("allow-overwrite"), QStringLiteral("false"));
    return options;
}

void Aria2cRPCDownloader::addStoredFileChoice(qint64 taskId, const std::optional<QList<int>> &selection,
                                              Aria2cRPCClient::Options &options) const {
    if (selection && !selection->isEmpty())
        options.insert(QStringLiteral("select-file"), indexRangesText(*selection));
    if (taskId < 1)
        return;
    const auto task = m_services.taskStore->fetchTask(taskId).value_or(std::nullopt);
    if (!task)
        return;
    // Where each file went when the task was stored, by aria2's file index (the stored paths
    // are in index order); rows of before the list moved beside them keep it in their own data.
    QMap<int, QString> targets = task->torrentFileTargets();
    if (targets.isEmpty()) {
        const QStringList paths = m_services.taskStore->fetchTorrentTaskFiles(taskId).value_or(QStringList());
        for (qsizetype position = 0; position < paths.size(); ++position)
            targets.insert(int(position) + 1, paths.at(position));
    }
    const QString indexOut = torrent_files::indexOutOption(targets, options.value(QStringLiteral("dir")));
    if (!indexOut.isEmpty())
        options.insert(QStringLiteral("index-out"), indexOut);
}

void Aria2cRPCDownloader::addMagnet(qint64 taskId, const QString &url, const std::optional<QString> &dir) {
    RunPtr run = makeRun(taskId);
    if (!m_table.add(run)) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 添加失败(预解析) taskId=%1 error=task runs already").arg(taskId));
        return;
    }
    m_table.spawn([this, run, url, dir, cancelMark = m_cancelOrder->lastAsked()] {
        runTask(run, [&] { intakeMagnet(run, url, dir, cancelMark); });
    }, run);
}

void Aria2cRPCDownloader::intakeMagnet(const RunPtr &run, const QString &url, const std::optional<QString> &dir,
                                       Aria2cCancelOrder::Ticket cancelMark) {
    const qint64 taskId = run->taskId;
    if (const auto started = m_daemon.ensureRunning(); !started) {
        failRun(run, daemonUnavailable(started.error(), m_daemon.config().rpcPort));
        return;
    }
    if (!waitForEarlierCancels(run, cancelMark))
        return;
    QString folder = dir.value_or(QString());
    if (!dir) {
        folder = userDownloadPath();
        if (folder.isEmpty())
            folder = stateDirectory();
    }
    auto options = magnetOptions(folder);
    // The content download that follows the metadata is held until its files are chosen.
    options.insert(QStringLiteral("pause-metadata"), QStringLiteral("true"));
    const auto accepted = [&](const QString &gid) {
        m_book.bind(taskId, gid);
        m_book.enterMetadataWait(taskId, m_services.now(), false);
        if (m_aria2Events && !run->isStopped())
            m_aria2Events->magnetAdded(taskId);
    };

    Aria2cRPCClient &rpc = m_daemon.rpc();
    const auto first = rpc.addMagnet(url, options);
    if (first) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 已添加(预解析) taskId=%1 gid=%2").arg(taskId).arg(*first));
        accepted(*first);
        return;
    }
    const auto *refusal = std::get_if<Aria2cRPCClient::RPCError>(&first.error());
    if (refusal && refusal->kind == Aria2cRPCClient::RPCError::Kind::rpcError && refusal->code == 12) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 重复 taskId=%1，清理冲突后重试").arg(taskId));
        m_book.clear(taskId, std::nullopt);
        if (const auto infoHash = extractInfoHash(url))
            (void)removeAllDownloadsForInfoHash(*infoHash, taskId);
        const auto retry = rpc.addMagnet(url, options);
        if (retry) {
            logLine(QStringLiteral("[Aria2cRPC] magnet 重试成功 taskId=%1 gid=%2").arg(taskId).arg(*retry));
            accepted(*retry);
            return;
        }
        logLine(QStringLiteral("[Aria2cRPC] magnet 重试仍失败 taskId=%1 error=%2").arg(taskId).arg(describe(retry.error())));
    }
    logLine(QStringLiteral("[Aria2cRPC] magnet 添加失败(预解析) taskId=%1 error=%2").arg(taskId).arg(describe(first.error())));
    failRun(run, toEngineFailure(toAria2cFailure(first.error()), QStringLiteral("aria2.addUri")));
}

void Aria2cRPCDownloader::addTorrentFromData(qint64 taskId, const QByteArray &torrentData, const QString &downloadDir) {
    RunPtr run = makeRun(taskId);
    if (!m_table.add(run)) {
        logLine(QStringLiteral("[Aria2cRPC] torrent 添加失败 taskId=%1 error=task runs already").arg(taskId));
        return;
    }
    m_table.spawn([this, run, torrentData, downloadDir, cancelMark = m_cancelOrder->lastAsked()] {
        runTask(run, [&] { intakeTorrent(run, torrentData, downloadDir, cancelMark); });
    }, run);
}

void Aria2cRPCDownloader::intakeTorrent(const RunPtr &run, const QByteArray &torrentData, const QString &downloadDir,
                                        Aria2cCancelOrder::Ticket cancelMark) {
    const qint64 taskId = run->taskId;
    if (const auto started = m_daemon.ensureRunning(); !started) {
        failRun(run, daemonUnavailable(started.error(), m_daemon.config().rpcPort));
        return;
    }
    if (!waitForEarlierCancels(run, cancelMark))
        return;
    auto options = magnetOptions(downloadDir);
    // Held until its files are chosen.
    options.insert(QStringLiteral("pause"), QStringLiteral("true"));
    const auto gid = m_daemon.rpc().addTorrent(torrentData, options);
    if (!gid) {
        logLine(QStringLiteral("[Aria2cRPC] torrent 添加失败 taskId=%1 error=%2").arg(taskId).arg(describe(gid.error())));
        failRun(run, toEngineFailure(toAria2cFailure(gid.error()), QStringLiteral("aria2.addTorrent")));
        return;
    }
    logLine(QStringLiteral("[Aria2cRPC] torrent 已添加 taskId=%1 gid=%2").arg(taskId).arg(*gid));
    // aria2 keeps its copy of the torrent in the download folder: it goes to our own folder.
    const QString keptFolder = torrent_files::keptTorrentsFolder(stateDirectory());
    const QString copyName = torrent_files::uploadedTorrentName(torrentData);
    (void)torrent_files::keepAside(options.value(QStringLiteral("dir")) + QLatin1Char('/') + copyName, keptFolder);
    m_book.bind(taskId, *gid);
    m_book.setKeptTorrent(taskId, keptFolder + QLatin1Char('/') + copyName);
    m_book.enterMetadataWait(taskId, m_services.now(), true);
    if (taskId < 0 && m_aria2Events && !run->isStopped())
        m_aria2Events->magnetAdded(taskId);
}

// --- What the poll found ---

void Aria2cRPCDownloader::downloadFinished(qint64 taskId, const QString &gid,
                                           const Aria2cRPCClient::DownloadStatus &finished) {
    const QString path = completedFilePath(finished);
    const QString digest = path.isEmpty() ? QString() : platform::sha256File(path).value_or(QString());
    tidyFinishedDownload(taskId, finished);
    if (m_book.unbindIfBoundTo(taskId, gid))
        completeTask(taskId, path, digest);
}

void Aria2cRPCDownloader::downloadFailed(qint64 taskId, const EngineFailure &failure) { failTask(taskId, failure); }

void Aria2cRPCDownloader::downloadProgressed(qint64 taskId, const Aria2cRPCClient::DownloadStatus &status) {
    reportProgress(taskId, status);
}

void Aria2cRPCDownloader::metadataReady(qint64 taskId, const QString &gid, Aria2cRPCClient::DownloadStatus seen) {
    queueMetadataWork([this, taskId, gid, seen = std::move(seen)] { handleMagnetMetadataResolved(taskId, gid, seen); });
}

void Aria2cRPCDownloader::metadataFailed(qint64 taskId, const QString &gid, const Aria2cFailure &error) {
    failMetadataResolution(taskId, gid, error);
}

void Aria2cRPCDownloader::duplicateInfoHash(qint64 taskId, const QString &gid,
                                            const Aria2cRPCClient::DownloadStatus &status) {
    retryDuplicateMagnet(taskId, gid, status);
}

void Aria2cRPCDownloader::retryDuplicateMagnet(qint64 taskId, const QString &gid,
                                               const Aria2cRPCClient::DownloadStatus &status) {
    // aria2 already holds a download of the same info hash. The downloads nobody else owns go;
    // while another task's download remains, adding the magnet again could only fail again.
    bool heldElsewhere = false;
    if (const auto infoHash = infoHashOf(status))
        heldElsewhere = removeAllDownloadsForInfoHash(infoHash->toLower(), taskId);
    std::optional<DownloadTaskRecord> task;
    if (taskId > 0) {
        // A task that cannot be read is not retried, but neither is it taken for deleted.
        if (auto read = m_services.taskStore->fetchTask(taskId))
            task = std::move(*read);
        else
            logLine(QStringLiteral("[Aria2cRPC] errorCode 12 读取任务失败 taskId=%1: %2")
                        .arg(taskId)
                        .arg(read.error().description()));
    }
    if (!heldElsewhere && task && downloadStateFromRaw(task->status) != DownloadState::completed &&
        downloadStateFromRaw(task->status) != DownloadState::downloading) {
        QString folder = status.dir.value_or(QString());
        if (!status.dir) {
            folder = userDownloadPath();
            if (folder.isEmpty())
                folder = stateDirectory();
        }
        auto options = magnetOptions(folder);
        // It waits for its metadata again.
        options.insert(QStringLiteral("pause-metadata"), QStringLiteral("true"));
        addStoredFileChoice(taskId, task->torrentFileSelection(), options);
        if (const auto added = m_daemon.rpc().addMagnet(task->url, options)) {
            m_book.bind(taskId, *added);
            m_book.forgetPlaceholders(taskId);
            logLine(QStringLiteral("[Aria2cRPC] errorCode 12 清理后重试成功 taskId=%1 newGID=%2").arg(taskId).arg(*added));
            return;
        }
    }
    failMetadataResolution(taskId, gid, MagnetError::duplicateInfoHash(QString()));
}

void Aria2cRPCDownloader::failMetadataResolution(qint64 taskId, const QString &gid, const Aria2cFailure &error) {
    m_book.endMetadataWait(taskId);
    m_book.forgetGid(taskId, gid);
    (void)m_daemon.rpc().forceRemove(gid);
    logLine(QStringLiteral("[Aria2cRPC] 元数据解析失败 taskId=%1: %2").arg(taskId).arg(describe(error)));
    failTask(taskId, toEngineFailure(error, QStringLiteral("gid=%1").arg(gid)));
}

void Aria2cRPCDownloader::queueMetadataWork(std::function<void()> work) {
    std::lock_guard guard(m_metadataQueueLock);
    if (!m_metadataQueue || m_lifetime.isCancelled())
        return;
    m_metadataQueue->async([this, work = std::move(work)] {
        if (!m_lifetime.isCancelled())
            work();
    });
}

} // namespace tarvio
