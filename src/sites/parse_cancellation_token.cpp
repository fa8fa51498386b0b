#include "sites/parse_cancellation_token.h"

#include "storage/localization.h"

namespace tarvio {

void ParseCancellationToken::cancel() {
    std::lock_guard lock(m_lock);
    m_cancelled = true;
}

bool ParseCancellationToken::isCancelled() const {
    std::lock_guard lock(m_lock);
    return m_cancelled;
}

QString ParseCancellationError::description() const { return L(QStringLiteral("add.cancel")); }

} // namespace tarvio
