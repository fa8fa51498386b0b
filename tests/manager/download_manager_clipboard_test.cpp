// Clipboard detection: which copied texts become inputs, when, and that a copied link no
// site-specific route claims is never fetched. And the list's search filter.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/intake/parse_flow.h"
#include "sites/test_site_handler.h"
#include "sites/video_site_factory.h"
#include "storage/database_manager.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::TestSiteHandler;

// Simulates copies by setting m_clipboard, asks the manager's parse flow to look at it, and reads
// the outcome from the preview sheet, the parse state and the calls the fake "clips" handler
// recorded. The last test leaves the clipboard alone: it stores rows first, lets a manager load
// them and compares the filtered list with the expected file names. The site handlers sit in a
// static registry, which is emptied before and after each test. A manager reads the fixture's
// clipboard through a captured pointer, so it must not outlive the fixture.
class DownloadManagerClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        VideoSiteFactory::resetForTesting();
        // "clips" claims 127.0.0.1/clip/...; the catch-all takes every other http(s) link, as
        // the application's does.
        m_clips = std::make_shared<TestSiteHandler>(test::testSite(
            QStringLiteral("clips"), {test::testRoute(QStringLiteral("clip"), {QStringLiteral("127.0.0.1")},
                                                      {QStringLiteral("/clip/")}, 10)}));
        auto catchAll = std::make_shared<TestSiteHandler>(test::testSite(
            QStringLiteral("generic"), {test::testRoute(QStringLiteral("generic"), {}, {}, -1000)}));
        // Takes a link that has a host and a scheme starting with "http", so both http and https
        // pass. A magnet link or a bare word has no host and gives nullopt.
        catchAll->customRouteMatch = [](const QString &url) -> std::optional<SiteRouteMatch> {
            const QUrl parsed(url);
            if (parsed.host().isEmpty() || !parsed.scheme().startsWith(QLatin1String("http")))
                return std::nullopt;
            return SiteRouteMatch{QStringLiteral("generic"), QStringLiteral("generic"), url, std::nullopt};
        };
        VideoSiteFactory::registerHandler(m_clips);
        VideoSiteFactory::registerHandler(catchAll);
    }
    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    // By default the manager starts without the stored tasks; the filter test passes true to see
    // the rows it inserted beforehand.
    std::unique_ptr<DownloadManager> makeManager(bool loadPersistedState = false) {
        auto manager = test::makeManager(m_services.services(), {.loadPersistedState = loadPersistedState});
        // The text is read when the reader is called, not when it is set, so a test can change
        // m_clipboard at any time after this.
        manager->parseFlow().setClipboardReader([this] { return m_clipboard; });
        return manager;
    }

    // Puts `text` on the clipboard, as a copy in another application does.
    void copy(DownloadManager &manager, const QString &text) {
        // The text changes before the signal, so anything that reads the clipboard in answer to
        // the signal finds the new text.
        m_clipboard = text;
        manager.parseFlow().clipboardDidChange();
    }

    QString link(const char *path) const { return m_server.url(QString::fromUtf8(path)).toString(); }

    test::TestServices m_services;
    test::TestHttpServer m_server;
    std::shared_ptr<TestSiteHandler> m_clips;
    std::optional<QString> m_clipboard;
};

TEST_F(DownloadManagerClipboardTest, TakesOnlyLinksOfKnownSitesAndNeverFetchesOthers) {
    auto manager = makeManager();
    const QString privateLink = link("/private/reset?token=one-time");
    struct Step {
        const char *name;
        std::optional<QString> copied;  // nothing: the clipboard did not change
        bool taken;
        QString url;  // the link parsed when taken
    };
    const QString clip1 = link("/clip/1");
    // The steps share one manager and build on each other. The third copies the text of the second
    // and is taken again because the copy was signalled; the fourth leaves that same text in place
    // without a signal and must not be taken.
    const Step steps[] = {
        {"a link no site claims", QStringLiteral("reset your password: ") + privateLink, false, {}},
        {"a sentence with a site's link in its middle", QStringLiteral("look at ") + clip1 + QStringLiteral(" now"), true,
         clip1},
        {"the same text copied again", QStringLiteral("look at ") + clip1 + QStringLiteral(" now"), true, clip1},
        {"no new copy", std::nullopt, false, {}},
        {"a text without a link", QStringLiteral("hello"), false, {}},
        {"a bare link of the catch-all only", link("/intranet/page.html"), false, {}},
    };
    int parses = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Closes the preview that a taken step left open; a look made while it is open would be
        // ignored and the next step would fail.
        manager->parseFlow().cancelCurrentParse(true);
        if (step.copied)
            copy(*manager, *step.copied);
        manager->parseFlow().checkClipboardForVideoUrl();
        if (!step.taken) {
            // Both are checked straight after the look: a parse that had only just started would
            // not yet have a result but would show as parsing.
            EXPECT_FALSE(manager->parseFlow().showPreviewSheet());
            EXPECT_FALSE(manager->parseFlow().isParsing());
            continue;
        }
        ++parses;
        ASSERT_TRUE(test::waitUntil([&] { return manager->parseFlow().parsedVideoInfo().has_value(); }));
        EXPECT_EQ(manager->parseFlow().currentRawInput(), step.url);
        EXPECT_EQ(manager->parseFlow().parseUrlSource(), QStringLiteral("clipboard"));
    }
    // Two of the six steps are taken, so the handler must have been called exactly twice.
    EXPECT_EQ(m_clips->calls().size(), parses);
    // Nothing was ever sent to the links no site claims.
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(DownloadManagerClipboardTest, LooksOnlyWhenOnAndIdle) {
    // A link already on the clipboard at start is new to the first look.
    m_clipboard = link("/clip/at-start");
    auto manager = makeManager();
    manager->parseFlow().checkClipboardForVideoUrl();
    ASSERT_TRUE(test::waitUntil([&] { return manager->parseFlow().parsedVideoInfo().has_value(); }));
    EXPECT_EQ(manager->parseFlow().currentRawInput(), link("/clip/at-start"));

    // Copied while the preview sheet is open: ignored, and not picked up after it closes.
    copy(*manager, link("/clip/while-busy"));
    // This look uses up the copy although it takes nothing, which is why the look after the cancel
    // finds nothing new.
    manager->parseFlow().checkClipboardForVideoUrl();
    manager->parseFlow().cancelCurrentParse(true);
    manager->parseFlow().checkClipboardForVideoUrl();
    EXPECT_FALSE(manager->parseFlow().showPreviewSheet());

    // Detection off: nothing, and the copy is still new once it is on again.
    manager->settings().setEnableClipboardDetect(false);
    copy(*manager, link("/clip/while-off"));
    manager->parseFlow().checkClipboardForVideoUrl();
    EXPECT_FALSE(manager->parseFlow().showPreviewSheet());
    manager->settings().setEnableClipboardDetect(true);
    manager->parseFlow().checkClipboardForVideoUrl();
    ASSERT_TRUE(test::waitUntil([&] { return manager->parseFlow().parsedVideoInfo().has_value(); }));
    EXPECT_EQ(manager->parseFlow().currentRawInput(), link("/clip/while-off"));

    // A change another application made without a signal reaching us is seen by its text.
    manager->parseFlow().cancelCurrentParse(true);
    // Bypasses copy(), so only the difference from the last text seen, "/clip/while-off", can
    // reveal the change.
    m_clipboard = link("/clip/unsignalled");
    manager->parseFlow().checkClipboardForVideoUrl();
    ASSERT_TRUE(test::waitUntil([&] { return manager->parseFlow().parsedVideoInfo().has_value(); }));
    EXPECT_EQ(manager->parseFlow().currentRawInput(), link("/clip/unsignalled"));
    // The three are at-start, while-off and unsignalled; while-busy never reached the handler.
    EXPECT_EQ(m_clips->calls().size(), 3);
}

TEST_F(DownloadManagerClipboardTest, FilterMatchesEveryGivenTextInItsField) {
    struct Row {
        const char *title;
        const char *author;
        const char *site;
        const char *fileName;
    };
    const Row rows[] = {
        {"Holiday Clip", "Ann", "youtube", "holiday.mp4"},
        {"", "Bob", "bilibili", "untitled.mp4"},
        {"Other holiday", "ann marie", "youtube", "other.mkv"},
    };
    for (const Row &row : rows) {
        DownloadTaskRecord values;
        values.url = QStringLiteral("https://example.test/") + QString::fromUtf8(row.fileName);
        values.siteName = QString::fromUtf8(row.site);
        values.title = QString::fromUtf8(row.title);
        values.author = QString::fromUtf8(row.author);
        values.fileName = QString::fromUtf8(row.fileName);
        // The rows must be in the store before the manager is made, since it loads them as it
        // starts.
        ASSERT_TRUE(m_services.services().taskStore->insertTask(values));
    }
    auto manager = makeManager(true);
    ASSERT_EQ(manager->items().size(), 3);
    const auto names = [&] {
        QStringList list;
        for (const DownloadItem &item : manager->filteredItems())
            list.append(item.fileName);
        return list;
    };
    // The newest task comes first, so the list is the reverse of the order of insertion.
    EXPECT_EQ(names(), (QStringList{"other.mkv", "untitled.mp4", "holiday.mp4"}));

    struct Case {
        const char *name;
        SearchFilters filters;
        QStringList expected;
    };
    // The filter fields are, in order, url, title, file name, author and site. In the third case
    // "holiday" matches the titles of the first and last rows, but "marie" is only in the last
    // row's author, which leaves other.mkv.
    const Case cases[] = {
        {"title in upper case", {{}, QStringLiteral("HOLIDAY"), {}, {}, {}}, {"other.mkv", "holiday.mp4"}},
        {"part of a site key", {{}, {}, {}, {}, QStringLiteral("tub")}, {"other.mkv", "holiday.mp4"}},
        {"all given texts must match", {{}, QStringLiteral("holiday"), {}, QStringLiteral("marie"), {}}, {"other.mkv"}},
        {"url and file name", {QStringLiteral("example.test"), {}, QStringLiteral(".mp4"), {}, {}},
         {"untitled.mp4", "holiday.mp4"}},
        {"no match", {{}, {}, {}, QStringLiteral("carol"), {}}, {}},
    };
    for (const Case &c : cases) {
        // Each call replaces the whole previous filter. If "holiday" from the third case stayed in
        // force, untitled.mp4 could not appear in the fourth.
        manager->setSearchFilters(c.filters);
        EXPECT_EQ(names(), c.expected) << c.name;
    }
    // With every field empty nothing is filtered out, and the order stays that of the full list.
    manager->setSearchFilters({});
    EXPECT_EQ(manager->filteredItems(), manager->items());
}

} // namespace
} // namespace tarvio
