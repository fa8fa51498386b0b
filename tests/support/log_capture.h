#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

namespace tarvio::test {

// Collects every log line written while it lives (from any thread). One capture at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // A copy of its own: a list that shared the captured one would be released outside the lock
    // while an engine's thread appends to it.
    [[nodiscard]] QStringList lines() const;
    // Whether a line is exactly `line`.
    [[nodiscard]] bool hasLine(const QString &line) const;
    // Whether some line contains `text`.
    [[nodiscard]] bool contains(const QString &text) const;

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace tarvio::test
