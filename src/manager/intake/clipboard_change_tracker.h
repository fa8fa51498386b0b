#pragma once

#include <QString>

#include <cstddef>
#include <optional>

namespace tarvio {

// Tells whether the clipboard changed since the last look. The clipboard's change signal counts
// changes (copying the same text twice is two changes); the hash of its text catches a change
// whose signal never came (another application took the clipboard while no signal reached
// us). Nothing has been seen at first, so the first look takes whatever the clipboard holds as
// new. A plain value, used on one thread.
class ClipboardChangeTracker {
public:
    // The clipboard's change signal fired.
    void noteChanged() { ++m_changes; }
    // Whether `text` (the clipboard's text now, nothing when it holds none) is a change since the
    // last call; the change is consumed either way.
    [[nodiscard]] bool consumeChange(const std::optional<QString> &text);

private:
    quint64 m_changes = 0;
    std::optional<quint64> m_seenChanges;
    std::optional<std::size_t> m_seenHash;
};

} // namespace tarvio
