#include "torrent/aria2c_daemon.h"

#include "platform/cancellation_token.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/tool_locator.h"
#include "storage/core_services.h"
#include "torrent/aria2c_daemon_record.h"
#include "torrent/torrent_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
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
constexpr auto kAfterClearPause = 300ms;
constexpr auto kAfterShutdownPause = 300ms;
constexpr auto kBeforeExitShutdownPause = 500ms;
constexpr auto kStopExitWait = 3s;
constexpr auto kKillExitWait = 2s;
constexpr auto kPollInterval = 1s;
constexpr int kSecretLength = 16;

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

// Makes `path` a folder that only this user can enter: a missing one is created so (its parents
// as usual), one that an earlier version made with other modes is closed.
void makePrivateFolder(const QString &path) {
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno == ENOENT) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ::mkdir(encoded.constData(), 0700);
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString stateDirectoryFor(const CoreServices &services, const Aria2cDaemonConfig &config) {
    if (!config.stateDirectory.isEmpty())
        return config.stateDirectory;
    return services.paths.applicationSupport + QStringLiteral("/aria2c");
}

} // namespace

// The daemon process and whether it has ended. The watcher marks the exit here before it asks
// for any lock, so a holder of the daemon lock may wait on it.
struct Aria2cDaemon::DaemonProcess {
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

// A repeating tick on a thread of its own: first 1 s after start(), then every 1 s; ticks never
// overlap. stop() does not wait for a tick that is running (a tick may be waiting for the daemon
// lock that the caller of stop() holds); only shutdown() joins.
class Aria2cDaemon::PollTimer {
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

Aria2cDaemon::Aria2cDaemon(const CoreServices &services, Aria2cDaemonConfig config,
                           const platform::CancellationToken &shutdown, Hooks hooks)
    : m_services(services),
      m_config(std::move(config)),
      m_stateDirectory(stateDirectoryFor(services, m_config)),
      m_shutdown(shutdown),
      m_hooks(std::move(hooks)),
      m_rpc(std::make_unique<Aria2cRPCClient>(m_config.rpcPort, QString())),
      // The timer lives no longer than the daemon (the destructor joins it first), so its ticks
      // may use the daemon's members directly.
      m_pollTimer(std::make_unique<PollTimer>(kPollInterval,
                                              [this] {
                                                  if (m_hooks.pollTick)
                                                      m_hooks.pollTick();
                                              })),
      m_work(std::make_unique<platform::WaitGroup>()) {}

Aria2cDaemon::~Aria2cDaemon() {
    stop();
    // A tick that is still running finishes before the members it uses go; the watchers have
    // seen their process end, and the restarts end at once on the cancelled token.
    m_pollTimer->shutdown();
    m_work->wait();
}

void Aria2cDaemon::spawn(std::function<void()> work) {
    m_work->add();
    platform::dispatchGlobal([this, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        m_work->done();
    });
}

// --- Folders, program and command line ---

std::optional<QString> Aria2cDaemon::findBinary() const { return m_services.tools->find(QStringLiteral("aria2c")); }

QString Aria2cDaemon::sessionPath() const { return m_stateDirectory + QStringLiteral("/session.txt"); }

QString Aria2cDaemon::recordPath() const { return m_stateDirectory + QStringLiteral("/daemon.json"); }

QString Aria2cDaemon::optionFilePath() const { return m_stateDirectory + QStringLiteral("/daemon.conf"); }

QString Aria2cDaemon::debugLogPath() const {
    if (!m_config.debugLogPath.isEmpty())
        return m_config.debugLogPath;
    return m_services.paths.applicationSupport + QStringLiteral("/tarvio_aria2c_debug.log");
}

QStringList Aria2cDaemon::arguments() const {
    const QString folder = m_stateDirectory;
    const QString session = sessionPath();
    const bool loopback = m_config.loopbackOnly;
    const QString listenPorts = m_config.listenPortFirst == m_config.listenPortLast
                                    ? QString::number(m_config.listenPortFirst)
                                    : QStringLiteral("%1-%2").arg(m_config.listenPortFirst).arg(m_config.listenPortLast);
    QStringList arguments{
        QStringLiteral("--enable-rpc"),
        QStringLiteral("--rpc-listen-port=%1").arg(m_config.rpcPort),
        QStringLiteral("--conf-path=") + optionFilePath(),
        QStringLiteral("--rpc-listen-all=false"),
        QStringLiteral("--rpc-allow-origin-all=false"),
        QStringLiteral("--continue=true"),
        QStringLiteral("--max-connection-per-server=4"),
        QStringLiteral("--split=4"),
        QStringLiteral("--min-split-size=1M"),
        QStringLiteral("--console-log-level=error"),
        QStringLiteral("--summary-interval=0"),
        QStringLiteral("--auto-file-renaming=false"),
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
        QStringLiteral("--bt-tracker=") +
            (loopback ? m_config.loopbackTrackers : publicTrackers()).join(QLatin1Char(',')),
        QStringLiteral("--dir=") + folder,
        QStringLiteral("--dht-file-path=") + folder + QStringLiteral("/dht.dat"),
        QStringLiteral("--save-session=") + session,
        QStringLiteral("--save-session-interval=10"),
        QStringLiteral("--stop-with-process=%1").arg(::getpid()),
        // A .torrent travels base64-encoded inside "aria2.addTorrent"; aria2c's own 2 MiB request
        // limit would refuse any torrent over about 1.5 MiB, far below the 32 MiB the intake takes.
        QStringLiteral("--rpc-max-request-size=48M"),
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

bool Aria2cDaemon::isRunning() const {
    std::lock_guard lock(m_lock);
    return m_isRunning;
}

bool Aria2cDaemon::isPolling() const { return m_pollTimer->isRunning(); }

pid_t Aria2cDaemon::processId() const {
    std::lock_guard lock(m_lock);
    return m_process ? m_process->pid : -1;
}

void Aria2cDaemon::debugLog(const QString &message) const {
    logLine(QStringLiteral("[Aria2cRPC] ") + message);
    const QString line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                         QStringLiteral(" +0000 [Aria2cRPC] ") + platform::withoutUserInfo(message) +
                         QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    const QString path = debugLogPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Never follow a link someone put where the log goes.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)torrent_files::writeAll(fd, bytes);
    ::close(fd);
}

// --- Starting ---

std::expected<void, Aria2cDaemon::StartFailure> Aria2cDaemon::ensureRunning() {
    std::lock_guard daemonGuard(m_lock);
    if (m_isRunning)
        return {};
    if (m_shutdown.isCancelled())
        return std::unexpected(StartFailure::shuttingDown);
    // A daemon of ours that stopped answering but still runs holds the port: it goes first (and
    // its watcher with it, so no watcher waits for a process nobody ends).
    endProcessLocked();

    stopLeftDaemonLocked();
    if (m_shutdown.isCancelled())
        return std::unexpected(StartFailure::shuttingDown);

    const auto binary = findBinary();
    if (!binary) {
        logLine(QStringLiteral("[Aria2cRPC] 未找到 aria2c 二进制"));
        return std::unexpected(StartFailure::toolMissing);
    }
    logLine(QStringLiteral("[Aria2cRPC] 使用二进制: %1").arg(*binary));

    // Whatever listens on the port now is not ours: our secret never goes there.
    if (!aria2c_processes::loopbackListeners(m_config.rpcPort).empty()) {
        logLine(QStringLiteral("[Aria2cRPC] RPC 端口 %1 已被其他程序占用").arg(m_config.rpcPort));
        return std::unexpected(StartFailure::portTaken);
    }

    // The folder holds the session (with tracker passwords), the daemon record and the option
    // file (both with the secret): only this user may enter it.
    makePrivateFolder(m_stateDirectory);

    // The torrents of the saved session are read back from our own folder.
    torrent_files::redirectSessionTorrents(sessionPath(), torrent_files::keptTorrentsFolder(m_stateDirectory));

    // A fresh secret for every daemon, kept in the daemon record once the process runs. It
    // reaches aria2c through the option file, never its command line, which every user of the
    // machine can read; aria2c reads the file as it starts, and it goes once this start is over.
    const QString secret = generateRpcSecret();
    if (!torrent_files::replaceFile(optionFilePath(), QStringLiteral("rpc-secret=%1\n").arg(secret).toUtf8())) {
        logLine(QStringLiteral("[Aria2cRPC] 启动失败: 无法写入选项文件 %1 (binary=%2)").arg(optionFilePath(), *binary));
        return std::unexpected(StartFailure::launchFailed);
    }
    struct OptionFileRemoval {
        QString path;
        ~OptionFileRemoval() { QFile::remove(path); }
    } optionFileRemoval{optionFilePath()};

    auto process = std::make_shared<platform::ChildProcess>(*binary, arguments());
    process->setOutputToNull(platform::ChildProcess::Channel::Stdout);
    // aria2c writes its session file anew at every save: the mask keeps it (and the rest of
    // what the daemon writes) to this user. Finished downloads get the user's usual modes back.
    process->setFileModeMask(0077);
    const QString errorLogPath = m_stateDirectory + QStringLiteral("/aria2c_stderr.log");
    if (QFile errorLog(errorLogPath); errorLog.open(QIODevice::WriteOnly | QIODevice::Append)) {
        errorLog.close();
        process->setOutputToFile(platform::ChildProcess::Channel::Stderr, errorLogPath,
                                 platform::ChildProcess::FileMode::Append);
    } else {
        process->setOutputToNull(platform::ChildProcess::Channel::Stderr);
    }
    if (const auto started = process->start(); !started) {
        logLine(QStringLiteral("[Aria2cRPC] 启动失败: %1 (binary=%2)").arg(started.error(), *binary));
        return std::unexpected(StartFailure::launchFailed);
    }

    auto daemon = std::make_shared<DaemonProcess>();
    daemon->process = process;
    daemon->pid = process->pid();
    m_process = daemon;
    watch(daemon);
    const Aria2cDaemonRecord record{daemon->pid, m_config.rpcPort, secret, *binary, sessionPath()};
    if (!record.write(recordPath()))
        logLine(QStringLiteral("[Aria2cRPC] 无法写入守护进程记录: %1").arg(recordPath()));

    const auto giveUp = [&](const QString &line, StartFailure failure) {
        if (!line.isEmpty())
            logLine(line);
        endProcessLocked();
        return std::unexpected(failure);
    };
    const QString exitedEarly = QStringLiteral("[Aria2cRPC] 守护进程启动后退出（端口冲突或进程异常），等待重试");

    // First the port must be our child's: every listener that takes 127.0.0.1 on it is one of
    // its sockets. Only then does a request carry the secret.
    const auto deadline = Clock::now() + kReadinessDeadline;
    for (;;) {
        if (!m_shutdown.sleepFor(kReadinessInterval))
            return giveUp(QString(), StartFailure::shuttingDown);
        const std::vector<quint64> listeners = aria2c_processes::loopbackListeners(m_config.rpcPort);
        const bool ours = !listeners.empty() && std::all_of(listeners.begin(), listeners.end(), [&](quint64 inode) {
            return aria2c_processes::holdsSocket(daemon->pid, inode);
        });
        if (ours) {
            m_rpc->setSecret(secret);
            break;
        }
        if (!listeners.empty() && !daemon->hasExited()) {
            return giveUp(QStringLiteral("[Aria2cRPC] RPC 端口 %1 已被其他程序占用").arg(m_config.rpcPort),
                          StartFailure::portTaken);
        }
        // A daemon that could not bind its ports is gone already; waiting out the deadline
        // would tell nothing more.
        if (daemon->hasExited())
            return giveUp(exitedEarly, StartFailure::notReady);
        if (Clock::now() >= deadline)
            return giveUp(QStringLiteral("[Aria2cRPC] 守护进程启动超时"), StartFailure::notReady);
    }
    for (;;) {
        if (m_rpc->getVersion())
            break;
        if (daemon->hasExited())
            return giveUp(exitedEarly, StartFailure::notReady);
        if (Clock::now() >= deadline)
            return giveUp(QStringLiteral("[Aria2cRPC] 守护进程启动超时"), StartFailure::notReady);
        if (!m_shutdown.sleepFor(kReadinessInterval))
            return giveUp(QString(), StartFailure::shuttingDown);
    }
    if (!m_shutdown.sleepFor(kReadinessRecheck))
        return giveUp(QString(), StartFailure::shuttingDown);
    if (!m_rpc->getVersion() || daemon->hasExited())
        return giveUp(exitedEarly, StartFailure::notReady);

    m_isRunning = true;
    m_pollTimer->start();
    if (!m_hasStartedSession) {
        if (m_hooks.sessionStarted)
            m_hooks.sessionStarted();
        m_hasStartedSession = true;
    }
    logLine(QStringLiteral("[Aria2cRPC] 守护进程就绪 (pid=%1, port=%2)").arg(daemon->pid).arg(m_config.rpcPort));
    return {};
}

// A daemon that an earlier run of ours left behind (it was killed before it could stop it) is
// found through the daemon record, or, when the record is gone, as the aria2c with our session
// file that listens on the RPC port. It is asked to save its session and go, with the secret of
// the record and only once its RPC port is seen to be its own; one that stays is signalled
// (aria2c saves its session on SIGTERM too). Its downloads carry on in the daemon started next,
// which reads that session back. Nothing else is ever signalled or sent the secret.
void Aria2cDaemon::stopLeftDaemonLocked() {
    const QString session = sessionPath();
    const auto record = Aria2cDaemonRecord::read(recordPath());
    std::vector<pid_t> leftBehind;
    if (record && record->pid != ::getpid() && aria2c_processes::isOwnDaemon(record->pid, session))
        leftBehind.push_back(record->pid);
    for (const pid_t pid : aria2c_processes::holdersOf(aria2c_processes::loopbackListeners(m_config.rpcPort))) {
        if (pid != ::getpid() && std::find(leftBehind.begin(), leftBehind.end(), pid) == leftBehind.end() &&
            aria2c_processes::isOwnDaemon(pid, session))
            leftBehind.push_back(pid);
    }

    for (const pid_t pid : leftBehind) {
        logLine(QStringLiteral("[Aria2cRPC] 发现上次运行留下的守护进程 pid=%1").arg(pid));
        if (record && record->pid == pid && !record->secret.isEmpty()) {
            const std::vector<quint64> listeners = aria2c_processes::loopbackListeners(record->rpcPort);
            const bool itsPort = !listeners.empty() && std::all_of(listeners.begin(), listeners.end(), [&](quint64 inode) {
                return aria2c_processes::holdsSocket(pid, inode);
            });
            logLine(QStringLiteral("[Aria2cRPC] 旧守护进程 pid=%1 端口 %2 %3").arg(pid).arg(record->rpcPort).arg(itsPort ? QStringLiteral("属于它") : QStringLiteral("不属于它")));
            if (itsPort) {
                Aria2cRPCClient client(record->rpcPort, record->secret);
                const auto saved = client.saveSession();
                m_shutdown.sleepFor(kShutdownRequestPause);
                const auto shut = client.forceShutdown();
                logLine(QStringLiteral("[Aria2cRPC] 请求旧守护进程保存会话并退出: saveSession=%1 forceShutdown=%2").arg(saved ? QStringLiteral("ok") : QStringLiteral("failed"), shut ? QStringLiteral("ok") : QStringLiteral("failed")));
                if (waitForProcessEnd(pid, kOldDaemonDeadline))
                    continue;
            }
        }
        ::kill(pid, SIGTERM);
        logLine(QStringLiteral("[Aria2cRPC] 强制终止旧守护进程 pid=%1").arg(pid));
        if (waitForProcessEnd(pid, kOldDaemonDeadline))
            continue;
        ::kill(pid, SIGKILL);
        waitForProcessEnd(pid, kKillExitWait);
    }
    if (record)
        Aria2cDaemonRecord::remove(recordPath());
    if (!leftBehind.empty())
        m_shutdown.sleepFor(kAfterClearPause);
}

// Waits for a process that is not our child (so it cannot be waited for) to end.
bool Aria2cDaemon::waitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (aria2c_processes::isAlive(pid)) {
        if (Clock::now() >= deadline || !m_shutdown.sleepFor(kOldDaemonPoll))
            return !aria2c_processes::isAlive(pid);
    }
    return true;
}

bool Aria2cDaemon::waitForBackgroundWork(std::chrono::milliseconds timeout) const { return m_work->waitFor(timeout); }

void Aria2cDaemon::watch(const std::shared_ptr<DaemonProcess> &daemon) {
    spawn([this, daemon] {
        daemon->process->waitForExit();
        daemon->markExited();
        handleExit(daemon->pid);
    });
}

// --- Losing the daemon and restarting it ---

void Aria2cDaemon::forgetRecordOf(pid_t pid) const {
    if (const auto record = Aria2cDaemonRecord::read(recordPath()); record && record->pid == pid)
        Aria2cDaemonRecord::remove(recordPath());
}

void Aria2cDaemon::handleExit(pid_t pid) {
    bool wasRunning = false;
    {
        std::lock_guard lock(m_lock);
        // An old daemon, or one already replaced or stopped, changes nothing.
        if (!m_process || m_process->pid != pid)
            return;
        wasRunning = m_isRunning;
        m_isRunning = false;
        m_process.reset();
        forgetRecordOf(pid);
    }
    if (!wasRunning)
        return;
    logLine(QStringLiteral("[Aria2cRPC] aria2c 进程意外退出 (pid=%1)，触发自动重启").arg(pid));
    m_pollTimer->stop();
    attemptAutoRestart(0);
}

void Aria2cDaemon::connectionLost() {
    {
        std::lock_guard lock(m_lock);
        // Already lost (the process watcher saw it exit, or a restart is under way): that path
        // restarts it; a second restart chain would fail every task twice.
        if (!m_isRunning)
            return;
        m_isRunning = false;
    }
    m_pollTimer->stop();
    logLine(QStringLiteral("[Aria2cRPC] aria2c 连接断开，尝试自动重启..."));
    attemptAutoRestart(0);
}

void Aria2cDaemon::attemptAutoRestart(int retryCount) {
    if (m_shutdown.isCancelled())
        return;
    const auto delay = m_config.restartDelayStep * (retryCount + 1);
    logLine(QStringLiteral("[Aria2cRPC] 自动重启 aria2c (第 %1/%2 次，%3 秒后)")
                .arg(retryCount + 1)
                .arg(kMaxRestartAttempts)
                .arg(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    spawn([this, delay, retryCount] {
        if (m_shutdown.sleepFor(delay))
            runRestartAttempt(retryCount);
    });
}

void Aria2cDaemon::runRestartAttempt(int retryCount) {
    if (m_hooks.restartBegins)
        m_hooks.restartBegins();
    if (ensureRunning()) {
        logLine(QStringLiteral("[Aria2cRPC] aria2c 自动重启成功"));
        if (m_hooks.restarted)
            m_hooks.restarted();
        return;
    }
    if (m_shutdown.isCancelled())
        return;
    if (retryCount + 1 < kMaxRestartAttempts) {
        logLine(QStringLiteral("[Aria2cRPC] aria2c 重启失败，继续重试..."));
        attemptAutoRestart(retryCount + 1);
        return;
    }
    logLine(QStringLiteral("[Aria2cRPC] aria2c 自动重启失败，已用完所有重试次数"));
    if (m_hooks.restartsExhausted)
        m_hooks.restartsExhausted();
}

// --- Stopping ---

void Aria2cDaemon::endProcessLocked() {
    if (auto daemon = std::move(m_process)) {
        // No daemon outlives its engine: the session is saved, so a stuck one is killed.
        daemon->process->terminate();
        if (!daemon->waitForExit(kStopExitWait)) {
            daemon->process->kill();
            daemon->waitForExit(kKillExitWait);
        }
        forgetRecordOf(daemon->pid);
    }
    m_isRunning = false;
}

void Aria2cDaemon::stop() {
    std::lock_guard daemonGuard(m_lock);
    m_pollTimer->stop();
    if (m_isRunning) {
        (void)m_rpc->saveSession();
        std::this_thread::sleep_for(kShutdownRequestPause);
        (void)m_rpc->forceShutdown();
        std::this_thread::sleep_for(kAfterShutdownPause);
    }
    endProcessLocked();
    m_hasStartedSession = false;
}

void Aria2cDaemon::shutdownBeforeExit() {
    std::lock_guard daemonGuard(m_lock);
    m_pollTimer->stop();
    // Also a daemon that is lost but still holds its process (it stopped answering).
    if (m_isRunning || m_process) {
        (void)m_rpc->saveSession();
        std::this_thread::sleep_for(kShutdownRequestPause);
        (void)m_rpc->forceShutdown();
        std::this_thread::sleep_for(kBeforeExitShutdownPause);
    }
    endProcessLocked();
}

} // namespace tarvio
