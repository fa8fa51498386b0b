#include "platform/child_process.h"

#include "platform/child_spawn_plan.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvio::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr qsizetype kReadChunk = 64 * 1024;
constexpr qsizetype kMaxLine = 1024 * 1024;
constexpr auto kTerminateGrace = std::chrono::seconds(2);
// Without a pidfd the end of a child is noticed by asking now and then.
constexpr auto kExitPollSlice = std::chrono::milliseconds(20);

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

void closeFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Keeps descriptors of the child's side above 2, so that placing one on 0, 1 or 2 never
// overwrites another that is still to be placed.
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

int openCloexec(const QString &path, int flags, mode_t mode = 0) {
    return aboveStdio(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, mode));
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The first executable regular file named `name` in the folders of `searchPath`.
std::optional<QString> findInPath(const QString &name, const QString &searchPath) {
    const QStringList folders = searchPath.split(QLatin1Char(':'));
    for (const QString &folder : folders) {
        const QString candidate = (folder.isEmpty() ? QStringLiteral(".") : folder) + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(candidate);
        struct stat info {};
        if (::stat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(encoded.constData(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// True when a read on `fd` would not block (bytes, end of file or an error).
bool hasPendingBytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE reach the process: the
// signal is blocked on this thread for the call and a SIGPIPE it raised is taken back.
ssize_t writeWithoutSigpipe(int fd, const char *data, size_t size) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

    const ssize_t written = ::write(fd, data, size);
    const int savedErrno = errno;

    if (written < 0 && savedErrno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return written;
}

struct ResourceLimit {
    int resource = 0;
    rlimit value{};
};

// What a child is sent when this process ends, however it ends, unless its owner chose another
// signal: every program we run goes with us. SIGTERM lets each leave its files in order (aria2c
// saves its session, ffmpeg closes its output); the extractor and ffprobe simply end.
constexpr int kParentDeathSignal = SIGTERM;

// Starts `executable`: fork, then in the child the parent-death signal, default signal
// dispositions, an empty mask, the limits, the file mode mask, the three standard descriptors,
// the working folder and close-on-exec for every other descriptor, then execve. Between fork and
// execve the child calls only async-signal-safe functions (nothing allocates or takes a lock).
// A failure in the child reaches the parent through a close-on-exec pipe, and that child is
// reaped here. Returns 0 with `pid` set, or the errno of the step that failed. Runs on the
// forking thread only (ForkingThread).
int forkAndExec(const char *executable, char *const argv[], char *const envp[], const std::array<int, 3> &childFds,
                bool stderrToStdout, const char *workingDirectory, const std::vector<ResourceLimit> &limits,
                std::optional<mode_t> fileModeMask, int parentDeathSignal, pid_t &pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t parent = ::getpid();
    const pid_t forked = ::fork();
    if (forked < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (forked == 0) {
        const auto fail = [&report](int error) {
            const ssize_t ignored = ::write(report[1], &error, sizeof error);
            (void)ignored;
            ::_exit(127);
        };
        // Should we have ended before the signal was asked for, nobody would send it: the
        // child was handed to another parent then, and goes at once.
        if (::prctl(PR_SET_PDEATHSIG, parentDeathSignal) != 0)
            fail(errno);
        if (::getppid() != parent)
            ::_exit(127);
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal)
            ::sigaction(signal, &defaultAction, nullptr);  // fails harmlessly for KILL, STOP and libc's own
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const ResourceLimit &limit : limits) {
            const auto resource = static_cast<__rlimit_resource_t>(limit.resource);
            // A limit above the one we were given ourselves cannot be set: the lower one holds.
            rlimit value = limit.value;
            rlimit inherited{};
            if (::getrlimit(resource, &inherited) == 0 && inherited.rlim_max != RLIM_INFINITY) {
                value.rlim_cur = std::min(value.rlim_cur, inherited.rlim_max);
                value.rlim_max = std::min(value.rlim_max, inherited.rlim_max);
            }
            if (::setrlimit(resource, &value) != 0)
                fail(errno);
        }
        if (fileModeMask)
            ::umask(*fileModeMask);
        if (::dup2(childFds[0], 0) < 0 || ::dup2(childFds[1], 1) < 0 ||
            ::dup2(stderrToStdout ? 1 : childFds[2], 2) < 0)
            fail(errno);
        if (workingDirectory && ::chdir(workingDirectory) != 0)
            fail(errno);
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            rlimit files{};
            const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                       ? files.rlim_cur
                                       : 65536;
            for (rlim_t fd = 3; fd < highest; ++fd)
                ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
        ::execve(executable, argv, envp);
        fail(errno);
    }

    ::close(report[1]);
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        int raw = 0;
        while (::waitpid(forked, &raw, 0) < 0 && errno == EINTR) {
        }
        return childError;
    }
    pid = forked;
    return 0;
}

// The one thread that forks every child, for as long as the process lives. The kernel sends a
// child its parent-death signal when the *thread* that forked it ends, not the process; children
// are started from pool threads that come and go, and forked there a child would be sent the
// signal while we run on. This thread never ends before the process does.
class ForkingThread {
public:
    static ForkingThread &instance() {
        static std::mutex mutex;
        // Never destroyed: pool threads may still start children while the process winds down.
        static ForkingThread *current = nullptr;
        std::lock_guard lock(mutex);
        // A process forked from ours without exec has none of our threads: it makes its own.
        if (!current || current->m_process != ::getpid())
            current = new ForkingThread;
        return *current;
    }

    // Runs `fork` on the thread and gives its result; the caller waits for it.
    int run(std::function<int()> fork) {
        std::packaged_task<int()> task(std::move(fork));
        std::future<int> result = task.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    ForkingThread() : m_process(::getpid()) { std::thread([this] { serve(); }).detach(); }

    [[noreturn]] void serve() {
        // Signals meant for the process go to its other threads; a child unblocks them again.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
            std::packaged_task<int()> task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const pid_t m_process;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<int()>> m_queue;
};

// The descriptors of one start: the child's 0, 1 and 2 and the ends of the pipes this process
// keeps. Everything is opened close-on-exec; the child's copies lose that flag when placed on 0,
// 1 and 2. Whatever is still held when it goes is closed.
struct StartDescriptors {
    std::array<int, 3> child{-1, -1, -1};
    int parentStdin = -1;
    std::array<int, 2> parentOutputs{-1, -1};

    ~StartDescriptors() {
        for (int &fd : child)
            closeFd(fd);
        closeFd(parentStdin);
        closeFd(parentOutputs[0]);
        closeFd(parentOutputs[1]);
    }

    // Makes the descriptors as planned. Fails with the reason, naming a file that cannot be
    // opened.
    std::expected<void, QString> open(const std::array<ChildDescriptorPlan, 3> &plans) {
        for (int fd = 0; fd < 3; ++fd) {
            const ChildDescriptorPlan &plan = plans[fd];
            switch (plan.source) {
            case ChildDescriptorPlan::Source::open:
                child[fd] = openCloexec(plan.path, plan.openFlags, 0600);
                if (child[fd] < 0 && plan.namedOnFailure) {
                    const int error = errno;
                    return std::unexpected(QStringLiteral("cannot open %1 for %2: %3")
                                               .arg(plan.path, fd == 0 ? QStringLiteral("reading") : QStringLiteral("writing"),
                                                    errnoText(error)));
                }
                break;
            case ChildDescriptorPlan::Source::pipe: {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) {
                    const int error = errno;
                    return std::unexpected(QStringLiteral("cannot make a pipe: %1").arg(errnoText(error)));
                }
                // The child reads its stdin from the pipe and writes its outputs into one.
                const int childEnd = fd == 0 ? ends[0] : ends[1];
                const int parentEnd = fd == 0 ? ends[1] : ends[0];
                child[fd] = aboveStdio(childEnd);
                (fd == 0 ? parentStdin : parentOutputs[fd - 1]) = parentEnd;
                setNonBlocking(parentEnd);
                break;
            }
            case ChildDescriptorPlan::Source::copyOfStdout:
                break;
            }
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (child[fd] < 0 && plans[fd].source != ChildDescriptorPlan::Source::copyOfStdout) {
                const int error = errno;
                return std::unexpected(QStringLiteral("cannot set up the standard streams: %1").arg(errnoText(error)));
            }
        }
        return {};
    }
};

std::vector<char *> nullTerminated(QList<QByteArray> &entries) {
    std::vector<char *> pointers;
    pointers.reserve(entries.size() + 1);
    for (QByteArray &entry : entries)
        pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

struct ChildProcess::State {
    // Set-up.
    QString workingDirectory;
    std::map<QString, std::optional<QString>> environmentChanges;  // nullopt: unset
    std::array<ChildStream, 3> streams{ChildStream{ChildStream::Kind::null},
                                       ChildStream{ChildStream::Kind::pipe, {}, false, true},
                                       ChildStream{ChildStream::Kind::pipe, {}, false, true}};
    std::vector<ResourceLimit> resourceLimits;
    std::optional<mode_t> fileModeMask;
    int parentDeathSignal = kParentDeathSignal;

    // Everything below is guarded by `mutex`, apart from what only the draining thread touches.
    mutable std::mutex mutex;
    bool started = false;
    pid_t pid = -1;
    int pidFd = -1;
    bool reaped = false;
    ProcessExitStatus status;
    int stdinFd = -1;
    QByteArray stdinQueue;
    bool stdinCloseRequested = false;
    bool stdinClosed = false;
    std::array<int, 2> outputFds{-1, -1};
    std::array<QByteArray, 2> captured;

    // Only one thread drains at a time: the one that set `draining` (under `mutex`).
    bool draining = false;
    std::condition_variable drainCv;
    std::array<QByteArray, 2> partialLines;  // drain thread only
    std::array<bool, 2> pendingCarriageReturn{false, false};

    // With `mutex` held: reaps the child when it has ended. True once reaped.
    bool reapLocked() {
        if (!started || reaped)
            return reaped;
        int raw = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &raw, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0)
            return false;
        if (result == pid) {
            if (WIFEXITED(raw)) {
                status.kind = ProcessExitStatus::Kind::Exited;
                status.exitCode = WEXITSTATUS(raw);
            } else if (WIFSIGNALED(raw)) {
                status.kind = ProcessExitStatus::Kind::Signaled;
                status.signal = WTERMSIG(raw);
            } else {
                return false;  // stopped or continued: still there
            }
        } else {
            // Someone else reaped it (SIGCHLD ignored process-wide, say): the status is lost.
            logLine(QStringLiteral("[Process] 无法取得子进程 %1 的退出状态: %2").arg(pid).arg(errnoText(errno)));
            status.kind = ProcessExitStatus::Kind::Exited;
            status.exitCode = -1;
        }
        reaped = true;
        closeFd(pidFd);
        return true;
    }

    // With `mutex` held: writes what the pipe takes now, and closes stdin when asked to and
    // everything is out (or the reader is gone).
    void pumpStdinLocked() {
        if (stdinFd < 0)
            return;
        while (!stdinQueue.isEmpty()) {
            const ssize_t n = writeWithoutSigpipe(stdinFd, stdinQueue.constData(), static_cast<size_t>(stdinQueue.size()));
            if (n > 0) {
                stdinQueue.remove(0, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // EPIPE or worse: the child no longer reads.
            stdinQueue.clear();
            closeFd(stdinFd);
            stdinClosed = true;
            return;
        }
        if (stdinCloseRequested) {
            closeFd(stdinFd);
            stdinClosed = true;
        }
    }

    void deliverLine(int channel, const std::function<void(const QString &)> &callback) {
        QByteArray &line = partialLines[channel];
        const QString text = QString::fromUtf8(line);
        line.clear();
        callback(text);
    }

    // Drain thread only: splits `data` into lines for `callback`.
    void feedLines(int channel, const char *data, qsizetype size, const std::function<void(const QString &)> &callback) {
        if (!callback)
            return;
        const char *p = data;
        const char *const end = data + size;
        if (pendingCarriageReturn[channel] && p < end && *p == '\n')
            ++p;
        pendingCarriageReturn[channel] = false;
        QByteArray &partial = partialLines[channel];
        while (p < end) {
            const char *q = p;
            while (q < end && *q != '\n' && *q != '\r')
                ++q;
            partial.append(p, q - p);
            if (q == end) {
                if (partial.size() >= kMaxLine)
                    deliverLine(channel, callback);
                break;
            }
            deliverLine(channel, callback);
            if (*q == '\r') {
                if (q + 1 < end && q[1] == '\n')
                    ++q;
                else if (q + 1 == end)
                    pendingCarriageReturn[channel] = true;
            }
            p = q + 1;
        }
    }

    void flushLine(int channel, const std::function<void(const QString &)> &callback) {
        pendingCarriageReturn[channel] = false;
        if (callback && !partialLines[channel].isEmpty())
            deliverLine(channel, callback);
        partialLines[channel].clear();
    }
};

ChildProcess::ChildProcess(QString program, QStringList arguments)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_state(std::make_unique<State>()) {}

ChildProcess::~ChildProcess() {
    State &s = *m_state;
    std::unique_lock lock(s.mutex);
    if (!s.started)
        return;
    // Nobody drains any more: let a child that writes or reads see the pipes closed.
    closeFd(s.stdinFd);
    closeFd(s.outputFds[0]);
    closeFd(s.outputFds[1]);
    if (!s.reapLocked()) {
        ::kill(s.pid, SIGTERM);
        const auto deadline = Clock::now() + kTerminateGrace;
        while (!s.reapLocked() && Clock::now() < deadline) {
            const int pidFd = s.pidFd;
            lock.unlock();
            if (pidFd >= 0) {
                pollfd p{pidFd, POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                ::poll(&p, 1, static_cast<int>(std::max<qint64>(0, left.count())));
            } else {
                std::this_thread::sleep_for(kExitPollSlice);
            }
            lock.lock();
        }
        if (!s.reaped) {
            ::kill(s.pid, SIGKILL);
            int raw = 0;
            while (::waitpid(s.pid, &raw, 0) < 0 && errno == EINTR) {
            }
            s.reaped = true;
        }
    }
    closeFd(s.pidFd);
}

void ChildProcess::setWorkingDirectory(const QString &directory) { m_state->workingDirectory = directory; }

void ChildProcess::setEnvironmentValue(const QString &name, const QString &value) {
    m_state->environmentChanges[name] = value;
}

void ChildProcess::unsetEnvironmentValue(const QString &name) { m_state->environmentChanges[name] = std::nullopt; }

void ChildProcess::setStdinFromNull() { m_state->streams[0] = {ChildStream::Kind::null}; }

void ChildProcess::setStdinFromFile(const QString &path) { m_state->streams[0] = {ChildStream::Kind::file, path}; }

void ChildProcess::setStdinFromPipe() { m_state->streams[0] = {ChildStream::Kind::pipe}; }

void ChildProcess::setOutputToPipe(Channel channel, bool capture) {
    m_state->streams[static_cast<int>(channel) + 1] = {ChildStream::Kind::pipe, {}, false, capture};
}

void ChildProcess::setOutputToFile(Channel channel, const QString &path, FileMode mode) {
    m_state->streams[static_cast<int>(channel) + 1] = {ChildStream::Kind::file, path, mode == FileMode::Append};
}

void ChildProcess::setOutputToNull(Channel channel) {
    m_state->streams[static_cast<int>(channel) + 1] = {ChildStream::Kind::null};
}

void ChildProcess::setStderrToStdout() { m_state->streams[2] = {ChildStream::Kind::sameAsStdout}; }

void ChildProcess::setFileModeMask(mode_t mask) { m_state->fileModeMask = mask; }

void ChildProcess::setParentDeathSignal(int signal) { m_state->parentDeathSignal = signal; }

void ChildProcess::setResourceLimit(int resource, rlim_t limit) {
    std::vector<ResourceLimit> &limits = m_state->resourceLimits;
    std::erase_if(limits, [resource](const ResourceLimit &set) { return set.resource == resource; });
    limits.push_back({resource, rlimit{limit, limit}});
}

std::expected<void, QString> ChildProcess::start() {
    State &s = *m_state;
    {
        std::lock_guard lock(s.mutex);
        if (s.started)
            return std::unexpected(QStringLiteral("%1 was already started").arg(m_program));
    }
    auto plan = planChildSpawn(m_program, m_arguments, QProcessEnvironment::systemEnvironment(), s.environmentChanges,
                               s.streams);
    if (!plan)
        return std::unexpected(plan.error());
    QString executable = m_program;
    if (plan->searchPath) {
        const auto found = findInPath(m_program, *plan->searchPath);
        if (!found)
            return std::unexpected(QStringLiteral("program not found: %1").arg(m_program));
        executable = *found;
    }
    StartDescriptors fds;
    if (auto opened = fds.open(plan->descriptors); !opened)
        return std::unexpected(opened.error());

    const std::vector<char *> argv = nullTerminated(plan->argv);
    const std::vector<char *> envp = nullTerminated(plan->envp);
    const QByteArray executableBytes = QFile::encodeName(executable);
    const QByteArray workingDirectory = QFile::encodeName(s.workingDirectory);
    const bool stderrToStdout = s.streams[2].kind == ChildStream::Kind::sameAsStdout;
    pid_t pid = -1;
    const int spawnError = ForkingThread::instance().run([&] {
        return forkAndExec(executableBytes.constData(), argv.data(), envp.data(), fds.child, stderrToStdout,
                           s.workingDirectory.isEmpty() ? nullptr : workingDirectory.constData(), s.resourceLimits,
                           s.fileModeMask, s.parentDeathSignal, pid);
    });
    if (spawnError != 0) {
        if (spawnError == ENOENT)
            return std::unexpected(QStringLiteral("program not found: %1").arg(m_program));
        return std::unexpected(QStringLiteral("cannot start %1: %2").arg(m_program, errnoText(spawnError)));
    }
    for (int &fd : fds.child)
        closeFd(fd);

    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    std::lock_guard lock(s.mutex);
    s.started = true;
    s.pid = pid;
    s.pidFd = pidFd;  // -1 where the kernel has none: then the end is polled for
    s.stdinFd = std::exchange(fds.parentStdin, -1);
    s.outputFds = std::exchange(fds.parentOutputs, {-1, -1});
    s.pumpStdinLocked();
    return {};
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    State &s = *m_state;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    {
        std::lock_guard lock(s.mutex);
        if (!s.started)
            return false;
    }
    {
        std::unique_lock lock(s.mutex);
        if (!s.drainCv.wait_until(lock, deadline, [&] { return !s.draining; }))
            return false;
        s.draining = true;
    }
    struct DrainTurn {
        State &s;
        ~DrainTurn() {
            std::lock_guard lock(s.mutex);
            s.draining = false;
            s.drainCv.notify_all();
        }
    } turn{s};

    const std::array<const std::function<void(const QString &)> *, 2> callbacks{&onStdoutLine, &onStderrLine};
    std::vector<char> buffer(kReadChunk);

    // Reads what `channel` has now, up to a bound so that a fast writer cannot hold the loop
    // past its deadline. False at end of file (the descriptor is then closed).
    auto readChannel = [&](int channel, int fd) {
        for (int round = 0; round < 32; ++round) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                {
                    std::lock_guard lock(s.mutex);
                    if (s.streams[channel + 1].capture)
                        s.captured[channel].append(buffer.data(), n);
                }
                s.feedLines(channel, buffer.data(), n, *callbacks[channel]);
                if (n < static_cast<ssize_t>(buffer.size()))
                    return true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            // End of file, or an error that ends the channel just the same.
            s.flushLine(channel, *callbacks[channel]);
            std::lock_guard lock(s.mutex);
            closeFd(s.outputFds[channel]);
            return false;
        }
        return true;
    };

    for (;;) {
        std::array<pollfd, 4> fds{};
        std::array<int, 4> roles{};  // 0, 1: output channel; 2: stdin; 3: pidfd
        int count = 0;
        bool exited = false;
        {
            std::lock_guard lock(s.mutex);
            exited = s.reapLocked();
            if (!exited) {
                for (int channel = 0; channel < 2; ++channel) {
                    if (s.outputFds[channel] >= 0) {
                        fds[count] = pollfd{s.outputFds[channel], POLLIN, 0};
                        roles[count++] = channel;
                    }
                }
                if (s.stdinFd >= 0 && (!s.stdinQueue.isEmpty() || s.stdinCloseRequested)) {
                    fds[count] = pollfd{s.stdinFd, POLLOUT, 0};
                    roles[count++] = 2;
                }
                if (s.pidFd >= 0) {
                    fds[count] = pollfd{s.pidFd, POLLIN, 0};
                    roles[count++] = 3;
                }
            }
        }

        if (exited) {
            // Whatever the child wrote before it ended is in the pipes now; a grandchild that
            // still holds them is not waited for.
            for (int channel = 0; channel < 2; ++channel) {
                int fd;
                {
                    std::lock_guard lock(s.mutex);
                    fd = s.outputFds[channel];
                }
                bool open = fd >= 0;
                while (open && hasPendingBytes(fd))
                    open = readChannel(channel, fd);
                if (open) {
                    s.flushLine(channel, *callbacks[channel]);
                    std::lock_guard lock(s.mutex);
                    closeFd(s.outputFds[channel]);
                }
            }
            std::lock_guard lock(s.mutex);
            closeFd(s.stdinFd);
            s.stdinClosed = true;
            return true;
        }

        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        bool hasPidFd = false;
        for (int i = 0; i < count; ++i)
            hasPidFd = hasPidFd || roles[i] == 3;
        if (!hasPidFd)
            wait = std::min<std::chrono::milliseconds>(wait, kExitPollSlice);
        // Waits of years do not fit poll's int.
        wait = std::min<std::chrono::milliseconds>(wait, std::chrono::hours(1));

        const int ready = ::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            logLine(QStringLiteral("[Process] poll 失败: %1").arg(errnoText(errno)));
            std::this_thread::sleep_for(kExitPollSlice);
            continue;
        }
        if (ready <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (roles[i] < 2) {
                readChannel(roles[i], fds[i].fd);
            } else if (roles[i] == 2) {
                std::lock_guard lock(s.mutex);
                if (s.stdinFd == fds[i].fd)
                    s.pumpStdinLocked();
            }
            // A readable pidfd only means: look again at the top.
        }
    }
}

ProcessExitStatus ChildProcess::waitForExit() {
    // A century is "without limit" here, and keeps the deadline arithmetic in range.
    waitForExit(std::chrono::hours(24 * 365 * 100));
    return exitStatus();
}

bool ChildProcess::sendSignal(int signal) {
    std::lock_guard lock(m_state->mutex);
    // While not reaped the pid still names our child (a zombie keeps it), so the signal cannot
    // reach a stranger that reused the number.
    if (!m_state->started || m_state->reapLocked())
        return false;
    return ::kill(m_state->pid, signal) == 0;
}

bool ChildProcess::interrupt() { return sendSignal(SIGINT); }
bool ChildProcess::terminate() { return sendSignal(SIGTERM); }
bool ChildProcess::kill() { return sendSignal(SIGKILL); }

bool ChildProcess::writeStdin(QByteArrayView data) {
    State &s = *m_state;
    std::lock_guard lock(s.mutex);
    if (s.streams[0].kind != ChildStream::Kind::pipe || s.stdinCloseRequested || s.stdinClosed)
        return false;
    s.stdinQueue.append(data.data(), data.size());
    s.pumpStdinLocked();
    return true;
}

void ChildProcess::closeStdin() {
    State &s = *m_state;
    std::lock_guard lock(s.mutex);
    if (s.streams[0].kind != ChildStream::Kind::pipe)
        return;
    s.stdinCloseRequested = true;
    s.pumpStdinLocked();
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->started && !m_state->reapLocked();
}

pid_t ChildProcess::pid() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->pid;
}

ProcessExitStatus ChildProcess::exitStatus() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->status;
}

QByteArray ChildProcess::stdoutData() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->captured[0];
}

QByteArray ChildProcess::stderrData() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->captured[1];
}

} // namespace tarvio::platform
