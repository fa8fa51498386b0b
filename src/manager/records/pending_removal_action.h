#pragma once

#include <QUuid>

#include <optional>

namespace tarvio {

// The removal that waits for the delete-files prompt: one task (by its row identity) or all.
struct PendingRemovalAction {
    std::optional<QUuid> single;  // none: every task
    static PendingRemovalAction one(const QUuid &id) { return {id}; }
    static PendingRemovalAction all() { return {std::nullopt}; }
    friend bool operator==(const PendingRemovalAction &, const PendingRemovalAction &) = default;
};

} // namespace tarvio
