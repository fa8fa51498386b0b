#include "platform/secret_store.h"

#include "platform/dispatch.h"
#include "platform/log.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;

// Collects every log line while it lives.
class LogCapture {
public:
    LogCapture() {
        setLogSinkForTesting([this](const QString &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { setLogSinkForTesting({}); }
    std::vector<QString> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<QString> m_lines;
};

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

} // namespace
} // namespace tarvio::platform
