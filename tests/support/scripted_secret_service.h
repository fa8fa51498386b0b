#pragma once

#include "platform/secret_store.h"

#include <QString>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

namespace tarvio::test {

// A secret service for the keychain store that answers as a test scripts it: each request takes
// the next scripted answer of its kind; with none left, it behaves as a working service over
// its own items. Counts the requests. Thread-safe.
class ScriptedSecretService : public platform::SecretServiceBackend {
public:
    using Kind = Answer::Kind;

    // The next read answers `kind` (for `ok`, with `secret`) instead of looking at the items.
    void scriptRead(Kind kind, const QString &secret = {}) {
        std::lock_guard lock(m_mutex);
        m_reads.push_back(Answer{kind, secret, errorText(kind)});
    }
    // The next write or removal answers `kind`; the items change only for `ok`.
    void scriptWrite(Kind kind) {
        std::lock_guard lock(m_mutex);
        m_writes.push_back(kind);
    }

    void setItem(const QString &account, const QString &secret) {
        std::lock_guard lock(m_mutex);
        m_items[account] = secret;
    }
    [[nodiscard]] std::optional<QString> item(const QString &account) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_items.find(account);
        return it == m_items.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    [[nodiscard]] int reads() const {
        std::lock_guard lock(m_mutex);
        return m_readCount;
    }
    [[nodiscard]] int writes() const {
        std::lock_guard lock(m_mutex);
        return m_writeCount;
    }

    Answer read(const QString &account) override {
        std::lock_guard lock(m_mutex);
        ++m_readCount;
        if (!m_reads.empty()) {
            Answer answer = m_reads.front();
            m_reads.pop_front();
            return answer;
        }
        const auto it = m_items.find(account);
        if (it == m_items.end())
            return Answer{Kind::notFound, {}, {}};
        return Answer{Kind::ok, it->second, {}};
    }
    Answer write(const QString &account, const QString &secret) override {
        std::lock_guard lock(m_mutex);
        ++m_writeCount;
        const Kind kind = nextWriteKind();
        if (kind == Kind::ok)
            m_items[account] = secret;
        return Answer{kind, {}, errorText(kind)};
    }
    Answer remove(const QString &account) override {
        std::lock_guard lock(m_mutex);
        ++m_writeCount;
        const Kind kind = nextWriteKind();
        if (kind == Kind::ok && !m_items.erase(account))
            return Answer{Kind::notFound, {}, {}};
        return Answer{kind, {}, errorText(kind)};
    }

private:
    static QString errorText(Kind kind) {
        switch (kind) {
        case Kind::timedOut:
            return QStringLiteral("no answer from the keychain service");
        case Kind::failed:
            return QStringLiteral("the keychain refused");
        case Kind::ok:
        case Kind::notFound:
            break;
        }
        return {};
    }
    Kind nextWriteKind() {
        if (m_writes.empty())
            return Kind::ok;
        const Kind kind = m_writes.front();
        m_writes.pop_front();
        return kind;
    }

    mutable std::mutex m_mutex;
    std::deque<Answer> m_reads;
    std::deque<Kind> m_writes;
    std::map<QString, QString> m_items;
    int m_readCount = 0;
    int m_writeCount = 0;
};

// A monotonic clock that moves only when told to. Thread-safe.
class ManualSteadyClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(m_mutex);
        m_now += by;
    }

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

} // namespace tarvio::test
