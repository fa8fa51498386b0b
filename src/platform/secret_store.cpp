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

struct JobOutcome {
    enum class Kind { Ok, NotFound, Failed, TimedOut };
    Kind kind = Kind::TimedOut;
    QString text;         // the secret of a read
    QString errorString;  // never holds the secret
};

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

        JobOutcome outcome{JobOutcome::Kind::TimedOut, {}, QStringLiteral("no answer from the keychain service")};
        bool done = false;
        QEventLoop loop;
        // The connection ends with `loop`, so a late answer finds nothing of this frame.
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *finished) {
            done = true;
            switch (finished->error()) {
            case QKeychain::NoError:
                outcome = {JobOutcome::Kind::Ok, {}, {}};
                if (request.kind == JobKind::Read)
                    outcome.text = static_cast<QKeychain::ReadPasswordJob *>(finished)->textData();
                break;
            case QKeychain::EntryNotFound:
                outcome = {JobOutcome::Kind::NotFound, {}, {}};
                break;
            default:
                outcome = {JobOutcome::Kind::Failed, {}, finished->errorString()};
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
        return JobOutcome{JobOutcome::Kind::Failed, {}, QStringLiteral("no D-Bus session bus")};
    auto pending = std::make_shared<PendingJob>();
    pending->kind = kind;
    pending->service = service;
    pending->account = account;
    pending->secret = secret;
    KeychainThread::instance().post(pending);

    std::unique_lock lock(pending->mutex);
    if (!pending->cv.wait_for(lock, kCallerTimeout, [&] { return pending->finished; })) {
        pending->abandoned = true;
        return JobOutcome{JobOutcome::Kind::TimedOut, {}, QStringLiteral("no answer from the keychain service")};
    }
    return pending->outcome;
}

// The Secret Service through QtKeychain, with the session memory as a fall-back. A secret that
// could not be stored in the service stays in memory and is served from there for the rest of
// the session. After a timeout the service is not asked again in this session, so a hung
// service costs one wait, not one per call.
class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(QString service) : m_service(std::move(service)) {}

    std::optional<QString> read(const QString &account) override {
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_sessionSecrets.find(account);
            if (it != m_sessionSecrets.end())
                return it->second;
            if (m_serviceGone)
                return std::nullopt;
        }
        const JobOutcome outcome = runKeychainJob(JobKind::Read, m_service, account);
        switch (outcome.kind) {
        case JobOutcome::Kind::Ok:
            return outcome.text;
        case JobOutcome::Kind::NotFound:
            return std::nullopt;
        case JobOutcome::Kind::Failed:
        case JobOutcome::Kind::TimedOut:
            noteUnavailable(outcome);
            return std::nullopt;
        }
        return std::nullopt;
    }

    bool write(const QString &account, const QString &secret) override {
        bool askService = false;
        {
            std::lock_guard lock(m_mutex);
            askService = !m_serviceGone;
        }
        if (askService) {
            const JobOutcome outcome = runKeychainJob(JobKind::Write, m_service, account, secret);
            if (outcome.kind == JobOutcome::Kind::Ok) {
                std::lock_guard lock(m_mutex);
                m_sessionSecrets.erase(account);
                return true;
            }
            noteUnavailable(outcome);
        }
        std::lock_guard lock(m_mutex);
        m_sessionSecrets[account] = secret;
        return false;
    }

    void remove(const QString &account) override {
        {
            std::lock_guard lock(m_mutex);
            m_sessionSecrets.erase(account);
            if (m_serviceGone)
                return;
        }
        const JobOutcome outcome = runKeychainJob(JobKind::Delete, m_service, account);
        if (outcome.kind == JobOutcome::Kind::Failed || outcome.kind == JobOutcome::Kind::TimedOut)
            noteUnavailable(outcome);
    }

private:
    void noteUnavailable(const JobOutcome &outcome) {
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            if (outcome.kind == JobOutcome::Kind::TimedOut)
                m_serviceGone = true;
            first = !m_loggedUnavailable;
            m_loggedUnavailable = true;
        }
        if (first)
            logLine(QStringLiteral("[Tarvio] 系统密钥服务不可用，密码仅保存在本次会话中（%1）").arg(outcome.errorString));
    }

    const QString m_service;
    std::mutex m_mutex;
    std::map<QString, QString> m_sessionSecrets;
    bool m_serviceGone = false;
    bool m_loggedUnavailable = false;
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
    return std::make_shared<KeychainSecretStore>(service);
}

} // namespace tarvio::platform
