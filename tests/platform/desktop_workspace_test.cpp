// The freedesktop workspace against a private message bus with a file manager of the test's own,
// and an opener program that notes what it is given.
#include "platform/desktop_workspace.h"
#include "private_session_bus.h"
#include "support/wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;

#ifdef __SANITIZE_THREAD__
constexpr bool kUninstrumentedDBus = true;  // Qt's D-Bus thread is not instrumented
#else
constexpr bool kUninstrumentedDBus = false;
#endif

// Answers ShowItems and records the URIs of every call.
class FakeFileManager final : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() != QLatin1String("ShowItems") || message.arguments().size() != 2)
            return false;
        {
            std::lock_guard lock(m_mutex);
            m_shown.append(message.arguments().first().toStringList());
        }
        connection.send(message.createReply());
        return true;
    }

    QStringList shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_shown;
};

class DesktopWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kUninstrumentedDBus)
            GTEST_SKIP() << "Qt D-Bus under ThreadSanitizer";
        ASSERT_TRUE(m_dir.isValid());
        if (const QString why = m_bus.start(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        m_address = m_bus.address();

        m_opener = m_dir.filePath(QStringLiteral("opener"));
        QFile opener(m_opener);
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(log()).toUtf8());
        opener.close();
        opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("file-manager")); }

    QString log() const { return m_dir.filePath(QStringLiteral("opened.log")); }
    QStringList opened() const {
        QFile file(log());
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                   : QStringList();
    }

    // Runs a blocking workspace call off the main thread while the main thread serves the bus.
    WorkspaceResult offMainThread(const std::function<WorkspaceResult()> &fn) {
        auto future = std::async(std::launch::async, fn);
        EXPECT_TRUE(test::waitUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return future.get();
    }

    QTemporaryDir m_dir;
    test::PrivateSessionBus m_bus;
    FakeFileManager m_fake;
    QString m_address;
    QString m_opener;
};

TEST_F(DesktopWorkspaceTest, RevealsThroughTheFileManagerElseOpensTheFolder) {
    const auto workspace = makeFreedesktopWorkspace(m_address, m_opener);
    const QString file = m_dir.filePath(QStringLiteral("a folder/clip #1.mp4"));

    // No file manager on the bus yet: the folder is opened instead.
    EXPECT_EQ(offMainThread([&] { return workspace->revealFile(file); }), WorkspaceResult::done);
    ASSERT_TRUE(test::waitUntil([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened(), QStringList{m_dir.filePath(QStringLiteral("a folder"))});

    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("file-manager"));
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &m_fake));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    EXPECT_EQ(offMainThread([&] { return workspace->revealFile(file); }), WorkspaceResult::done);
    EXPECT_EQ(m_fake.shown(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});

    // A path is one argument to the opener, whatever it holds.
    const QString odd = m_dir.filePath(QStringLiteral("it's; $(echo no).mp4"));
    EXPECT_EQ(offMainThread([&] { return workspace->open(odd); }), WorkspaceResult::done);
    ASSERT_TRUE(test::waitUntil([&] { return opened().size() == 2; }));
    EXPECT_EQ(opened().last(), odd);
    EXPECT_EQ(opened().size(), 2) << "a file manager that answers leaves the opener alone";
}

TEST(DesktopWorkspace, AnOpenerThatCannotStartIsAFailure) {
    QTemporaryDir dir;
    const auto workspace = makeFreedesktopWorkspace(QStringLiteral("unix:path=") + dir.filePath("no-bus"),
                                                    dir.filePath("no-such-program"));
    EXPECT_EQ(workspace->open(dir.path()), WorkspaceResult::noOpener);
    EXPECT_EQ(workspace->revealFile(dir.filePath("f.mp4")), WorkspaceResult::noOpener);
}

// The opener's exit status decides: one that finds no program for the path (xdg-open's 3) or
// whose program fails at once is a failure, one that ends well is not; one still running when
// the verdict is due has started the program it found, and is left running.
TEST(DesktopWorkspace, TheOpenersExitStatusDecides) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString release = dir.filePath(QStringLiteral("release"));
    const QString ended = dir.filePath(QStringLiteral("ended"));
    const auto script = [&](const QString &name, const QString &body) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((QStringLiteral("#!/bin/sh\n") + body).toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    };
    const struct {
        const char *name;
        QString opener;
        std::chrono::milliseconds verdictTime;
        WorkspaceResult expected;
    } cases[] = {
        {"no program for the path", script(QStringLiteral("none"), QStringLiteral("exit 3\n")), 60s,
         WorkspaceResult::nothingOpens},
        {"the program failed", script(QStringLiteral("failed"), QStringLiteral("exit 4\n")), 60s,
         WorkspaceResult::nothingOpens},
        {"opened and ended", script(QStringLiteral("opened"), QStringLiteral("exit 0\n")), 60s, WorkspaceResult::done},
        // Runs until the test releases it: the verdict comes first, whatever the machine's speed.
        {"the program still runs",
         script(QStringLiteral("runs"), QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done\ntouch '%2'\n")
                                            .arg(release, ended)),
         100ms, WorkspaceResult::done},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto workspace = makeFreedesktopWorkspace(QStringLiteral("unix:path=") + dir.filePath("no-bus"),
                                                        c.opener, c.verdictTime);
        EXPECT_EQ(workspace->open(dir.filePath(QStringLiteral("clip.mp4"))), c.expected);
        EXPECT_EQ(workspace->revealFile(dir.filePath(QStringLiteral("clip.mp4"))), c.expected);
    }
    // The running program was not stopped: released, it goes on to its end.
    ASSERT_TRUE(QFile(release).open(QIODevice::WriteOnly));
    EXPECT_TRUE(test::waitUntil([&] { return QFile::exists(ended); }));
}

} // namespace
} // namespace tarvio::platform
