#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// Why a task failed the last time it ran, kept with the task (in its `extra_json` object under
// "failureReason") so that it is still shown after a restart, and cleared when the task starts
// again. The reason is a string-table key and the values that fill its %1, %2, ... (paths,
// status lines, program names: never translated), so it reads in whatever interface language
// is chosen when it is shown.
struct TaskFailureReason {
    QString key;
    QStringList arguments;
    // What the failing part itself said (a library's, a server's or a program's own words, in
    // whatever language it speaks): never part of text(), shown at most as technical detail.
    QString technical;

    // The key's text in the interface language with the arguments filled in. A key that the
    // tables lack shows as the first argument alone (a plain text kept as it came), or as the
    // generic download failure when there is none.
    [[nodiscard]] QString text() const;

    friend bool operator==(const TaskFailureReason &, const TaskFailureReason &) = default;
};

[[nodiscard]] QJsonObject toJson(const TaskFailureReason &reason);
// Nothing for an object without a non-empty "key" text; arguments that are not texts are left
// out. The technical detail is kept under "technical" when there is one.
[[nodiscard]] std::optional<TaskFailureReason> taskFailureReasonFromJson(const QJsonObject &json);

} // namespace tarvio
