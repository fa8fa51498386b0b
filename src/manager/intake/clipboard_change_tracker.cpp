#include "manager/intake/clipboard_change_tracker.h"

#include <QHash>

namespace tarvio {

bool ClipboardChangeTracker::consumeChange(const std::optional<QString> &text) {
    // An absent text and an empty one look alike: neither is anything to take.
    const std::size_t hash = qHash(text.value_or(QString()));
    const bool changed = m_seenChanges != m_changes || m_seenHash != hash;
    m_seenChanges = m_changes;
    m_seenHash = hash;
    return changed;
}

} // namespace tarvio
