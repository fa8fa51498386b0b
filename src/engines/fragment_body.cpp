/*
 * Keeps fragment bodies in memory while a shared byte budget has room and puts the rest in unnamed
 * disk files. A FragmentBody asks HeldBytes for room before its array grows; once even the exact
 * size is refused, that append and the later ones go to the file, so a body is its array followed
 * by its file. read and writeTo join the two again, while decryptInPlace works on the array alone.
 * clear returns the room and offers the array as a spare, so HeldBytes must outlive the bodies
 * that point to it.
 */
#include "engines/fragment_body.h"

#include "platform/crypto.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio {
namespace {

// An unnamed file in `folder`, open for reading and writing: O_TMPFILE where the file system
// has it, else a named file that is unlinked at once.
int openAnonymousFile(const QString &folder) {
    const QByteArray path = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
    int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    QByteArray name = path + "/.tarvio-fragment-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.constData());
    return fd;
}

bool writeAll(int fd, const char *data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(std::min<qint64>(size, qint64(1) << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and writeTo returns errno with 0 meaning
            // success, so a failure left unset here could pass as a finished write.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

constexpr qint64 kCopyBlockBytes = 1 << 20;
constexpr qint64 kGrowthStepBytes = 8 << 20;

} // namespace

bool HeldBytes::tryTake(qint64 size) {
    qint64 current = m_held.load();
    // A failed exchange reloads `current`, so the budget is checked again against what other
    // threads took meanwhile. With a budget of 10 and 8 held, 2 more fit and 3 are refused.
    do {
        if (current + size > m_budget.load())
            return false;
    } while (!m_held.compare_exchange_weak(current, current + size));
    const qint64 now = current + size;
    qint64 peak = m_peak.load();
    while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
    }
    return true;
}

void HeldBytes::release(qint64 size) { m_held -= size; }

QByteArray HeldBytes::takeSpare(qint64 size) {
    std::lock_guard guard(m_spareLock);
    // The smallest that is large enough, and not so large that a small body would keep much
    // more memory than it needs.
    const qint64 most = size * 4 + (qint64(256) << 10);
    auto best = m_spares.end();
    // For a size of 1 MiB, spares from 1 MiB to 4.25 MiB qualify.
    for (auto it = m_spares.begin(); it != m_spares.end(); ++it) {
        if (it->capacity() >= size && it->capacity() <= most &&
            (best == m_spares.end() || it->capacity() < best->capacity()))
            best = it;
    }
    if (best == m_spares.end())
        return {};
    QByteArray spare = std::move(*best);
    m_spares.erase(best);
    m_spareBytes -= spare.capacity();
    return spare;
}

void HeldBytes::keepSpare(QByteArray &&buffer) {
    QByteArray kept = std::move(buffer);
    // Shared memory is not ours to reuse.
    if (!kept.isDetached() || kept.capacity() <= 0)
        return;
    // Keeps the allocation, unlike clear(); the spares are counted by capacity.
    kept.resize(0);
    std::lock_guard guard(m_spareLock);
    if (int(m_spares.size()) >= kMaxSpareBuffers || m_spareBytes + kept.capacity() > kMaxSpareBytes)
        return;
    m_spareBytes += kept.capacity();
    m_spares.push_back(std::move(kept));
}

qint64 HeldBytes::spareBytes() const {
    std::lock_guard guard(m_spareLock);
    return m_spareBytes;
}

FragmentBody::~FragmentBody() { clear(); }

// The counts and the descriptor are exchanged, not copied, so the room is released once and the
// file closed once.
FragmentBody::FragmentBody(FragmentBody &&other) noexcept
    : m_held(other.m_held), m_spillFolder(std::move(other.m_spillFolder)), m_memory(std::move(other.m_memory)),
      m_taken(std::exchange(other.m_taken, 0)), m_fd(std::exchange(other.m_fd, -1)),
      m_spilled(std::exchange(other.m_spilled, 0)) {
    other.m_memory.clear();
}

FragmentBody &FragmentBody::operator=(FragmentBody &&other) noexcept {
    if (this != &other) {
        // Must run before m_held is replaced: the old room and spill count belong to the old
        // HeldBytes.
        clear();
        m_held = other.m_held;
        m_spillFolder = std::move(other.m_spillFolder);
        m_memory = std::move(other.m_memory);
        other.m_memory.clear();
        m_taken = std::exchange(other.m_taken, 0);
        m_fd = std::exchange(other.m_fd, -1);
        m_spilled = std::exchange(other.m_spilled, 0);
    }
    return *this;
}

void FragmentBody::clear() {
    if (m_held && m_taken > 0)
        m_held->release(m_taken);
    m_taken = 0;
    // The array no longer counts against the budget even if it stays allocated as a spare; spares
    // have their own limits.
    if (m_held)
        m_held->keepSpare(std::move(m_memory));
    m_memory = QByteArray();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_held && m_spilled > 0)
        m_held->addSpilled(-m_spilled);
    m_fd = -1;
    m_spilled = 0;
}

void FragmentBody::reserve(qint64 expected) {
    if (expected <= 0 || expected > kMaxReservedBytes || m_fd >= 0 || !m_memory.isEmpty())
        return;
    if (m_held) {
        if (expected <= m_taken || !m_held->tryTake(expected - m_taken))
            return;
        m_taken = expected;
        if (m_memory.capacity() < expected)
            m_memory = m_held->takeSpare(expected);
    }
    m_memory.reserve(expected);
}

bool FragmentBody::append(const char *data, qint64 size) {
    if (size <= 0)
        return true;
    // Once bytes went to the file, the rest follows them there, in order.
    if (m_fd < 0) {
        if (!m_held) {
            m_memory.append(data, size);
            return true;
        }
        // Room is taken ahead, doubling, so that the array never grows beyond what is counted.
        const qint64 newSize = m_memory.size() + size;
        if (newSize > m_taken) {
            // Doubles small reservations and keeps large ones to 8 MiB ahead: with 1 MiB taken and
            // 16 KiB more needed it asks for 2 MiB, with 32 MiB taken for 40 MiB and 16 KiB. If
            // that is refused, the exact size is tried before spilling.
            const qint64 ahead = std::max(newSize, std::min(m_taken * 2, newSize + kGrowthStepBytes));
            if (m_held->tryTake(ahead - m_taken))
                m_taken = ahead;
            else if (m_held->tryTake(newSize - m_taken))
                m_taken = newSize;
        }
        if (newSize <= m_taken) {
            // A spare may replace the array only while it is empty, or the bytes collected so far
            // would be lost.
            if (m_memory.isEmpty() && m_memory.capacity() < m_taken)
                m_memory = m_held->takeSpare(m_taken);
            m_memory.reserve(m_taken);
            m_memory.append(data, size);
            return true;
        }
        // The bytes already in memory stay there and keep their room; the file begins with this
        // append's data.
        m_fd = openAnonymousFile(m_spillFolder);
        if (m_fd < 0)
            return false;
    }
    if (!writeAll(m_fd, data, size))
        return false;
    m_spilled += size;
    if (m_held)
        m_held->addSpilled(size);
    return true;
}

std::optional<QByteArray> FragmentBody::read(qint64 offset, qint64 size) const {
    if (offset < 0 || size < 0 || offset + size > this->size())
        return std::nullopt;
    QByteArray bytes = m_memory.mid(offset, size);
    qint64 done = bytes.size();
    // File offset 0 is body offset m_memory.size(). With 100 bytes in memory and 50 spilled,
    // read(90, 30) gets 10 from the array and 20 from file offset 0.
    qint64 at = std::max<qint64>(offset - m_memory.size(), 0);
    bytes.resize(size);
    while (done < size) {
        // pread leaves the file position alone, which append relies on to go on writing at the
        // end.
        const ssize_t n = ::pread(m_fd, bytes.data() + done, size_t(size - done), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += n;
        at += n;
    }
    return bytes;
}

bool FragmentBody::decryptInPlace(const QByteArray &key, const QByteArray &iv) {
    if (m_fd >= 0)
        return false;
    return platform::aes128CbcDecryptInPlace(m_memory, key, QByteArrayView(iv).first(std::min<qsizetype>(iv.size(), 16)));
}

int FragmentBody::writeTo(int fd, platform::Sha256 *digest) const {
    if (!writeAll(fd, m_memory.constData(), m_memory.size()))
        return errno;
    if (digest)
        digest->update(m_memory);
    // Copies the spilled part in blocks of 1 MiB, so that it is not loaded whole.
    for (qint64 offset = m_memory.size(); offset < size(); offset += kCopyBlockBytes) {
        const auto block = read(offset, std::min(kCopyBlockBytes, size() - offset));
        // read can meet an early end of the file without errno being set; EIO keeps that from
        // being returned as 0.
        if (!block)
            return errno ? errno : EIO;
        if (!writeAll(fd, block->constData(), block->size()))
            return errno;
        if (digest)
            digest->update(*block);
    }
    return 0;
}

} // namespace tarvio
