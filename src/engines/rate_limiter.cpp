/*
 * Paces callers by booking consecutive time slots on a steady clock, one shared timeline per
 * limiter. consume() books under the lock and sleeps without it.
 */
#include "engines/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace tarvio {
namespace {


} // namespace

RateLimiter::RateLimiter(qint64 bytesPerSecond) : m_bytesPerSecond(bytesPerSecond), m_nextAvailableTime(now()) {}

double RateLimiter::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double RateLimiter::reserve(qint64 bytes) {
    const double current = now();
    std::lock_guard guard(m_lock);
    // Idle time earns no credit. At 1000 bytes per second, two 500-byte blocks booked at 10.0 s
    // start at 10.0 and 10.5.
    const double start = std::max(m_nextAvailableTime, current);
    m_nextAvailableTime = start + double(bytes) / double(m_bytesPerSecond);
    return start;
}

void RateLimiter::consume(qint64 bytes, const platform::CancellationToken &cancel) {
    if (m_bytesPerSecond <= 0 || bytes <= 0)
        return;
    const double wait = reserve(bytes) - now();
    if (wait > 0)
        (void)cancel.sleepFor(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(wait)));
}

void RateLimiter::reset() {
    std::lock_guard guard(m_lock);
    m_nextAvailableTime = now();
}

} // namespace tarvio
