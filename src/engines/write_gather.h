#pragma once

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace tarvio {

// Gathers the blocks a transfer hands over (libcurl passes at most 16 KiB at a time) into
// writes of up to `capacity` bytes, so that a fast download costs a few large writes instead of
// many small ones. Bytes are held no longer than `maxHold` (flushIfDue() while the transfer
// waits for more), so that a slow or stalled transfer still reaches the disk, and its progress;
// what is held when the transfer ends goes out with flush(). The gathered bytes are not on disk: whatever counts
// written bytes counts them in the write function. One thread at a time.
class WriteGather {
public:
    static constexpr qint64 kDefaultCapacity = 256 * 1024;
    static constexpr std::chrono::milliseconds kDefaultMaxHold{200};

    explicit WriteGather(qint64 capacity = kDefaultCapacity, std::chrono::milliseconds maxHold = kDefaultMaxHold)
        : m_capacity(std::max<qint64>(capacity, 1)), m_maxHold(maxHold) {}

    // Takes `size` bytes; calls `write(data, size)` (which returns false on failure) for what is
    // due. False when a write failed: the bytes it was given are lost, nothing else is held.
    template <typename Write>
    bool push(const char *data, qint64 size, Write &&write) {
        if (size <= 0)
            return true;
        if (m_used > 0 && m_used + size > m_capacity && !flush(write))
            return false;
        // A block as large as the buffer goes out as it is.
        if (m_used == 0 && size >= m_capacity)
            return write(data, size);
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<char[]>(size_t(m_capacity));
        const auto now = std::chrono::steady_clock::now();
        if (m_used == 0)
            m_firstHeld = now;
        std::memcpy(m_buffer.get() + m_used, data, size_t(size));
        m_used += size;
        if (m_used >= m_capacity || now - m_firstHeld >= m_maxHold)
            return flush(write);
        return true;
    }

    // Writes what is held; false when that write failed (the bytes are dropped either way).
    template <typename Write>
    bool flush(Write &&write) {
        if (m_used == 0)
            return true;
        const qint64 used = m_used;
        m_used = 0;
        return write(m_buffer.get(), used);
    }

    // Writes what is held once it has waited for the hold time, also when no more bytes come.
    template <typename Write>
    bool flushIfDue(Write &&write) {
        if (m_used == 0 || std::chrono::steady_clock::now() - m_firstHeld < m_maxHold)
            return true;
        return flush(write);
    }

    // Forgets what is held without writing it.
    void drop() { m_used = 0; }
    [[nodiscard]] qint64 held() const { return m_used; }

private:
    const qint64 m_capacity;
    const std::chrono::milliseconds m_maxHold;
    std::unique_ptr<char[]> m_buffer;
    qint64 m_used = 0;
    std::chrono::steady_clock::time_point m_firstHeld;
};

} // namespace tarvio
