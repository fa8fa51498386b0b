/*
 * Words a cancelled parse by looking up one localisation key on each call.
 */
#include "sites/parse_cancellation_token.h"

#include "storage/localization.h"

namespace tarvio {

QString ParseCancellationError::description() const { return L(QStringLiteral("add.cancel")); }

} // namespace tarvio
