// The freedesktop notifier against a private message bus with a notification service of the
// test's own.
#include "platform/desktop_notifier.h"
#include "private_session_bus.h"
#include "support/wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace tarvio::platform {
namespace {

// Qt's D-Bus connection thread and its event dispatch are not instrumented, so ThreadSanitizer
// reports their internal hand-offs as races; the notifier's own code has no shared state beyond
// one mutex-guarded list.
#ifdef __SANITIZE_THREAD__
constexpr bool kUninstrumentedDBus = true;
#else
// A constant tested at run time, and not an #ifdef around the tests, keeps them compiled in both
// builds.
constexpr bool kUninstrumentedDBus = false;
#endif

// Answers Notify with increasing ids and records every call.
class FakeNotificationService final : public QDBusVirtualObject {
public:
    // Holds arguments 0, 1, 3 and 4 of a Notify call, the ones the tests look at.
    struct Notice {
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
    };

    QString introspect(const QString &) const override { return {}; }

    // Returning true tells Qt that the message was answered here; false leaves the answer to Qt.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        std::lock_guard lock(m_mutex);
        // The standard Notify call has eight arguments; one with another count is not recorded.
        if (message.member() == QLatin1String("Notify") && message.arguments().size() == 8) {
            const auto args = message.arguments();
            m_notices.append({args[0].toString(), args[1].toUInt(), args[3].toString(), args[4].toString()});
            // The notice is appended first, so the ids start at 101 and go on with 102. The
            // withdrawal test relies on these numbers.
            connection.send(message.createReply(QVariant::fromValue(uint(100 + m_notices.size()))));
            return true;
        }
        if (message.member() == QLatin1String("CloseNotification")) {
            // value(0) gives an invalid variant, recorded as 0, if the argument is absent, where
            // indexing would be out of range.
            m_closed.append(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // Returns a copy made under the lock, so a test can go through it while further calls arrive.
    QList<Notice> notices() const {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    QList<uint> closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    mutable std::mutex m_mutex;
    QList<Notice> m_notices;
    QList<uint> m_closed;
};

// Starts a private bus for a test but leaves m_fake unregistered, so that a test can first see a
// bus without a notification service.
class DesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kUninstrumentedDBus)
            GTEST_SKIP() << "Qt D-Bus under ThreadSanitizer";
        ASSERT_TRUE(m_dir.isValid());
        // start() returns the reason it failed, or an empty string once the bus runs. A machine
        // without a usable bus skips the test.
        if (const QString why = m_bus.start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        m_address = m_bus.address();
    }

    // Qt keeps the connection under its name beyond the test body. Dropping it here ends its use
    // of m_fake before that member is destroyed.
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("notification-service")); }

    // Runs a blocking notifier call off the main thread while the main thread serves the bus.
    template <typename Fn>
    auto offMainThread(Fn fn) {
        // std::launch::async forces a thread of its own; a deferred task would not become ready
        // while it is polled below.
        auto future = std::async(std::launch::async, std::move(fn));
        EXPECT_TRUE(test::waitUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        // After a timed-out wait this still blocks until the call returns, so the references
        // captured by fn stay valid for as long as it runs.
        return future.get();
    }

    QTemporaryDir m_dir;
    test::PrivateSessionBus m_bus;
    FakeNotificationService m_fake;
    QString m_address;
};

TEST_F(DesktopNotifierTest, ShowsNewNoticesAndWithdrawsThem) {
    const auto notifier = makeFreedesktopNotifier(m_address);
    // Availability means that the bus was reached, not that a service answers on it, as the
    // refused call below shows.
    ASSERT_TRUE(notifier->isAvailable());

    // Nobody serves notifications yet: the call fails with the bus's reason.
    const auto refused = offMainThread([&] { return notifier->show("Download complete", "a.mp4"); });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().contains("ServiceUnknown")) << refused.error().toStdString();

    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("notification-service"));
    ASSERT_TRUE(service.isConnected());
    // The object is registered before the name, so a call that finds the service also finds the
    // object.
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &m_fake));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    // The two notices are identical on purpose: they must still arrive as separate ones.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(offMainThread([&] { return notifier->show("Download complete", "a.mp4"); }));
    const auto notices = m_fake.notices();
    ASSERT_EQ(notices.size(), 2);
    for (const auto &notice : notices) {
        EXPECT_EQ(notice.appName, "Tarvio");
        EXPECT_EQ(notice.replacesId, 0u) << "a notice never replaces another";
        EXPECT_EQ(notice.summary, "Download complete");
        EXPECT_EQ(notice.body, "a.mp4");
    }

    offMainThread([&] { notifier->withdrawAll(); });
    // The ids are those the service gave in its replies, so the notifier must have kept them from
    // both show calls.
    EXPECT_EQ(m_fake.closed(), (QList<uint>{101, 102}));
    offMainThread([&] { notifier->withdrawAll(); });
    EXPECT_EQ(m_fake.closed().size(), 2) << "withdrawn notices are forgotten";
}

TEST(DesktopNotifier, WithoutABusThereIsNoDesktop) {
    EXPECT_FALSE(DesktopNotifier::shared()->isAvailable()) << "until the application installs one";
    EXPECT_FALSE(DesktopNotifier::shared()->show("t", "b"));

    if (kUninstrumentedDBus)
        GTEST_SKIP() << "Qt D-Bus under ThreadSanitizer";
    QTemporaryDir dir;
    // The socket path lies in a fresh folder where nothing listens, so connecting fails whatever
    // session bus the machine has.
    const auto unreachable = makeFreedesktopNotifier(QStringLiteral("unix:path=") + dir.filePath("no-bus"));
    EXPECT_FALSE(unreachable->isAvailable());
    EXPECT_FALSE(unreachable->show("t", "b"));
    // Nothing was shown and there is no bus, so this call just has to return.
    unreachable->withdrawAll();
}

} // namespace
} // namespace tarvio::platform
