#pragma once

#include "sites/site_parse_error.h"
#include "storage/task_failure_reason.h"

#include <QString>
#include <QStringList>

namespace tarvio {

// The reasons a task can fail with, as the user reads them. Each is a string-table key with the
// values that fill it; the words are chosen when the reason is shown.
namespace TaskFailureReasons {

// An engine's failure is told by TaskFailureRules::decide, which also says whether it is retried.

// The first line of `text`, trimmed and cut to a few hundred characters: the row and the detail
// view show it whole.
[[nodiscard]] QString detailLine(const QString &text);
// The page could not be parsed again for fresh stream addresses: a network failure as such,
// anything else as the kind of trouble its code names (login, rate limit ...) or as a failed
// read of the page; the parse's own first line is kept as technical detail.
[[nodiscard]] TaskFailureReason refreshFailed(const SiteParseError &error);
// The page parsed again no longer offers the subtitle the task was made with.
[[nodiscard]] TaskFailureReason subtitleTrackGone();
// The download folder cannot be created or written: `folder` and the system's words for why.
[[nodiscard]] TaskFailureReason downloadFolder(const QString &folder, const QString &cause);
// A post-processing step failed; `detail` is its error (its first line is kept as technical
// detail).
[[nodiscard]] TaskFailureReason postProcessing(const QString &detail);
// The finished file is empty, or holds no audio or video stream.
[[nodiscard]] TaskFailureReason emptyFile(const QString &fileName);
[[nodiscard]] TaskFailureReason notMedia(const QString &fileName);

} // namespace TaskFailureReasons
} // namespace tarvio
