#pragma once

#include "storage/database_manager.h"

#include <QString>

#include <variant>

namespace tarvio {

// The store opened, but its tasks could not be read: SQLite's own message.
struct TaskReadFailure {
    QString detail;
    friend bool operator==(const TaskReadFailure &, const TaskReadFailure &) = default;
};

// What went wrong with the task store at start: the store's problem on opening it, or a read of
// its tasks that failed. The window words it.
using StoreProblem = std::variant<DatabaseStartupProblem, TaskReadFailure>;

} // namespace tarvio
