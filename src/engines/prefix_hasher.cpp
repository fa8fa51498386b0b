/*
 * Hashes a growing file on a background thread that polls the finished prefix and reads it back
 * through its own descriptor. m_hashed is both the next read offset and the number of bytes in the
 * digest, so the two must advance together. finish() joins the thread before it touches that
 * state, then completes the hash on the calling thread.
 */
#include "engines/prefix_hasher.h"

#include "platform/crypto.h"

#include <QByteArray>
#include <QFile>

#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio {
namespace {

constexpr qint64 kBlockBytes = 1 << 20;
constexpr auto kPollInterval = std::chrono::milliseconds(3);

} // namespace

struct PrefixHasher::State {
    platform::Sha256 sha;
    QByteArray buffer{int(kBlockBytes), Qt::Uninitialized};
};

PrefixHasher::PrefixHasher(QString path, std::function<Prefix()> finishedPrefix)
    : m_path(std::move(path)), m_finishedPrefix(std::move(finishedPrefix)), m_state(new State) {
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        m_failed = true;
    else
        m_thread = std::thread([this] { run(); });
}

PrefixHasher::~PrefixHasher() {
    m_stop = true;
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // The thread uses the descriptor and the hash state, so both are released only after the join.
    if (m_fd >= 0)
        ::close(m_fd);
    delete m_state;
}

// Continues from m_hashed. False means a read error or an early end of file; true may still leave
// m_hashed short of the end when the generation changed, so finish() checks it as well.
bool PrefixHasher::hashUpTo(qint64 end, quint64 generation) {
    if (generation != m_hashedGeneration) {
        m_state->sha.reset();
        m_hashed = 0;
        m_hashedGeneration = generation;
    }
    while (m_hashed < end) {
        const qint64 want = std::min(kBlockBytes, end - m_hashed);
        const ssize_t got = ::pread(m_fd, m_state->buffer.data(), size_t(want), off_t(m_hashed));
        if (got <= 0)
            return false;
        // The prefix was rewritten while it was read: start over.
        if (m_finishedPrefix().generation != generation)
            return true;
        m_state->sha.update(QByteArrayView(m_state->buffer.constData(), got));
        m_hashed += got;
    }
    return true;
}

void PrefixHasher::run() {
    while (!m_stop.load()) {
        const auto [prefix, generation] = m_finishedPrefix();
        if (prefix > m_hashed || generation != m_hashedGeneration) {
            // Bounded steps, so that a stop is noticed soon.
            if (!hashUpTo(std::min(prefix, m_hashed + 8 * kBlockBytes), generation)) {
                m_failed = true;
                return;
            }
            continue;
        }
        std::unique_lock lock(m_lock);
        // Download progress sends no notification, so the timeout is what makes the loop look at
        // the prefix again.
        m_wake.wait_for(lock, kPollInterval, [&] { return m_stop.load(); });
    }
}

QString PrefixHasher::finish(qint64 size) {
    m_stop = true;
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_failed)
        return {};
    const quint64 generation = m_finishedPrefix().generation;
    // A digest cannot be wound back: with 5 MiB hashed and a size of 4 MiB, hashing restarts at
    // byte 0.
    if (generation != m_hashedGeneration || m_hashed > size) {
        m_state->sha.reset();
        m_hashed = 0;
        m_hashedGeneration = generation;
    }
    if (!hashUpTo(size, generation) || m_hashed != size)
        return {};
    return m_state->sha.finish();
}

} // namespace tarvio
