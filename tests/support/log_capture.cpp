/*
 * Installs a log sink that appends each line to a list under a mutex; the searches work on a copy
 * taken under that mutex.
 */
#include "support/log_capture.h"

#include "platform/log.h"

#include <algorithm>

namespace tarvio::test {

LogCapture::LogCapture() {
    platform::setLogSinkForTesting([this](const QString &line) {
        std::lock_guard lock(m_mutex);
        m_lines.append(line);
    });
}

LogCapture::~LogCapture() {
    // The sink captured this object's address, so it is replaced before the members are destroyed.
    platform::setLogSinkForTesting({});
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(m_mutex);
    return QStringList(m_lines.cbegin(), m_lines.cend());
}

bool LogCapture::hasLine(const QString &line) const {
    return lines().contains(line);
}

bool LogCapture::contains(const QString &text) const {
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString &line) { return line.contains(text); });
}

} // namespace tarvio::test
