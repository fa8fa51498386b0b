#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvio {

namespace platform {
class Sha256;
}

// The bytes of fragment bodies that an engine holds in memory at once, against a budget, and
// those it keeps on disk instead; and the memory of a few bodies that were written, kept for the
// next ones. Thread-safe.
class HeldBytes {
public:
    explicit HeldBytes(qint64 budget) : m_budget(budget) {}
    void setBudget(qint64 budget) { m_budget = budget; }

    // Takes `size` bytes of the budget; false (nothing taken) when they do not fit.
    [[nodiscard]] bool tryTake(qint64 size);
    void release(qint64 size);

    [[nodiscard]] qint64 budget() const { return m_budget.load(); }
    [[nodiscard]] qint64 held() const { return m_held.load(); }
    // The most ever held at once.
    [[nodiscard]] qint64 peak() const { return m_peak.load(); }
    void addSpilled(qint64 size) { m_spilled += size; }
    [[nodiscard]] qint64 spilled() const { return m_spilled.load(); }

    // What the kept memory of written bodies may come to: a few bodies' worth, so that each
    // fragment's body lands in pages the last one used instead of new ones the system has to
    // map (and unmap again on every thread once it is written).
    static constexpr int kMaxSpareBuffers = 8;
    static constexpr qint64 kMaxSpareBytes = qint64(16) << 20;
    // An empty array with room for at least `size` bytes from a written body, or a null array.
    [[nodiscard]] QByteArray takeSpare(qint64 size);
    // Keeps the memory of `buffer` (its bytes are dropped) while the spares have room for it.
    void keepSpare(QByteArray &&buffer);
    [[nodiscard]] qint64 spareBytes() const;

private:
    std::atomic<qint64> m_budget;
    std::atomic<qint64> m_held{0};
    std::atomic<qint64> m_peak{0};
    std::atomic<qint64> m_spilled{0};
    mutable std::mutex m_spareLock;
    std::vector<QByteArray> m_spares;
    qint64 m_spareBytes = 0;
};

// The body of one fragment as it arrives: in memory while `held` (when given) has room for it,
// from the first byte that does not fit on in an anonymous file of `spillFolder` that vanishes
// with the body (and with the process, whatever way it ends). Without `held` everything stays in
// memory. With `held` the memory comes from its spares when one is large enough, and goes back
// to them when the body goes. Move-only; one thread at a time.
class FragmentBody {
public:
    FragmentBody() = default;
    FragmentBody(HeldBytes *held, QString spillFolder) : m_held(held), m_spillFolder(std::move(spillFolder)) {}
    explicit FragmentBody(QByteArray bytes) : m_memory(std::move(bytes)) {}
    ~FragmentBody();
    FragmentBody(FragmentBody &&other) noexcept;
    FragmentBody &operator=(FragmentBody &&other) noexcept;
    FragmentBody(const FragmentBody &) = delete;
    FragmentBody &operator=(const FragmentBody &) = delete;

    // Takes room for a body of `expected` bytes at once (when the budget has it and the body is
    // still empty), so that it does not grow step by step; a body that turns out larger grows
    // on as before. Only up to kMaxReservedBytes: a larger announcement may not be true.
    static constexpr qint64 kMaxReservedBytes = qint64(8) << 20;
    void reserve(qint64 expected);
    // False when the spill file cannot be made or written (the body is then unusable).
    [[nodiscard]] bool append(const char *data, qint64 size);
    [[nodiscard]] qint64 size() const { return m_memory.size() + m_spilled; }
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    [[nodiscard]] bool isSpilled() const { return m_fd >= 0; }
    // The bytes held in memory (all of them unless spilled).
    [[nodiscard]] const QByteArray &memory() const { return m_memory; }
    // `size` bytes from `offset` of the body; nothing when they are not all in it or the file
    // cannot be read.
    [[nodiscard]] std::optional<QByteArray> read(qint64 offset, qint64 size) const;
    // Decrypts a body held in memory where it lies (AES-128-CBC with PKCS#7 padding, which is
    // cut off); false for a spilled body and for what platform::aes128CbcDecrypt refuses (the
    // body is then unusable).
    [[nodiscard]] bool decryptInPlace(const QByteArray &key, const QByteArray &iv);
    // Writes every byte at the current position of `fd`, and feeds what it wrote to `digest`
    // when given; the errno of a failure, else 0.
    [[nodiscard]] int writeTo(int fd, platform::Sha256 *digest = nullptr) const;
    // Gives the memory back and forgets everything.
    void clear();

private:
    HeldBytes *m_held = nullptr;
    QString m_spillFolder;
    QByteArray m_memory;
    qint64 m_taken = 0;  // of m_held, for m_memory
    int m_fd = -1;
    qint64 m_spilled = 0;
};

} // namespace tarvio
