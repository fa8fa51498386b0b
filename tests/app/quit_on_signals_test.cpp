// The application's quit on SIGTERM and SIGINT: a program that runs a download the way the
// application does is stopped by the signal, leaves the progress record of its task in the
// store and exits normally; started again, it goes on from that record.
#include "engines/download_task_progress.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "storage/database_manager.h"
#include "support/files.h"
#include "support/test_http_server.h"
#include "support/wait.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;

constexpr qint64 kSize = 3 * 1024 * 1024;

class QuitOnSignalsTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_server.start());
        for (const char *sub : {"home", "data", "config", "cache"})
            ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QLatin1String(sub))));
        m_store = std::make_shared<DatabaseManager>(m_dir.filePath(QStringLiteral("data/Tarvio/downloads.db")));
        DownloadTaskRecord values;
        values.url = m_server.url(QStringLiteral("/file.bin")).toString();
        values.fileName = QStringLiteral("file.bin");
        values.fileSize = kSize;
        m_taskId = m_store->insertTask(values).value_or(0);
        ASSERT_GT(m_taskId, 0);
    }

    // The program on this test's folders, as the application would run for this user.
    std::unique_ptr<ChildProcess> program() {
        auto child = std::make_unique<ChildProcess>(
            platform::executableDir() + QStringLiteral("/tarvio_quit_program"),
            QStringList{QString::number(m_taskId), m_server.url(QStringLiteral("/file.bin")).toString(), output()});
        child->setEnvironmentValue(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
        child->setEnvironmentValue(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        child->setEnvironmentValue(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        child->setEnvironmentValue(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
        // No desktop session: the secret store keeps secrets in memory, no notice is shown.
        child->unsetEnvironmentValue(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return child;
    }

    [[nodiscard]] QString output() const { return m_dir.filePath(QStringLiteral("file.bin")); }
    [[nodiscard]] qint64 storedBytes() const {
        const auto record = m_store->fetchTask(m_taskId).value_or(std::nullopt);
        return record ? record->downloadedSize : 0;
    }

    QTemporaryDir m_dir;
    test::TestHttpServer m_server;
    std::shared_ptr<DatabaseManager> m_store;
    qint64 m_taskId = 0;
};

TEST_P(QuitOnSignalsTest, TheSignalPausesTheDownloadAndTheNextStartGoesOnFromItsRecord) {
    const QByteArray source = test::patternBytes(kSize);
    test::TestResponse slow;
    slow.body = source;
    slow.bytesPerSecond = 256 * 1024;
    m_server.serve(QStringLiteral("/file.bin"), slow);

    auto first = program();
    ASSERT_TRUE(first->start());
    // The engine stores its progress once a second while it runs.
    ASSERT_TRUE(test::waitUntil([&] { return storedBytes() > 0 || !first->isRunning(); }, 60s));
    ASSERT_TRUE(first->isRunning()) << first->stderrData().toStdString();
    ::kill(first->pid(), GetParam());
    const auto status = first->waitForExit();
    EXPECT_TRUE(status.succeeded()) << "exit " << status.exitCode << " signal " << status.signal << "\n"
                                    << first->stderrData().toStdString();

    // The pause wrote the record and the status on the way out.
    const auto record = m_store->fetchTask(m_taskId).value_or(std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, QStringLiteral("paused"));
    ASSERT_TRUE(record->progressJson);
    const auto progress = decodeTaskProgress(*record->progressJson);
    ASSERT_TRUE(progress);
    const qint64 saved = progress->downloadedBytes();
    EXPECT_GT(saved, 0);
    EXPECT_LT(saved, kSize);
    EXPECT_EQ(record->downloadedSize, saved);

    // Started again, it asks only for what is missing and ends with the whole file.
    m_server.serveBytes(QStringLiteral("/file.bin"), source);
    auto second = program();
    ASSERT_TRUE(second->start());
    const auto done = second->waitForExit();
    EXPECT_TRUE(done.succeeded()) << second->stderrData().toStdString();
    EXPECT_TRUE(second->stdoutData().startsWith("completed "));
    EXPECT_EQ(test::readFile(output()), source);
    const auto requests = m_server.requestsTo(QStringLiteral("/file.bin"));
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().header("Range").value_or(QByteArray()).startsWith("bytes=" + QByteArray::number(saved) + "-"))
        << "the second run must go on from the stored record";
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitOnSignalsTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "Terminate" : "Interrupt"; });

} // namespace
} // namespace tarvio
