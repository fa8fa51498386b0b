/*
 * Splits an index range into nearly equal consecutive pieces and runs them in parallel, the caller
 * working on the first while helper threads take the rest.
 */
#include "platform/chunked_work.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace tarvio::platform {

void forEachChunk(qsizetype count, qsizetype minPerThread, int maxThreads,
                  const std::function<void(qsizetype begin, qsizetype end)> &work) {
    if (count <= 0)
        return;
    // hardware_concurrency() may return 0 when the count is unknown.
    const qsizetype cores = std::max(1u, std::thread::hardware_concurrency());
    const qsizetype byCount = count / std::max<qsizetype>(minPerThread, 1);
    const qsizetype threads = std::clamp<qsizetype>(std::min<qsizetype>({cores, qsizetype(maxThreads), byCount}), 1, count);
    // Rounded up so no tail is lost: count 10 on 3 threads gives chunk 4, hence [0,4), [4,8),
    // [8,10).
    const qsizetype chunk = (count + threads - 1) / threads;
    std::vector<std::jthread> helpers;
    helpers.reserve(size_t(threads - 1));
    for (qsizetype t = 1; t < threads; ++t) {
        const qsizetype begin = std::min(t * chunk, count);
        const qsizetype end = std::min(begin + chunk, count);
        // Rounding up can use up the range early: 5 items on 4 threads give chunk 2, leaving
        // nothing for the last.
        if (begin < end)
            helpers.emplace_back(work, begin, end);
    }
    work(0, std::min(chunk, count));
    // Leaving the scope joins the helpers.
}

} // namespace tarvio::platform
