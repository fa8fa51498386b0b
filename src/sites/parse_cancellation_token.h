#pragma once

#include "platform/cancellation_token.h"

#include <QString>

namespace tarvio {

// Cancellation of one parse. The caller that starts the parse creates the token (held through a
// std::shared_ptr) and may cancel it from any thread; the coordinator and the parsers check it.
using ParseCancellationToken = platform::CancellationToken;

// The error every step of a cancelled parse ends with. Cancellation is an outcome the caller
// asked for, not a failure to report.
struct ParseCancellationError {
    // The localised text of "add.cancel".
    [[nodiscard]] QString description() const;
    friend bool operator==(const ParseCancellationError &, const ParseCancellationError &) = default;
};

} // namespace tarvio
