#include "engines/external_process_engine.h"

#include "engines/download_request_headers.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/log.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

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

// The growth of the file scaled to one second of the interval it grew in. A file that shrank
// (a tool that truncated it) reports no rate rather than a negative one.
qint64 ratePerSecond(qint64 delta, Clock::duration elapsed) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    if (delta <= 0 || micros <= 0)
        return 0;
    return qint64(double(delta) * 1'000'000.0 / double(micros));
}

} // namespace

class ExternalProcessEngine::Run final : public EngineRun {
public:
    using EngineRun::EngineRun;

    std::mutex mutex;  // guards the fields below
    ChildProcess *process = nullptr;  // while the tool runs; owned by the work item
    // The stop whose signal was sent (or was due before the tool ran), and when.
    EngineRun::Stop stop = EngineRun::Stop::none;
    Clock::time_point stopRequestedAt;
};

ExternalProcessEngine::ExternalProcessEngine(const CoreServices &services, DownloadEvents &events, QString logPrefix)
    : m_services(services), m_logPrefix(std::move(logPrefix)), m_tasks(events) {}

ExternalProcessEngine::~ExternalProcessEngine() {
    for (const auto &run : m_tasks.stopAll())
        signalStop(run, EngineRun::Stop::cancel);
    m_tasks.waitUntilIdle();
}

bool ExternalProcessEngine::pauseDownload(qint64 taskId) { return stopTask(taskId, EngineRun::Stop::pause); }

bool ExternalProcessEngine::cancelDownload(qint64 taskId) { return stopTask(taskId, EngineRun::Stop::cancel); }

std::expected<void, StartRefused> ExternalProcessEngine::startRun(qint64 taskId, LaunchPreparation prepare) {
    auto run = std::make_shared<Run>(taskId);
    if (!m_tasks.add(run)) {
        const QString line = m_logPrefix + QStringLiteral("任务%1 已在运行，忽略重复启动").arg(taskId);
        platform::logLine(line);
        return std::unexpected(StartRefused{StartRefused::Reason::alreadyRunning, line});
    }
    m_tasks.spawn([this, run, prepare = std::move(prepare)] { execute(run, prepare); }, run);
    return {};
}

bool ExternalProcessEngine::stopTask(qint64 taskId, EngineRun::Stop kind) {
    const auto stopped = m_tasks.stop(taskId, kind);
    if (!stopped)
        return false;
    signalStop(stopped, kind);
    return true;
}

void ExternalProcessEngine::signalStop(const std::shared_ptr<EngineRun> &stopped, EngineRun::Stop kind) {
    auto &run = static_cast<Run &>(*stopped);
    bool signalled = false;
    {
        std::lock_guard guard(run.mutex);
        run.stop = kind;
        run.stopRequestedAt = Clock::now();
        // Before the tool started, the work item sees the cancelled token and never starts it.
        if (run.process)
            signalled = kind == EngineRun::Stop::pause ? run.process->interrupt() : run.process->terminate();
    }
    platform::logLine(m_logPrefix + (kind == EngineRun::Stop::pause ? QStringLiteral("任务%1 暂停 (SIGINT)%2")
                                                                     : QStringLiteral("任务%1 取消 (SIGTERM)%2"))
                                        .arg(run.taskId)
                                        .arg(signalled ? QString() : QStringLiteral("，进程尚未运行")));
}

void ExternalProcessEngine::execute(const std::shared_ptr<Run> &run, const LaunchPreparation &prepare) {
    // Two tools must never write the same output file, and a start must see the files a stopped
    // run leaves: a run that was stopped a moment ago is allowed to end first (bounded by the
    // stop graces). This holds on every path, also for a run that was stopped before its tool
    // ran: a later start waits only for the run stopped last, so that run must not end before
    // the one it followed.
    run->waitForPredecessor();
    if (run->isStopped())
        return;
    auto prepared = prepare();
    if (!prepared) {
        if (!run->isStopped()) {
            platform::logLine(m_logPrefix +
                              QStringLiteral("任务%1 失败: %2").arg(run->taskId).arg(prepared.error().description()));
        }
        m_tasks.fail(run, toEngineFailure(prepared.error()));
        return;
    }
    runTool(run, *prepared);
}

void ExternalProcessEngine::runTool(const std::shared_ptr<Run> &run, const ProcessLaunch &launch) {
    const qint64 taskId = run->taskId;
    OutputTail tail;
    ChildProcess process(launch.program, launch.arguments);
    if (launch.parentDeathSignal)
        process.setParentDeathSignal(*launch.parentDeathSignal);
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
        // Under the run's lock, so that a stop either finds the tool running and signals it, or
        // has cancelled the token before and the tool never starts.
        std::lock_guard guard(run->mutex);
        if (run->isStopped())
            return;
        if (auto started = process.start(); !started)
            launchError = started.error();
        else
            run->process = &process;
    }
    if (launchError) {
        if (!run->isStopped()) {
            platform::logLine(m_logPrefix + QStringLiteral("任务%1 无法启动 %2: %3")
                                                .arg(taskId)
                                                .arg(launch.program, *launchError));
        }
        m_tasks.fail(run, toEngineFailure(ExternalDownloadError::launchFailed(*launchError)));
        return;
    }
    platform::logLine(m_logPrefix + QStringLiteral("任务%1 启动 %2 (pid %3): %4")
                                        .arg(QString::number(taskId), launch.program, QString::number(process.pid()),
                                             launch.logSubject));

    const auto interval = std::max(m_timing.progressInterval, std::chrono::milliseconds(1));
    Clock::time_point previousReport = Clock::now();
    Clock::time_point nextTick = previousReport + interval;
    qint64 previousSize = launch.recordedBefore;
    // 0: not stopped; 1: stop signal sent; 2: SIGTERM sent after the grace; 3: SIGKILL sent.
    int stopStage = 0;
    for (;;) {
        EngineRun::Stop stop;
        Clock::time_point stopAt;
        {
            std::lock_guard guard(run->mutex);
            stop = run->stop;
            stopAt = run->stopRequestedAt;
        }
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (stop == EngineRun::Stop::none) {
            if (now >= nextTick) {
                nextTick = now + interval;
                if (const auto fileSize = fileSizeOf(launch.outputPath)) {
                    const qint64 size = launch.recordedBefore + *fileSize;
                    m_tasks.progress(run, {.downloadedBytes = size,
                                           .totalBytes = std::max<qint64>(launch.totalSize, 0),
                                           .bytesPerSecond = ratePerSecond(size - previousSize, now - previousReport)});
                    previousSize = size;
                    previousReport = now;
                }
            }
            deadline = nextTick;
        } else {
            // A tool that ignores the polite signal is made to end, so that the task's slot and
            // its output file are freed in bounded time.
            stopStage = std::max(stopStage, 1);
            const auto terminateAt = stop == EngineRun::Stop::pause ? stopAt + m_timing.interruptGrace : stopAt;
            const auto killAt = terminateAt + m_timing.terminateGrace;
            if (stopStage < 2 && now >= terminateAt) {
                stopStage = 2;
                if (stop == EngineRun::Stop::pause) {
                    platform::logLine(m_logPrefix + QStringLiteral("任务%1 进程未响应 SIGINT，发送 SIGTERM").arg(taskId));
                    process.terminate();
                }
            }
            if (stopStage < 3 && now >= killAt) {
                stopStage = 3;
                platform::logLine(m_logPrefix + QStringLiteral("任务%1 进程未响应 SIGTERM，强制结束").arg(taskId));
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
        std::lock_guard guard(run->mutex);
        run->process = nullptr;
    }

    const ProcessExitStatus status = process.exitStatus();
    const int exitStatus = status.code();
    platform::logLine(m_logPrefix + QStringLiteral("任务%1 进程结束: exit=%2").arg(taskId).arg(exitStatus));
    if (run->isStopped())
        return;  // paused or cancelled: no event

    if (status.succeeded() && fileSizeOf(launch.outputPath)) {
        QString result = launch.outputPath;
        if (launch.finish) {
            if (!m_tasks.claimEnd(run))
                return;  // stopped as the tool ended
            auto finished = launch.finish(run->cancellation);
            if (!finished) {
                platform::logLine(m_logPrefix +
                                  QStringLiteral("任务%1 失败: %2").arg(taskId).arg(finished.error().description()));
                m_tasks.fail(run, toEngineFailure(finished.error()));
                return;
            }
            result = *finished;
        }
        m_tasks.complete(run, result, platform::sha256File(result).value_or(QString()));
        return;
    }
    const QString failureText =
        launch.failureText ? launch.failureText(tail.last(kTailKept)) : tail.last(kTailReported);
    m_tasks.fail(run, toEngineFailure(ExternalDownloadError::processFailed(exitStatus, failureText)));
}

} // namespace tarvio
