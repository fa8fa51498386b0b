// An engine the manager has never heard of, defined here and registered in one line: the tasks it
// claims run on it through the manager, which pauses, resumes, cancels and quits them there and
// keeps what its progress says.
#include "engines/direct_http_task_planner.h"
#include "engines/download_engine.h"
#include "manager/download_manager.h"
#include "manager/operations/task_operations.h"
#include "manager/state/download_manager_options.h"
#include "platform/settings_store.h"
#include "storage/database_manager.h"
#include "storage/download_item.h"
#include "storage/download_resume_state.h"
#include "support/files.h"
#include "support/test_services.h"
#include "support/wait.h"
#include "torrent/aria2c_rpc_downloader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QUrl>

#include <map>
#include <mutex>
#include <set>

namespace tarvio {
namespace {

using namespace std::chrono_literals;

QString u8(const char *text) { return QString::fromUtf8(text); }

// Runs nothing by itself: it notes what it is asked, and the test makes it report.
class TestEngine final : public Downloader {
public:
    explicit TestEngine(DownloadEvents &events) : m_events(events) {}

    std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &plan,
                                                    qint64) override {
        const std::lock_guard lock(m_mutex);
        if (!m_running.insert(taskId).second)
            return std::unexpected(StartRefused{StartRefused::Reason::alreadyRunning, u8("running")});
        m_starts.push_back(taskId);
        m_outputs[taskId] = std::get<ProgressiveDownloadPlan>(plan).outputPath;
        return {};
    }
    bool pauseDownload(qint64 taskId) override {
        const std::lock_guard lock(m_mutex);
        m_pauses.push_back(taskId);
        return m_running.erase(taskId) > 0;
    }
    bool cancelDownload(qint64 taskId) override {
        const std::lock_guard lock(m_mutex);
        m_cancels.push_back(taskId);
        return m_running.erase(taskId) > 0;
    }
    std::vector<qint64> runningTaskIds() const override {
        const std::lock_guard lock(m_mutex);
        return {m_running.begin(), m_running.end()};
    }

    void report(qint64 taskId, qint64 bytes, qint64 total) { m_events.downloadProgress({taskId, bytes, total, 1, {}, {}}); }
    // Writes the task's file and ends its run.
    void complete(qint64 taskId, const QByteArray &bytes) {
        QString output;
        {
            const std::lock_guard lock(m_mutex);
            m_running.erase(taskId);
            output = m_outputs[taskId];
        }
        ASSERT_TRUE(test::writeFile(output, bytes));
        m_events.downloadCompleted({taskId, output, QString()});
    }

    std::vector<qint64> starts() const { return locked(m_starts); }
    std::vector<qint64> pauses() const { return locked(m_pauses); }
    std::vector<qint64> cancels() const { return locked(m_cancels); }
    int quits = 0;

private:
    std::vector<qint64> locked(const std::vector<qint64> &calls) const {
        const std::lock_guard lock(m_mutex);
        return calls;
    }

    DownloadEvents &m_events;
    mutable std::mutex m_mutex;
    std::set<qint64> m_running;
    std::map<qint64, QString> m_outputs;
    std::vector<qint64> m_starts;
    std::vector<qint64> m_pauses;
    std::vector<qint64> m_cancels;
};

// Every phase whose address has the scheme "tarvio-test", whatever else the task is.
class TestEngineRegistration final : public EngineRegistration {
public:
    // The engine made is left in `made`.
    static EngineFactory factory(TestEngine *&made) {
        return [&made](const EngineSetup &setup) {
            auto registration = std::make_unique<TestEngineRegistration>(setup.events);
            made = &registration->m_engine;
            return registration;
        };
    }
    explicit TestEngineRegistration(DownloadEvents &events) : m_engine(events) {}

    QString id() const override { return u8("test"); }
    Downloader &downloader() override { return m_engine; }
    EngineClaim claim(const EnginePhase &phase) const override {
        return QUrl(phase.downloadUrl).scheme() == u8("tarvio-test") ? EngineClaim::scheme : EngineClaim::none;
    }
    PhasePlanner planner() const override {
        return [](const EnginePhase &phase, const ManifestSource &) -> std::expected<EnginePlan, EngineFailure> {
            ProgressiveDownloadPlan plan;
            plan.url = phase.downloadUrl;
            plan.outputPath = phase.outputPath;
            return EnginePlan{std::move(plan), std::nullopt, std::nullopt};
        };
    }
    void keepResumeState(const DownloadProgress &progress, ResumeKeeper &keeper) const override {
        keeper.keepDownloadedSize(progress.downloadedBytes);
    }
    void quit() override {
        ++m_engine.quits;
        EngineRegistration::quit();
    }

private:
    TestEngine m_engine;
};

class RegisteredEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_downloads = m_env.path(u8("downloads"));
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        m_env.services().settings->setValue(u8("downloadPath"), m_downloads);
        m_env.services().settings->setValue(u8("showNotifications"), false);
    }

    // A stored direct-file task at tarvio-test://jobs/`name`, waiting to start.
    qint64 storeTask(const char *name) {
        DownloadTaskRecord values;
        values.url = u8("tarvio-test://jobs/") + u8(name);
        values.rawInput = values.url;
        values.siteName = u8(DirectHTTPDownloadProfileBuilder::kSourceSite);
        values.title = u8(name);
        values.fileName = u8(name);
        values.fileSize = 6;
        values.selectedFormat = u8("bin");
        // As a direct file's task is stored when made: its resume record names its address.
        DownloadResumeState resume;
        resume.mediaURL = values.url;
        values.resumeStateJson = toJsonText(resume);
        values.status = u8("waiting");
        values.taskStage = rawValue(DownloadTaskStage::waiting);
        const auto inserted = m_env.services().taskStore->insertTask(values);
        EXPECT_TRUE(inserted.has_value());
        return inserted.value_or(0);
    }
    DownloadManager &makeManager() {
        DownloadManager::Options options;
        options.prepareNotifications = false;
        options.extraEngines.push_back(TestEngineRegistration::factory(m_engine));
        m_manager = std::make_unique<DownloadManager>(m_env.services(), options);
        return *m_manager;
    }
    const DownloadItem *itemOf(qint64 taskId) const { return m_manager->itemsModel()->itemOfTask(taskId); }
    bool stateIs(qint64 taskId, DownloadState state) const {
        const DownloadItem *item = itemOf(taskId);
        return item && item->state == state;
    }
    DownloadTaskRecord storedRow(qint64 id) {
        const auto row = m_env.services().taskStore->fetchTask(id);
        return row.value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }

    test::TestServices m_env;
    QString m_downloads;
    TestEngine *m_engine = nullptr;
    std::unique_ptr<DownloadManager> m_manager;
};

// Three stored tasks start on the test engine at launch; the first is paused, resumed and
// finished there, the second removed (cancelled there), the third stopped there by the quit.
TEST_F(RegisteredEngineTest, ATaskRunsPausesResumesCancelsAndQuitsOnItsOwnEngine) {
    const qint64 finished = storeTask("finished.bin");
    const qint64 removed = storeTask("removed.bin");
    const qint64 quit = storeTask("quit.bin");
    DownloadManager &manager = makeManager();
    ASSERT_NE(m_engine, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return m_engine->starts().size() == 3; }, 30s));
    for (const qint64 id : {finished, removed, quit})
        EXPECT_TRUE(stateIs(id, DownloadState::downloading)) << id;
    // No other engine was asked to run them.
    EXPECT_TRUE(manager.engines().find<DownloadEngine>()->runningTaskIds().empty());
    EXPECT_TRUE(manager.engines().find<Aria2cRPCDownloader>()->runningTaskIds().empty());

    // Progress reaches the row at once and the store within its flush, as the engine keeps it.
    m_engine->report(finished, 3, 6);
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(finished) && itemOf(finished)->downloadedBytes == 3; }, 30s));
    EXPECT_TRUE(test::waitUntil([&] { return storedRow(finished).downloadedSize == 3; }, 30s));

    // Pause and start again: both on this engine, and only for this task.
    const QUuid finishedItem = itemOf(finished)->id;
    manager.operations().pauseItem(finishedItem);
    EXPECT_TRUE(stateIs(finished, DownloadState::paused));
    EXPECT_EQ(m_engine->pauses(), std::vector<qint64>{finished});
    manager.operations().startItem(finishedItem);
    ASSERT_TRUE(test::waitUntil([&] { return m_engine->starts().size() == 4; }, 30s));
    EXPECT_EQ(m_engine->starts().back(), finished);
    EXPECT_TRUE(stateIs(finished, DownloadState::downloading));

    // Its end on this engine finishes the task with the engine's file.
    m_engine->complete(finished, QByteArrayLiteral("abcdef"));
    ASSERT_TRUE(test::waitUntil([&] { return stateIs(finished, DownloadState::completed); }, 60s));
    EXPECT_EQ(test::readFile(m_downloads + u8("/finished.bin")), QByteArrayLiteral("abcdef"));

    // A removal cancels the run on this engine.
    manager.operations().removeItem(itemOf(removed)->id);
    manager.operations().confirmPendingRemoval(false);
    EXPECT_EQ(itemOf(removed), nullptr);
    EXPECT_EQ(m_engine->cancels(), std::vector<qint64>{removed});

    // The quit reaches the engine: the task still running there pauses, and stays downloading on
    // record for the next launch.
    manager.prepareForQuit();
    EXPECT_EQ(m_engine->quits, 1);
    EXPECT_EQ(m_engine->pauses(), (std::vector<qint64>{finished, quit}));
    EXPECT_TRUE(m_engine->runningTaskIds().empty());
    EXPECT_EQ(storedRow(quit).status, u8("downloading"));
}

} // namespace
} // namespace tarvio
