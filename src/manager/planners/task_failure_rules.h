#pragma once

#include "engines/downloader.h"
#include "storage/task_failure_reason.h"

namespace tarvio {

// What an engine's failure means for its task, decided from the failure's code and HTTP status
// alone (never from the words of its message).
struct FailureDecision {
    // A later attempt may succeed, so an automatic retry is worth it while retries are left.
    bool retry = false;
    // The stored stream address is likely spent (HTTP 403 or 410, a resource of another size):
    // only a retry after a fresh parse of the page can help, so the task is retried only where
    // the site hands out fresh addresses.
    bool needsFreshAddress = false;
    // What the user reads on the row and in the notice.
    TaskFailureReason reason;

    friend bool operator==(const FailureDecision &, const FailureDecision &) = default;
};

namespace TaskFailureRules {

// Whether a retry may help is the engines' own answer (retryOutlook), so that a task never
// asks again what its engine gave up on at the first answer. Retried: the network, an
// incomplete transfer, throttling, a server error (5xx), 408, 429 and a status the engine did
// not name, an unusable stream, a helper program or the aria2c daemon failing, aria2c refusing
// a request, a torrent not resolved. Retried with a fresh address only: 410 and a resource
// whose size changed, and 403, which the engine asked again already. Not retried: 404 (the
// engine asked again already) and every other status, too many redirects, an answer that
// breaks HTTP, the file system, an unusable input or plan, a missing program, the daemon's port
// held by another program.
[[nodiscard]] FailureDecision decide(const EngineFailure &failure);

// What the row of a task says of an attempt that failed and is tried again: "HTTP <status>"
// for a server's status, a few words for the network, a short transfer, throttling or an
// unreadable stream, a generic word for anything else; string-table keys, as the reasons of
// decide().
[[nodiscard]] TaskFailureReason retryReason(const EngineFailure &failure);

} // namespace TaskFailureRules
} // namespace tarvio
