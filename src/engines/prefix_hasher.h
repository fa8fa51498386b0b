#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvio {

// Computes the SHA-256 of a file that is being downloaded while the download runs: a thread of
// its own reads back, from the file, the prefix that the download reports finished and hashes
// it, so that the digest is ready (almost) when the last byte lands instead of costing a second
// pass over the whole file. `finishedPrefix` answers how many bytes from the start are written
// for good, and the generation of the file's content: a new generation means the file was
// rewritten from byte 0, and what was hashed so far no longer counts.
class PrefixHasher {
public:
    struct Prefix {
        qint64 bytes = 0;
        quint64 generation = 0;
    };
    PrefixHasher(QString path, std::function<Prefix()> finishedPrefix);
    ~PrefixHasher();
    PrefixHasher(const PrefixHasher &) = delete;
    PrefixHasher &operator=(const PrefixHasher &) = delete;

    // Stops the thread, hashes the rest up to `size` bytes and gives the digest (64 lowercase
    // hexadecimal digits); empty when the file could not be read that far.
    [[nodiscard]] QString finish(qint64 size);

private:
    void run();
    bool hashUpTo(qint64 end, quint64 generation);

    const QString m_path;
    const std::function<Prefix()> m_finishedPrefix;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_thread;
    // Thread-owned until finish() has joined it.
    qint64 m_hashed = 0;
    quint64 m_hashedGeneration = 0;
    bool m_failed = false;
    struct State;
    State *m_state = nullptr;
};

} // namespace tarvio
