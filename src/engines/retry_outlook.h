#pragma once

#include "engines/downloader.h"

namespace tarvio {

// What asking again may bring after a failure, decided from the failure's code and HTTP status
// alone (never from the words of its message). The engines retry a request only on `again`;
// the manager's automatic retry starts with the same answer and adds what it knows of the task
// (TaskFailureRules).
enum class RetryOutlook {
    // The same request may succeed later: the network (time-outs, refused or dropped
    // connections), a transfer that ended early or was throttled, a server error (5xx), 408 and
    // 429, 403 and 404 (a signed address may be refused for a while), a status the engine did
    // not name, an unreadable stream, a helper program, the aria2c daemon, an aria2 request or a
    // torrent that failed.
    again,
    // Only a fresh stream address may help: 410, a resource whose size changed.
    freshAddress,
    // Every attempt ends the same way: too many redirects, an answer that breaks HTTP (a head
    // over the size limit, a Content-Length that is no number), every other 4xx status, an
    // address or plan the engine does not use, the file system, a missing program, the daemon's
    // port held by another program.
    never,
};

[[nodiscard]] RetryOutlook retryOutlook(const EngineFailure &failure);

} // namespace tarvio
