// The remote thumbnails of the task rows and the detail view, fetched from a server on
// 127.0.0.1 through the window's one loader: shown when they arrive, asked for once however
// many rows show the same image and however often the list is rebuilt, never while a cached
// file serves, and what a failure writes to the log.
#include "ui/list/thumbnail_loader.h"

#include "platform/log.h"
#include "support/test_http_server.h"
#include "ui/download_list_screen.h"
#include "ui/list/task_detail_view.h"
#include "ui/list/task_list_view.h"
#include "ui/list/task_row_delegate.h"
#include "window_fixture.h"

#include <QBuffer>
#include <QImage>
#include <QScopeGuard>

#include <mutex>

namespace tarvio::ui {
namespace {

using tarvio::test::TestHttpServer;
using tarvio::test::TestResponse;
using tarvio::test::waitUntil;

QByteArray png(const QColor &colour) {
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class ThumbnailLoaderTest : public test::WindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        m_server.serve(QStringLiteral("/cover.png"), TestResponse{200, png(Qt::darkCyan), {}, "image/png"});
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_logLock);
            m_log.append(line);
        });
    }
    void TearDown() override { platform::setLogSinkForTesting({}); }

    QString address(const char *path) const { return m_server.url(QString::fromLatin1(path)).toString(); }
    QStringList thumbnailLog() {
        std::lock_guard guard(m_logLock);
        return m_log.filter(QStringLiteral("封面图"));
    }

    // A task at the top of the list with a remote thumbnail (and a cached file, when given).
    DownloadItem addTaskWithThumbnail(const QString &name, const QString &url, const QString &file = {}) {
        DownloadItem item;
        item.fileName = name;
        item.url = QStringLiteral("https://media.example/watch/") + name;
        item.totalBytes = 1'048'576;
        item.thumbnailUrl = url;
        if (!file.isEmpty())
            item.thumbnailPath = file;
        manager().itemsModel()->insertAtTop(item);
        return item;
    }

    TestHttpServer m_server;
    // The test server speaks plain HTTP: no upgrade to https.
    ThumbnailLoader m_loader{m_services.services(), ThumbnailLoader::Options{false}};
    std::mutex m_logLock;
    QStringList m_log;
};

TEST_F(ThumbnailLoaderTest, RowsShowTheFetchedImageAndARebuiltListAsksForNothing) {
    // Two rows with one image.
    const DownloadItem first = addTaskWithThumbnail(QStringLiteral("first.mp4"), address("/cover.png"));
    const DownloadItem second = addTaskWithThumbnail(QStringLiteral("second.mp4"), address("/cover.png"));
    auto screen = std::make_unique<DownloadListScreen>(manager(), &m_loader);
    screen->resize(1200, 600);
    screen->show();
    TaskRowDelegate *rows = &screen->listView()->rowDelegate();
    ASSERT_TRUE(waitUntil([&] { return !rows->thumbnail(first).isNull() && !rows->thumbnail(second).isNull(); }));
    EXPECT_EQ(rows->thumbnail(first).toImage().pixelColor(20, 20), QColor(Qt::darkCyan));
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/cover.png")).size(), 1u);

    // The window builds its list anew (a theme or language change): the image is at hand.
    screen = std::make_unique<DownloadListScreen>(manager(), &m_loader);
    screen->show();
    rows = &screen->listView()->rowDelegate();
    EXPECT_FALSE(rows->thumbnail(first).isNull());
    // So it is for the detail view.
    TaskDetailView detail(first, std::nullopt, QStringLiteral("/dl"), m_loader);
    EXPECT_EQ(detail.thumbnail().pixelColor(20, 20), QColor(Qt::darkCyan));
    EXPECT_EQ(m_loader.requestCount(), 1);
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/cover.png")).size(), 1u);
    EXPECT_TRUE(thumbnailLog().isEmpty()) << thumbnailLog().join(u'\n').toStdString();
}

TEST_F(ThumbnailLoaderTest, ACachedFileServesWithoutARequestAndAMissingOneFallsBackToTheAddress) {
    QImage cached(160, 90, QImage::Format_RGB32);
    cached.fill(Qt::darkRed);
    const QString file = m_services.path(QStringLiteral("cached.png"));
    ASSERT_TRUE(cached.save(file));
    const DownloadItem withFile = addTaskWithThumbnail(QStringLiteral("kept.mp4"), address("/cover.png"), file);
    const DownloadItem fileGone =
        addTaskWithThumbnail(QStringLiteral("gone.mp4"), address("/cover.png"), m_services.path(QStringLiteral("deleted.png")));
    DownloadListScreen screen(manager(), &m_loader);
    TaskRowDelegate &rows = screen.listView()->rowDelegate();

    EXPECT_EQ(rows.thumbnail(withFile).toImage().pixelColor(20, 20), QColor(Qt::darkRed));
    TaskDetailView detail(withFile, std::nullopt, QStringLiteral("/dl"), m_loader);
    EXPECT_EQ(detail.thumbnail().pixelColor(20, 20), QColor(Qt::darkRed));
    EXPECT_EQ(m_loader.requestCount(), 0);

    EXPECT_TRUE(rows.thumbnail(fileGone).isNull());
    EXPECT_EQ(m_loader.requestCount(), 1);
    ASSERT_TRUE(waitUntil([&] { return !rows.thumbnail(fileGone).isNull(); }));
    EXPECT_EQ(rows.thumbnail(fileGone).toImage().pixelColor(20, 20), QColor(Qt::darkCyan));
}

// The detail view fetches the address when no file is cached and shows the image once it is
// there; a failure leaves it without a picture and writes nothing to the log.
TEST_F(ThumbnailLoaderTest, TheDetailViewFetchesTheAddressAndFailsQuietly) {
    DownloadItem item;
    item.fileName = QStringLiteral("clip.mp4");
    item.thumbnailUrl = address("/cover.png");
    TaskDetailView detail(item, std::nullopt, QStringLiteral("/dl"), m_loader);
    detail.show();
    EXPECT_TRUE(detail.thumbnail().isNull());
    ASSERT_TRUE(waitUntil([&] { return !detail.thumbnail().isNull(); }));
    EXPECT_EQ(detail.thumbnail().pixelColor(20, 20), QColor(Qt::darkCyan));

    m_server.serve(QStringLiteral("/missing.png"), TestResponse{404, "not found", {}, "text/plain"});
    item.thumbnailUrl = address("/missing.png");
    TaskDetailView failing(item, std::nullopt, QStringLiteral("/dl"), m_loader);
    // A quiet caller joins the view's request and hears of its end right after the view.
    bool ended = false;
    m_loader.fetch(*item.thumbnailUrl, &failing, [&](const QImage &) { ended = true; }, false);
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_TRUE(failing.thumbnail().isNull());
    EXPECT_EQ(m_server.requestsTo(QStringLiteral("/missing.png")).size(), 1u);
    EXPECT_TRUE(thumbnailLog().isEmpty()) << thumbnailLog().join(u'\n').toStdString();
}

// What one fetch of the rows gives and logs: the status plays no part, an address beginning with
// "http://" is asked for as "https://" (the log names what was asked for), and a text that is
// no address does nothing.
TEST_F(ThumbnailLoaderTest, EachFailureLogsOneLineWithTheAddressAskedFor) {
    m_server.serve(QStringLiteral("/empty"), TestResponse{200, {}, {}, "image/png"});
    m_server.serve(QStringLiteral("/text"), TestResponse{404, "not found", {}, "text/plain"});
    m_server.serve(QStringLiteral("/teapot.png"), TestResponse{418, png(Qt::darkGreen), {}, "image/png"});
    ThumbnailLoader upgrading(m_services.services());
    const QString port = QString::number(m_server.port());
    const struct {
        ThumbnailLoader *loader;
        QString url;
        QString logLine;  // its start; empty: nothing logged
        bool image;
    } cases[] = {
        {&m_loader, address("/teapot.png"), {}, true},
        {&m_loader, address("/empty"), QStringLiteral("[Tarvio] 封面图无数据: url=%1 status=200").arg(address("/empty")), false},
        {&m_loader, address("/text"),
         QStringLiteral("[Tarvio] 封面图解码失败: url=%1 size=9 status=404").arg(address("/text")), false},
        // Nothing listens on port 9 of this machine.
        {&upgrading, QStringLiteral("http://127.0.0.1:9/cover.png"),
         QStringLiteral("[Tarvio] 封面图加载失败: url=https://127.0.0.1:9/cover.png error="), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        {
            std::lock_guard guard(m_logLock);
            m_log.clear();
        }
        std::optional<QImage> got;
        QObject receiver;
        c.loader->fetch(c.url, &receiver, [&](const QImage &image) { got = image; });
        ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, std::chrono::seconds(30)));
        EXPECT_EQ(!got->isNull(), c.image);
        const QStringList lines = thumbnailLog();
        if (c.logLine.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join(u'\n').toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
            EXPECT_TRUE(lines.first().startsWith(c.logLine)) << lines.first().toStdString();
        }
    }

    const int asked = m_loader.requestCount();
    QObject receiver;
    bool called = false;
    m_loader.fetch(QStringLiteral("not an address"), &receiver, [&](const QImage &) { called = true; });
    m_loader.fetch(QString(), &receiver, [&](const QImage &) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(m_loader.requestCount(), asked);
}

} // namespace
} // namespace tarvio::ui
