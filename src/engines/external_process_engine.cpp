#include "engines/external_process_engine.h"

#include "engines/download_request_headers.h"
#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/log.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace tarvio {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ChildProcess;
using platform::ProcessExitStatus;

// The failure text needs the last 500 characters; a little more is kept so that the cut never
// falls inside the text that is shown.
constexpr qsizetype kTailKept = 2'048;
constexpr qsizetype kTailReported = 500;

// The last characters of what a tool printed. Bounded, so that a recording that runs for hours
// and prints a status line twice a second does not grow without limit.
class OutputTail {
public:
    void add(QString line) {
        // aria2c colours its error lines even into a pipe; the text is meant for people.
        static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
        line.remove(colour);
        if (!m_text.isEmpty())
            m_text += QLatin1Char('\n');
        m_text += line;
        if (m_text.size() > 2 * kTailKept)
            m_text = lastCharacters(m_text, kTailKept);
    }
    [[nodiscard]] QString last(qsizetype count) const { return lastCharacters(m_text, count); }

private:
    static QString lastCharacters(const QString &text, qsizetype count) {
        QString tail = text.right(count);
        // Never begin with the second half of a surrogate pair.
        if (!tail.isEmpty() && tail.front().isLowSurrogate())
            tail.remove(0, 1);
        return tail;
    }

    QString m_text;
};

std::optional<qint64> fileSizeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.st_size);
}

int exitStatusOf(const ProcessExitStatus &status) {
    switch (status.kind) {
    case ProcessExitStatus::Kind::Exited:
        return status.exitCode;
    case ProcessExitStatus::Kind::Signaled:
        return status.signal;
    case ProcessExitStatus::Kind::None:
        break;
    }
    return -1;
}

} // namespace

struct ExternalProcessEngine::Task {
    qint64 taskId = 0;
    QString logPrefix;
    // A paused or cancelled run of the same id whose tool may still be ending.
    std::shared_ptr<Task> predecessor;

    std::mutex mutex;  // guards the fields below
    std::condition_variable finishedChanged;
    ChildProcess *process = nullptr;  // while the tool runs; owned by the work item
    StopKind stop = StopKind::none;
    Clock::time_point stopRequestedAt;
    bool finished = false;

    void markFinished() {
        {
            std::lock_guard guard(mutex);
            finished = true;
        }
        finishedChanged.notify_all();
    }
    void waitUntilFinished() {
        std::unique_lock lock(mutex);
        finishedChanged.wait(lock, [&] { return finished; });
    }
};

ExternalProcessEngine::~ExternalProcessEngine() {
    std::vector<qint64> ids;
    {
        std::lock_guard guard(m_lock);
        for (const auto &[id, task] : m_activeTasks)
            ids.push_back(id);
    }
    for (qint64 id : ids)
        stopTask(id, StopKind::terminate);
    std::unique_lock lock(m_workersLock);
    m_workersIdle.wait(lock, [&] { return m_workers == 0; });
}

bool ExternalProcessEngine::pauseDownload(qint64 taskId) { return stopTask(taskId, StopKind::interrupt); }

bool ExternalProcessEngine::cancelDownload(qint64 taskId) { return stopTask(taskId, StopKind::terminate); }

bool ExternalProcessEngine::isActive(qint64 taskId) const {
    std::lock_guard guard(m_lock);
    return m_activeTasks.contains(taskId);
}

std::vector<qint64> ExternalProcessEngine::runningTaskIds() const {
    std::lock_guard guard(m_lock);
    std::vector<qint64> ids;
    for (const auto &entry : m_activeTasks)
        ids.push_back(entry.first);
    return ids;
}

bool ExternalProcessEngine::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_workersLock);
    return m_workersIdle.wait_for(lock, timeout, [&] { return m_workers == 0; });
}

std::shared_ptr<ExternalProcessEngine::Task> ExternalProcessEngine::reserveTask(qint64 taskId,
                                                                                const QString &logPrefix) {
    auto task = std::make_shared<Task>();
    task->taskId = taskId;
    task->logPrefix = logPrefix;
    {
        std::lock_guard guard(m_lock);
        if (m_activeTasks.contains(taskId)) {
            platform::logLine(logPrefix + QStringLiteral("任务%1 已在运行，忽略重复启动").arg(taskId));
            return nullptr;
        }
        if (const auto it = m_stoppingTasks.find(taskId); it != m_stoppingTasks.end())
            task->predecessor = it->second;
        m_activeTasks.emplace(taskId, task);
    }
    return task;
}

void ExternalProcessEngine::abandonTask(const std::shared_ptr<Task> &task, const ExternalDownloadError &error) {
    const bool owned = releaseTask(task);
    task->markFinished();
    if (!owned)
        return;
    platform::logLine(task->logPrefix + QStringLiteral("任务%1 失败: %2").arg(task->taskId).arg(error.description()));
    if (onFailed)
        onFailed(task->taskId, error);
}

void ExternalProcessEngine::runTask(const std::shared_ptr<Task> &task, ProcessLaunch launch) {
    {
        std::lock_guard guard(m_workersLock);
        ++m_workers;
    }
    platform::dispatchGlobal([this, task, launch = std::move(launch)] {
        execute(task, launch);
        task->markFinished();
        workerDone();
    });
}

void ExternalProcessEngine::workerDone() {
    std::lock_guard guard(m_workersLock);
    if (--m_workers == 0)
        m_workersIdle.notify_all();
}

bool ExternalProcessEngine::stopTask(qint64 taskId, StopKind kind) {
    std::shared_ptr<Task> task;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_activeTasks.find(taskId);
        if (it == m_activeTasks.end())
            return false;
        task = it->second;
        m_activeTasks.erase(it);
        m_stoppingTasks[taskId] = task;
    }
    bool signalled = false;
    {
        std::lock_guard guard(task->mutex);
        task->stop = kind;
        task->stopRequestedAt = Clock::now();
        // Before the tool started, the work item sees the mark and never starts it.
        if (task->process)
            signalled = kind == StopKind::interrupt ? task->process->interrupt() : task->process->terminate();
    }
    platform::logLine(task->logPrefix + (kind == StopKind::interrupt ? QStringLiteral("任务%1 暂停 (SIGINT)%2")
                                                                     : QStringLiteral("任务%1 取消 (SIGTERM)%2"))
                                            .arg(taskId)
                                            .arg(signalled ? QString() : QStringLiteral("，进程尚未运行")));
    return true;
}

bool ExternalProcessEngine::releaseTask(const std::shared_ptr<Task> &task) {
    std::lock_guard guard(m_lock);
    if (const auto it = m_activeTasks.find(task->taskId); it != m_activeTasks.end() && it->second == task) {
        m_activeTasks.erase(it);
        return true;
    }
    if (const auto it = m_stoppingTasks.find(task->taskId); it != m_stoppingTasks.end() && it->second == task)
        m_stoppingTasks.erase(it);
    return false;
}

void ExternalProcessEngine::execute(const std::shared_ptr<Task> &task, const ProcessLaunch &launch) {
    const qint64 taskId = task->taskId;
    // Two tools must never write the same output file: a run that was stopped a moment ago is
    // allowed to end first (bounded by the stop graces).
    if (task->predecessor) {
        task->predecessor->waitUntilFinished();
        task->predecessor.reset();
    }

    OutputTail tail;
    ChildProcess process(launch.program, launch.arguments);
    if (launch.combineOutput) {
        process.setOutputToPipe(ChildProcess::Channel::Stdout, /*capture=*/false);
        process.setStderrToStdout();
        process.onStdoutLine = [&tail](const QString &line) { tail.add(line); };
    } else {
        process.setOutputToNull(ChildProcess::Channel::Stdout);
        process.setOutputToPipe(ChildProcess::Channel::Stderr, /*capture=*/false);
        process.onStderrLine = [&tail](const QString &line) { tail.add(line); };
    }

    std::optional<QString> launchError;
    {
        std::lock_guard guard(task->mutex);
        if (task->stop != StopKind::none) {
            // Paused or cancelled before the tool ran.
            (void)releaseTask(task);
            return;
        }
        if (auto started = process.start(); !started)
            launchError = started.error();
        else
            task->process = &process;
    }
    if (launchError) {
        if (releaseTask(task)) {
            platform::logLine(launch.logPrefix + QStringLiteral("任务%1 无法启动 %2: %3")
                                                     .arg(taskId)
                                                     .arg(launch.program, *launchError));
            if (onFailed)
                onFailed(taskId, ExternalDownloadError::launchFailed(*launchError));
        }
        return;
    }
    platform::logLine(launch.logPrefix + QStringLiteral("任务%1 启动 %2 (pid %3): %4")
                                             .arg(QString::number(taskId), launch.program,
                                                  QString::number(process.pid()), launch.logSubject));

    const auto interval = std::max(m_timing.progressInterval, std::chrono::milliseconds(1));
    Clock::time_point nextTick = Clock::now() + interval;
    qint64 previousSize = 0;
    // 0: not stopped; 1: stop signal sent; 2: SIGTERM sent after the grace; 3: SIGKILL sent.
    int stopStage = 0;
    for (;;) {
        StopKind stop;
        Clock::time_point stopAt;
        {
            std::lock_guard guard(task->mutex);
            stop = task->stop;
            stopAt = task->stopRequestedAt;
        }
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (stop == StopKind::none) {
            if (now >= nextTick) {
                nextTick = now + interval;
                if (const auto size = fileSizeOf(launch.outputPath)) {
                    const qint64 delta = *size - previousSize;
                    previousSize = *size;
                    if (onProgress)
                        onProgress(taskId, *size, std::max<qint64>(launch.totalSize, 0), delta);
                }
            }
            deadline = nextTick;
        } else {
            // A tool that ignores the polite signal is made to end, so that the task's slot and
            // its output file are freed in bounded time.
            stopStage = std::max(stopStage, 1);
            const auto terminateAt = stop == StopKind::interrupt ? stopAt + m_timing.interruptGrace : stopAt;
            const auto killAt = terminateAt + m_timing.terminateGrace;
            if (stopStage < 2 && now >= terminateAt) {
                stopStage = 2;
                if (stop == StopKind::interrupt) {
                    platform::logLine(launch.logPrefix + QStringLiteral("任务%1 进程未响应 SIGINT，发送 SIGTERM").arg(taskId));
                    process.terminate();
                }
            }
            if (stopStage < 3 && now >= killAt) {
                stopStage = 3;
                platform::logLine(launch.logPrefix + QStringLiteral("任务%1 进程未响应 SIGTERM，强制结束").arg(taskId));
                process.kill();
            }
            if (stopStage < 2)
                deadline = terminateAt;
            else if (stopStage < 3)
                deadline = killAt;
        }
        if (!deadline) {
            (void)process.waitForExit();
            break;
        }
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        // Wake up now and then even between ticks, so that a stop is seen soon.
        if (process.waitForExit(std::clamp(slice, std::chrono::milliseconds(0), std::chrono::milliseconds(250))))
            break;
    }
    {
        std::lock_guard guard(task->mutex);
        task->process = nullptr;
    }

    const ProcessExitStatus status = process.exitStatus();
    const int exitStatus = exitStatusOf(status);
    platform::logLine(launch.logPrefix + QStringLiteral("任务%1 进程结束: exit=%2").arg(taskId).arg(exitStatus));
    if (!releaseTask(task))
        return;  // paused or cancelled: no callback

    if (status.succeeded() && fileSizeOf(launch.outputPath)) {
        const QString digest = computeSHA256(launch.outputPath);
        if (onComplete)
            onComplete(taskId, launch.outputPath, digest);
        return;
    }
    if (onFailed)
        onFailed(taskId, ExternalDownloadError::processFailed(exitStatus, tail.last(kTailReported)));
}

} // namespace tarvio
