#pragma once

#include "manager/records/task_run.h"
#include "storage/download_item.h"
#include "storage/download_task_record.h"
#include "storage/task_failure_reason.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <optional>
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
    // What else the list row shows with the change (its speed text, its progress, its file).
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

private:
    qint64 m_id;
    const TaskOutlets *m_outlets;
    std::optional<QUuid> m_itemId;
    bool m_ended = false;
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

    // The task with the id, made (without a row) when there is none.
    Task &of(qint64 taskId) {
        Task &task = m_tasks.try_emplace(taskId, taskId, &m_outlets).first->second;
        readStoredFragments(task);
        return task;
    }
    // The task shown in the list row `itemId`.
    Task &add(qint64 taskId, const QUuid &itemId) {
        Task &task = of(taskId);
        task.showIn(itemId);
        return task;
    }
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
        const auto it = m_tasks.find(taskId);
        return it == m_tasks.end() ? std::nullopt : it->second.itemId();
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
        m_storedFragments.erase(taskId);
    }
    void clear() {
        m_tasks.clear();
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
    Task *findTask(qint64 taskId) const {
        auto it = m_tasks.find(taskId);
        if (it == m_tasks.end()) {
            if (!m_storedFragments.contains(taskId))
                return nullptr;
            it = m_tasks.try_emplace(taskId, taskId, &m_outlets).first;
        }
        readStoredFragments(it->second);
        return &it->second;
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
    // Read on first use, also through the const look-ups: to a caller the sources were there all along.
    mutable std::map<qint64, Task> m_tasks;
    mutable std::unordered_set<qint64> m_storedFragments;
    std::function<std::optional<QString>(qint64)> m_readStoredFragments;
};

} // namespace tarvio
