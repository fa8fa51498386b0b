#pragma once

#include "manager/records/dispatch_request.h"
#include "manager/records/task_run.h"
#include "storage/download_item.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tarvio {

class DatabaseManager;
class DownloadItemsModel;

// Where a task's state shows: its stored row, its list row and the notices. Each may be missing
// (a table made for a test keeps only what it holds itself).
struct TaskOutlets {
    DatabaseManager *store = nullptr;
    DownloadItemsModel *items = nullptr;
    // Announces, coalesced, that published state changed.
    std::function<void()> changed;
    // Tells the desktop, when the user wants to be told.
    std::function<void(const QString &title, const QString &body)> notify;
};

// One change of a task's state, as Task::transition() writes it.
struct TaskTransition {
    // The task's state, in its list row and its stored row; none keeps it.
    std::optional<DownloadState> state;
    // Its stored stage; none keeps it.
    std::optional<DownloadTaskStage> stage;
    // Where the state goes: a list row that shows it already, or a store that is told later in
    // the same change, is left out.
    bool stateToStore = true;
    bool stateToRow = true;
    // Why the task failed: shown in its row and kept in the store.
    std::optional<TaskFailureReason> failure;
    // What else the list row shows with the change (its activity, its progress, its file).
    std::function<void(DownloadItem &)> row;
    // Writes of the stored row that go with the change, made before its state and stage.
    std::function<void(DatabaseManager &)> record;
    // What the desktop is told: its title and body.
    std::optional<std::pair<QString, QString>> notice;
};

// One task as the manager holds it: its row identity (the store's id, and the list row it is
// shown in), the parts it is made of and its current run, and the engine it runs on.
// Everything a task leaves in memory lives here, so removing a task is one erase.
class Task {
public:
    explicit Task(qint64 id, const TaskOutlets *outlets = nullptr) : m_id(id), m_outlets(outlets) {}

    [[nodiscard]] qint64 id() const { return m_id; }
    // The list row of the task; none for a task that has no row (one being removed, or a
    // magnet's task before it is listed).
    [[nodiscard]] const std::optional<QUuid> &itemId() const { return m_itemId; }
    void showIn(const QUuid &itemId) { m_itemId = itemId; }

    // The one place a task's state changes: writes the store, the list row and the notice of
    // `change` together. A task ends (fails or completes) once per run: a second end, before a
    // change to waiting, downloading or paused starts it again, writes nothing and gives false.
    bool transition(const TaskTransition &change);
    // The task failed or completed, and has not been started again since.
    [[nodiscard]] bool hasEnded() const { return m_ended; }

    // Its parts and current run.
    TaskRun run;
    // The id of the engine the task was last started on: its pause, cancel and quit go there.
    std::optional<QString> engine;
    // Its stored row as read at the start of its current phase: what the engine's reports need
    // of it (its folder, size and streams' choice) is read here, never from the store.
    std::optional<DownloadTaskRecord> record;

private:
    qint64 m_id;
    const TaskOutlets *m_outlets;
    std::optional<QUuid> m_itemId;
    bool m_ended = false;
};

// Hears what the runs of the tasks tell the queue that starts them. Set on the table by the
// queue (the runner); the parts that carry a task further (the finisher) only say what happened.
class TaskQueueListener {
public:
    virtual ~TaskQueueListener() = default;
    // A task's phase ended and the task goes on with `next` on an engine (a split task's audio
    // after its video).
    virtual void taskNeedsNextPhase(DispatchRequest next) = 0;
    // A task let go of its download slot (its run ended or left the downloads, or a start waited
    // for it): waiting tasks may start, now or, with `soon`, once the current call has returned.
    virtual void slotFreed(bool soon) = 0;
};

// The tasks by their store id. The fragment sources of a stored task are read from the store
// when it is first asked for: a launch with thousands of tasks does not read or decode lists
// that only a start needs. Main thread only.
class TaskTable {
public:
    TaskTable() = default;
    explicit TaskTable(TaskOutlets outlets) : m_outlets(std::move(outlets)) {}
    TaskTable(const TaskTable &) = delete;
    TaskTable &operator=(const TaskTable &) = delete;

    // The task with the id, made when there is none.
    Task &of(qint64 taskId) {
        Task &task = make(taskId);
        readStoredFragments(task);
        return task;
    }
    // The task is shown in the list row `itemId`. Its object is made at its first use: a launch
    // with thousands of tasks keeps only their rows' ids until then.
    void add(qint64 taskId, const QUuid &itemId) {
        m_itemIds.insert_or_assign(taskId, itemId);
        if (const auto it = m_tasks.find(taskId); it != m_tasks.end())
            it->second.showIn(itemId);
    }
    // Room for `count` more listed tasks.
    void reserve(std::size_t count) { m_itemIds.reserve(m_itemIds.size() + count); }
    [[nodiscard]] Task *find(qint64 taskId) { return std::as_const(*this).findTask(taskId); }
    [[nodiscard]] const Task *find(qint64 taskId) const { return findTask(taskId); }
    // The run of the task, or none.
    [[nodiscard]] TaskRun *runOf(qint64 taskId) {
        Task *task = find(taskId);
        return task ? &task->run : nullptr;
    }
    [[nodiscard]] const TaskRun *runOf(qint64 taskId) const {
        const Task *task = find(taskId);
        return task ? &task->run : nullptr;
    }
    // The list row of the task; none when it has none.
    [[nodiscard]] std::optional<QUuid> itemIdOf(qint64 taskId) const {
        const auto it = m_itemIds.find(taskId);
        return it == m_itemIds.end() ? std::nullopt : std::optional(it->second);
    }
    // A field of the task's run, or nothing without one.
    template <typename Field>
    [[nodiscard]] auto get(qint64 taskId, Field TaskRun::*field) const -> Field {
        const TaskRun *run = runOf(taskId);
        return run ? run->*field : Field{};
    }
    [[nodiscard]] bool isPostprocessActive(qint64 taskId) const {
        const TaskRun *run = runOf(taskId);
        return run && run->postprocessActive;
    }
    // The task is in post-processing in the run `generation` (not stopped or started again since).
    [[nodiscard]] bool isPostprocessingIn(qint64 taskId, quint64 generation) const {
        const TaskRun *run = runOf(taskId);
        return run && run->generation == generation && run->postprocessActive;
    }
    // The queue hears the tasks' runs through `queue` (none: nobody does); it must outlive the
    // table or be taken off it first.
    void listen(TaskQueueListener *queue) { m_queue = queue; }
    void needsNextPhase(DispatchRequest next) {
        if (m_queue)
            m_queue->taskNeedsNextPhase(std::move(next));
    }
    void slotFreed() {
        if (m_queue)
            m_queue->slotFreed(false);
    }
    void slotFreedSoon() {
        if (m_queue)
            m_queue->slotFreed(true);
    }

    // How a stored task's fragment sources are read (their JSON text in the store).
    void readStoredFragmentsWith(std::function<std::optional<QString>(qint64 taskId)> reader) {
        m_readStoredFragments = std::move(reader);
    }
    // The task has fragment sources in the store: they are read into its run when it is first
    // asked for. Text that does not decode is no sources.
    void restoreStoredFragments(qint64 taskId) { m_storedFragments.insert(taskId); }
    // The task is gone: everything held for it goes.
    void drop(qint64 taskId) {
        m_tasks.erase(taskId);
        m_itemIds.erase(taskId);
        m_storedFragments.erase(taskId);
    }
    void clear() {
        m_tasks.clear();
        m_itemIds.clear();
        m_storedFragments.clear();
    }
    // Every task that has been made. A stored task's sources not yet read hold none.
    void forEach(const std::function<void(Task &)> &visit) {
        for (auto &[taskId, task] : m_tasks) {
            readStoredFragments(task);
            visit(task);
        }
    }

private:
    Task &make(qint64 taskId) const {
        const auto [it, made] = m_tasks.try_emplace(taskId, taskId, &m_outlets);
        if (made) {
            if (const auto itemId = m_itemIds.find(taskId); itemId != m_itemIds.end())
                it->second.showIn(itemId->second);
        }
        return it->second;
    }
    Task *findTask(qint64 taskId) const {
        auto it = m_tasks.find(taskId);
        Task *task = nullptr;
        if (it != m_tasks.end())
            task = &it->second;
        else if (m_storedFragments.contains(taskId))
            task = &make(taskId);
        else
            return nullptr;
        readStoredFragments(*task);
        return task;
    }
    void readStoredFragments(Task &task) const {
        if (m_storedFragments.empty() || m_storedFragments.erase(task.id()) == 0 || !m_readStoredFragments)
            return;
        if (const auto sources = fragmentDownloadSourcesFromJsonText(m_readStoredFragments(task.id()))) {
            if (sources->video)
                task.run.videoFragments = sources->video;
            if (sources->audio)
                task.run.audioFragments = sources->audio;
        }
    }

    TaskOutlets m_outlets;
    TaskQueueListener *m_queue = nullptr;
    // Read on first use, also through the const look-ups: to a caller the sources were there all along.
    mutable std::map<qint64, Task> m_tasks;
    // The list row of each listed task, made or not.
    std::unordered_map<qint64, QUuid> m_itemIds;
    mutable std::unordered_set<qint64> m_storedFragments;
    std::function<std::optional<QString>(qint64)> m_readStoredFragments;
};

} // namespace tarvio
