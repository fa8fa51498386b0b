#pragma once

#include <QtGlobal>

#include <functional>

namespace tarvio::platform {

// Calls `work(begin, end)` over consecutive ranges that together cover [0, count) exactly once:
// on the calling thread alone when `count` is below 2 * `minPerThread`, otherwise on up to
// `maxThreads` threads (never more than the machine's cores), the calling thread taking the
// first range. Returns once every range is done. `work` must be safe to run on several threads
// at once over disjoint ranges; nothing is called when `count` is 0 or less.
void forEachChunk(qsizetype count, qsizetype minPerThread, int maxThreads,
                  const std::function<void(qsizetype begin, qsizetype end)> &work);

} // namespace tarvio::platform
