#include "torrent/aria2c_rpc_downloader.h"

#include "platform/child_process.h"
#include "engines/download_request_headers.h"
#include "platform/dispatch.h"
#include "platform/settings_store.h"
#include "storage/database_manager.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "platform/signal_source.h"
#include "storage/app_directories.h"
#include "storage/app_resource_bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::logLine;

namespace {

constexpr int kMaxRestartAttempts = 3;
constexpr auto kReadinessDeadline = 6s;
constexpr auto kReadinessInterval = 250ms;
constexpr auto kReadinessRecheck = 150ms;
constexpr auto kShutdownRequestPause = 200ms;
constexpr auto kOldDaemonDeadline = 4s;
constexpr auto kOldDaemonPoll = 150ms;
constexpr auto kAfterSignalPause = 500ms;
constexpr auto kAfterClearPause = 300ms;
constexpr auto kAfterShutdownPause = 300ms;
constexpr auto kSigtermShutdownPause = 500ms;
constexpr auto kStopExitWait = 3s;
constexpr auto kKillExitWait = 2s;
constexpr auto kLsofTimeout = 10s;
constexpr auto kPollInterval = 1s;
constexpr int kSecretLength = 16;
// A magnet that has not delivered its metadata after this long fails.
constexpr qint64 kMetadataTimeoutMs = 120000;

// Public trackers, given to the daemon unless it is kept on the loopback interface.
QStringList publicTrackers() {
    return {
        QStringLiteral("udp://tracker.opentrackr.org:1337/announce"),
        QStringLiteral("udp://open.demonii.com:1337/announce"),
        QStringLiteral("udp://open.stealth.si:80/announce"),
        QStringLiteral("udp://tracker.torrent.eu.org:451/announce"),
        QStringLiteral("udp://exodus.desync.com:6969/announce"),
        QStringLiteral("udp://tracker.openbittorrent.com:6969/announce"),
        QStringLiteral("udp://explodie.org:6969/announce"),
        QStringLiteral("udp://tracker.tiny-vps.com:6969/announce"),
        QStringLiteral("udp://tracker.moeking.me:6969/announce"),
        QStringLiteral("udp://tracker.dler.org:6969/announce"),
        QStringLiteral("udp://opentracker.i2p.rocks:6969/announce"),
        QStringLiteral("udp://tracker1.bt.moack.co.kr:80/announce"),
        QStringLiteral("http://tracker.opentrackr.org:1337/announce"),
    };
}

// 16 letters and digits from the system's random source.
QString generateRpcSecret() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString secret;
    secret.reserve(kSecretLength);
    for (int i = 0; i < kSecretLength; ++i)
        secret.append(QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(int(sizeof kAlphabet) - 1)]));
    return secret;
}

bool isExecutableFile(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

// The daemon process and whether it has ended. The watcher thread waits for the exit and
// marks it here before it asks for any lock, so a holder of m_daemonLock may wait on it.
struct Aria2cRPCDownloader::DaemonProcess {
    std::shared_ptr<platform::ChildProcess> process;
    pid_t pid = -1;
    std::mutex mutex;
    std::condition_variable exitCondition;
    bool exited = false;

    bool hasExited() {
        std::lock_guard lock(mutex);
        return exited;
    }
    bool waitForExit(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return exitCondition.wait_for(lock, timeout, [this] { return exited; });
    }
    void markExited() {
        {
            std::lock_guard lock(mutex);
            exited = true;
        }
        exitCondition.notify_all();
    }
};

// Ended by the destructor; delayed work sleeps on it so that it ends at once with the engine.
struct Aria2cRPCDownloader::Lifetime {
    std::mutex mutex;
    std::condition_variable condition;
    bool ended = false;

    // False when the engine ended first.
    bool sleepFor(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        return !condition.wait_for(lock, duration, [this] { return ended; });
    }
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        condition.notify_all();
    }
};

// A repeating tick on a thread of its own: first 1 s after start(), then every 1 s; ticks
// never overlap. stop() does not wait for a tick that is running (a tick may be waiting for
// the daemon lock that the caller of stop() holds); only the destructor joins.
class Aria2cRPCDownloader::PollTimer {
public:
    PollTimer(std::chrono::milliseconds interval, std::function<void()> tick)
        : m_interval(interval), m_tick(std::move(tick)) {}

    ~PollTimer() { shutdown(); }

    // Ends the thread, waiting for a tick that is running; start() does nothing afterwards.
    void shutdown() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_condition.notify_all();
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                m_thread.detach();
            else
                m_thread.join();
        }
    }

    // Nothing when it already runs.
    void start() {
        std::lock_guard lock(m_mutex);
        if (m_running || m_quit)
            return;
        m_running = true;
        ++m_generation;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_condition.notify_all();
    }

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
            ++m_generation;
        }
        m_condition.notify_all();
    }

    [[nodiscard]] bool isRunning() const {
        std::lock_guard lock(m_mutex);
        return m_running;
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_condition.wait(lock, [this] { return m_quit || m_running; });
            if (m_quit)
                return;
            const quint64 generation = m_generation;
            if (m_condition.wait_for(lock, m_interval, [&] { return m_quit || m_generation != generation; }))
                continue;
            lock.unlock();
            m_tick();
            lock.lock();
        }
    }

    const std::chrono::milliseconds m_interval;
    const std::function<void()> m_tick;
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_running = false;
    bool m_quit = false;
    quint64 m_generation = 0;
    std::thread m_thread;
};

std::shared_ptr<Aria2cRPCDownloader> Aria2cRPCDownloader::create(Aria2cDaemonConfig config) {
    return std::make_shared<Aria2cRPCDownloader>(PrivateTag{}, std::move(config));
}

Aria2cRPCDownloader::Aria2cRPCDownloader(PrivateTag, Aria2cDaemonConfig config)
    : m_config(std::move(config)),
      m_secretStore(m_config.secretStore ? m_config.secretStore : platform::SecretStore::shared()),
      m_lifetime(std::make_shared<Lifetime>()),
      m_rpcClient(std::make_unique<Aria2cRPCClient>(m_config.rpcPort, QString())),
      m_metadataQueue(std::make_unique<platform::SerialQueue>(QStringLiteral("com.tarvio.aria2.metadata"))),
      // The timer lives no longer than the engine (the destructor joins it first), so its
      // ticks may use the engine directly.
      m_pollTimer(std::make_unique<PollTimer>(kPollInterval, [this] { pollAllTasks(); })) {}

Aria2cRPCDownloader::~Aria2cRPCDownloader() {
    m_lifetime->end();
    {
        std::lock_guard lock(m_signalLock);
        m_signalSource.reset();
    }
    stopDaemon();
    // A tick that is still running finishes before the members it uses go.
    m_pollTimer->shutdown();
}

// --- Folders, program and command line ---

QString Aria2cRPCDownloader::ariaDownloadDirectory() {
    return AppDirectories::applicationSupport() + QStringLiteral("/aria2c");
}

QStringList Aria2cRPCDownloader::defaultBinaryCandidates() {
    return {
        AppResourceBundle::binFolder() + QStringLiteral("/aria2c"),
        QStringLiteral("/usr/local/bin/aria2c"),
        QStringLiteral("/usr/bin/aria2c"),
    };
}

std::optional<QString> Aria2cRPCDownloader::findBinary() {
    for (const QString &candidate : defaultBinaryCandidates()) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QString Aria2cRPCDownloader::rpcSecretAccount() { return QStringLiteral("aria2RpcSecret"); }

std::optional<QString> Aria2cRPCDownloader::findConfiguredBinary() const {
    if (m_config.binaryCandidates.isEmpty())
        return findBinary();
    for (const QString &candidate : m_config.binaryCandidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QString Aria2cRPCDownloader::stateDirectory() const {
    return m_config.stateDirectory.isEmpty() ? ariaDownloadDirectory() : m_config.stateDirectory;
}

QString Aria2cRPCDownloader::sessionPath() const { return stateDirectory() + QStringLiteral("/session.txt"); }

QString Aria2cRPCDownloader::debugLogPath() const {
    if (!m_config.debugLogPath.isEmpty())
        return m_config.debugLogPath;
    return QDir::tempPath() + QStringLiteral("/tarvio_aria2c_debug.log");
}

QStringList Aria2cRPCDownloader::daemonArguments(const QString &secret) const {
    const QString folder = stateDirectory();
    const QString session = sessionPath();
    const bool loopback = m_config.loopbackOnly;
    const QString listenPorts = m_config.listenPortFirst == m_config.listenPortLast
                                    ? QString::number(m_config.listenPortFirst)
                                    : QStringLiteral("%1-%2").arg(m_config.listenPortFirst).arg(m_config.listenPortLast);
    QStringList arguments{
        QStringLiteral("--enable-rpc"),
        QStringLiteral("--rpc-listen-port=%1").arg(m_config.rpcPort),
        QStringLiteral("--rpc-secret=") + secret,
        QStringLiteral("--rpc-listen-all=false"),
        QStringLiteral("--rpc-allow-origin-all=false"),
        QStringLiteral("--continue=true"),
        QStringLiteral("--max-connection-per-server=4"),
        QStringLiteral("--split=4"),
        QStringLiteral("--min-split-size=1M"),
        QStringLiteral("--console-log-level=error"),
        QStringLiteral("--summary-interval=0"),
        QStringLiteral("--auto-file-renaming=false"),
        QStringLiteral("--allow-overwrite=true"),
        QStringLiteral("--file-allocation=prealloc"),
        loopback ? QStringLiteral("--bt-enable-lpd=false") : QStringLiteral("--bt-enable-lpd=true"),
        loopback ? QStringLiteral("--enable-dht=false") : QStringLiteral("--enable-dht=true"),
        QStringLiteral("--enable-dht6=false"),
        QStringLiteral("--dht-listen-port=%1").arg(m_config.dhtPort),
        QStringLiteral("--listen-port=") + listenPorts,
        QStringLiteral("--bt-max-peers=100"),
        QStringLiteral("--seed-time=0"),
        QStringLiteral("--bt-tracker-interval=30"),
        QStringLiteral("--bt-save-metadata=true"),
        QStringLiteral("--bt-hash-check-seed=true"),
        QStringLiteral("--check-integrity=true"),
        QStringLiteral("--bt-tracker-connect-timeout=10"),
        QStringLiteral("--bt-tracker-timeout=30"),
        QStringLiteral("--bt-tracker=") + (loopback ? QString() : publicTrackers().join(QLatin1Char(','))),
        QStringLiteral("--dir=") + folder,
        QStringLiteral("--dht-file-path=") + folder + QStringLiteral("/dht.dat"),
        QStringLiteral("--save-session=") + session,
        QStringLiteral("--save-session-interval=10"),
    };
    if (loopback) {
        arguments << QStringLiteral("--enable-peer-exchange=false") << QStringLiteral("--bt-exclude-tracker=*")
                  << QStringLiteral("--interface=127.0.0.1") << QStringLiteral("--disable-ipv6=true");
    }
    if (QFileInfo::exists(session))
        arguments << QStringLiteral("--input-file=") + session;
    return arguments;
}

// --- State ---

bool Aria2cRPCDownloader::isDaemonRunning() const {
    std::lock_guard lock(m_daemonLock);
    return m_isDaemonRunning;
}

bool Aria2cRPCDownloader::isPolling() const { return m_pollTimer->isRunning(); }

pid_t Aria2cRPCDownloader::daemonProcessId() const {
    std::lock_guard lock(m_daemonLock);
    return m_aria2cProcess ? m_aria2cProcess->pid : -1;
}

std::map<qint64, QString> Aria2cRPCDownloader::taskBindings() const {
    std::lock_guard lock(m_mapLock);
    return m_taskToGID;
}

void Aria2cRPCDownloader::debugLog(const QString &message) const {
    logLine(QStringLiteral("[Aria2cRPC] ") + message);
    const QString line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                         QStringLiteral(" +0000 [Aria2cRPC] ") + message + QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    // A fixed name in a shared folder: never follow a link someone else put there.
    const int fd = ::open(QFile::encodeName(debugLogPath()).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += count;
    }
    ::close(fd);
}

// --- Starting ---

bool Aria2cRPCDownloader::ensureDaemonRunning() {
    std::lock_guard daemonGuard(m_daemonLock);
    if (m_isDaemonRunning)
        return true;

    clearPort();

    const auto binary = findConfiguredBinary();
    if (!binary) {
        logLine(QStringLiteral("[Aria2cRPC] 未找到 aria2c 二进制"));
        return false;
    }
    logLine(QStringLiteral("[Aria2cRPC] 使用二进制: %1").arg(*binary));

    const QString folder = stateDirectory();
    QDir().mkpath(folder);

    // A fresh secret for every daemon. It is kept before the start, so that a run after a
    // crash can still reach this daemon to save and shut it down.
    const QString secret = generateRpcSecret();
    m_secretStore->write(rpcSecretAccount(), secret);
    m_rpcClient->setSecret(secret);

    auto process = std::make_shared<platform::ChildProcess>(*binary, daemonArguments(secret));
    process->setOutputToNull(platform::ChildProcess::Channel::Stdout);
    const QString errorLogPath = folder + QStringLiteral("/aria2c_stderr.log");
    if (QFile errorLog(errorLogPath); errorLog.open(QIODevice::WriteOnly | QIODevice::Append)) {
        errorLog.close();
        process->setOutputToFile(platform::ChildProcess::Channel::Stderr, errorLogPath,
                                 platform::ChildProcess::FileMode::Append);
    } else {
        process->setOutputToNull(platform::ChildProcess::Channel::Stderr);
    }
    if (const auto started = process->start(); !started) {
        logLine(QStringLiteral("[Aria2cRPC] 启动失败: %1 (binary=%2)").arg(started.error(), *binary));
        return false;
    }

    auto daemon = std::make_shared<DaemonProcess>();
    daemon->process = process;
    daemon->pid = process->pid();
    m_aria2cProcess = daemon;
    watchDaemon(daemon);

    const auto giveUp = [&](const QString &line) {
        logLine(line);
        process->terminate();
        m_aria2cProcess.reset();
        return false;
    };

    const auto deadline = Clock::now() + kReadinessDeadline;
    for (;;) {
        std::this_thread::sleep_for(kReadinessInterval);
        if (m_rpcClient->getVersion())
            break;
        // A daemon that could not bind its ports is gone already; waiting out the deadline
        // would tell nothing more.
        if (daemon->hasExited())
            return giveUp(QStringLiteral("[Aria2cRPC] 守护进程启动后退出（端口冲突或进程异常），等待重试"));
        if (Clock::now() >= deadline)
            return giveUp(QStringLiteral("[Aria2cRPC] 守护进程启动超时"));
    }
    std::this_thread::sleep_for(kReadinessRecheck);
    if (!m_rpcClient->getVersion() || daemon->hasExited())
        return giveUp(QStringLiteral("[Aria2cRPC] 守护进程启动后退出（端口冲突或进程异常），等待重试"));

    m_isDaemonRunning = true;
    installSignalHandler();
    startPolling();
    if (!m_hasRestoredSession) {
        purgeBrokenAriaDownloads();
        restoreGIDMapping();
        m_hasRestoredSession = true;
    }
    logLine(QStringLiteral("[Aria2cRPC] 守护进程就绪 (pid=%1, port=%2)").arg(daemon->pid).arg(m_config.rpcPort));
    return true;
}

// A daemon still answering on the port (one an earlier run left behind) is asked to save its
// session and go; one that stays is signalled.
void Aria2cRPCDownloader::clearPort() {
    if (const auto stored = m_secretStore->read(rpcSecretAccount()); stored && !stored->isEmpty())
        m_rpcClient->setSecret(*stored);
    if (!m_rpcClient->getVersion())
        return;

    (void)m_rpcClient->saveSession();
    std::this_thread::sleep_for(kShutdownRequestPause);
    (void)m_rpcClient->forceShutdown();

    const auto deadline = Clock::now() + kOldDaemonDeadline;
    while (Clock::now() < deadline) {
        if (!m_rpcClient->getVersion())
            break;
        std::this_thread::sleep_for(kOldDaemonPoll);
    }
    if (m_rpcClient->getVersion()) {
        killProcessesOnRpcPort();
        std::this_thread::sleep_for(kAfterSignalPause);
    }
    std::this_thread::sleep_for(kAfterClearPause);
}

void Aria2cRPCDownloader::killProcessesOnRpcPort() {
    platform::ChildProcess lsof(m_config.lsofProgram,
                                {QStringLiteral("-ti"), QStringLiteral(":%1").arg(m_config.rpcPort)});
    lsof.setOutputToPipe(platform::ChildProcess::Channel::Stdout);
    lsof.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    if (!lsof.start())
        return;
    if (!lsof.waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kLsofTimeout))) {
        lsof.kill();
        lsof.waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(kKillExitWait));
    }
    const QString output = QString::fromUtf8(lsof.stdoutData()).trimmed();
    const pid_t own = ::getpid();
    for (const QString &rawLine : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString line = rawLine.trimmed();
        bool ok = false;
        const int pid = line.toInt(&ok);
        // Our own process shows up too: it holds a connection to the old daemon.
        if (!ok || pid < 1 || pid == own)
            continue;
        ::kill(pid, SIGTERM);
        logLine(QStringLiteral("[Aria2cRPC] 强制终止旧守护进程 pid=%1").arg(line));
    }
}

void Aria2cRPCDownloader::watchDaemon(const std::shared_ptr<DaemonProcess> &daemon) {
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, daemon] {
        daemon->process->waitForExit();
        daemon->markExited();
        if (auto self = weak.lock())
            self->handleDaemonExit(daemon->pid);
    });
}

// --- Losing the daemon and restarting it ---

void Aria2cRPCDownloader::handleDaemonExit(pid_t pid) {
    bool wasRunning = false;
    {
        std::lock_guard lock(m_daemonLock);
        // An old daemon, or one already replaced or stopped, changes nothing.
        if (!m_aria2cProcess || m_aria2cProcess->pid != pid)
            return;
        wasRunning = m_isDaemonRunning;
        m_isDaemonRunning = false;
        m_aria2cProcess.reset();
    }
    if (!wasRunning)
        return;
    logLine(QStringLiteral("[Aria2cRPC] aria2c 进程意外退出 (pid=%1)，触发自动重启").arg(pid));
    stopPolling();
    attemptAutoRestart(0);
}

void Aria2cRPCDownloader::handleDaemonConnectionLost() {
    {
        std::lock_guard lock(m_daemonLock);
        // Already lost (the process watcher saw it exit, or a restart is under way): that path
        // restarts it; a second restart chain would fail every task twice.
        if (!m_isDaemonRunning)
            return;
        m_isDaemonRunning = false;
    }
    stopPolling();
    logLine(QStringLiteral("[Aria2cRPC] aria2c 连接断开，尝试自动重启..."));
    attemptAutoRestart(0);
}

void Aria2cRPCDownloader::attemptAutoRestart(int retryCount) {
    const auto delay = m_config.restartDelayStep * (retryCount + 1);
    logLine(QStringLiteral("[Aria2cRPC] 自动重启 aria2c (第 %1/%2 次，%3 秒后)")
                .arg(retryCount + 1)
                .arg(kMaxRestartAttempts)
                .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, lifetime = m_lifetime, delay, retryCount] {
        if (!lifetime->sleepFor(delay))
            return;
        if (auto self = weak.lock())
            self->runRestartAttempt(retryCount);
    });
}

void Aria2cRPCDownloader::runRestartAttempt(int retryCount) {
    std::map<qint64, QString> saved;
    {
        std::lock_guard lock(m_mapLock);
        saved = m_taskToGID;
    }

    if (ensureDaemonRunning()) {
        logLine(QStringLiteral("[Aria2cRPC] aria2c 自动重启成功"));
        std::map<qint64, QString> bindings;
        {
            std::lock_guard lock(m_mapLock);
            for (const auto &[taskId, gid] : saved) {
                if (m_taskToGID.contains(taskId))
                    continue;
                m_taskToGID[taskId] = gid;
                m_gidToTask[gid] = taskId;
            }
            bindings = m_taskToGID;
        }
        std::set<qint64> pending;
        {
            std::lock_guard lock(m_metadataLock);
            pending = m_pendingMetadataTasks;
        }
        for (const qint64 taskId : pending) {
            const auto it = bindings.find(taskId);
            if (it != bindings.end())
                logLine(QStringLiteral("[Aria2cRPC] 自动重启后恢复元数据任务 taskId=%1 gid=%2").arg(taskId).arg(it->second));
        }
        if (onDaemonRestarted)
            onDaemonRestarted();
        return;
    }

    if (retryCount + 1 < kMaxRestartAttempts) {
        logLine(QStringLiteral("[Aria2cRPC] aria2c 重启失败，继续重试..."));
        attemptAutoRestart(retryCount + 1);
        return;
    }

    logLine(QStringLiteral("[Aria2cRPC] aria2c 自动重启失败，已用完所有重试次数"));
    std::vector<qint64> taskIds;
    {
        std::lock_guard lock(m_mapLock);
        for (const auto &[taskId, gid] : m_taskToGID)
            taskIds.push_back(taskId);
    }
    if (!onFailed)
        return;
    const auto callback = onFailed;
    for (const qint64 taskId : taskIds)
        platform::dispatchMain([callback, taskId] { callback(taskId, Aria2cRPCClient::RPCError::connectionRefused()); });
}

// --- Stopping ---

void Aria2cRPCDownloader::stopDaemon() {
    std::lock_guard daemonGuard(m_daemonLock);
    stopPolling();
    if (m_isDaemonRunning) {
        (void)m_rpcClient->saveSession();
        std::this_thread::sleep_for(kShutdownRequestPause);
        (void)m_rpcClient->forceShutdown();
        std::this_thread::sleep_for(kAfterShutdownPause);
    }
    if (auto daemon = std::move(m_aria2cProcess)) {
        // No daemon outlives its engine: the session is saved, so a stuck one is killed.
        daemon->process->terminate();
        if (!daemon->waitForExit(kStopExitWait)) {
            daemon->process->kill();
            daemon->waitForExit(kKillExitWait);
        }
    }
    m_isDaemonRunning = false;
    m_hasRestoredSession = false;
    {
        std::lock_guard lock(m_metadataLock);
        m_metadataPendingSince.clear();
        m_metadataResolvingTasks.clear();
    }
}

void Aria2cRPCDownloader::installSignalHandler() {
    std::lock_guard lock(m_signalLock);
    if (m_signalSource)
        return;
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    m_signalSource = std::make_unique<platform::SignalSource>(SIGTERM, [weak] {
        if (auto self = weak.lock()) {
            (void)self->m_rpcClient->saveSession();
            std::this_thread::sleep_for(kShutdownRequestPause);
            (void)self->m_rpcClient->forceShutdown();
            std::this_thread::sleep_for(kSigtermShutdownPause);
        }
        std::fflush(nullptr);
        // Other threads are still running: leave without the static destructors.
        std::_Exit(0);
    });
}

// --- Polling ---

void Aria2cRPCDownloader::startPolling() { m_pollTimer->start(); }

void Aria2cRPCDownloader::stopPolling() { m_pollTimer->stop(); }

void Aria2cRPCDownloader::pollAllTasks() {
    std::map<qint64, QString> tracked;
    {
        std::lock_guard lock(m_mapLock);
        tracked = m_taskToGID;
    }
    if (tracked.empty())
        return;
    logLine(QStringLiteral("[Aria2cRPC] pollAllTasks: %1 tasks").arg(tracked.size()));

    for (const auto &[taskId, gid] : tracked) {
        const auto status = m_rpcClient->tellStatus(gid);
        if (!status) {
            logLine(QStringLiteral("[Aria2cRPC] poll 错误 taskId=%1 error=%2").arg(taskId).arg(describe(status.error())));
            if (isConnectionRefused(status.error())) {
                handleDaemonConnectionLost();
                return;
            }
            // aria2 no longer knows the download or answers nonsense for it: stop tracking it.
            // A reply that merely failed to decode is asked again next time.
            if (std::holds_alternative<Aria2cRPCClient::RPCError>(status.error()))
                clearGIDMapping(taskId, gid);
            continue;
        }

        bool isPending = false;
        std::optional<QDateTime> pendingSince;
        {
            std::lock_guard lock(m_metadataLock);
            isPending = m_pendingMetadataTasks.contains(taskId);
            if (const auto it = m_metadataPendingSince.find(taskId); it != m_metadataPendingSince.end())
                pendingSince = it->second;
        }
        if (isPending) {
            pollPendingTask(taskId, gid, *status, pendingSince);
            continue;
        }

        if (status->status == QStringLiteral("complete") && status->followedBy && !status->followedBy->isEmpty()) {
            const QString content = status->followedBy->first();
            {
                std::lock_guard lock(m_mapLock);
                m_taskToGID[taskId] = content;
                m_gidToTask.erase(gid);
                m_gidToTask[content] = taskId;
            }
            persistGIDMapping(taskId, content);
            (void)m_rpcClient->unpause(content);
            logLine(QStringLiteral("[Aria2cRPC] 元数据父GID完成，切换到内容GID taskId=%1 parent=%2 content=%3")
                        .arg(taskId)
                        .arg(gid, content));
        } else if (status->status == QStringLiteral("complete")) {
            QString path;
            if (status->files && !status->files->isEmpty())
                path = status->files->first().path;
            const QString digest = path.isEmpty() ? QString() : computeSHA256(path);
            {
                std::lock_guard lock(m_mapLock);
                m_taskToGID.erase(taskId);
                m_gidToTask.erase(gid);
            }
            if (onComplete)
                onComplete(taskId, path, digest);
        } else if (status->status == QStringLiteral("removed") || status->status == QStringLiteral("error")) {
            {
                std::lock_guard lock(m_mapLock);
                const auto it = m_taskToGID.find(taskId);
                if (it != m_taskToGID.end() && it->second == gid) {
                    m_taskToGID.erase(it);
                    m_gidToTask.erase(gid);
                }
            }
            if (status->status == QStringLiteral("error") && onFailed) {
                const QString message = status->errorMessage && !status->errorMessage->isEmpty()
                                            ? *status->errorMessage
                                            : QStringLiteral("aria2c error");
                onFailed(taskId, Aria2cRPCClient::RPCError::rpcError(-1, message));
            }
        } else if (onProgress) {
            onProgress(taskId, status->completedBytes(), status->totalBytes(), status->speedBytes());
        }
    }
}

void Aria2cRPCDownloader::pollPendingTask(qint64 taskId, const QString &gid, const Aria2cRPCClient::DownloadStatus &status,
                                          const std::optional<QDateTime> &pendingSince) {
    if (pendingSince && pendingSince->msecsTo(QDateTime::currentDateTimeUtc()) > kMetadataTimeoutMs) {
        failMetadataResolution(taskId, gid, QStringLiteral("磁力元数据解析超时，请检查网络或稍后重试"));
        return;
    }
    if (status.status == QStringLiteral("error") && status.errorCode == QStringLiteral("12")) {
        retryDuplicateMagnet(taskId, gid, status);
        return;
    }
    if (status.status == QStringLiteral("error")) {
        failMetadataResolution(taskId, gid,
                               status.errorMessage && !status.errorMessage->isEmpty() ? *status.errorMessage
                                                                                       : QStringLiteral("aria2c metadata error"));
        return;
    }
    logLine(QStringLiteral("[Aria2cRPC] 等待元数据 taskId=%1 totalBytes=%2 files=%3 status=%4 followedBy=%5")
                .arg(taskId)
                .arg(status.totalBytes())
                .arg(status.files ? status.files->size() : 0)
                .arg(status.status)
                .arg(status.followedBy ? status.followedBy->size() : 0));
    if (onProgress)
        onProgress(taskId, status.completedBytes(), status.totalBytes(), status.speedBytes());
}

void Aria2cRPCDownloader::retryDuplicateMagnet(qint64 taskId, const QString &gid,
                                               const Aria2cRPCClient::DownloadStatus &status) {
    // aria2 already holds a download of the same info hash: clear them all and, for a stored
    // task that is not running or done, add its magnet once more.
    if (status.infoHash && !status.infoHash->isEmpty())
        removeAllDownloadsForInfoHash(status.infoHash->toLower());
    const auto task = taskId > 0 ? DatabaseManager::shared()->fetchTask(taskId) : std::nullopt;
    if (task && task->status != QStringLiteral("completed") && task->status != QStringLiteral("downloading")) {
        QString folder = status.dir.value_or(QString());
        if (!status.dir) {
            folder = userDownloadPath();
            if (folder.isEmpty())
                folder = stateDirectory();
        }
        if (const auto added = m_rpcClient->addMagnet(task->url, magnetOptions(folder))) {
            {
                std::lock_guard lock(m_mapLock);
                m_taskToGID[taskId] = *added;
                m_gidToTask[*added] = taskId;
            }
            persistGIDMapping(taskId, *added);
            {
                std::lock_guard lock(m_metadataLock);
                m_metadataPlaceholderRetries.erase(taskId);
            }
            logLine(QStringLiteral("[Aria2cRPC] errorCode 12 清理后重试成功 taskId=%1 newGID=%2").arg(taskId).arg(*added));
            return;
        }
    }
    failMetadataResolution(taskId, gid, MagnetError::duplicateInfoHash(QString()));
}

void Aria2cRPCDownloader::failMetadataResolution(qint64 taskId, const QString &gid, const QString &message) {
    failMetadataResolution(taskId, gid, Aria2cRPCClient::RPCError::rpcError(-1, message));
}

void Aria2cRPCDownloader::failMetadataResolution(qint64 taskId, const QString &gid, Aria2cFailure error) {
    {
        std::lock_guard lock(m_metadataLock);
        m_pendingMetadataTasks.erase(taskId);
        m_metadataPendingSince.erase(taskId);
        m_metadataResolvingTasks.erase(taskId);
        m_metadataPlaceholderRetries.erase(taskId);
    }
    {
        std::lock_guard lock(m_mapLock);
        const auto it = m_taskToGID.find(taskId);
        if (it != m_taskToGID.end() && it->second == gid)
            m_taskToGID.erase(it);
        m_gidToTask.erase(gid);
    }
    (void)m_rpcClient->forceRemove(gid);
    failOnMain(taskId, std::move(error));
}

void Aria2cRPCDownloader::purgeBrokenAriaDownloads() {
    // Runs once per daemon session, before the restore; nothing to clean while no download
    // was ever handed over.
}

void Aria2cRPCDownloader::restoreGIDMapping() {
    // Runs once per daemon session; nothing to rebind while no download was ever handed over.
}

// --- Failures ---

Aria2cFailure toAria2cFailure(const Aria2cRPCClient::Failure &failure) {
    return std::visit([](const auto &error) -> Aria2cFailure { return error; }, failure);
}

QString describe(const Aria2cFailure &failure) {
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

void Aria2cRPCDownloader::failOnMain(qint64 taskId, Aria2cFailure error) {
    if (!onFailed)
        return;
    platform::dispatchMain([callback = onFailed, taskId, error = std::move(error)] { callback(taskId, error); });
}

// --- The task-to-download map ---

namespace {

std::mutex g_userDownloadPathLock;
QString g_userDownloadPath;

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
                return QStringLiteral("progressive(url=%1, output=%2, connections=%3)").arg(p.url, p.outputPath).arg(p.maxConnections);
            else if constexpr (std::is_same_v<T, MagnetDownloadPlan>)
                return QStringLiteral("torrent(url=%1, output=%2)").arg(p.url, p.outputPath);
            else if constexpr (std::is_same_v<T, ExternalDownloadPlan>)
                return QStringLiteral("external(url=%1)").arg(p.url);
            else
                return QStringLiteral("fragment");
        },
        plan);
}

} // namespace

QString Aria2cRPCDownloader::userDownloadPath() {
    std::lock_guard lock(g_userDownloadPathLock);
    return g_userDownloadPath;
}

void Aria2cRPCDownloader::setUserDownloadPath(QString path) {
    std::lock_guard lock(g_userDownloadPathLock);
    g_userDownloadPath.swap(path);
}

QString Aria2cRPCDownloader::gidSettingsKey(qint64 taskId) { return QStringLiteral("aria2c_gid_%1").arg(taskId); }

void Aria2cRPCDownloader::bind(qint64 taskId, const QString &gid) {
    {
        std::lock_guard lock(m_mapLock);
        m_taskToGID[taskId] = gid;
        m_gidToTask[gid] = taskId;
    }
    persistGIDMapping(taskId, gid);
}

void Aria2cRPCDownloader::persistGIDMapping(qint64 taskId, const QString &gid) {
    // Temporary ids of unconfirmed magnets are never stored.
    if (taskId < 1)
        return;
    platform::SettingsStore::shared()->setValue(gidSettingsKey(taskId), gid);
}

void Aria2cRPCDownloader::clearGIDMapping(qint64 taskId, const std::optional<QString> &gid) {
    {
        std::lock_guard lock(m_mapLock);
        m_taskToGID.erase(taskId);
        if (gid)
            m_gidToTask.erase(*gid);
    }
    platform::SettingsStore::shared()->remove(gidSettingsKey(taskId));
}

bool Aria2cRPCDownloader::bindTaskToGID(qint64 taskId, const QString &gid, bool unpause) {
    const auto status = m_rpcClient->tellStatus(gid);
    if (!status || status->status == QStringLiteral("error") || status->status == QStringLiteral("removed"))
        return false;
    bind(taskId, gid);
    if (unpause && (status->status == QStringLiteral("paused") || status->status == QStringLiteral("waiting"))) {
        (void)m_rpcClient->unpause(gid);
        logLine(QStringLiteral("[Aria2cRPC] 已恢复暂停下载 taskId=%1 gid=%2").arg(taskId).arg(gid));
    }
    return true;
}

std::vector<qint64> Aria2cRPCDownloader::runningTaskIds() const {
    std::lock_guard guard(m_mapLock);
    std::vector<qint64> ids;
    for (const auto &entry : m_taskToGID)
        ids.push_back(entry.first);
    return ids;
}

void Aria2cRPCDownloader::remapTaskId(qint64 oldId, qint64 newId) {
    {
        std::lock_guard lock(m_mapLock);
        const auto it = m_taskToGID.find(oldId);
        if (it != m_taskToGID.end()) {
            const QString gid = it->second;
            m_taskToGID.erase(it);
            m_taskToGID[newId] = gid;
            m_gidToTask[gid] = newId;
            persistGIDMapping(newId, gid);
            platform::SettingsStore::shared()->remove(gidSettingsKey(oldId));
        }
    }
    {
        std::lock_guard lock(m_metadataLock);
        if (m_pendingMetadataTasks.erase(oldId) > 0) {
            m_pendingMetadataTasks.insert(newId);
            if (const auto it = m_metadataPendingSince.find(oldId); it != m_metadataPendingSince.end()) {
                m_metadataPendingSince[newId] = it->second;
                m_metadataPendingSince.erase(oldId);
            }
        }
        m_metadataResolvingTasks.erase(oldId);
    }
    logLine(QStringLiteral("[Aria2cRPC] taskId 重映射 %1 -> %2").arg(oldId).arg(newId));
}

// --- Start, pause, cancel ---

std::expected<void, StartRefused> Aria2cRPCDownloader::startDownload(qint64 taskId,
                                                                     const DownloadExecutionPlan &execution,
                                                                     qint64 speedLimit) {
    debugLog(QStringLiteral("startDownload called taskId=%1 execution=%2").arg(taskId).arg(describePlan(execution)));
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, taskId, execution, speedLimit] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&execution))
            setUserDownloadPath(folderOf(plan->outputPath));
        else if (const auto *magnet = std::get_if<MagnetDownloadPlan>(&execution))
            setUserDownloadPath(magnet->outputPath);

        if (!self->ensureDaemonRunning()) {
            self->debugLog(QStringLiteral("startDownload: ensureDaemonRunning FAILED for taskId=%1").arg(taskId));
            self->failOnMain(taskId, ExternalDownloadError::toolNotFound(QStringLiteral("aria2c")));
            return;
        }
        self->debugLog(QStringLiteral("startDownload: ensureDaemonRunning OK for taskId=%1").arg(taskId));
        if (const auto *plan = std::get_if<ProgressiveDownloadPlan>(&execution))
            self->startProgressiveDownload(taskId, *plan, speedLimit);
        else if (const auto *magnet = std::get_if<MagnetDownloadPlan>(&execution))
            self->startMagnetDownload(taskId, *magnet, false);
        else
            self->failOnMain(taskId, DownloaderSelectorError::unsupportedExecutionPlan());
    });
    return {};
}

void Aria2cRPCDownloader::startProgressiveDownload(qint64 taskId, const ProgressiveDownloadPlan &plan, qint64 speedLimit) {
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
    if (!plan.headers.isEmpty()) {
        QStringList lines;
        for (auto it = plan.headers.cbegin(); it != plan.headers.cend(); ++it)
            lines.append(it.key() + QStringLiteral(": ") + it.value());
        options.insert(QStringLiteral("header"), lines.join(QLatin1Char('\n')));
    }
    const auto gid = m_rpcClient->addUri(plan.url, options);
    if (!gid) {
        if (onFailed)
            onFailed(taskId, toAria2cFailure(gid.error()));
        return;
    }
    bind(taskId, *gid);
}

void Aria2cRPCDownloader::startMagnetDownload(qint64 taskId, const MagnetDownloadPlan &plan, bool isResume) {
    std::optional<QString> bound;
    {
        std::lock_guard lock(m_mapLock);
        if (const auto it = m_taskToGID.find(taskId); it != m_taskToGID.end())
            bound = it->second;
    }
    if (bound) {
        const auto status = m_rpcClient->tellStatus(*bound);
        if (status && (status->status == QStringLiteral("waiting") || status->status == QStringLiteral("paused"))) {
            (void)m_rpcClient->unpause(*bound);
            logLine(QStringLiteral("[Aria2cRPC] magnet 已在跟踪 taskId=%1，unpause 恢复下载").arg(taskId));
        } else {
            logLine(QStringLiteral("[Aria2cRPC] magnet 已在跟踪 taskId=%1（跳过重复添加）").arg(taskId));
        }
        return;
    }

    auto options = magnetOptions(plan.outputPath.isEmpty() ? stateDirectory() : plan.outputPath);
    if (plan.selectedFileIndices && !plan.selectedFileIndices->isEmpty()) {
        QStringList indexes;
        for (const int index : *plan.selectedFileIndices)
            indexes.append(QString::number(index));
        options.insert(QStringLiteral("select-file"), indexes.join(QLatin1Char(',')));
    }
    const auto gid = m_rpcClient->addMagnet(plan.url, options);
    if (!gid) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 添加失败 taskId=%1 error=%2").arg(taskId).arg(describe(gid.error())));
        if (onFailed)
            onFailed(taskId, toAria2cFailure(gid.error()));
        return;
    }
    logLine(QStringLiteral("[Aria2cRPC] magnet 已添加 taskId=%1 gid=%2 resume=%3")
                .arg(taskId)
                .arg(*gid, isResume ? QStringLiteral("yes") : QStringLiteral("no")));
    bind(taskId, *gid);

    if (plan.selectedFileIndices) {
        (void)m_rpcClient->unpause(*gid);
        return;
    }
    enterMetadataWait(taskId, false);
    if (taskId < 0) {
        if (onMagnetAdded)
            platform::dispatchMain([callback = onMagnetAdded, taskId] { callback(taskId); });
        logLine(QStringLiteral("[Aria2cRPC] magnet 已加入待解析队列 taskId=%1").arg(taskId));
    } else if (isResume) {
        logLine(QStringLiteral("[Aria2cRPC] magnet 恢复下载 taskId=%1（等待元数据）").arg(taskId));
    }
}

bool Aria2cRPCDownloader::pauseDownload(qint64 taskId) {
    bool isBound = false;
    {
        std::lock_guard lock(m_mapLock);
        isBound = m_taskToGID.contains(taskId);
    }
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, taskId] {
        const auto self = weak.lock();
        if (!self)
            return;
        std::optional<QString> gid;
        {
            std::lock_guard lock(self->m_mapLock);
            if (const auto it = self->m_taskToGID.find(taskId); it != self->m_taskToGID.end())
                gid = it->second;
        }
        if (gid)
            (void)self->m_rpcClient->pause(*gid);
    });
    return isBound;
}

bool Aria2cRPCDownloader::cancelDownload(qint64 taskId) {
    bool isBound = false;
    {
        std::lock_guard lock(m_mapLock);
        isBound = m_taskToGID.contains(taskId);
    }
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, taskId] {
        if (const auto self = weak.lock())
            self->cancelOnPool(taskId);
    });
    return isBound;
}

void Aria2cRPCDownloader::cancelOnPool(qint64 taskId) {
    std::optional<QString> mapped;
    {
        std::lock_guard lock(m_mapLock);
        if (const auto it = m_taskToGID.find(taskId); it != m_taskToGID.end()) {
            mapped = it->second;
            m_taskToGID.erase(it);
            m_gidToTask.erase(*mapped);
        }
    }
    {
        std::lock_guard lock(m_metadataLock);
        m_pendingMetadataTasks.erase(taskId);
        m_metadataPendingSince.erase(taskId);
        m_metadataResolvingTasks.erase(taskId);
    }
    std::optional<QString> stored;
    const auto settings = platform::SettingsStore::shared();
    if (const auto value = settings->value(gidSettingsKey(taskId)); value && value->isString() && !value->toString().isEmpty())
        stored = value->toString();
    settings->remove(gidSettingsKey(taskId));

    std::optional<QString> infoHash;
    const auto hashOf = [](const Aria2cRPCClient::DownloadStatus &status) -> std::optional<QString> {
        if (status.infoHash && !status.infoHash->isEmpty())
            return status.infoHash;
        return std::nullopt;
    };
    if (mapped) {
        if (const auto status = m_rpcClient->tellStatus(*mapped))
            infoHash = hashOf(*status);
    } else if (stored) {
        if (const auto status = m_rpcClient->tellStatus(*stored))
            infoHash = hashOf(*status);
        (void)m_rpcClient->forceRemove(*stored);
        (void)m_rpcClient->removeDownloadResult(*stored);
    }
    if (!infoHash && (mapped || stored)) {
        if (const auto stopped = m_rpcClient->tellStopped(0, 200)) {
            for (const auto &status : *stopped) {
                if ((status.gid == mapped || status.gid == stored) && hashOf(status)) {
                    infoHash = hashOf(status);
                    break;
                }
            }
        }
    }
    if (infoHash) {
        removeAllDownloadsForInfoHash(*infoHash);
    } else if (mapped) {
        (void)m_rpcClient->forceRemove(*mapped);
        (void)m_rpcClient->removeDownloadResult(*mapped);
    }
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

void Aria2cRPCDownloader::removeAllDownloadsForInfoHash(const QString &infoHash) {
    const QString wanted = infoHash.toLower();
    QList<Aria2cRPCClient::DownloadStatus> statuses;
    if (auto stopped = m_rpcClient->tellStopped(0, 200))
        statuses.append(*stopped);
    if (auto waiting = m_rpcClient->tellWaiting(0, 100))
        statuses.append(*waiting);
    if (auto active = m_rpcClient->tellActive())
        statuses.append(*active);
    for (const auto &status : statuses) {
        if (!status.infoHash || status.infoHash->toLower() != wanted)
            continue;
        std::optional<qint64> owner;
        {
            std::lock_guard lock(m_mapLock);
            if (const auto it = m_gidToTask.find(status.gid); it != m_gidToTask.end()) {
                owner = it->second;
                m_taskToGID.erase(it->second);
                m_gidToTask.erase(it);
            }
        }
        if (owner)
            platform::SettingsStore::shared()->remove(gidSettingsKey(*owner));
        (void)m_rpcClient->forceRemove(status.gid);
        (void)m_rpcClient->removeDownloadResult(status.gid);
        logLine(QStringLiteral("[Aria2cRPC] cancelDownload 清除 InfoHash 下载 gid=%1 status=%2").arg(status.gid, status.status));
    }
}


// --- Magnet and torrent intake ---

Aria2cRPCClient::Options Aria2cRPCDownloader::magnetOptions(const QString &dir) {
    Aria2cRPCClient::Options options;
    options.insert(QStringLiteral("dir"), dir);
    options.insert(QStringLiteral("auto-file-renaming"), QStringLiteral("false"));
    options.insert(QStringLiteral("allow-overwrite"), QStringLiteral("true"));
    return options;
}

void Aria2cRPCDownloader::enterMetadataWait(qint64 taskId, bool keepStartTime) {
    std::lock_guard lock(m_metadataLock);
    m_pendingMetadataTasks.insert(taskId);
    if (!keepStartTime || !m_metadataPendingSince.contains(taskId))
        m_metadataPendingSince[taskId] = QDateTime::currentDateTimeUtc();
}

void Aria2cRPCDownloader::addMagnet(qint64 taskId, const QString &url, const std::optional<QString> &dir) {
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, taskId, url, dir] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (!self->ensureDaemonRunning()) {
            self->failOnMain(taskId, ExternalDownloadError::toolNotFound(QStringLiteral("aria2c")));
            return;
        }
        QString folder = dir.value_or(QString());
        if (!dir) {
            folder = userDownloadPath();
            if (folder.isEmpty())
                folder = self->stateDirectory();
        }
        const auto options = magnetOptions(folder);
        const auto accepted = [&](const QString &gid) {
            self->bind(taskId, gid);
            self->enterMetadataWait(taskId, false);
            if (self->onMagnetAdded)
                platform::dispatchMain([callback = self->onMagnetAdded, taskId] { callback(taskId); });
        };

        const auto first = self->m_rpcClient->addMagnet(url, options);
        if (first) {
            logLine(QStringLiteral("[Aria2cRPC] magnet 已添加(预解析) taskId=%1 gid=%2").arg(taskId).arg(*first));
            accepted(*first);
            return;
        }
        const auto *refusal = std::get_if<Aria2cRPCClient::RPCError>(&first.error());
        if (refusal && refusal->kind == Aria2cRPCClient::RPCError::Kind::rpcError && refusal->code == 12) {
            logLine(QStringLiteral("[Aria2cRPC] magnet 重复 taskId=%1，清理冲突后重试").arg(taskId));
            {
                std::lock_guard lock(self->m_mapLock);
                if (const auto it = self->m_taskToGID.find(taskId); it != self->m_taskToGID.end()) {
                    self->m_gidToTask.erase(it->second);
                    self->m_taskToGID.erase(it);
                }
            }
            platform::SettingsStore::shared()->remove(gidSettingsKey(taskId));
            if (const auto infoHash = extractInfoHash(url))
                self->removeAllDownloadsForInfoHash(*infoHash);
            const auto retry = self->m_rpcClient->addMagnet(url, options);
            if (retry) {
                logLine(QStringLiteral("[Aria2cRPC] magnet 重试成功 taskId=%1 gid=%2").arg(taskId).arg(*retry));
                accepted(*retry);
                return;
            }
            logLine(QStringLiteral("[Aria2cRPC] magnet 重试仍失败 taskId=%1 error=%2").arg(taskId).arg(describe(retry.error())));
        }
        logLine(QStringLiteral("[Aria2cRPC] magnet 添加失败(预解析) taskId=%1 error=%2").arg(taskId).arg(describe(first.error())));
        self->failOnMain(taskId, toAria2cFailure(first.error()));
    });
}

void Aria2cRPCDownloader::addTorrentFromData(qint64 taskId, const QByteArray &torrentData, const QString &downloadDir) {
    std::weak_ptr<Aria2cRPCDownloader> weak = weak_from_this();
    platform::dispatchGlobal([weak, taskId, torrentData, downloadDir] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (!self->ensureDaemonRunning()) {
            self->failOnMain(taskId, ExternalDownloadError::toolNotFound(QStringLiteral("aria2c")));
            return;
        }
        auto options = magnetOptions(downloadDir);
        options.insert(QStringLiteral("pause"), QStringLiteral("false"));
        const auto gid = self->m_rpcClient->addTorrent(torrentData, options);
        if (!gid) {
            logLine(QStringLiteral("[Aria2cRPC] torrent 添加失败 taskId=%1 error=%2").arg(taskId).arg(describe(gid.error())));
            self->failOnMain(taskId, toAria2cFailure(gid.error()));
            return;
        }
        logLine(QStringLiteral("[Aria2cRPC] torrent 已添加 taskId=%1 gid=%2").arg(taskId).arg(*gid));
        self->bind(taskId, *gid);
        self->enterMetadataWait(taskId, true);
        if (taskId < 0 && self->onMagnetAdded)
            platform::dispatchMain([callback = self->onMagnetAdded, taskId] { callback(taskId); });
    });
}

} // namespace tarvio
