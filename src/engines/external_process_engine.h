#pragma once

#include "engines/downloader.h"
#include "engines/external_download_error.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tarvio {

// The common part of the engines that hand a whole download to one command-line tool per task
// (ffmpeg recording a stream, aria2c fetching a file): the table of running tasks, the child
// process, progress read from the size of the output file, pause and cancel by signal, and the
// rule that decides between completion and failure once the tool has ended.
//
// Thread-safe: start, pause and cancel may be called from any thread. Each task runs as one
// blocking work item on the global pool; every callback comes from that thread, never from the
// caller's (except failures found before anything was queued, which the start functions of
// the engines report on the calling thread before they return). Each registered task ends in
// exactly one onComplete or onFailed unless it is paused or cancelled first, which ends it
// without any callback (progress included). Install the callbacks before the first start; do
// not destroy the engine from inside a callback. The destructor stops every task (SIGTERM) and
// waits for their work items.
class ExternalProcessEngine : public Downloader {
public:
    // Intervals; the defaults are the production values (tests shorten them).
    struct Timing {
        std::chrono::milliseconds progressInterval{1'000};
        // How long a tool gets to end after SIGINT (pause) before it is sent SIGTERM, and after
        // SIGTERM (cancel, or a pause it ignored) before it is killed.
        std::chrono::milliseconds interruptGrace{10'000};
        std::chrono::milliseconds terminateGrace{5'000};
    };

    ~ExternalProcessEngine() override;
    ExternalProcessEngine(const ExternalProcessEngine &) = delete;
    ExternalProcessEngine &operator=(const ExternalProcessEngine &) = delete;

    // Call before the first start.
    void setTiming(const Timing &timing) { m_timing = timing; }

    // Takes the task out of the table and sends its tool SIGINT (a recording ffmpeg closes its
    // file cleanly, aria2c keeps its control file for a later resume). No callback follows; the
    // partial file stays. False for an id that is not running.
    bool pauseDownload(qint64 taskId) override;
    // As pause, with SIGTERM.
    bool cancelDownload(qint64 taskId) override;

    [[nodiscard]] bool isActive(qint64 taskId) const;
    [[nodiscard]] std::vector<qint64> runningTaskIds() const override;

    // Waits until every work item of the engine (also of paused and cancelled tasks, whose tools
    // may still be ending) has finished. False when the time ran out first.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // (task id, size of the output file, the plan's total or 0, size minus the size at the
    // previous report): once per interval while the tool runs and the file exists.
    std::function<void(qint64 taskId, qint64 downloaded, qint64 total, qint64 delta)> onProgress;
    // (task id, output path, lowercase hexadecimal SHA-256 of the file)
    std::function<void(qint64 taskId, const QString &path, const QString &sha256)> onComplete;
    std::function<void(qint64 taskId, const ExternalDownloadError &error)> onFailed;

protected:
    // One run of a tool.
    struct ProcessLaunch {
        QString program;
        QStringList arguments;
        QString outputPath;
        qint64 totalSize = 0;
        // aria2c: stdout and stderr share one pipe, read for the failure text. ffmpeg: stdout is
        // discarded and stderr is read.
        bool combineOutput = false;
        // Bracketed prefix of the engine's log lines, such as "[ExternalDL] ".
        QString logPrefix;
        // What the start line of the log shows of the run (never header values).
        QString logSubject;
    };

    struct Task;

    ExternalProcessEngine() = default;

    // Registers `taskId` as running. Nothing when it is already running (the first run goes on
    // undisturbed and the caller drops the new start). A run of the same id that is still ending
    // after a pause or cancel is waited for before the new tool starts.
    [[nodiscard]] std::shared_ptr<Task> reserveTask(qint64 taskId, const QString &logPrefix);
    // Ends a reserved task before anything ran: removes it and reports `error` on the calling
    // thread, unless it was paused or cancelled meanwhile.
    void abandonTask(const std::shared_ptr<Task> &task, const ExternalDownloadError &error);
    // Queues the run of a reserved task on the global pool.
    void runTask(const std::shared_ptr<Task> &task, ProcessLaunch launch);

private:
    enum class StopKind { none, interrupt, terminate };

    bool stopTask(qint64 taskId, StopKind kind);
    void execute(const std::shared_ptr<Task> &task, const ProcessLaunch &launch);
    // True when the task was still in the table, which makes this run the one that reports.
    bool releaseTask(const std::shared_ptr<Task> &task);
    void workerDone();

    Timing m_timing;

    mutable std::mutex m_lock;  // guards m_activeTasks and m_stoppingTasks
    std::map<qint64, std::shared_ptr<Task>> m_activeTasks;
    // Paused or cancelled runs whose tool has not ended yet.
    std::map<qint64, std::shared_ptr<Task>> m_stoppingTasks;

    std::mutex m_workersLock;
    std::condition_variable m_workersIdle;
    int m_workers = 0;
};

} // namespace tarvio
