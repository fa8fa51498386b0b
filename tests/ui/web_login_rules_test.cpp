// The login browser's rules that need no browser: which cookies belong to a site, when they
// show a login, the proxy the browser is given, what of an address reaches the log, and how a
// typed address becomes a URL.
#include "platform/settings_store.h"
#include "sites/test_site_handler.h"
#include "sites/video_site_factory.h"
#include "support/test_services.h"
#include "ui/weblogin/web_login_loading_state.h"
#include "ui/weblogin/web_login_view.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

// Feeds hand-built cookies, settings and addresses to the static functions of the login view and
// to the loading state, and compares the results with fixed values. The cookie tests run in two
// steps: the browser's cookies are first narrowed to one site, and that result is then asked
// whether it shows a login. Site rules come from a process-wide factory, so those tests need the
// fixture to register two sites first. The proxy test goes through real settings instead, and the
// loading test needs a running event loop.
QString s(const char *text) { return QString::fromUtf8(text); }

QNetworkCookie browserCookie(const char *name, const char *domain) {
    QNetworkCookie cookie(name, "v");
    cookie.setDomain(s(domain));
    cookie.setPath(s("/"));
    return cookie;
}

// Joins name and domain, as in "SID@.video.test", so one comparison checks which cookies were
// kept, their order, and that the leading dot survived.
QStringList names(const QList<HTTPCookie> &cookies) {
    QStringList result;
    for (const HTTPCookie &cookie : cookies)
        result.append(cookie.name + QLatin1Char('@') + cookie.domain);
    return result;
}

// The factory's state is static and outlives a test, so it is reset both before the sites are
// registered and after the test; otherwise sites would carry over into other tests.
class WebLoginRulesTest : public ::testing::Test {
protected:
    WebLoginRulesTest() {
        VideoSiteFactory::resetForTesting();
        VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{});
        SiteDescriptor video = test::testSite(s("videosite"), {test::testRoute(s("page"), {s("video.test")})});
        video.sessionPolicy.loginDomains = {s("video.test")};
        // Differs from the login domain on purpose: the cdn.test cookie must be dropped, which
        // shows that request domains are ignored once login domains exist.
        video.sessionPolicy.requestDomains = {s("cdn.test")};
        // Both names must be present for a login; SID alone is not enough.
        video.sessionPolicy.authAllCookieNames = {s("SID"), s("HSID")};
        SiteDescriptor requests = test::testSite(s("requestsite"), {test::testRoute(s("page"), {s("req.test")})});
        requests.sessionPolicy.requestDomains = {s("req.test")};
        requests.sessionPolicy.loginCookieNames = {s("token")};
        QList<VideoSiteFactory::HandlerFactory> eager;
        for (const SiteDescriptor &descriptor : {video, requests}) {
            auto handler = std::make_shared<test::TestSiteHandler>(descriptor);
            // The lambda holds its own shared pointer, so the handler outlives the loop and
            // repeated calls return the same object.
            eager.append([handler] { return handler; });
        }
        // Must come before registerAll, which works from the handlers set here.
        VideoSiteFactory::setBuiltInHandlers(std::move(eager), {});
        VideoSiteFactory::registerAll();
    }
    ~WebLoginRulesTest() override { VideoSiteFactory::resetForTesting(); }
};

TEST_F(WebLoginRulesTest, ASiteKeepsTheCookiesOfItsDomainsAndItsRuleDecidesTheLogin) {
    const QList<QNetworkCookie> browser = {
        browserCookie("SID", ".video.test"),   browserCookie("HSID", "accounts.video.test"),
        browserCookie("SID", "notvideo.test"), browserCookie("x", "video.test.evil.net"),
        browserCookie("c", "cdn.test"),        browserCookie("token", "req.test"),
    };
    // Login domains win over request domains; a leading dot does not matter; label boundaries.
    const QList<HTTPCookie> video = WebLoginView::cookiesOfSite(browser, s("videosite"));
    EXPECT_EQ(names(video), (QStringList{s("SID@.video.test"), s("HSID@accounts.video.test")}));
    EXPECT_TRUE(WebLoginView::hasValidLogin(video, s("videosite")));
    // Only SID is left in the shortened list, so the rule that needs HSID too must fail.
    EXPECT_FALSE(WebLoginView::hasValidLogin(video.mid(0, 1), s("videosite")));
    // Without login domains the request domains are used.
    const QList<HTTPCookie> requests = WebLoginView::cookiesOfSite(browser, s("requestsite"));
    EXPECT_EQ(names(requests), QStringList{s("token@req.test")});
    EXPECT_TRUE(WebLoginView::hasValidLogin(requests, s("requestsite")));

    // A site without a handler: its key inside the domain; more than three cookies are a login.
    QList<QNetworkCookie> unknown;
    for (const char *name : {"a", "b", "c", "d"})
        unknown.append(browserCookie(name, ".somesite.example"));
    // The key "somesite" does not occur in this domain, so four of the five cookies remain.
    unknown.append(browserCookie("e", "elsewhere.example"));
    const QList<HTTPCookie> kept = WebLoginView::cookiesOfSite(unknown, s("somesite"));
    EXPECT_EQ(kept.size(), 4);
    EXPECT_TRUE(WebLoginView::hasValidLogin(kept, s("somesite")));
    // Three is the boundary: the count must exceed it.
    EXPECT_FALSE(WebLoginView::hasValidLogin(kept.mid(0, 3), s("somesite")));
}

TEST_F(WebLoginRulesTest, ACapturedCookieKeepsItsFlagsAndExpiry) {
    QNetworkCookie cookie("sid", "s3cret");
    cookie.setDomain(s(".video.test"));
    cookie.setPath(s("/account"));
    cookie.setSecure(true);
    cookie.setHttpOnly(true);
    const QDateTime expires = QDateTime::fromSecsSinceEpoch(2'000'000'000, Qt::UTC);
    cookie.setExpirationDate(expires);
    const HTTPCookie captured = WebLoginView::httpCookie(cookie);
    EXPECT_EQ(captured, (HTTPCookie{s("sid"), s("s3cret"), s(".video.test"), s("/account"), true, true, expires}));
    // With no expiration date set, the result must be an empty optional, not an invalid date.
    QNetworkCookie session("theme", "dark");
    session.setDomain(s("video.test"));
    EXPECT_EQ(WebLoginView::httpCookie(session).expiresDate, std::nullopt);
}

TEST(WebLoginProxyTest, TheBrowserGetsTheUsersProxyOrExplicitlyNone) {
    test::TestServices services;
    platform::SettingsStore &settings = *services.services().settings;
    // Built once, before the loop writes any settings, so the cases pass only if the proxy is
    // worked out from the current values on each call.
    const ProxyConfig config(services.services().settings, services.services().secrets);
    struct Case {
        bool use;
        const char *type, *server, *port, *user;
        QNetworkProxy::ProxyType expected;
    };
    // The type is matched by exact case: "SOCKS" falls back to an HTTP proxy. An empty server, or
    // a port that is missing, zero, not a number or above 65535 (70000 here), gives no proxy even
    // though the switch is on.
    const std::vector<Case> cases = {
        {false, "https", "proxy.test", "8080", "", QNetworkProxy::NoProxy},
        {true, "https", "proxy.test", "8080", "", QNetworkProxy::HttpProxy},
        {true, "socks", "proxy.test", "1080", "me", QNetworkProxy::Socks5Proxy},
        {true, "SOCKS", "proxy.test", "1080", "", QNetworkProxy::HttpProxy},
        {true, "https", "", "8080", "", QNetworkProxy::NoProxy},
        {true, "https", "proxy.test", "", "", QNetworkProxy::NoProxy},
        {true, "https", "proxy.test", "0", "", QNetworkProxy::NoProxy},
        {true, "https", "proxy.test", "70000", "", QNetworkProxy::NoProxy},
        {true, "https", "proxy.test", "word", "", QNetworkProxy::NoProxy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.server + ":" + c.port);
        // Each case writes all five settings, so nothing is left over from the case before.
        settings.setValue(s("useProxy"), c.use);
        settings.setValue(s("proxyType"), s(c.type));
        settings.setValue(s("proxyServer"), s(c.server));
        settings.setValue(s("proxyPort"), s(c.port));
        settings.setValue(s("proxyUsername"), s(c.user));
        const QNetworkProxy proxy = WebLoginView::loginBrowserProxy(config);
        EXPECT_EQ(proxy.type(), c.expected);
        if (c.expected != QNetworkProxy::NoProxy) {
            EXPECT_EQ(proxy.hostName(), s(c.server));
            EXPECT_EQ(QString::number(proxy.port()), s(c.port));
            EXPECT_EQ(proxy.user(), s(c.user));
        }
    }
}

TEST(WebLoginAddressTest, TheLogGetsSchemeHostPortAndPathOnly) {
    // The user name, password, query and fragment can carry login secrets, such as the code here,
    // so they are cut while port 8443 stays.
    EXPECT_EQ(WebLoginView::loggableURL(QUrl(s("https://me:pw@login.example:8443/auth/cb?code=123456&state=x#frag"))),
              s("https://login.example:8443/auth/cb"));
    EXPECT_EQ(WebLoginView::loggableURL(QUrl(s("http://127.0.0.1:8080/login"))), s("http://127.0.0.1:8080/login"));
    EXPECT_EQ(WebLoginView::loggableURL(QUrl(s("https://login.example/a?b=c"))), s("https://login.example/a"));
    EXPECT_EQ(WebLoginView::loggableURL(QUrl()), s("nil"));
}

TEST(WebLoginAddressTest, ATypedAddressIsTrimmedAndGetsHttpsWhenItHasNoScheme) {
    EXPECT_EQ(WebLoginLoadingState::addressURL(s("  example.com/login \n")), QUrl(s("https://example.com/login")));
    EXPECT_EQ(WebLoginLoadingState::addressURL(s("http://example.com/a")), QUrl(s("http://example.com/a")));
    EXPECT_EQ(WebLoginLoadingState::addressURL(s("ftp://files.example/x")), QUrl(s("ftp://files.example/x")));
    EXPECT_FALSE(WebLoginLoadingState::addressURL(s("   ")).isValid());
    EXPECT_FALSE(WebLoginLoadingState::addressURL(s("http://exa mple.com/")).isValid());
}

TEST(WebLoginLoadingStateTest, ProgressIsClampedAndArrivesInALaterTurn) {
    WebLoginLoadingState state;
    EXPECT_TRUE(state.isLoading());
    // 1.7 is clamped to 1.0, but the getter still returns 0.0 until the event loop runs.
    state.update(1.7, false);
    EXPECT_EQ(state.estimatedProgress(), 0.0) << "not before the next turn of the loop";
    // The wait runs the event loop. It watches only the loading flag, and progress is read
    // straight after, so both values must have arrived by then.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.isLoading(); }, 10'000));
    EXPECT_EQ(state.estimatedProgress(), 1.0);
    state.update(-0.5, std::nullopt);
    // Progress stood at 1.0, so reaching 0.0 proves that the clamped -0.5 was delivered; only then
    // does the check of the unchanged flag mean anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.estimatedProgress() == 0.0; }, 10'000));
    EXPECT_FALSE(state.isLoading()) << "the loading flag changes only when given";
}

} // namespace
} // namespace tarvio::ui
