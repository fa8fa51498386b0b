#pragma once

#include "platform/cancellation_token.h"

#include <QtGlobal>

#include <mutex>

namespace tarvio {

// Spreads received bytes over time so that all requests of one task together stay at
// `bytesPerSecond`. Each block reserves the next free time slot of its length under the lock;
// the caller then sleeps outside the lock until its slot begins, which also holds back further
// data of its own connection. Shared by reference between the requests of a task; thread-safe.
class RateLimiter {
public:
    explicit RateLimiter(qint64 bytesPerSecond);

    [[nodiscard]] qint64 bytesPerSecond() const { return m_bytesPerSecond; }

    // Reserves the slot for `bytes` and sleeps until it begins. Returns at once for a limit or
    // byte count of 0 or less. The sleep ends early once `cancel` is cancelled; the reservation
    // stays.
    void consume(qint64 bytes, const platform::CancellationToken &cancel);

    // Forgets every reservation: the next block may start at once.
    void reset();

private:
    // The start of the slot reserved for `bytes`.
    double reserve(qint64 bytes);
    static double now();

    const qint64 m_bytesPerSecond;
    std::mutex m_lock;
    double m_nextAvailableTime = 0;
};

} // namespace tarvio
