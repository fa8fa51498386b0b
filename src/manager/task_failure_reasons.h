#pragma once

#include "engines/downloader.h"
#include "storage/task_failure_reason.h"

#include <QString>
#include <QStringList>

namespace tarvio {

// The reasons a task can fail with, as the user reads them. Each is a string-table key with the
// values that fill it; the words are chosen when the reason is shown.
namespace TaskFailureReasons {

// An engine's failure by its code, with the engine's own text as the detail.
[[nodiscard]] TaskFailureReason fromEngine(const EngineFailure &failure);
// A failure known only by its text (an extractor's message, a post-processing step's error): the
// class of error the text falls into, or the generic download failure.
[[nodiscard]] TaskFailureReason fromText(const QString &rawText);
// The download folder cannot be created or written: `folder` and the system's words for why.
[[nodiscard]] TaskFailureReason downloadFolder(const QString &folder, const QString &cause);
// A post-processing step failed; `detail` is its error (its first line is kept).
[[nodiscard]] TaskFailureReason postProcessing(const QString &detail);
// The finished file is empty, or holds no audio or video stream.
[[nodiscard]] TaskFailureReason emptyFile(const QString &fileName);
[[nodiscard]] TaskFailureReason notMedia(const QString &fileName);

} // namespace TaskFailureReasons
} // namespace tarvio
