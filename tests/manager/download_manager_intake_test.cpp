// Every kind of input, typed, dropped or copied, reaching its preview, error, login prompt or
// torrent file selection: local pages parsed by the real extractor, a direct-file probe against a
// local server, a web-seed torrent and a magnet handed to a private aria2c daemon.
#include "sites/download_task_creation_request.h"
#include "manager/local_site_fixture.h"

#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "sites/search_extractor.h"
#include "sites/test_site_handler.h"
#include "storage/localization.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <mutex>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::u8;

class DownloadManagerIntakeTest : public test::RealExtractorMediaTest {
protected:
    void SetUp() override {
        RealExtractorMediaTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        serveMedia(m_server);
        test::serveMediaBelow(m_server, s_media->path(), u8("/site"));
        test::serveMediaBelow(m_server, s_media->path(), u8("/members"));
        test::serveMediaBelow(m_server, s_media->path(), u8("/auto"));
        test::TestResponse plain;
        plain.body = "<html><body>no media here</body></html>";
        plain.contentType = "text/html; charset=utf-8";
        m_server.serve(u8("/plain.html"), plain);
        test::TestResponse file;
        file.body = test::patternBytes(4096);
        file.contentType = "application/octet-stream";
        m_server.serve(u8("/files/data.bin"), file);
        m_server.serve(u8("/files/two words/data.bin"), file);
        ASSERT_TRUE(m_server.start());

        // A web-seed torrent of one small file, offered at an upper-case ".TORRENT" URL.
        ASSERT_TRUE(test::writeFile(env.path("seed.bin"), test::patternBytes(64 * 1024)));
        ASSERT_EQ(test::makeWebSeedTorrent(env.path("seed.bin"), m_server.url(u8("/files/seed.bin")),
                                           env.path("seed.torrent")),
                  QString());
        m_server.serveFile(u8("/files/seed.bin"), env.path("seed.bin"));
        m_server.serveFile(u8("/files/Seed.TORRENT"), env.path("seed.torrent"));

        m_downloads = env.path("downloads");
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.settings().setValue(u8("downloadPath"), m_downloads);
        env.settings().setValue(u8("autoStart"), false);
    }

    // The registry: the built-in sites, the catch-all, a local site below /site/, one below
    // /members/ that asks for a login, one below /auto/ that opens the login window itself, and
    // a stand-in for the video site's search pages.
    void registerSites() {
        using Login = test::LocalSiteHandler::Login;
        m_registry = std::make_unique<test::ScopedSiteRegistry>(env.bridge());
        VideoSiteFactory::registerHandler(
            std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("localsite"), u8("/site/")));
        VideoSiteFactory::registerHandler(
            std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("loginsite"), u8("/members/"), Login::prompt));
        VideoSiteFactory::registerHandler(
            std::make_shared<test::LocalSiteHandler>(env.bridge(), u8("autologin"), u8("/auto/"), Login::webWindow));
        m_search = std::make_shared<test::TestSiteHandler>(
            test::testSite(u8("youtube"), {test::testRoute(u8("results"), {u8("www.youtube.com")}, {u8("/results")})}));
        const QString entry = page("/site/one.html");
        m_search->script = [entry](const test::TestSiteHandler::Call &call, const SiteParseProgress &) -> SiteParseOutcome {
            NormalizedCollectionDescriptor results;
            results.siteKey = u8("youtube");
            results.pageURL = call.url;
            results.title = u8("results");
            results.entries = {SiteCollectionEntry{u8("1"), u8("One clip"), entry, u8("localsite")}};
            results.allowsImport = true;
            return SiteExtractionResult(results);
        };
        VideoSiteFactory::registerHandler(m_search);
    }

    std::unique_ptr<DownloadManager> makeManager() {
        return std::make_unique<DownloadManager>(env.services(), test::localManagerOptions(env.path("aria2c_debug.log")));
    }

    QString page(const char *path) const { return m_server.url(u8(path)).toString(); }

    // The URLs the site registry routed and the sites whose stored cookies were read, in order.
    struct Seen {
        std::mutex lock;
        QStringList routed;
        QStringList cookieReads;
        // A URL was routed on the main thread, where it would hold up the window.
        bool routedOnMainThread = false;
        // Both lists so far, as text(); they start empty again.
        std::string taken() {
            std::lock_guard guard(lock);
            return text(std::exchange(routed, {}), std::exchange(cookieReads, {}));
        }
        static std::string text(const QStringList &urls, const QStringList &sites) {
            return (u8("routed: [") + urls.join(u8(" ")) + u8("] cookies read: [") + sites.join(u8(" ")) + u8("]"))
                .toStdString();
        }
    };
    std::shared_ptr<Seen> watchRoutingAndCookieReads() {
        auto seen = std::make_shared<Seen>();
        VideoSiteFactory::setRoutingObserver([seen](const QString &url) {
            std::lock_guard guard(seen->lock);
            seen->routed.append(url);
            seen->routedOnMainThread |= QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        env.cookies().setReadObserver([seen](const QString &site) {
            std::lock_guard guard(seen->lock);
            seen->cookieReads.append(site);
        });
        return seen;
    }
    void TearDown() override { env.cookies().setReadObserver({}); }

    // Waits until the manager shows an outcome of the last input.
    static bool waitForOutcome(DownloadManager &manager) {
        return test::waitUntil(
            [&] {
                if (manager.parseFlow().isParsing())
                    return false;
                return manager.parseFlow().parsedVideoInfo() || manager.parseFlow().parsedHTTPFileInfo() || manager.parseFlow().parsedCollectionPlan() ||
                       manager.parseFlow().parseError() || manager.parseFlow().showLoginPrompt() || manager.torrentPrompt().isOpen();
            },
            120s);
    }

    // Back to idle: the parse sheet closed, a login prompt skipped away, a torrent prompt
    // abandoned.
    static void reset(DownloadManager &manager) {
        manager.parseFlow().cancelCurrentParse(true);
        if (auto *selection = manager.torrentPrompt().selection())
            selection->answer(QList<int>{});
        ASSERT_TRUE(test::waitUntil([&] { return !manager.torrentPrompt().isOpen(); }));
    }

    test::TestHttpServer m_server;
    QString m_downloads;
    std::unique_ptr<test::ScopedSiteRegistry> m_registry;
    std::shared_ptr<test::TestSiteHandler> m_search;
};

TEST_F(DownloadManagerIntakeTest, EveryKindOfInputReachesItsPreviewErrorOrFileSelection) {
    registerSites();
    auto manager = makeManager();
    QString clipboard;
    QList<qint64> temporaryIds;
    manager->parseFlow().setClipboardReader([&clipboard] { return std::optional(clipboard); });

    enum class Via { typed, dropped, clipboard };
    enum class Outcome { video, file, collection, error, torrent };
    const QString searchUrl = *SearchExtractorRegistry::findExtractor(u8("ytsearch:local clips"))
                                   ->buildSearchURL(u8("local clips"), 1);
    struct Case {
        const char *name;
        Via via;
        QString input;
        Outcome outcome;
        // What the outcome must show: the raw input or the torrent's file name; for an error its
        // code.
        QString expected;
        ParseNotice::Code error = ParseNotice::Code::parseFailed;
    };
    const QString onePage = page("/site/one.html");
    const Case cases[] = {
        {"page URL", Via::typed, onePage, Outcome::video, onePage},
        {"page URL from the clipboard", Via::clipboard, onePage, Outcome::video, onePage},
        {"free text holding a URL", Via::dropped, u8("watch this ") + onePage + u8(" today, or ") + page("/site/two.html"),
         Outcome::video, onePage},
        {"collection page", Via::typed, page("/site/two.html"), Outcome::collection, page("/site/two.html")},
        {"search prefix", Via::typed, u8("  ytsearch:local clips "), Outcome::collection, searchUrl},
        {"direct file no site claims", Via::dropped, page("/files/data.bin"), Outcome::file,
         page("/files/data.bin")},
        // An address typed with a space in it is taken whole, as a browser takes it; words after
        // a link, or a second link, are no part of it.
        {"address with a space", Via::typed, page("/files/") + u8("two words/data.bin "), Outcome::file,
         page("/files/") + u8("two%20words/data.bin")},
        {"link followed by words", Via::typed, onePage + u8(" great clip, have a look"), Outcome::video, onePage},
        {"link followed by a share text", Via::dropped, onePage + u8(" 复制此链接，打开看看"), Outcome::video, onePage},
        {"two links on one line", Via::typed, onePage + u8(" ") + page("/site/two.html"), Outcome::video, onePage},
        {"web page no site claims", Via::typed, page("/plain.html"), Outcome::error, QString(),
         ParseNotice::Code::notDownloadable},
        {"magnet", Via::typed, u8(" \n magnet:?xt=urn:btih:0123456789ABCDEF0123456789abcdef01234567&dn=x \n"),
         Outcome::torrent, QString()},
        {"magnet from the clipboard", Via::clipboard,
         u8("  magnet:?xt=urn:btih:1123456789abcdef0123456789abcdef01234567&dn=y  "), Outcome::torrent, QString()},
        {".torrent URL", Via::dropped, page("/files/Seed.TORRENT"), Outcome::torrent, u8("seed.bin")},
        {"no link at all", Via::typed, u8("just some words"), Outcome::error, QString(), ParseNotice::Code::noLink},
        {"a link without a host", Via::typed, u8("http://:8080/x"), Outcome::error, QString(),
         ParseNotice::Code::unsupportedSite},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(*manager);
        ASSERT_FALSE(HasFatalFailure());
        const QString source = c.via == Via::typed     ? u8("manual")
                               : c.via == Via::dropped ? u8("drag")
                                                       : u8("clipboard");
        if (c.via == Via::clipboard) {
            clipboard = c.input;
            manager->parseFlow().clipboardDidChange();
            manager->parseFlow().checkClipboardForVideoUrl();
        } else {
            manager->parseFlow().handleAddUrl(c.input, source);
        }
        ASSERT_TRUE(waitForOutcome(*manager));
        switch (c.outcome) {
        case Outcome::video:
            ASSERT_TRUE(manager->parseFlow().parsedVideoInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
            EXPECT_TRUE(manager->parseFlow().parsedVideoInfo()->title.startsWith(u8("One clip")));
            EXPECT_EQ(manager->parseFlow().parsedVideoInfo()->siteName, u8("localsite"));
            EXPECT_EQ(manager->parseFlow().currentRawInput(), c.expected);
            EXPECT_EQ(manager->parseFlow().parseUrlSource(), source);
            EXPECT_FALSE(manager->parseFlow().parseError());
            EXPECT_FALSE(manager->parseFlow().parseSteps().isEmpty());
            break;
        case Outcome::collection:
            ASSERT_TRUE(manager->parseFlow().parsedCollectionPlan()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
            EXPECT_FALSE(manager->parseFlow().parsedCollectionPlan()->items.isEmpty());
            EXPECT_EQ(manager->parseFlow().currentRawInput(), c.expected);
            ASSERT_TRUE(manager->parseFlow().parseError());
            EXPECT_EQ(manager->parseFlow().parseError()->code, ParseNotice::Code::collectionNotPreviewable);
            break;
        case Outcome::file:
            ASSERT_TRUE(manager->parseFlow().parsedHTTPFileInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
            EXPECT_EQ(manager->parseFlow().parsedHTTPFileInfo()->suggestedFileName, u8("data.bin"));
            EXPECT_EQ(manager->parseFlow().parsedHTTPFileInfo()->contentLength, 4096);
            EXPECT_EQ(manager->parseFlow().currentRawInput(), c.expected);
            EXPECT_FALSE(manager->parseFlow().parseError());
            break;
        case Outcome::error:
            EXPECT_EQ(manager->parseFlow().parseError(), ParseNotice{c.error});
            EXPECT_TRUE(manager->parseFlow().showPreviewSheet());
            EXPECT_FALSE(manager->parseFlow().parsedVideoInfo() || manager->parseFlow().parsedHTTPFileInfo() || manager->parseFlow().parsedCollectionPlan());
            break;
        case Outcome::torrent: {
            ASSERT_TRUE(manager->torrentPrompt().isOpen()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
            PendingTorrentSelection *selection = manager->torrentPrompt().selection();
            ASSERT_NE(selection, nullptr);
            temporaryIds.append(selection->taskId());
            EXPECT_EQ(selection->magnetUrl(), c.input.trimmed());
            if (!c.expected.isEmpty()) {
                // A torrent knows its files at once.
                ASSERT_TRUE(test::waitUntil([&] { return !selection->files().isEmpty(); }, 60s));
                EXPECT_FALSE(selection->isResolving());
                EXPECT_TRUE(selection->files().first().path.endsWith(c.expected));
            }
            break;
        }
        }
    }
    // Temporary ids in order of intake; the search stand-in parsed the search page.
    EXPECT_EQ(temporaryIds, (QList<qint64>{-1, -2, -3}));
    ASSERT_EQ(m_search->calls().size(), 1);
    EXPECT_EQ(m_search->calls().first().url, searchUrl);
    reset(*manager);
}

// A site that wants a login shows the prompt and parses nothing until the user answers; skipping
// parses the same page afterwards. A site that opens the login window itself parses once the
// window reports a session, and ends in the login error when it closes without one. Either way
// the page is routed once, never on the main thread; its cookies are read once more only after
// a login stored a session.
TEST_F(DownloadManagerIntakeTest, LoginComesBeforeTheParse) {
    registerSites();
    auto manager = makeManager();
    const auto seen = watchRoutingAndCookieReads();
    const QString members = page("/members/one.html");
    manager->parseFlow().handleAddUrl(members, u8("manual"));
    ASSERT_TRUE(waitForOutcome(*manager));
    ASSERT_TRUE(manager->parseFlow().showLoginPrompt());
    EXPECT_EQ(manager->parseFlow().loginSiteName(), u8("loginsite"));
    EXPECT_FALSE(manager->parseFlow().isParsing());
    EXPECT_TRUE(m_server.requestsTo(u8("/members/one.html")).empty());
    manager->parseFlow().skipLogin();
    EXPECT_FALSE(manager->parseFlow().showLoginPrompt());
    ASSERT_TRUE(waitForOutcome(*manager));
    ASSERT_TRUE(manager->parseFlow().parsedVideoInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    EXPECT_EQ(manager->parseFlow().currentRawInput(), members);
    EXPECT_EQ(seen->taken(), Seen::text({members}, {u8("loginsite")}));

    const QString autoPage = page("/auto/one.html");
    QStringList windows;
    bool grantSession = false;
    manager->parseFlow().setWebLoginPresenter([&](const QString &site, const QString &loginUrl, std::function<void(bool)> done) {
        windows.append(site + u8(" ") + loginUrl);
        if (grantSession)
            env.cookies().saveCookies({{u8("sid"), u8("1")}}, site);
        done(grantSession);
    });
    for (const bool granted : {false, true}) {
        SCOPED_TRACE(granted ? "session" : "no session");
        grantSession = granted;
        manager->parseFlow().cancelCurrentParse(true);
        manager->parseFlow().handleAddUrl(autoPage, u8("manual"));
        EXPECT_FALSE(manager->parseFlow().showLoginPrompt());
        ASSERT_TRUE(waitForOutcome(*manager));
        if (granted) {
            ASSERT_TRUE(manager->parseFlow().parsedVideoInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
            EXPECT_EQ(manager->parseFlow().parsedVideoInfo()->siteName, u8("autologin"));
        } else {
            EXPECT_EQ(manager->parseFlow().parseError(),
                      (ParseNotice{ParseNotice::Code::parseFailed, UserFacingErrorCode::loginRequired}));
            EXPECT_TRUE(m_server.requestsTo(u8("/auto/one.html")).empty());
        }
        const QStringList reads = granted ? QStringList{u8("autologin"), u8("autologin")} : QStringList{u8("autologin")};
        EXPECT_EQ(seen->taken(), Seen::text({autoPage}, reads));
    }
    EXPECT_EQ(windows, (QStringList{u8("autologin http://127.0.0.1/login"), u8("autologin http://127.0.0.1/login")}));
    std::lock_guard guard(seen->lock);
    EXPECT_FALSE(seen->routedOnMainThread);
}

// A page typed into the URL field is routed once, and its site's cookies are read once, on the
// whole way to its finished file: the login check, the parse, the created task and its run all go
// on with that one route and the site key the task keeps.
TEST_F(DownloadManagerIntakeTest, APageIsRoutedAndItsCookiesReadOnceOnTheWayToItsFile) {
    registerSites();
    auto manager = makeManager();
    const auto seen = watchRoutingAndCookieReads();
    const QString onePage = page("/site/one.html");
    const std::string once = Seen::text({onePage}, {u8("localsite")});
    const std::string none = Seen::text({}, {});

    manager->parseFlow().handleAddUrl(onePage, u8("manual"));
    ASSERT_TRUE(waitForOutcome(*manager));
    ASSERT_TRUE(manager->parseFlow().parsedVideoInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    const ParsedVideoInfo info = *manager->parseFlow().parsedVideoInfo();
    EXPECT_EQ(info.siteName, u8("localsite"));
    EXPECT_EQ(seen->taken(), once);

    DownloadTaskCreationRequest request;
    request.fileName = u8("one clip");
    request.format = u8("mp4");
    ASSERT_FALSE(info.qualities.isEmpty());
    request.qualityId = info.qualities.first().id;
    manager->parseFlow().enqueueDownloadFromRequest(info, request, manager->parseFlow().currentRawInput());
    ASSERT_EQ(manager->items().size(), 1);
    const DownloadItem item = manager->items().first();
    ASSERT_TRUE(item.dbId);
    const auto row = env.services().taskStore->fetchTask(*item.dbId);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->siteName, u8("localsite"));
    EXPECT_EQ((*row)->rawInput, onePage);
    EXPECT_EQ(seen->taken(), none);

    manager->operations().startItem(item.id);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const DownloadItem *current = manager->itemsModel()->itemOfTask(*item.dbId);
            return current && (current->state == DownloadState::completed || current->state == DownloadState::failed);
        },
        120s));
    EXPECT_EQ(manager->itemsModel()->itemOfTask(*item.dbId)->state, DownloadState::completed);
    const auto finished = env.services().taskStore->fetchTask(*item.dbId);
    ASSERT_TRUE(finished && *finished && (*finished)->filePath);
    EXPECT_TRUE(QFileInfo(*(*finished)->filePath).isFile()) << (*finished)->filePath->toStdString();
    EXPECT_EQ(seen->taken(), none);

    // The file gone, starting the finished task again parses its page anew: the stream address
    // found behind the page is not what the user gave, and may have expired by now.
    ASSERT_TRUE(QFile::remove(*(*finished)->filePath));
    manager->operations().startItem(item.id);
    ASSERT_TRUE(waitForOutcome(*manager));
    ASSERT_TRUE(manager->parseFlow().parsedVideoInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    EXPECT_EQ(manager->parseFlow().parsedVideoInfo()->siteName, u8("localsite"));
    EXPECT_EQ(manager->parseFlow().currentRawInput(), onePage);
    EXPECT_EQ(seen->taken(), once);
}

// A link no site claims whose host gives no answer at all is a network problem, whether the
// host refuses, cannot be resolved or never answers; only an answer that is no file says the
// link is not downloadable.
TEST_F(DownloadManagerIntakeTest, AHostThatGivesNoAnswerIsANetworkProblem) {
    registerSites();
    DownloadManager::Options options = test::localManagerOptions(env.path("aria2c_debug.log"));
    // The silent host is given up on quickly; any limit gives the same outcome.
    options.directFileProbeTimeout = 300ms;
    DownloadManager manager(env.services(), options);

    // Takes connections into its backlog and never reads or answers them.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const auto closeSilent = qScopeGuard([silent] { ::close(silent); });

    test::TestHttpServer closed;
    ASSERT_TRUE(closed.start());
    const QUrl refused = closed.url(u8("/file.zip"));
    closed.stop();

    const struct {
        const char *name;
        QString url;
    } cases[] = {
        {"refused", refused.toString()},
        // A name longer than DNS allows (each label within bounds, so the address is valid): the
        // resolver refuses it without asking any server.
        {"unresolvable", u8("http://%1.invalid/file.zip").arg(QStringList(5, QString(60, QLatin1Char('a'))).join(QLatin1Char('.')))},
        {"silent", u8("http://127.0.0.1:%1/file.zip").arg(ntohs(address.sin_port))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset(manager);
        ASSERT_FALSE(HasFatalFailure());
        manager.parseFlow().handleAddUrl(c.url, u8("manual"));
        ASSERT_TRUE(waitForOutcome(manager));
        ASSERT_TRUE(manager.parseFlow().parseError());
        EXPECT_EQ(manager.parseFlow().parseError()->code, ParseNotice::Code::parseFailed);
        EXPECT_EQ(manager.parseFlow().parseError()->failure, UserFacingErrorCode::network);
        EXPECT_TRUE(manager.parseFlow().showPreviewSheet());
        EXPECT_FALSE(manager.parseFlow().parsedHTTPFileInfo());
    }
}

} // namespace
} // namespace tarvio
