// The site-data manager on a cookie store of its own and a login browser's cookies kept in
// memory: which sites get a row and what each row's badges say, what clearing one site
// removes (its stored cookies, and the browser cookies of its domains on label boundaries), and
// the theme the window shows.
#include "platform/log.h"
#include "sites/video_site_factory.h"
#include "sites/test_site_handler.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "support/test_services.h"
#include "ui/weblogin/browser_cookie_jar.h"
#include "ui/main_window.h"
#include "ui/weblogin/site_data_manager.h"
#include "ui/weblogin/site_data_row.h"
#include "ui/widgets/ui_style.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

// Decodes as UTF-8, which the Chinese log text expected further down needs; Latin-1 would garble
// it.
QString s(const char *text) { return QString::fromUtf8(text); }

// The login browser's cookies, in memory.
class MemoryCookieJar final : public BrowserCookieJar {
public:
    QList<QNetworkCookie> cookies() const override { return m_cookies; }
    // Signals a change even when no cookie matched, as a listener is expected to cope with a
    // reload that finds nothing new.
    void deleteCookie(const QNetworkCookie &cookie) override {
        // hasSameIdentifier compares name, domain and path but not the value. "x.com" and ".x.com"
        // are therefore two different cookies here, and deleting one leaves the other in place.
        m_cookies.removeIf([&](const QNetworkCookie &kept) { return kept.hasSameIdentifier(cookie); });
        emit cookiesChanged();
    }
    // Name and domain are the whole identity of a cookie added here, since value and path are
    // fixed. Adding the same pair twice keeps both entries, because nothing is replaced. The
    // signal comes last, so a listener that reads the jar at once already sees the new cookie.
    void add(const char *name, const char *domain) {
        QNetworkCookie cookie(name, "v");
        cookie.setDomain(s(domain));
        cookie.setPath(s("/"));
        m_cookies.append(cookie);
        emit cookiesChanged();
    }
    // Gives the domains in the order they were added, with any leading dot kept, so a test can
    // compare the whole list exactly.
    [[nodiscard]] QStringList domains() const {
        QStringList result;
        for (const QNetworkCookie &cookie : m_cookies)
            result.append(cookie.domain());
        return result;
    }

private:
    QList<QNetworkCookie> m_cookies;
};

// One domain list serves the route, the web data and the requests, so a site's cookies are matched
// by the same domains its pages use. With no login names given, as for "googlevideo" and "shared",
// the policy has no cookie that could prove a login.
SiteDescriptor site(const char *key, const char *name, QStringList webData, QStringList loginNames = {},
                    QStringList critical = {}) {
    SiteDescriptor descriptor = test::testSite(s(key), {test::testRoute(s("page"), webData)});
    descriptor.displayName = s(name);
    descriptor.sessionPolicy.webDataDomains = webData;
    descriptor.sessionPolicy.requestDomains = webData;
    descriptor.sessionPolicy.loginCookieNames = loginNames;
    descriptor.sessionPolicy.criticalCookieNames = critical;
    return descriptor;
}

// Without an expiry the date stays empty, so moving the store's clock forward does not make such a
// cookie expire.
HTTPCookie cookie(const char *name, const char *domain, std::optional<QDateTime> expires = std::nullopt) {
    HTTPCookie result{s(name), s("v"), s(domain), s("/")};
    result.expiresDate = expires;
    return result;
}

class SiteDataManagerTest : public ::testing::Test {
protected:
    // The order matters: the factory is emptied of what an earlier test registered, the manifest
    // folders are blanked so that none from the machine join in, and the handlers are registered
    // before a test asks the store for a session policy.
    SiteDataManagerTest() {
        VideoSiteFactory::resetForTesting();
        VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{});
        QList<VideoSiteFactory::HandlerFactory> eager;
        // The sites are listed out of key order on purpose: a row list that merely followed
        // registration would start with "xsite" and fail the order checks.
        for (const SiteDescriptor &descriptor :
             {site("xsite", "X", {s("x.com")}, {s("auth")}, {s("auth")}),
              site("netflix", "Netflix", {s("netflix.com")}, {s("NetflixId")}),
              site("youtube", "YouTube", {s("youtube.com")}, {s("SID")}, {s("SID")}),
              site("googlevideo", "Google video", {s("google.com")}),
              site("shared", "Shared", {s("shared.test")})}) {
            auto handler = std::make_shared<test::TestSiteHandler>(descriptor);
            // The lambda holds the handler by value, so each call of the factory function hands
            // out the same instance and keeps it alive.
            eager.append([handler] { return handler; });
        }
        VideoSiteFactory::setBuiltInHandlers(std::move(eager), {});
        VideoSiteFactory::registerAll();
        m_store = m_services.services().cookieStore;
        // The policy is looked up at the time of each call, so a handler that a test registers
        // later is found too.
        m_store->setSessionPolicyProvider([](const QString &key) { return VideoSiteFactory::sessionPolicy(key); });
        // A fixed clock makes expiry independent of the day the test runs. Tests count their days
        // from this same instant.
        m_store->setClock([] { return QDateTime::fromSecsSinceEpoch(2'000'000'000, Qt::UTC); });
    }
    // The factory is static state shared by the whole process; without this reset the five sites
    // would leak into the tests that follow.
    ~SiteDataManagerTest() override { VideoSiteFactory::resetForTesting(); }

    // Builds the rows without a window, from the store, the descriptors registered at this moment
    // and a copy of the jar's cookies.
    QList<SiteDataInfo> rows() {
        return SiteDataManager::buildRows(*m_store, VideoSiteFactory::allSiteDescriptors(), m_jar.cookies());
    }

    test::TestServices m_services;
    std::shared_ptr<CookieManager> m_store;
    MemoryCookieJar m_jar;
};

TEST_F(SiteDataManagerTest, EverySiteWithLoginDataGetsOneRowInKeyOrder) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(2'000'000'000, Qt::UTC);
    // Stored and signed in; stored with its critical cookie expired; stored without a login
    // cookie; a stored site no handler serves; browser cookies only, one of them shared by two
    // sites' domains only in name ("notx.com" is no x.com cookie).
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("NetflixId", ".netflix.com", now.addDays(30))}, s("netflix")));
    // Both cookies are stored while the clock stands at day 0. At day 5 SID (day 2) has run out
    // and PREF (day 9) has not, so the row must be judged by the critical cookie and not by
    // whether any cookie is still alive.
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("SID", ".youtube.com", now.addDays(2)), cookie("PREF", ".youtube.com", now.addDays(9))},
                                             s("youtube")));
    m_store->setClock([now] { return now.addDays(5); });
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("other", "x.com")}, s("xsite")));
    // No handler knows this key, so the row has no display name to use and shows the key with a
    // capital first letter, "Oldplugin".
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("a", "old.example")}, s("oldplugin")));
    // A subdomain counts for its site: accounts.google.com lies under google.com, which gives
    // "googlevideo" a row though nothing is stored for it.
    m_jar.add("pref", "accounts.google.com");
    m_jar.add("tracker", "notx.com");
    m_jar.add("both", "shared.test");

    struct Expected {
        const char *id;
        const char *name;
        bool hasCookie, expired, loggedIn;
    };
    const std::vector<Expected> expected = {
        {"googlevideo", "Google video", true, false, false}, // only in the browser
        {"netflix", "Netflix", true, false, true},
        {"oldplugin", "Oldplugin", true, false, true},      // no handler: unexpired counts as logged in
        {"shared", "Shared", true, false, false},
        {"xsite", "X", true, false, false},                 // stored, but no login cookie
        {"youtube", "YouTube", true, true, false},          // SID expired on day 2
    };
    const QList<SiteDataInfo> built = rows();
    // This must stop the test on failure, because the loop below indexes the built rows by the
    // length of the expected list.
    ASSERT_EQ(built.size(), static_cast<qsizetype>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const SiteDataInfo &row = built[static_cast<qsizetype>(i)];
        EXPECT_EQ(row.id, s(expected[i].id));
        EXPECT_EQ(row.siteName, s(expected[i].name));
        EXPECT_EQ(row.hasCookie, expected[i].hasCookie);
        EXPECT_EQ(row.cookieExpired, expected[i].expired);
        EXPECT_EQ(row.isLoggedIn, expected[i].loggedIn);
        // The browser engine cannot list storage per site.
        EXPECT_FALSE(row.hasLocalStorage);
        EXPECT_FALSE(row.hasSessionStorage);
    }
}

TEST_F(SiteDataManagerTest, ABrowserCookieOfTwoSitesCountsForBoth) {
    // Registered on top of the five sites of the fixture. The cookie's domain cdn.shared.test
    // equals this site's domain and is a subdomain of shared.test, so it has to produce two rows.
    VideoSiteFactory::registerHandler(
        std::make_shared<test::TestSiteHandler>(site("sharedtoo", "Shared too", {s("cdn.shared.test")})));
    m_jar.add("both", "cdn.shared.test");
    const QList<SiteDataInfo> built = rows();
    ASSERT_EQ(built.size(), 2);
    EXPECT_EQ(built[0].id, s("shared"));
    EXPECT_EQ(built[1].id, s("sharedtoo"));
}

// Clearing "xsite" (domain x.com) removes its stored cookies and the browser cookies of x.com
// and its subdomains, and nothing of netflix.com, notx.com or x.com.evil.net.
TEST_F(SiteDataManagerTest, ClearingOneSiteRemovesOnlyItsDomainsOnLabelBoundaries) {
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("auth", "x.com")}, s("xsite")));
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("NetflixId", ".netflix.com")}, s("netflix")));
    // The seven cookies share name and path and differ in their domain alone. Three belong to
    // x.com: "x.com", ".x.com" and "api.x.com". "notx.com" ends in the same letters without a dot
    // before them, and "x.com.evil.net" merely begins with them.
    for (const char *domain : {"x.com", ".x.com", "api.x.com", "netflix.com", ".netflix.com", "notx.com", "x.com.evil.net"})
        m_jar.add("c", domain);
    std::vector<QString> log;
    platform::setLogSinkForTesting([&](const QString &line) { log.push_back(line); });
    // Declared after the log, so it runs before the log is destroyed and the sink is not left with
    // a dangling reference. The manager comes later still and is gone by then.
    auto unset = qScopeGuard([] { platform::setLogSinkForTesting({}); });

    SiteDataManager manager(*m_store, &m_jar, {});
    // Loaded before clearing, so the list checked at the end has to be a rebuilt one and not a
    // first load.
    manager.loadSiteData();
    manager.clearSite(s("xsite"));

    // Removal keeps the order of what remains, so the four survivors are compared as a list, the
    // dotted and undotted netflix.com included.
    EXPECT_EQ(m_jar.domains(), (QStringList{s("netflix.com"), s(".netflix.com"), s("notx.com"), s("x.com.evil.net")}));
    EXPECT_TRUE(m_store->getCookies(s("xsite")).isEmpty());
    // An empty cookie map could also come from a file that is still there but holds nothing, so
    // the file itself is checked.
    EXPECT_FALSE(QFileInfo::exists(m_store->cookieDir() + s("/xsite.json")));
    EXPECT_EQ(m_store->getCookies(s("netflix")), (CookieMap{{s("NetflixId"), s("v")}}));
    // The count is that of browser cookies removed, three here, without the stored one. The
    // domains are those of the site's policy, which is why api.x.com is not listed.
    EXPECT_NE(std::find(log.begin(), log.end(), s("[Tarvio] 已清除 WebKit 数据: xsite (3 条记录, domains=[x.com])")), log.end());
    // The list is rebuilt: xsite is gone, netflix stays.
    QStringList ids;
    for (const SiteDataInfo &row : manager.siteDataList())
        ids.append(row.id);
    // netflix has a stored cookie and two browser cookies but still one row. The cookies of
    // notx.com and x.com.evil.net belong to no registered site and add none.
    EXPECT_EQ(ids, QStringList{s("netflix")});
}

TEST_F(SiteDataManagerTest, ClearingASiteWithoutBrowserCookiesStillDeletesItsFilesQuietly) {
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("auth", "x.com")}, s("xsite")));
    m_jar.add("c", "netflix.com");
    std::vector<QString> log;
    platform::setLogSinkForTesting([&](const QString &line) { log.push_back(line); });
    auto unset = qScopeGuard([] { platform::setLogSinkForTesting({}); });
    SiteDataManager manager(*m_store, &m_jar, {});
    manager.loadSiteData();
    // One row comes from each source: xsite from the store alone, netflix from the browser alone.
    ASSERT_EQ(manager.siteDataList().size(), 2);
    manager.clearSite(s("xsite"));
    EXPECT_TRUE(m_store->allStoredSites().isEmpty());
    EXPECT_EQ(m_jar.domains(), QStringList{s("netflix.com")});
    // No browser cookie belonged to x.com, so there is nothing to report; a line saying that zero
    // records were cleared would be noise.
    for (const QString &line : log)
        EXPECT_FALSE(line.contains(s("已清除 WebKit 数据"))) << line.toStdString();
    ASSERT_EQ(manager.siteDataList().size(), 1);
    EXPECT_EQ(manager.siteDataList().front().id, s("netflix"));
}

TEST_F(SiteDataManagerTest, TheWindowShowsRowsOrTheEmptyStateAndItsButtonsAct) {
    int closed = 0;
    SiteDataManager manager(*m_store, &m_jar, [&] { ++closed; });
    manager.resize(650, 400);
    manager.show();
    // Nothing stored and nothing in the browser: the empty state.
    EXPECT_TRUE(manager.siteDataList().isEmpty());
    auto *empty = manager.findChild<QLabel *>(s("emptyState"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), L(s("siteData.empty")));

    // A browser cookie arriving shows its site at once.
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("NetflixId", ".netflix.com")}, s("netflix")));
    // The jar's signal brings on the reload. The netflix cookie is stored before it, so that one
    // reload finds both sites.
    m_jar.add("c", "www.x.com");
    // qWaitFor runs the event loop, so the check holds whether the reload happens inside the
    // signal or a little later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.siteDataList().size() == 2; }, 10'000));
    EXPECT_FALSE(empty->isVisible());
    auto *row = manager.findChild<SiteDataRow *>(s("row:xsite"));
    ASSERT_TRUE(row);
    // A click at the edge of the red button, away from its text, clears.
    QPushButton *clear = row->clearButton();
    // Two pixels in from the left and two up from the bottom: on a button 24 high this is (2, 22).
    // The row and button pointers are not used after the click, since the list is rebuilt.
    QTest::mouseClick(clear, Qt::LeftButton, {}, QPoint(2, clear->height() - 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.siteDataList().size() == 1; }, 10'000));
    EXPECT_TRUE(m_jar.cookies().isEmpty());

    auto *close = manager.findChild<QPushButton *>(s("closeButton"));
    ASSERT_TRUE(close);
    close->click();
    EXPECT_EQ(closed, 1);
}

TEST(SiteDataRowTest, BadgesFollowTheFlagsInTheirOrder) {
    struct Case {
        bool hasCookie, expired, loggedIn;
        const char *symbol, *text, *hint;
        QColor color;
    };
    const QColor faint = UiStyle::withOpacity(UiStyle::gray(), 0.4);
    // The flags are tested in a fixed order: no cookie beats everything, then expired beats logged
    // in. So (false, true, true) gives the empty badge and (true, true, true) the expired one.
    const std::vector<Case> cases = {
        {false, true, true, "minus.circle", "", "siteData.noneHint", faint},
        {false, false, false, "minus.circle", "", "siteData.noneHint", faint},
        {true, true, true, "xmark.circle.fill", "siteData.expired", "siteData.expiredHint", UiStyle::red()},
        {true, false, false, "circle.fill", "siteData.valid", "siteData.validHint", UiStyle::orange()},
        {true, false, true, "checkmark.circle.fill", "siteData.loggedIn", "siteData.loggedInHint", UiStyle::green()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        // The badge carries localization keys, not finished texts; the row translates them when it
        // is built, as the tooltip checks below show.
        EXPECT_EQ(SiteDataRow::cookieStatusBadge(c.hasCookie, c.expired, c.loggedIn),
                  (SiteDataBadge{s(c.symbol), s(c.text), c.color, s(c.hint)}));
    }
    // The hint key is made from the storage's name and the flag: "localStorage" with data gives
    // siteData.localStorageHint, "sessionStorage" without gives siteData.sessionStorageNoneHint.
    EXPECT_EQ(SiteDataRow::storageBadge(true, s("localStorage")),
              (SiteDataBadge{s("checkmark.circle.fill"), s("siteData.hasData"), UiStyle::green(), s("siteData.localStorageHint")}));
    EXPECT_EQ(SiteDataRow::storageBadge(false, s("sessionStorage")),
              (SiteDataBadge{s("minus.circle"), s("siteData.noData"), faint, s("siteData.sessionStorageNoneHint")}));
    EXPECT_EQ(SiteDataRow::siteSymbol(s("youtube")), s("play.rectangle.fill"));
    EXPECT_EQ(SiteDataRow::siteSymbol(s("bilibili")), s("tv.fill"));
    // A site without a symbol of its own falls back to the globe.
    EXPECT_EQ(SiteDataRow::siteSymbol(s("netflix")), s("globe"));

    // The hints reach the badges' tooltips.
    SiteDataInfo info{s("netflix"), s("Netflix"), true, true, false};
    SiteDataRow row(info, {});
    auto *cookieBadge = row.findChild<QWidget *>(s("cookieBadge"));
    ASSERT_TRUE(cookieBadge);
    EXPECT_EQ(cookieBadge->toolTip(), L(s("siteData.expiredHint")));
    auto *local = row.findChild<QWidget *>(s("localStorageBadge"));
    ASSERT_TRUE(local);
    // The storage flags were not set in the info, so the row shows the hint for no data.
    EXPECT_EQ(local->toolTip(), L(s("siteData.localStorageNoneHint")));
}

// The manager with rows of every kind, for the screenshots folder.
TEST_F(SiteDataManagerTest, Screenshot) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(2'000'000'000, Qt::UTC);
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("NetflixId", ".netflix.com", now.addDays(30))}, s("netflix")));
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("SID", ".youtube.com", now.addDays(2)), cookie("PREF", ".youtube.com", now.addDays(9))},
                                             s("youtube")));
    m_store->setClock([now] { return now.addDays(5); });
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("other", "x.com")}, s("xsite")));
    m_jar.add("pref", "accounts.google.com");
    SiteDataManager manager(*m_store, &m_jar, {});
    manager.resize(650, 400);
    manager.show();
    // The four rows are googlevideo, netflix, xsite and youtube. The test makes no loadSiteData
    // call: the window has filled itself by the time it is shown.
    ASSERT_EQ(manager.siteDataList().size(), 4);
    // Saving an image does not create missing folders, so the folder has to exist first.
    QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
    EXPECT_TRUE(manager.grab().save(QStringLiteral(TARVIO_SCREENSHOT_DIR "/site-data-manager.png")));
}

} // namespace
} // namespace tarvio::ui

namespace tarvio::ui {
namespace {

// The window takes the theme in force when it opens and a new one at once: its texts, its
// column header and its close icon are those of the dark theme right after the switch.
TEST_F(SiteDataManagerTest, TheWindowFollowsTheThemeAtOnce) {
    // The theme applies to the whole application, so it is put back for later tests. Declared
    // before the window, the guard runs after the window is gone.
    auto restore = qScopeGuard([] { MainWindow::applyTheme(s("system")); });
    ASSERT_TRUE(m_store->saveFromHTTPCookies({cookie("NetflixId", ".netflix.com")}, s("netflix")));
    // Starting from light makes the first step of the loop, to dark, a real change; the second
    // step then changes back.
    MainWindow::applyTheme(s("light"));
    SiteDataManager window(*m_store, &m_jar, {});
    window.resize(650, 400);
    window.show();
    window.loadSiteData();

    const struct {
        const char *theme;
        bool dark;
    } switches[] = {{"dark", true}, {"light", false}};
    for (const auto &step : switches) {
        SCOPED_TRACE(step.theme);
        MainWindow::applyTheme(s(step.theme));
        // Delivers the palette and layout events the switch has posted, before colours are read.
        QCoreApplication::processEvents();
        // Looked up again on each pass, so the test does not rely on a row's widgets surviving a
        // theme switch.
        const QLabel *name = window.findChild<QLabel *>(s("siteName"));
        ASSERT_NE(name, nullptr);
        const int text = name->palette().color(QPalette::WindowText).lightness();
        const QWidget *header = window.findChild<QWidget *>(s("columnHeader"));
        ASSERT_NE(header, nullptr);
        ASSERT_TRUE(header->isVisible());
        const QImage shown = window.grab().toImage();
        // Samples a point just inside the header's corner, where its background shows, and
        // translates it into the window's coordinates because the image is of the whole window.
        const int headerBackground = shown.pixelColor(header->mapTo(&window, QPoint(2, 2))).lightness();
        if (step.dark) {
            QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
            EXPECT_TRUE(shown.save(QStringLiteral(TARVIO_SCREENSHOT_DIR "/site-data-manager-dark.png")));
            // Lightness runs from 0 to 255. The limits lie far apart, so light text left on a
            // light header, or dark on dark, fails one of the two checks.
            EXPECT_GT(text, 180);
            EXPECT_LT(headerBackground, 80);
        } else {
            EXPECT_LT(text, 80);
            EXPECT_GT(headerBackground, 200);
        }
    }
}

} // namespace
} // namespace tarvio::ui
