// One copy per data folder, with real lock files and local sockets: a later launch in this
// process (on a thread of its own, since the holder serves from the main thread's event loop)
// or a holder in a child process that is then killed.
#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLockFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

// A later launch: claims `folder` or hands `arguments` over, on a thread of its own while the
// main thread's event loop runs (the holder in this process answers from it).
Outcome launchBeside(const QString &folder, const QStringList &arguments, std::chrono::milliseconds patience = 60s) {
    std::atomic<bool> done = false;
    Outcome outcome = Outcome::noAnswer;
    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        instance = std::make_unique<SingleInstance>(folder);
        outcome = instance->claimOrHandOff(arguments, patience);
        // A copy that claimed here would serve from this thread: the tests never let it.
        instance.reset();
        done = true;
    }));
    thread->start();
    EXPECT_TRUE(test::waitUntil([&] { return done.load(); }, patience + 60s));
    thread->wait();
    return outcome;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }
    [[nodiscard]] QString folder(const QString &name = QStringLiteral("Tarvio")) const {
        return m_root.path() + QLatin1Char('/') + name;
    }

    // Collects what the holder receives.
    void receiveInto(SingleInstance &holder) {
        holder.setReceiver([this](const QStringList &arguments) { m_received.append(arguments); });
    }

    QTemporaryDir m_root;
    QList<QStringList> m_received;
};

// Arguments cross exactly, one launch after another, in order: a magnet link, text with a
// newline and quotes (the message ends at a newline), non-ASCII text, an empty argument, and
// a launch with no arguments at all (it only brings the window forward).
TEST_F(SingleInstanceTest, LaterLaunchesHandTheirArgumentsToTheOneCopyInOrder) {
    SingleInstance holder(folder());
    ASSERT_EQ(holder.claimOrHandOff({}, 0ms), Outcome::claimed);
    EXPECT_TRUE(holder.isClaimed());
    EXPECT_TRUE(QFileInfo(folder()).isDir());
    EXPECT_FALSE(QFileInfo(folder()).permissions().testAnyFlags(QFile::ReadGroup | QFile::ReadOther));
    receiveInto(holder);

    const QList<QStringList> launches{
        {QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b")},
        {QStringLiteral("line one\nline \"two\""), QStringLiteral("文件 ✓"), QString()},
        {},
    };
    for (const QStringList &arguments : launches)
        EXPECT_EQ(launchBeside(folder(), arguments), Outcome::handedOff);
    ASSERT_TRUE(test::waitUntil([&] { return m_received.size() == launches.size(); }, 60s));
    EXPECT_EQ(m_received, launches);
}

// What came before anyone listened waits for the receiver; nothing is dropped or doubled.
TEST_F(SingleInstanceTest, HandOffsBeforeTheReceiverIsSetWaitForIt) {
    SingleInstance holder(folder());
    ASSERT_EQ(holder.claimOrHandOff({}, 0ms), Outcome::claimed);
    EXPECT_EQ(launchBeside(folder(), {QStringLiteral("first")}), Outcome::handedOff);
    EXPECT_EQ(launchBeside(folder(), {QStringLiteral("second")}), Outcome::handedOff);
    receiveInto(holder);
    ASSERT_TRUE(test::waitUntil([&] { return m_received.size() == 2; }, 60s));
    EXPECT_EQ(m_received, (QList<QStringList>{{QStringLiteral("first")}, {QStringLiteral("second")}}));
    // A later hand-off comes after anything the early ones could still bring, in order.
    EXPECT_EQ(launchBeside(folder(), {QStringLiteral("third")}), Outcome::handedOff);
    ASSERT_TRUE(test::waitUntil([&] { return m_received.size() >= 3; }, 60s));
    EXPECT_EQ(m_received, (QList<QStringList>{{QStringLiteral("first")}, {QStringLiteral("second")},
                                              {QStringLiteral("third")}}));
}

// Each folder has its copy: two folders are claimed side by side, a folder reached through a
// symbolic link is the same folder, and once the holder has gone the next launch claims it.
TEST_F(SingleInstanceTest, OneCopyPerFolderAndTheFolderIsFreeOnceItsCopyHasGone) {
    auto holder = std::make_unique<SingleInstance>(folder());
    ASSERT_EQ(holder->claimOrHandOff({}, 0ms), Outcome::claimed);
    SingleInstance other(folder(QStringLiteral("Other")));
    EXPECT_EQ(other.claimOrHandOff({}, 0ms), Outcome::claimed);
    EXPECT_NE(SingleInstance::serverName(folder()), SingleInstance::serverName(folder(QStringLiteral("Other"))));

    ASSERT_TRUE(QFile::link(folder(), folder(QStringLiteral("Link"))));
    EXPECT_EQ(SingleInstance::serverName(folder(QStringLiteral("Link"))), SingleInstance::serverName(folder()));
    receiveInto(*holder);
    EXPECT_EQ(launchBeside(folder(QStringLiteral("Link")), {QStringLiteral("through the link")}), Outcome::handedOff);
    ASSERT_TRUE(test::waitUntil([&] { return m_received.size() == 1; }, 60s));

    holder.reset();
    SingleInstance next(folder());
    EXPECT_EQ(next.claimOrHandOff({QStringLiteral("x")}, 0ms), Outcome::claimed);
}

// A live process holds the lock but nobody answers on the socket (a copy that hangs): the later
// launch gives up once its patience is spent, without claiming or hanging. The lock has been
// held for a day: a copy may run for weeks, and only its process's end makes a lock stale.
TEST_F(SingleInstanceTest, ACopyThatNeverAnswersIsGivenUpOn) {
    ASSERT_TRUE(makePrivateFolder(folder()));
    QLockFile held(folder() + QStringLiteral("/instance.lock"));
    ASSERT_TRUE(held.tryLock(0));
    QFile lockFile(held.fileName());
    ASSERT_TRUE(lockFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lockFile.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    lockFile.close();
    SingleInstance later(folder());
    EXPECT_EQ(later.claimOrHandOff({QStringLiteral("a")}, 300ms), Outcome::noAnswer);
    EXPECT_FALSE(later.isClaimed());
}

// Bytes that are not a launch's message are closed on without an answer and never delivered;
// a proper launch after them still gets through.
TEST_F(SingleInstanceTest, AMessageThatIsNotALaunchIsClosedWithoutAnAnswer) {
    SingleInstance holder(folder());
    ASSERT_EQ(holder.claimOrHandOff({}, 0ms), Outcome::claimed);
    receiveInto(holder);
    for (const QByteArray &message : {QByteArray("not json\n"), QByteArray("{\"a\":1}\n"), QByteArray("[1,2]\n"),
                                      QByteArray(2 << 20, 'x')}) {
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::serverName(folder()));
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write(message);
        ASSERT_TRUE(test::waitUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 60s))
            << message.left(20).toStdString();
        EXPECT_EQ(socket.readAll(), QByteArray()) << message.left(20).toStdString();
    }
    EXPECT_EQ(launchBeside(folder(), {QStringLiteral("real")}), Outcome::handedOff);
    ASSERT_TRUE(test::waitUntil([&] { return !m_received.isEmpty(); }, 60s));
    EXPECT_EQ(m_received, (QList<QStringList>{{QStringLiteral("real")}}));
}

// The holder is another process: it gets the arguments; killed (a crash: its lock file and its
// socket file stay behind), its lock is stale and the next launch claims the folder and serves it.
TEST_F(SingleInstanceTest, ALockLeftByAKilledCopyIsTakenOver) {
    ChildProcess program(executableDir() + QStringLiteral("/tarvio_children_program"),
                         {QStringLiteral("instance"), folder()});
    std::mutex mutex;
    QStringList lines;
    program.onStdoutLine = [&](const QString &line) {
        const std::lock_guard lock(mutex);
        lines.append(line);
    };
    const auto said = [&](const QString &line) {
        const std::lock_guard lock(mutex);
        return lines.contains(line);
    };
    ASSERT_TRUE(program.start().has_value());
    const auto drainUntil = [&](const std::function<bool()> &predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!predicate() && std::chrono::steady_clock::now() < deadline && program.isRunning())
            program.waitForExit(20ms);
        return predicate();
    };
    ASSERT_TRUE(drainUntil([&] { return said(QStringLiteral("claimed")); })) << program.stderrData().toStdString();

    SingleInstance later(folder());
    EXPECT_EQ(later.claimOrHandOff({QStringLiteral("magnet:?xt=urn:btih:aa"), QStringLiteral("two")}, 60s),
              Outcome::handedOff);
    EXPECT_TRUE(drainUntil([&] { return said(QStringLiteral(R"(got ["magnet:?xt=urn:btih:aa","two"])")); }));

    ASSERT_TRUE(program.kill());
    ASSERT_TRUE(program.waitForExit(60s));
    ASSERT_TRUE(QFileInfo::exists(later.lockFilePath()));
    SingleInstance next(folder());
    ASSERT_EQ(next.claimOrHandOff({}, 60s), Outcome::claimed);
    receiveInto(next);
    EXPECT_EQ(launchBeside(folder(), {QStringLiteral("after the crash")}), Outcome::handedOff);
    ASSERT_TRUE(test::waitUntil([&] { return !m_received.isEmpty(); }, 60s));
    EXPECT_EQ(m_received, (QList<QStringList>{{QStringLiteral("after the crash")}}));
}

// Where no lock file can be made (a file stands where the folder should be) the folder is not
// guarded, and the caller is told so rather than that a copy runs.
TEST_F(SingleInstanceTest, AFolderWhereNoLockCanBeMadeIsUnguarded) {
    QFile file(folder());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    SingleInstance instance(folder());
    EXPECT_EQ(instance.claimOrHandOff({}, 0ms), Outcome::unguarded);
    EXPECT_FALSE(instance.isClaimed());
}

} // namespace
} // namespace tarvio::platform
