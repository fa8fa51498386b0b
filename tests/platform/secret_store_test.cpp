#include "platform/secret_store.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "support/scripted_secret_service.h"
#include "support/log_capture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;
using tarvio::test::LogCapture;

// Tests run without a desktop session; this makes sure of it: no bus address and no user bus
// socket where the runtime folder points.
class NoSessionBus {
public:
    NoSessionBus()
        : m_savedAddress(qgetenv("DBUS_SESSION_BUS_ADDRESS")), m_savedRuntimeDir(qgetenv("XDG_RUNTIME_DIR")) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_emptyRuntimeDir.path()));
    }
    ~NoSessionBus() {
        restore("DBUS_SESSION_BUS_ADDRESS", m_savedAddress);
        restore("XDG_RUNTIME_DIR", m_savedRuntimeDir);
    }

private:
    static void restore(const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QTemporaryDir m_emptyRuntimeDir;
    QByteArray m_savedAddress;
    QByteArray m_savedRuntimeDir;
};

TEST(KeychainSecretStore, WithoutAServiceKeepsSecretsForTheSessionAndNeverLogsThem) {
    NoSessionBus noBus;
    LogCapture log;
    const QString secret = QStringLiteral("s3cr3t-Pässwort");
    const QString secondSecret = QStringLiteral("another-secret-42");

    const auto before = std::chrono::steady_clock::now();
    auto store = makeKeychainSecretStore(QStringLiteral("TarvioTest"));
    EXPECT_FALSE(store->read(QStringLiteral("proxyPassword")).has_value());
    EXPECT_FALSE(store->write(QStringLiteral("proxyPassword"), secret));  // kept for the session only
    EXPECT_EQ(store->read(QStringLiteral("proxyPassword")), secret);

    // From threads without a Qt event loop: a plain thread and a pool job.
    std::thread plain([&] {
        EXPECT_EQ(store->read(QStringLiteral("proxyPassword")), secret);
        EXPECT_FALSE(store->write(QStringLiteral("rpcSecret"), secondSecret));
    });
    plain.join();
    WaitGroup group;
    group.add();
    std::optional<QString> fromPool;
    dispatchGlobal([&] {
        fromPool = store->read(QStringLiteral("rpcSecret"));
        group.done();
    });
    ASSERT_TRUE(group.waitFor(30s));
    EXPECT_EQ(fromPool, secondSecret);

    store->remove(QStringLiteral("proxyPassword"));
    EXPECT_FALSE(store->read(QStringLiteral("proxyPassword")).has_value());
    EXPECT_EQ(store->read(QStringLiteral("rpcSecret")), secondSecret);
    // Every keychain wait is bounded, so even a service that never answers costs seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

    int unavailableNotes = 0;
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        EXPECT_FALSE(line.contains(secondSecret)) << line.toStdString();
        if (line.startsWith(QStringLiteral("[Tarvio] 系统密钥服务不可用，密码仅保存在本次会话中")))
            ++unavailableNotes;
    }
    EXPECT_EQ(unavailableNotes, 1);
}

// A store over a scripted service and a clock that moves only when the test says so.
struct ScriptedKeychain {
    static constexpr std::chrono::milliseconds kRetryAfter = 30s;
    std::shared_ptr<test::ScriptedSecretService> service = std::make_shared<test::ScriptedSecretService>();
    test::ManualSteadyClock clock;
    std::shared_ptr<SecretStore> store =
        makeKeychainSecretStore(service, kRetryAfter, [this] { return clock.now(); });
};

// A keyring that is locked at first (its unlock prompt outlasts the wait) and unlocked later:
// the time-out is asked again once the interval has passed, and from then on the password
// comes from memory, whichever thread asks.
TEST(KeychainSecretStore, ATimeOutIsAskedAgainLaterAndAnAnswerIsKeptForTheSession) {
    LogCapture log;
    ScriptedKeychain keychain;
    auto &service = *keychain.service;
    service.setItem(QStringLiteral("proxyPassword"), QStringLiteral("pässwort"));
    service.scriptRead(test::ScriptedSecretService::Kind::timedOut);

    EXPECT_FALSE(keychain.store->read(QStringLiteral("proxyPassword")).has_value());
    EXPECT_EQ(service.reads(), 1);
    // Within the interval a read does not wait on the service again.
    keychain.clock.advance(ScriptedKeychain::kRetryAfter - 1ms);
    EXPECT_FALSE(keychain.store->read(QStringLiteral("proxyPassword")).has_value());
    EXPECT_EQ(service.reads(), 1);

    keychain.clock.advance(1ms);
    EXPECT_EQ(keychain.store->read(QStringLiteral("proxyPassword")), QStringLiteral("pässwort"));
    EXPECT_EQ(service.reads(), 2);

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (keychain.store->read(QStringLiteral("proxyPassword")) != QStringLiteral("pässwort"))
                    ++wrong;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(service.reads(), 2) << "the password is read from the service once per session";

    // "No such item" is an answer too: asked once.
    EXPECT_FALSE(keychain.store->read(QStringLiteral("rpcSecret")).has_value());
    EXPECT_FALSE(keychain.store->read(QStringLiteral("rpcSecret")).has_value());
    EXPECT_EQ(service.reads(), 3);

    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const QString &line) { return line.contains(QStringLiteral("系统密钥服务不可用")); }),
              1);
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("pässwort"))) << line.toStdString();
}

// After the service timed out (or refused), a password the user saves still goes to the
// service, and a service that takes it is trusted again. A write the service does not take
// keeps the secret for the session.
TEST(KeychainSecretStore, WritesReachTheServiceAfterItFailedOnce) {
    using Kind = test::ScriptedSecretService::Kind;
    struct Case {
        const char *name;
        Kind firstRead;
        Kind write;
        bool stored;
    };
    const Case cases[] = {
        {"time-out, then a write it takes", Kind::timedOut, Kind::ok, true},
        {"refusal, then a write it takes", Kind::failed, Kind::ok, true},
        {"time-out, then a write that times out too", Kind::timedOut, Kind::timedOut, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKeychain keychain;
        auto &service = *keychain.service;
        service.scriptRead(c.firstRead);
        service.scriptWrite(c.write);
        EXPECT_FALSE(keychain.store->read(QStringLiteral("proxyPassword")).has_value());

        EXPECT_EQ(keychain.store->write(QStringLiteral("proxyPassword"), QStringLiteral("new")), c.stored);
        EXPECT_EQ(service.writes(), 1);
        EXPECT_EQ(service.item(QStringLiteral("proxyPassword")),
                  c.stored ? std::optional<QString>(QStringLiteral("new")) : std::nullopt);
        // Either way the session has the new password, without asking the service.
        EXPECT_EQ(keychain.store->read(QStringLiteral("proxyPassword")), QStringLiteral("new"));
        EXPECT_EQ(service.reads(), 1);

        // A service that took the write answers the next read of another account at once.
        service.setItem(QStringLiteral("other"), QStringLiteral("o"));
        EXPECT_EQ(keychain.store->read(QStringLiteral("other")),
                  c.stored ? std::optional<QString>(QStringLiteral("o")) : std::nullopt);

        keychain.store->remove(QStringLiteral("proxyPassword"));
        EXPECT_FALSE(keychain.store->read(QStringLiteral("proxyPassword")).has_value());
    }
}

} // namespace
} // namespace tarvio::platform
