// The login window in the real browser engine, on a private X server, against a site of its own
// on 127.0.0.1 whose login form sets the session cookies: the capture keeps the cookies of that
// site only, saves them, closes its own window and lets the manager parse a members-only page
// with them through the real extractor. Also: the window's proxy choice, the switch to the local
// proxy when a page fails the way QUIC fails on a path too small for it, what reaches the log,
// and a save that fails.
#include "extractor/real_extractor_fixture.h"
#include "extractor/site_handler_test_registry.h"
#include "extractor/ytdlp_bridge_backed_site_handler.h"
#include "manager/download_manager.h"
#include "manager/intake/parse_flow.h"
#include "platform/local_tcp_proxy.h"
#include "platform/settings_store.h"
#include "support/manager_fixture.h"
#include "support/wait.h"
#include "ui/weblogin/web_login_loading_state.h"
#include "ui/weblogin/web_login_profile.h"
#include "ui/weblogin/web_login_view.h"
#include "ui/weblogin/web_login_window.h"
#include "ui/widgets/esc_closable_window.h"

#include <QApplication>
#include <QNetworkProxy>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace tarvio::ui {
namespace {

using namespace std::chrono_literals;
using tarvio::test::u8;

// Generous: the engine starts its own processes, under the sanitizers, on a loaded machine.
constexpr auto kPageDeadline = 120s;

// The members' site: GET /login shows the form, POST /login with user=me sets "sid" and "theme"
// and goes on to /welcome; /members/clip.html answers only with the session cookie. Every
// request's Cookie header is noted.
class MembersSite {
public:
    MembersSite() {
        m_server.Get("/login", [this](const httplib::Request &request, httplib::Response &response) {
            note(request);
            response.set_content("<html><head><title>Sign in</title></head><body>"
                                 "<form method=\"post\" action=\"/login\"><label>User <input id=\"user\" name=\"user\">"
                                 "</label> <button id=\"go\" type=\"submit\">Sign in</button></form></body></html>",
                                 "text/html; charset=utf-8");
        });
        m_server.Post("/login", [this](const httplib::Request &request, httplib::Response &response) {
            note(request);
            if (request.get_param_value("user") != "me") {
                response.status = 403;
                response.set_content("who are you?", "text/plain");
                return;
            }
            response.set_header("Set-Cookie", "sid=s3cret; Path=/; Max-Age=3600; HttpOnly");
            response.headers.emplace("Set-Cookie", "theme=dark; Path=/; Max-Age=3600");
            response.set_redirect("/welcome");
        });
        m_server.Get("/welcome", [this](const httplib::Request &request, httplib::Response &response) {
            note(request);
            response.set_content("<html><head><title>Welcome</title></head><body>Signed in</body></html>",
                                 "text/html; charset=utf-8");
        });
        m_server.Get("/tracker", [this](const httplib::Request &request, httplib::Response &response) {
            note(request);
            response.set_header("Set-Cookie", "tracker=foreign; Path=/; Max-Age=3600");
            response.set_content("<html><body>tracked</body></html>", "text/html; charset=utf-8");
        });
        m_server.Get("/members/clip.html", [this](const httplib::Request &request, httplib::Response &response) {
            note(request);
            if (request.get_header_value("Cookie").find("sid=s3cret") == std::string::npos) {
                response.status = 403;
                response.set_content("members only", "text/plain");
                return;
            }
            response.set_content("<html><head><title>Members clip</title></head><body>"
                                 "<video src=\"/clip.mp4\"></video></body></html>",
                                 "text/html; charset=utf-8");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        EXPECT_TRUE(test::waitUntil([this] { return m_server.is_running(); }, 10s));
    }
    ~MembersSite() {
        m_server.stop();
        m_thread.join();
    }

    [[nodiscard]] QString url(const char *path, const char *host = "127.0.0.1") const {
        return u8("http://%1:%2%3").arg(QString::fromUtf8(host)).arg(m_port).arg(QString::fromUtf8(path));
    }
    // The Cookie headers sent to `path`, in order.
    [[nodiscard]] QStringList cookiesSentTo(const std::string &path) {
        std::lock_guard guard(m_lock);
        QStringList result;
        for (const auto &[requested, cookie] : m_requests) {
            if (requested == path)
                result.append(QString::fromStdString(cookie));
        }
        return result;
    }

private:
    void note(const httplib::Request &request) {
        std::lock_guard guard(m_lock);
        m_requests.emplace_back(request.path, request.get_header_value("Cookie"));
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_requests;
};

// The members' site for the registry: its pages are below /members/ on 127.0.0.1, parsed by the
// real extractor; its session is the "sid" cookie of 127.0.0.1; without stored cookies it
// opens the login window at once.
class MembersSiteHandler final : public YTDLPBridgeBackedSiteHandler {
public:
    MembersSiteHandler(YTDLPBridgeEnvironment bridge, const QString &siteKey, const QString &loginURL, QStringList domains)
        : YTDLPBridgeBackedSiteHandler(facts(siteKey, loginURL, std::move(domains)), std::move(bridge)) {}

    std::optional<SiteRouteMatch> routeMatch(const QString &url) const override {
        const QUrl parsed(url);
        if (parsed.host() != QLatin1String("127.0.0.1") || !parsed.path().startsWith(QLatin1String("/members/")))
            return std::nullopt;
        return SiteRouteMatch{siteName(), u8("page"), url, std::nullopt};
    }
    bool shouldPromptForLogin(const CookieMap &) const override { return false; }
    bool shouldAutoOpenLoginWebView(const CookieMap &cookies) const override { return cookies.isEmpty(); }
    bool shouldAttemptBrowserCookiesBeforeWebLogin(const CookieMap &) const override { return false; }

private:
    static SiteDescriptor facts(const QString &siteKey, const QString &loginURL, QStringList domains) {
        SiteRouteDescriptor route;
        route.routeKey = u8("page");
        route.displayName = u8("page");
        route.priority = 10;
        route.executionOptions = SiteRouteExecutionOptions{YTDLPBridgeSiteParseOptions{}, std::nullopt};
        SiteDescriptor result;
        result.siteKey = siteKey;
        result.displayName = siteKey;
        result.loginURL = loginURL;
        result.routes = {route};
        result.sessionPolicy.loginCookieNames = {u8("sid")};
        result.sessionPolicy.requestDomains = domains;
        result.sessionPolicy.loginDomains = domains;
        result.sessionPolicy.webDataDomains = domains;
        return result;
    }
};

class WebLoginWindowTest : public test::RealExtractorTest {
protected:
    void SetUp() override {
        RealExtractorTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        m_registry = std::make_unique<test::ScopedSiteRegistry>(env.bridge());
        VideoSiteFactory::registerHandler(std::make_shared<MembersSiteHandler>(env.bridge(), u8("membersite"),
                                                                               m_site.url("/login"), QStringList{u8("127.0.0.1")}));
        // A site of another host, whose cookies are in the same browser.
        VideoSiteFactory::registerHandler(std::make_shared<MembersSiteHandler>(env.bridge(), u8("othersite"),
                                                                               u8("http://localhost/login"),
                                                                               QStringList{u8("localhost"), u8("other.test")}));
        env.cookies().setSessionPolicyProvider([](const QString &key) { return VideoSiteFactory::sessionPolicy(key); });
        m_profile = std::make_unique<WebLoginProfile>(env.path("weblogin"));
    }

    void TearDown() override {
        m_profile.reset();
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        m_registry.reset();
    }

    [[nodiscard]] WebLoginContext context() {
        return WebLoginContext{*m_profile, env.cookies(), ProxyConfig(env.services().settings, env.services().secrets)};
    }

    // The open login window of `site` (waits for it).
    static EscClosableWindow *waitForWindow(const QString &site) {
        EscClosableWindow *found = nullptr;
        test::waitUntil(
            [&] {
                for (QWidget *widget : QApplication::topLevelWidgets()) {
                    auto *window = qobject_cast<EscClosableWindow *>(widget);
                    if (window && window->isVisible() && window->windowTitle() == WebLoginWindowContent::windowTitle(site)) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            30s);
        return found;
    }

    static WebLoginWindowContent *contentOf(QWidget *window) {
        return window ? window->findChild<WebLoginWindowContent *>() : nullptr;
    }

    // Waits until the window's browser shows a page whose address ends in `path` and has finished.
    static bool waitForPage(WebLoginWindowContent *content, const QString &path) {
        return test::waitUntil(
            [&] {
                return !content->loadingState()->isLoading() && QUrl(content->loadingState()->currentURL()).path() == path;
            },
            kPageDeadline);
    }

    // Fills in the form and sends it, as the user would.
    static void signIn(WebLoginWindowContent *content) {
        content->webView()->page()->runJavaScript(
            QStringLiteral("document.getElementById('user').value = 'me'; document.getElementById('go').click();"));
    }

    // A cookie of another host ("localhost", the other site's), set in the browser by a page of
    // that host before the login.
    void seedForeignCookie() {
        showWebLoginWindow(context(), u8("othersite"), m_site.url("/tracker", "localhost"), [](bool) {});
        QPointer<EscClosableWindow> window = waitForWindow(u8("othersite"));
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitForPage(contentOf(window), u8("/tracker")));
        ASSERT_TRUE(test::waitUntil(
            [&] {
                for (const QNetworkCookie &cookie : m_profile->cookies()) {
                    if (cookie.domain() == u8("localhost"))
                        return true;
                }
                return false;
            },
            kPageDeadline));
        window->close();
        ASSERT_TRUE(test::waitUntil([&] { return window.isNull(); }, 30s));
    }

    static void saveScreenshot(QWidget *window, const QString &name) {
        QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
        // What changed last is on the X server before it is read back.
        window->repaint();
        QApplication::processEvents();
        const QPixmap shot = window->screen()->grabWindow(window->winId());
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QStringLiteral(TARVIO_SCREENSHOT_DIR "/%1.png").arg(name)));
    }

    MembersSite m_site;
    std::unique_ptr<test::ScopedSiteRegistry> m_registry;
    std::unique_ptr<WebLoginProfile> m_profile;
};

TEST_F(WebLoginWindowTest, LoginSavesTheSiteSessionAndTheParseSendsIt) {
    seedForeignCookie();
    ASSERT_FALSE(HasFatalFailure());
    const auto manager = test::makeManager(env.services(), {.loadPersistedState = false});
    QStringList presented;
    manager->parseFlow().setWebLoginPresenter([&](const QString &site, const QString &loginUrl, std::function<void(bool)> done) {
        presented.append(site + u8(" ") + loginUrl);
        showWebLoginWindow(context(), site, loginUrl, std::move(done));
    });

    const QString page = m_site.url("/members/clip.html");
    manager->parseFlow().handleAddUrl(page, u8("manual"));
    QPointer<EscClosableWindow> window = waitForWindow(u8("membersite"));
    ASSERT_TRUE(window);
    EXPECT_EQ(presented, QStringList{u8("membersite ") + m_site.url("/login")});
    WebLoginWindowContent *content = contentOf(window);
    ASSERT_TRUE(content);
    ASSERT_TRUE(waitForPage(content, u8("/login"))) << content->loadingState()->currentURL().toStdString();
    EXPECT_EQ(content->progressText(), QString());
    saveScreenshot(window, u8("login-window"));
    EXPECT_TRUE(m_site.cookiesSentTo("/members/clip.html").isEmpty()) << "no parse before the login";

    signIn(content);
    // The window closes itself once the session is saved; the manager then parses the page.
    ASSERT_TRUE(test::waitUntil([&] { return window.isNull() || !window->isVisible(); }, kPageDeadline));
    ASSERT_TRUE(test::waitUntil([&] { return !manager->parseFlow().isParsing() && (manager->parseFlow().parsedVideoInfo() || manager->parseFlow().parseError()); },
                                kPageDeadline));
    ASSERT_TRUE(manager->parseFlow().parsedVideoInfo()) << manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
    EXPECT_EQ(manager->parseFlow().parsedVideoInfo()->siteName, u8("membersite"));

    // Only this site's cookies were kept, and only for this site.
    EXPECT_EQ(env.cookies().getCookies(u8("membersite")), (CookieMap{{u8("sid"), u8("s3cret")}, {u8("theme"), u8("dark")}}));
    EXPECT_EQ(env.cookies().allStoredSites(), QStringList{u8("membersite")});
    EXPECT_TRUE(env.cookies().hasValidSession(u8("membersite")));
    // The extractor sent them.
    const QStringList sent = m_site.cookiesSentTo("/members/clip.html");
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_TRUE(sent.last().contains(u8("sid=s3cret"))) << sent.last().toStdString();
    EXPECT_FALSE(sent.join(u8(";")).contains(u8("tracker")));
}

// Two login windows at once: the capture closes the window that captured, not the first login
// window on the screen.
TEST_F(WebLoginWindowTest, TheCaptureClosesItsOwnWindow) {
    std::vector<std::pair<QString, bool>> answers;
    showWebLoginWindow(context(), u8("othersite"), m_site.url("/welcome"),
                       [&](bool ok) { answers.emplace_back(u8("othersite"), ok); });
    QPointer<EscClosableWindow> first = waitForWindow(u8("othersite"));
    ASSERT_TRUE(first);
    showWebLoginWindow(context(), u8("membersite"), m_site.url("/login"),
                       [&](bool ok) { answers.emplace_back(u8("membersite"), ok); });
    QPointer<EscClosableWindow> second = waitForWindow(u8("membersite"));
    ASSERT_TRUE(second);
    WebLoginWindowContent *content = contentOf(second);
    ASSERT_TRUE(waitForPage(content, u8("/login")));
    signIn(content);
    ASSERT_TRUE(test::waitUntil([&] { return second.isNull(); }, kPageDeadline));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(answers, (std::vector<std::pair<QString, bool>>{{u8("membersite"), true}}));

    // Closing the other window without a session answers false, once.
    first->close();
    ASSERT_TRUE(test::waitUntil([&] { return first.isNull(); }, 30s));
    EXPECT_EQ(answers, (std::vector<std::pair<QString, bool>>{{u8("membersite"), true}, {u8("othersite"), false}}));
}

// A login whose cookies cannot be written is no success: the window says why and stays open,
// and the caller hears false.
TEST_F(WebLoginWindowTest, AFailedSaveIsReportedAsSuch) {
    // The value file's place is taken by a folder with something in it: no rename can replace it.
    const QString blocked = env.cookies().cookieDir() + u8("/membersite.json");
    ASSERT_TRUE(QDir().mkpath(blocked + u8("/inside")));
    std::vector<bool> answers;
    showWebLoginWindow(context(), u8("membersite"), m_site.url("/login"), [&](bool ok) { answers.push_back(ok); });
    QPointer<EscClosableWindow> window = waitForWindow(u8("membersite"));
    ASSERT_TRUE(window);
    WebLoginWindowContent *content = contentOf(window);
    ASSERT_TRUE(waitForPage(content, u8("/login")));
    signIn(content);
    ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }, kPageDeadline));
    EXPECT_EQ(answers, std::vector<bool>{false});
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(content->failureText().isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return !content->loadingState()->isLoading(); }, kPageDeadline));
    EXPECT_EQ(content->progressText(), QString());
    EXPECT_TRUE(content->failureText().contains(u8("membersite.json"))) << content->failureText().toStdString();
    saveScreenshot(window, u8("login-window-save-failed"));
    window->close();
    ASSERT_TRUE(test::waitUntil([&] { return window.isNull(); }, 30s));
    EXPECT_EQ(answers, std::vector<bool>{false}) << "answered once";
}

// A login address's query (one-time codes) never reaches the log; scheme, host, port and path
// do, of the page being loaded (not of the one before it).
TEST_F(WebLoginWindowTest, TheLogShowsNoQueryOfTheLoginAddress) {
    std::vector<bool> answers;
    showWebLoginWindow(context(), u8("membersite"), m_site.url("/login?otp=731905&state=abc#frag"),
                       [&](bool ok) { answers.push_back(ok); });
    QPointer<EscClosableWindow> window = waitForWindow(u8("membersite"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitForPage(contentOf(window), u8("/login")));
    const QStringList lines = env.log();
    const QString address = m_site.url("/login");
    for (const char *event : {"开始加载", "加载完成"})
        EXPECT_TRUE(lines.contains(u8("[Tarvio] 登录页") + u8(event) + u8(": ") + address))
            << event << "\n" << lines.join(u8("\n")).toStdString();
    for (const QString &line : lines) {
        EXPECT_FALSE(line.contains(u8("731905"))) << line.toStdString();
        EXPECT_FALSE(line.contains(u8("otp="))) << line.toStdString();
    }
    window->close();
    ASSERT_TRUE(test::waitUntil([&] { return window.isNull(); }, 30s));
}

// With the proxy switched off the browser goes direct even after a window that used the user's
// proxy; with it on, the browser's traffic really goes through that proxy.
TEST_F(WebLoginWindowTest, DirectModeReplacesAnEarlierProxy) {
    // A proxy that answers every request itself and notes what it was asked for.
    httplib::Server proxy;
    std::mutex lock;
    QStringList asked;
    proxy.Get(R"(.*)", [&](const httplib::Request &request, httplib::Response &response) {
        {
            std::lock_guard guard(lock);
            asked.append(QString::fromStdString(request.path));
        }
        response.set_content("<html><body>through the proxy</body></html>", "text/html");
    });
    const int proxyPort = proxy.bind_to_any_port("127.0.0.1");
    std::thread proxyThread([&] { proxy.listen_after_bind(); });
    auto stopProxy = qScopeGuard([&] {
        proxy.stop();
        proxyThread.join();
    });
    ASSERT_TRUE(test::waitUntil([&] { return proxy.is_running(); }, 10s));

    env.settings().setValue(u8("useProxy"), true);
    env.settings().setValue(u8("proxyType"), u8("https"));
    env.settings().setValue(u8("proxyServer"), u8("127.0.0.1"));
    env.settings().setValue(u8("proxyPort"), QString::number(proxyPort));
    showWebLoginWindow(context(), u8("othersite"), u8("http://other.test/login"), [](bool) {});
    QPointer<EscClosableWindow> proxied = waitForWindow(u8("othersite"));
    ASSERT_TRUE(proxied);
    ASSERT_TRUE(waitForPage(contentOf(proxied), u8("/login")));
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(asked.join(u8(" ")).contains(u8("other.test/login"))) << asked.join(u8(", ")).toStdString();
    }
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::HttpProxy);
    proxied->close();

    env.settings().setValue(u8("useProxy"), false);
    showWebLoginWindow(context(), u8("membersite"), m_site.url("/login"), [](bool) {});
    QPointer<EscClosableWindow> direct = waitForWindow(u8("membersite"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    EXPECT_TRUE(env.logContains(u8("[Tarvio] 登录窗口使用直连模式")));
    ASSERT_TRUE(waitForPage(contentOf(direct), u8("/login")));
    direct->close();
}

// The engine's own report of a network failure: it serves chrome://network-error/<code> as a
// navigation that fails with that network error, filed under the domain the engine gives it.
// A datagram too large for the path (-142, "message too long", what QUIC meets on such a path)
// and the QUIC failure it ends in (-356) switch the browser to the local CONNECT proxy and load
// the page again, once per view; any other failure only ends the loading.
TEST_F(WebLoginWindowTest, AQuicPathFailureSwitchesToTheLocalProxyOncePerView) {
    const struct {
        int code;
        bool fallsBack;
    } cases[] = {{-142, true}, {-356, true}, {-105, false}, {-324, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        const qsizetype logStart = env.log().size();
        auto linesSince = [&](const QString &start) {
            QStringList found;
            const QStringList lines = env.log();
            for (qsizetype i = logStart; i < lines.size(); ++i) {
                if (lines[i].startsWith(start))
                    found.append(lines[i]);
            }
            return found;
        };
        WebLoginLoadingState state;
        WebLoginView view(*m_profile, env.cookies(), ProxyConfig(env.services().settings, env.services().secrets),
                          QUrl(u8("chrome://network-error/%1").arg(c.code)), u8("membersite"), &state);
        view.resize(400, 300);
        view.show();
        // The first failure, and with a fallback the second one of the page loaded again.
        const qsizetype failures = c.fallsBack ? 2 : 1;
        ASSERT_TRUE(test::waitUntil(
            [&] { return linesSince(u8("[Tarvio] 登录页初始加载失败")).size() >= failures && !state.isLoading(); },
            kPageDeadline))
            << env.log().mid(logStart).join(u8("\n")).toStdString();
        const QStringList reported = linesSince(u8("[Tarvio] 登录页初始加载失败"));
        EXPECT_TRUE(reported.first().contains(u8(" code=%1 ").arg(c.code))) << reported.first().toStdString();
        EXPECT_EQ(linesSince(u8("[Tarvio] 检测到 QUIC/MTU 错误，自动切换本地TCP代理")).size(), c.fallsBack ? 1 : 0);
        EXPECT_EQ(state.estimatedProgress(), 0.0);
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        if (c.fallsBack) {
            EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
            EXPECT_EQ(proxy.hostName(), u8("127.0.0.1"));
            EXPECT_EQ(proxy.port(), platform::LocalTCPProxy::shared().ensureRunning());
            EXPECT_EQ(reported.size(), 2) << "loaded again once, not a third time";
        } else {
            EXPECT_EQ(proxy.type(), QNetworkProxy::NoProxy);
            EXPECT_EQ(reported.size(), 1);
        }
    }
}

} // namespace
} // namespace tarvio::ui
