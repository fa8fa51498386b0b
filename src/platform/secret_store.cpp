#include "platform/secret_store.h"

#include "platform/log.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QObject>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tarvio::platform {
namespace {

class MemorySecretStore : public SecretStore {
public:
    std::optional<QString> read(const QString &account) override {
        std::lock_guard lock(m_mutex);
        const auto it = m_secrets.find(account);
        if (it == m_secrets.end())
            return std::nullopt;
        return it->second;
    }
    bool write(const QString &account, const QString &secret) override {
        std::lock_guard lock(m_mutex);
        m_secrets[account] = secret;
        return true;
    }
    void remove(const QString &account) override {
        std::lock_guard lock(m_mutex);
        m_secrets.erase(account);
    }

private:
    std::mutex m_mutex;
    std::map<QString, QString> m_secrets;
};

// How long one keychain job may take on the keychain thread, and how long a caller waits in all
// (its job may queue behind another one).
constexpr auto kJobTimeout = std::chrono::seconds(3);
constexpr auto kCallerTimeout = std::chrono::seconds(5);

using JobOutcome = SecretServiceBackend::Answer;

enum class JobKind { Read, Write, Delete };

// One request, shared by the asking thread and the keychain thread; outlives a caller that gave
// up waiting.
struct PendingJob {
    JobKind kind = JobKind::Read;
    QString service;
    QString account;
    QString secret;

    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;  // the caller stopped waiting: do not start it any more
    JobOutcome outcome;
};

// QtKeychain queues its jobs through one unsynchronised executor that belongs to the thread that
// first used it, and its jobs need an event loop on that thread. So every job of the process
// runs on this one plain thread, each inside a local QEventLoop bounded by a timer, whatever
// thread asks (with or without a Qt event loop of its own); the asking thread waits with a
// deadline. The thread is never stopped.
class KeychainThread {
public:
    static KeychainThread &instance() {
        static KeychainThread *thread = new KeychainThread;
        return *thread;
    }

    void post(std::shared_ptr<PendingJob> job) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(job));
        }
        m_cv.notify_one();
    }

private:
    KeychainThread() { std::thread([this] { work(); }).detach(); }

    void work() {
        for (;;) {
            std::shared_ptr<PendingJob> pending;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_queue.empty(); });
                pending = std::move(m_queue.front());
                m_queue.pop_front();
            }
            {
                std::lock_guard lock(pending->mutex);
                if (pending->abandoned)
                    continue;
            }
            JobOutcome outcome = run(*pending);
            std::lock_guard lock(pending->mutex);
            pending->outcome = std::move(outcome);
            pending->finished = true;
            pending->cv.notify_all();
        }
    }

    static JobOutcome run(const PendingJob &request) {
        QKeychain::Job *job = nullptr;
        switch (request.kind) {
        case JobKind::Read:
            job = new QKeychain::ReadPasswordJob(request.service);
            break;
        case JobKind::Write: {
            auto *write = new QKeychain::WritePasswordJob(request.service);
            write->setTextData(request.secret);
            job = write;
            break;
        }
        case JobKind::Delete:
            job = new QKeychain::DeletePasswordJob(request.service);
            break;
        }
        job->setAutoDelete(true);  // also when it answers after we stopped waiting
        job->setInsecureFallback(false);  // never a plain-text file
        job->setKey(request.account);

        JobOutcome outcome{JobOutcome::Kind::timedOut, {}, QStringLiteral("no answer from the keychain service")};
        bool done = false;
        QEventLoop loop;
        // The connection ends with `loop`, so a late answer finds nothing of this frame.
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *finished) {
            done = true;
            switch (finished->error()) {
            case QKeychain::NoError:
                outcome = {JobOutcome::Kind::ok, {}, {}};
                if (request.kind == JobKind::Read)
                    outcome.secret = static_cast<QKeychain::ReadPasswordJob *>(finished)->textData();
                break;
            case QKeychain::EntryNotFound:
                outcome = {JobOutcome::Kind::notFound, {}, {}};
                break;
            default:
                outcome = {JobOutcome::Kind::failed, {}, finished->errorString()};
                break;
            }
            loop.quit();
        });
        QTimer::singleShot(kJobTimeout, &loop, &QEventLoop::quit);
        job->start();
        if (!done)
            loop.exec();
        return outcome;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<PendingJob>> m_queue;
};

// The Secret Service is reached over the D-Bus session bus, found through
// DBUS_SESSION_BUS_ADDRESS or the user bus socket $XDG_RUNTIME_DIR/bus. Without either (a
// console login, a build machine) there is nobody to ask.
bool sessionBusConfigured() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/bus"));
}

JobOutcome runKeychainJob(JobKind kind, const QString &service, const QString &account,
                          const QString &secret = {}) {
    if (!sessionBusConfigured())
        return JobOutcome{JobOutcome::Kind::failed, {}, QStringLiteral("no D-Bus session bus")};
    auto pending = std::make_shared<PendingJob>();
    pending->kind = kind;
    pending->service = service;
    pending->account = account;
    pending->secret = secret;
    KeychainThread::instance().post(pending);

    std::unique_lock lock(pending->mutex);
    if (!pending->cv.wait_for(lock, kCallerTimeout, [&] { return pending->finished; })) {
        pending->abandoned = true;
        return JobOutcome{JobOutcome::Kind::timedOut, {}, QStringLiteral("no answer from the keychain service")};
    }
    return pending->outcome;
}

// The Secret Service through QtKeychain.
class QtKeychainBackend : public SecretServiceBackend {
public:
    explicit QtKeychainBackend(QString service) : m_service(std::move(service)) {}

    Answer read(const QString &account) override { return runKeychainJob(JobKind::Read, m_service, account); }
    Answer write(const QString &account, const QString &secret) override {
        return runKeychainJob(JobKind::Write, m_service, account, secret);
    }
    Answer remove(const QString &account) override { return runKeychainJob(JobKind::Delete, m_service, account); }

private:
    const QString m_service;
};

// The secret service with the session memory in front of it (see makeKeychainSecretStore).
// `m_serviceMutex` lets one request at a time reach the service: callers that queue behind a
// read find its answer (or its failure's retry time) once they get their turn, so a slow
// service is waited on once, not once per caller. `m_mutex` guards the memory and is never held
// during a request.
class KeychainSecretStore : public SecretStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    KeychainSecretStore(std::shared_ptr<SecretServiceBackend> backend, std::chrono::milliseconds retryAfter,
                        Clock now)
        : m_backend(std::move(backend)), m_retryAfter(retryAfter), m_now(std::move(now)) {}

    std::optional<QString> read(const QString &account) override {
        if (const auto known = knownSecret(account))
            return *known;
        std::lock_guard service(m_serviceMutex);
        {
            std::lock_guard lock(m_mutex);
            if (const auto it = m_known.find(account); it != m_known.end())
                return it->second;
            if (m_retryAt && m_now() < *m_retryAt)
                return std::nullopt;
        }
        const Answer answer = m_backend->read(account);
        switch (answer.kind) {
        case Answer::Kind::ok:
            remember(account, answer.secret);
            return answer.secret;
        case Answer::Kind::notFound:
            remember(account, std::nullopt);
            return std::nullopt;
        case Answer::Kind::failed:
        case Answer::Kind::timedOut:
            noteUnavailable(answer);
            return std::nullopt;
        }
        return std::nullopt;
    }

    bool write(const QString &account, const QString &secret) override {
        std::lock_guard service(m_serviceMutex);
        const Answer answer = m_backend->write(account, secret);
        if (answer.kind == Answer::Kind::ok) {
            remember(account, secret);
            return true;
        }
        // Not stored, yet this is the secret for the rest of the session.
        keepForSession(account, secret);
        noteUnavailable(answer);
        return false;
    }

    void remove(const QString &account) override {
        std::lock_guard service(m_serviceMutex);
        const Answer answer = m_backend->remove(account);
        if (answer.kind == Answer::Kind::ok || answer.kind == Answer::Kind::notFound) {
            remember(account, std::nullopt);
            return;
        }
        keepForSession(account, std::nullopt);
        noteUnavailable(answer);
    }

private:
    using Answer = SecretServiceBackend::Answer;

    // What this session knows of the account, when it knows anything.
    std::optional<std::optional<QString>> knownSecret(const QString &account) {
        std::lock_guard lock(m_mutex);
        if (const auto it = m_known.find(account); it != m_known.end())
            return it->second;
        return std::nullopt;
    }

    // An answer of the service: kept for the session, and the service is there again.
    void remember(const QString &account, const std::optional<QString> &secret) {
        std::lock_guard lock(m_mutex);
        m_known[account] = secret;
        m_retryAt.reset();
        m_unavailable = false;
    }

    // What the user set (a secret, or none after a removal) when the service did not take it.
    void keepForSession(const QString &account, const std::optional<QString> &secret) {
        std::lock_guard lock(m_mutex);
        m_known[account] = secret;
    }

    // The service did not answer, or refused: it is not asked again by a read before
    // `m_retryAfter` has passed. Logged once for each spell of unavailability.
    void noteUnavailable(const Answer &answer) {
        bool firstOfSpell = false;
        {
            std::lock_guard lock(m_mutex);
            m_retryAt = m_now() + m_retryAfter;
            firstOfSpell = !m_unavailable;
            m_unavailable = true;
        }
        if (firstOfSpell)
            logLine(QStringLiteral("[Tarvio] 系统密钥服务不可用，密码仅保存在本次会话中（%1）").arg(answer.errorString));
    }

    const std::shared_ptr<SecretServiceBackend> m_backend;
    const std::chrono::milliseconds m_retryAfter;
    const Clock m_now;

    std::mutex m_serviceMutex;
    std::mutex m_mutex;
    std::map<QString, std::optional<QString>> m_known;  // nullopt: known to have no secret
    std::optional<std::chrono::steady_clock::time_point> m_retryAt;
    bool m_unavailable = false;
};

std::mutex g_sharedMutex;
std::shared_ptr<SecretStore> g_shared;

} // namespace

std::shared_ptr<SecretStore> SecretStore::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = makeMemorySecretStore();
    return g_shared;
}

void SecretStore::setShared(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(store);
}

std::shared_ptr<SecretStore> makeMemorySecretStore() {
    return std::make_shared<MemorySecretStore>();
}

std::shared_ptr<SecretStore> makeKeychainSecretStore(const QString &service) {
    return makeKeychainSecretStore(std::make_shared<QtKeychainBackend>(service));
}

std::shared_ptr<SecretStore> makeKeychainSecretStore(std::shared_ptr<SecretServiceBackend> backend,
                                                     std::chrono::milliseconds retryAfter,
                                                     std::function<std::chrono::steady_clock::time_point()> now) {
    return std::make_shared<KeychainSecretStore>(std::move(backend), retryAfter, std::move(now));
}

} // namespace tarvio::platform
