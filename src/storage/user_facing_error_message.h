#pragma once

#include <QString>

#include <optional>

namespace tarvio {

// Turns a raw error text that carries no code (the extractor's error output, shown when a page
// cannot be parsed) into a localised message for the user by the words it holds. The raw text
// never reaches the result. What a task's failure means is decided from its code instead
// (TaskFailureRules, TaskFailureReasons), never here.
namespace UserFacingErrorMessage {

// The localised text of the error class that the raw text falls into, or of `fallbackKey` when
// it falls into none or is blank.
QString friendlyMessage(const QString &rawDescription, const QString &fallbackKey);

// The localisation key of the first error class whose keyword occurs in the trimmed,
// lower-cased text (plain substring match, also inside words), in the order: a request that
// never reached its server (a name that does not resolve, "urlopen error", an unreachable or
// refusing host) as network, then login required, rate limited, access denied, network,
// unsupported, post-processing, file; nothing otherwise.
std::optional<QString> errorClassKey(const QString &rawDescription);

} // namespace UserFacingErrorMessage
} // namespace tarvio
