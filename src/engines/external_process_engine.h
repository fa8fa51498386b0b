#pragma once

#include "engines/downloader.h"
#include "engines/engine_task_table.h"
#include "engines/external_download_error.h"
#include "platform/cancellation_token.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvio {

struct CoreServices;

// The common part of the engines that hand a whole download to one command-line tool per task
// (ffmpeg recording a stream, aria2c fetching a file): the child process, progress read from the
// size of the output file, pause and cancel by signal, and the rule that decides between
// completion and failure once the tool has ended. The task table, the work items and the
// end-exactly-once guard are the shared EngineTaskTable.
//
// Thread-safe: start, pause and cancel may be called from any thread and return at once. Each
// task runs as one blocking work item on the global pool, which finds the tool, checks the
// task's input, waits for a stopped earlier run of the same task, runs the tool and reports;
// every event reaches `events` from that work item, never from inside a start, pause or cancel.
// A failure found before the tool runs (tool missing, a refused URL or output path) is such an
// event too. Each accepted start ends in exactly one downloadCompleted or downloadFailed unless
// it is paused or cancelled first, which ends it without any event (progress included); a run
// stopped before its tool started never starts it. Do not destroy the engine from inside an
// event. The destructor cancels every task (SIGTERM) and waits for their work items.
class ExternalProcessEngine : public Downloader {
public:
    // Intervals; the defaults are the production values (tests change them).
    struct Timing {
        std::chrono::milliseconds progressInterval{1'000};
        // How long a tool gets to end after SIGINT (pause) before it is sent SIGTERM, and after
        // SIGTERM (cancel, or a pause it ignored) before it is killed.
        std::chrono::milliseconds interruptGrace{10'000};
        std::chrono::milliseconds terminateGrace{5'000};
        // The recorder: how long a streaming input may send nothing before ffmpeg gives it up
        // and the recording ends with what it has; 0 for no limit.
        std::chrono::milliseconds inputStallTimeout{20'000};
    };

    ~ExternalProcessEngine() override;
    ExternalProcessEngine(const ExternalProcessEngine &) = delete;
    ExternalProcessEngine &operator=(const ExternalProcessEngine &) = delete;

    // Call before the first start.
    void setTiming(const Timing &timing) { m_timing = timing; }

    // Takes the task out of the table and sends its tool SIGINT (a recording ffmpeg closes its
    // file cleanly, aria2c keeps its control file for a later resume); a tool that has not
    // started yet never starts. No event follows; the partial file stays. False for an id that
    // is not running.
    bool pauseDownload(qint64 taskId) override;
    // As pause, with SIGTERM.
    bool cancelDownload(qint64 taskId) override;

    [[nodiscard]] bool isActive(qint64 taskId) const { return m_tasks.contains(taskId); }
    [[nodiscard]] std::vector<qint64> runningTaskIds() const override { return m_tasks.taskIds(); }

    // Waits until every work item of the engine (also of paused and cancelled tasks, whose tools
    // may still be ending) has finished. False when the time ran out first.
    bool waitUntilIdle(std::chrono::milliseconds timeout) { return m_tasks.waitUntilIdle(timeout); }

protected:
    // One run of a tool.
    struct ProcessLaunch {
        QString program;
        QStringList arguments;
        QString outputPath;
        // The size the plan announces; 0 or less for unknown (reported as 0).
        qint64 totalSize = 0;
        // aria2c: stdout and stderr share one pipe, read for the failure text. ffmpeg: stdout is
        // discarded and stderr is read.
        bool combineOutput = false;
        // What the start line of the log shows of the run (never header values).
        QString logSubject;
        // Bytes that earlier runs of the task recorded into other files; progress counts them
        // too.
        qint64 recordedBefore = 0;
        // After the tool succeeded: puts the task's result together (joins a resumed recording's
        // parts) and gives the file the completion names. Runs on the work item once the run's
        // end is claimed, so a pause or cancel no longer stops it; the token is the run's.
        // Without it the output path is the result.
        std::function<std::expected<QString, ExternalDownloadError>(const platform::CancellationToken &)> finish;
        // The text a failure reports, made from the end of what the tool printed; without it the
        // last 500 characters of that.
        std::function<QString(const QString &outputTail)> failureText;
        // The signal the tool is sent should this process end first; SIGTERM when unset.
        std::optional<int> parentDeathSignal;
    };

    // Finds the tool and checks the task's input, on the task's work item once a stopped
    // earlier run of the task has ended (so it sees that run's files as they were left); the
    // launch, or why the task cannot run. It must not touch the engine's derived part (the work item may still
    // run while the engine is being destroyed): capture what it needs by value.
    using LaunchPreparation = std::function<std::expected<ProcessLaunch, ExternalDownloadError>()>;

    // `logPrefix`: the bracketed prefix of the engine's log lines, such as "[ExternalDL] ".
    ExternalProcessEngine(const CoreServices &services, DownloadEvents &events, QString logPrefix);

    [[nodiscard]] const CoreServices &services() const { return m_services; }
    [[nodiscard]] const QString &logPrefix() const { return m_logPrefix; }
    [[nodiscard]] const Timing &timing() const { return m_timing; }

    // Registers the task and queues its work item, which runs `prepare` and then the tool.
    // Refused (with a log line) while the task is running already; the running run goes on
    // undisturbed. A run of the same task that is still ending after a pause or cancel is
    // waited for before the new tool starts.
    [[nodiscard]] std::expected<void, StartRefused> startRun(qint64 taskId, LaunchPreparation prepare);

private:
    class Run;

    bool stopTask(qint64 taskId, EngineRun::Stop kind);
    // Sends the stop's signal to the run's tool, or notes it for the work item when the tool
    // has not started.
    void signalStop(const std::shared_ptr<EngineRun> &stopped, EngineRun::Stop kind);
    void execute(const std::shared_ptr<Run> &run, const LaunchPreparation &prepare);
    void runTool(const std::shared_ptr<Run> &run, const ProcessLaunch &launch);

    const CoreServices &m_services;
    const QString m_logPrefix;
    Timing m_timing;
    EngineTaskTable m_tasks;
};

} // namespace tarvio
