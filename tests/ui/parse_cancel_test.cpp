// Esc and the window's close button on the parsing sheet are its cancel: the real extractor that
// reads a page which never answers is stopped, and the next input shows its own result, not the
// cancelled one.
#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "manager/intake/parse_flow.h"
#include "manager/local_site_fixture.h"
#include "support/wait.h"
#include "ui/download_list_screen.h"
#include "ui/sheets/parsing_progress_view.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/sheets/video_preview_sheet.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace tarvio::ui {
namespace {

using namespace std::chrono_literals;
using tarvio::test::u8;
using tarvio::test::waitUntil;

// The processes of this machine whose command line holds `text`.
QList<qint64> processesWith(const QString &text) {
    QList<qint64> found;
    const QByteArray needle = text.toUtf8();
    for (const QString &entry : QDir(u8("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile file(u8("/proc/") + entry + u8("/cmdline"));
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            found.append(pid);
    }
    return found;
}

class ParseCancelTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        test::serveMediaBelow(m_server, s_media->path(), u8("/site"));
        // A page whose answer never comes while the test runs (the stall ends when the server
        // stops).
        for (const char *path : {"/site/never-esc.html", "/site/never-close.html"}) {
            test::TestResponse never;
            never.body = "<html><head><title>Never</title></head><body><video src=\"v.mp4\"></video></body></html>";
            never.contentType = "text/html; charset=utf-8";
            never.stallAfterBytes = 0;
            never.stallMs = 3'600'000;
            m_server.serve(u8(path), never);
        }
        ASSERT_TRUE(m_server.start());
        env.settings().setValue(u8("downloadPath"), env.path("downloads"));
        m_registry = std::make_unique<test::ScopedSiteRegistry>(env.bridge());
        VideoSiteFactory::registerHandler(std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localsite"), u8("/site/")));
        m_manager = std::make_unique<DownloadManager>(env.services(), test::localManagerOptions(env.path("aria2c_debug.log")));
        m_screen = std::make_unique<DownloadListScreen>(*m_manager);
        m_screen->resize(1000, 700);
        m_screen->show();
    }
    void TearDown() override {
        m_screen.reset();
        m_manager.reset();
        m_registry.reset();
    }

    QString page(const char *path) const { return m_server.url(u8(path)).toString(); }
    SheetDialog &preview() { return *m_screen->previewSheet(); }

    test::TestHttpServer m_server;
    std::unique_ptr<test::ScopedSiteRegistry> m_registry;
    std::unique_ptr<DownloadManager> m_manager;
    std::unique_ptr<DownloadListScreen> m_screen;
};

TEST_F(ParseCancelTest, EscAndCloseOnTheParsingSheetStopTheExtractorAndTheNextInputShowsItsOwnResult) {
    const struct {
        const char *name;
        const char *neverPath;
        std::function<void(SheetDialog &)> cancel;
    } ways[] = {
        {"Esc", "/site/never-esc.html", [](SheetDialog &sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
        {"the window's close button", "/site/never-close.html", [](SheetDialog &sheet) { sheet.close(); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        const QString never = page(way.neverPath);
        m_manager->parseFlow().handleAddUrl(never, u8("manual"));
        // The extractor is running and has asked for the page.
        ASSERT_TRUE(waitUntil([&] { return !m_server.requestsTo(u8(way.neverPath)).empty(); }, 120s));
        ASSERT_TRUE(waitUntil([&] { return preview().isVisible(); }, 30s));
        ASSERT_TRUE(qobject_cast<ParsingProgressView *>(preview().content()));
        ASSERT_FALSE(processesWith(never).isEmpty());

        way.cancel(preview());
        EXPECT_FALSE(preview().isVisible());
        EXPECT_FALSE(m_manager->parseFlow().isParsing());
        EXPECT_FALSE(m_manager->parseFlow().showPreviewSheet());
        EXPECT_TRUE(waitUntil([&] { return processesWith(never).isEmpty(); }, 60s)) << "the extractor still runs";

        // The next input: its own page in the preview, and nothing of the cancelled one after.
        m_manager->parseFlow().handleAddUrl(page("/site/one.html"), u8("manual"));
        ASSERT_TRUE(waitUntil([&] { return qobject_cast<VideoPreviewSheet *>(preview().content()) && preview().isVisible(); }, 120s))
            << m_manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
        const auto *sheet = qobject_cast<VideoPreviewSheet *>(preview().content());
        EXPECT_TRUE(sheet->choices().info().title.startsWith(u8("One clip"))) << sheet->choices().info().title.toStdString();
        EXPECT_EQ(m_manager->parseFlow().currentRawInput().contains(u8("never")), false) << m_manager->parseFlow().currentRawInput().toStdString();

        // Its own cancel closes it; the next round starts from an empty sheet.
        QTest::keyClick(&preview(), Qt::Key_Escape);
        EXPECT_FALSE(preview().isVisible());
        EXPECT_FALSE(m_manager->parseFlow().parsedVideoInfo());
    }
}

} // namespace
} // namespace tarvio::ui
