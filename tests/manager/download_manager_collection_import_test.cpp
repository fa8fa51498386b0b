// A collection page on 127.0.0.1, parsed by the real extractor, imported entry by entry through
// the manager: one pass at a time, published as running, a failing entry, progress kept across a
// restart of the manager, and a retry of the failure.
#include "manager/local_site_fixture.h"

#include "manager/intake/parse_flow.h"
#include "storage/localization.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::u8;

class DownloadManagerCollectionImportTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        test::serveMediaBelow(m_server, s_media->path(), u8("/site"));
        // Three clips; the second one is missing until the test puts it in place.
        m_server.serveBytes(u8("/site/three.html"),
                            "<html><head><title>Three clips</title></head><body><video src=\"v.mp4\"></video>"
                            "<video src=\"missing.mp4\"></video>"
                            "<video><source src=\"hls/index.m3u8\" type=\"application/x-mpegURL\"></video></body></html>");
        ASSERT_TRUE(m_server.start());
        env.settings().setValue(u8("downloadPath"), env.path("downloads"));
        ASSERT_TRUE(QDir().mkpath(env.path("downloads")));
        env.settings().setValue(u8("autoStart"), false);
        m_registry = std::make_unique<test::ScopedSiteRegistry>(env.bridge());
        VideoSiteFactory::registerHandler(
            std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localsite"), u8("/site/")));
    }

    // A start of the application: the stored tasks and the stored import come back.
    std::unique_ptr<DownloadManager> start() {
        auto options = test::localManagerOptions(env.path("aria2c_debug.log"));
        options.loadPersistedState = true;
        options.restoreCollectionImportProgress = true;
        return std::make_unique<DownloadManager>(env.services(), options);
    }

    QString page(const char *path) const { return m_server.url(u8(path)).toString(); }
    // How often the extractor was started on `url`.
    qsizetype extractorRuns(const QString &url) const {
        const QStringList lines = env.log();
        return std::count_if(lines.cbegin(), lines.cend(), [&](const QString &line) {
            return line.contains(u8("tarvio_helper 调用命令")) && line.contains(url);
        });
    }
    std::optional<SiteCollectionImportProgress> stored() { return loadCollectionImportProgress(env.settings()); }

    test::TestHttpServer m_server;
    std::unique_ptr<test::ScopedSiteRegistry> m_registry;
};

TEST_F(DownloadManagerCollectionImportTest, ImportsEntryByEntryAcrossARestartAndRetriesTheFailure) {
    auto manager = start();
    EXPECT_FALSE(manager->parseFlow().collectionImportProgress());
    manager->parseFlow().handleAddUrl(page("/site/three.html"), u8("manual"));
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isParsing() && manager->parseFlow().parsedCollectionPlan(); }, 120s))
        << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    const SiteCollectionPlan plan = *manager->parseFlow().parsedCollectionPlan();
    ASSERT_EQ(plan.items.size(), 3);
    for (const auto &item : plan.items)
        EXPECT_TRUE(item.isSupported) << item.url.toStdString();

    // The import runs, published as running; asking it to go on meanwhile starts no second pass.
    QStringList runningStates;
    QObject::connect(&manager->parseFlow(), &ParseFlow::collectionImportRunningChanged, manager.get(),
                     [&] { runningStates.append(manager->parseFlow().isCollectionImportRunning() ? u8("on") : u8("off")); });
    manager->parseFlow().startCollectionImportFromPreview(std::nullopt);
    EXPECT_FALSE(manager->parseFlow().showPreviewSheet());
    EXPECT_FALSE(manager->parseFlow().parsedCollectionPlan());
    EXPECT_TRUE(manager->parseFlow().isCollectionImportRunning());
    manager->parseFlow().continueCollectionImportIfNeeded();
    manager->parseFlow().continueCollectionImportIfNeeded();

    // Quit after the first entry became a task, while the second one is being parsed.
    const auto failures = [&] {
        QStringList reasons;
        if (const auto &progress = manager->parseFlow().collectionImportProgress()) {
            for (const auto &failure : progress->failures)
                reasons.append(failure.item.url + u8(": ") + failure.reason);
        }
        return reasons.join(u8("\n")).toStdString();
    };
    ASSERT_TRUE(test::waitUntil([&] { return manager->items().size() >= 1; }, 120s)) << failures();
    EXPECT_TRUE(manager->parseFlow().isCollectionImportRunning());
    // While entries are pending the progress is written off the main thread.
    ASSERT_TRUE(test::waitUntil([&] { return stored() && stored()->completedCount == 1; }, 60s));
    EXPECT_EQ(stored()->pendingItems, (QList{plan.items[1], plan.items[2]}));
    manager.reset();
    EXPECT_EQ(runningStates, QStringList{u8("on")});

    // After the restart the import waits for the banner: nothing is parsed by itself.
    manager = start();
    ASSERT_EQ(manager->items().size(), 1);
    ASSERT_TRUE(manager->parseFlow().collectionImportProgress());
    EXPECT_EQ(manager->parseFlow().collectionImportProgress()->pendingItems.size(), 2);
    EXPECT_EQ(manager->parseFlow().collectionImportProgress()->enqueuedCount, 1);
    EXPECT_FALSE(manager->parseFlow().isCollectionImportRunning());
    EXPECT_FALSE(manager->parseFlow().parseError());

    // A parse of another page, here one that fails, leaves the unfinished import as it stands.
    manager->parseFlow().handleAddUrl(page("/site/nothing.html"), u8("manual"));
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isParsing() && manager->parseFlow().parseError(); }, 120s));
    ASSERT_TRUE(manager->parseFlow().collectionImportProgress());
    EXPECT_EQ(manager->parseFlow().collectionImportProgress()->pendingItems.size(), 2);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->pendingItems.size(), 2);
    manager->parseFlow().setParseError(std::nullopt);
    const auto requestsBefore = m_server.requests().size();

    manager->parseFlow().continueCollectionImportIfNeeded();
    EXPECT_TRUE(manager->parseFlow().isCollectionImportRunning());
    manager->parseFlow().continueCollectionImportIfNeeded();
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isCollectionImportRunning(); }, 240s));
    EXPECT_GT(m_server.requests().size(), requestsBefore);
    // Each entry once: the missing clip failed, the stream became the second task.
    ASSERT_EQ(manager->items().size(), 2);
    const auto progress = manager->parseFlow().collectionImportProgress();
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->pendingItems.isEmpty());
    EXPECT_EQ(progress->completedCount, 3);
    EXPECT_EQ(progress->enqueuedCount, 2);
    ASSERT_EQ(progress->failures.size(), 1);
    EXPECT_EQ(progress->failures[0].item, plan.items[1]);
    const ParseNotice partial{ParseNotice::Code::collectionImportPartial, {}, {u8("2"), u8("3"), u8("0"), u8("1")}, {}};
    EXPECT_EQ(manager->parseFlow().parseError(), partial);
    // The finished import stays stored for the banner.
    EXPECT_EQ(stored(), progress);

    // Another restart shows the result again; then the clip is there and the retry imports it.
    manager = start();
    EXPECT_EQ(manager->parseFlow().collectionImportProgress(), progress);
    EXPECT_EQ(manager->parseFlow().parseError(), partial);
    test::TestResponse clip;
    clip.filePath = s_media->filePath(u8("v.mp4"));
    clip.contentType = "video/mp4";
    m_server.serve(u8("/site/missing.mp4"), clip);
    manager->parseFlow().retryCollectionImportFailures();
    EXPECT_TRUE(manager->parseFlow().isCollectionImportRunning());
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isCollectionImportRunning(); }, 120s));
    ASSERT_EQ(manager->items().size(), 3) << failures();
    ASSERT_TRUE(manager->parseFlow().collectionImportProgress());
    EXPECT_TRUE(manager->parseFlow().collectionImportProgress()->failures.isEmpty());
    EXPECT_EQ(manager->parseFlow().collectionImportProgress()->enqueuedCount, 1);
    EXPECT_FALSE(manager->parseFlow().parseError());
    QStringList inputs;
    for (const DownloadItem &item : manager->items()) {
        const auto row = env.services().taskStore->fetchTask(*item.dbId).value_or(std::nullopt);
        ASSERT_TRUE(row);
        inputs.prepend(row->rawInput);
    }
    EXPECT_EQ(inputs, (QStringList{plan.items[0].url, plan.items[2].url, plan.items[1].url}));
    // One pass at a time: no entry was parsed twice by passes running side by side. (The
    // missing clip was parsed after the restart and in the retry, and perhaps once more before
    // the restart cancelled it.)
    EXPECT_EQ(extractorRuns(plan.items[0].url), 1);
    EXPECT_EQ(extractorRuns(plan.items[2].url), 1);
    EXPECT_GE(extractorRuns(plan.items[1].url), 2);
    EXPECT_LE(extractorRuns(plan.items[1].url), 3);

    // The next page the user parses ends the banner, also in the store.
    manager->parseFlow().handleAddUrl(page("/site/one.html"), u8("manual"));
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isParsing() && manager->parseFlow().parsedVideoInfo(); }, 120s));
    EXPECT_FALSE(manager->parseFlow().collectionImportProgress());
    EXPECT_FALSE(stored());
}

// Choosing only entries that cannot be imported: nothing is parsed, the error says so and the
// import is kept with nothing pending.
TEST_F(DownloadManagerCollectionImportTest, NothingImportableKeepsAnEmptyImport) {
    auto manager = start();
    manager->parseFlow().handleAddUrl(page("/site/three.html"), u8("manual"));
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isParsing() && manager->parseFlow().parsedCollectionPlan(); }, 120s));
    manager->parseFlow().startCollectionImportFromPreview(QSet<QString>{});
    ASSERT_TRUE(manager->parseFlow().parseError());
    EXPECT_EQ(manager->parseFlow().parseError()->code, ParseNotice::Code::collectionImportNothing);
    EXPECT_FALSE(manager->parseFlow().isCollectionImportRunning());
    ASSERT_TRUE(manager->parseFlow().collectionImportProgress());
    EXPECT_TRUE(manager->parseFlow().collectionImportProgress()->pendingItems.isEmpty());
    EXPECT_EQ(stored(), manager->parseFlow().collectionImportProgress());
    EXPECT_TRUE(manager->items().isEmpty());
}

} // namespace
} // namespace tarvio
