#pragma once

#include <QList>
#include <QUuid>

#include <optional>

namespace tarvio {

// The removal that waits for the delete-files prompt: one task (by its row identity), or the
// tasks the list showed when "remove all" asked (every task when no filter narrowed it), in list
// order; tasks added or shown after the question are not part of it.
struct PendingRemovalAction {
    std::optional<QUuid> single;  // none: the tasks in `shown`
    QList<QUuid> shown;
    static PendingRemovalAction one(const QUuid &id) { return {id, {}}; }
    static PendingRemovalAction all(QList<QUuid> shown) { return {std::nullopt, std::move(shown)}; }
    friend bool operator==(const PendingRemovalAction &, const PendingRemovalAction &) = default;
};

// What the delete-files prompt asks, for the window to word: one task, every task, or the tasks
// a filter left shown (`count` of them), and whether the files go along (the setting when asked).
struct DeleteFilesQuestion {
    enum class Scope { oneTask, allTasks, shownTasks };
    Scope scope = Scope::oneTask;
    qsizetype count = 1;
    bool withFiles = false;
    friend bool operator==(const DeleteFilesQuestion &, const DeleteFilesQuestion &) = default;
};

} // namespace tarvio
