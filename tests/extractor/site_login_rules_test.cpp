/*
 * Checks the answers that differ from site to site: whether to ask for a login, whether a stream
 * URL has run out, and whether saved resume state must be dropped. The login tests fill a real
 * cookie store through storeCookies(), which moves the store's clock, and then ask the handlers
 * found in the registry. The stream and resume tests need no cookies and pass URLs, times and
 * sizes directly. The registry is process-wide, so each test that fills it also empties it at its
 * end.
 */
#include "extractor/bilibili_handler.h"
#include "extractor/site_handler_setup.h"
#include "extractor/site_login_rules.h"

#include "bridge_test_environment.h"
#include "site_handler_test_registry.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::BridgeTestEnvironment;
using test::ScopedSiteRegistry;

QString s(const char *text) { return QString::fromUtf8(text); }

// Expiry times and deadlines are computed from this fixed moment, and it is passed on as the
// current time, so results do not depend on when the tests run.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

// One stored cookie: its name and, for a cookie the login window captured, how many hours from
// now it expires (negative: expired by the time the question is asked).
struct StoredCookie {
    const char *name;
    // With no value the cookie is stored without an expiry, which is different from one that has
    // run out: a lone "SESSDATA" without expiry counts as a login. 240 means ten days left, -1 an
    // hour too late.
    std::optional<int> expiresInHours;
};

// Saves what a login would have captured for `site`, as seen at kNow. Cookies with an expiry go
// through the login path (with their expiry records); without any, only values are stored.
void storeCookies(CookieManager &store, const QString &site, const QList<StoredCookie> &cookies) {
    // The cases of a test share one store, so cookies of the previous case for this site would
    // otherwise decide the next one.
    store.clearCookies(site);
    QList<HTTPCookie> captured;
    CookieMap values;
    bool anyExpiry = false;
    for (const StoredCookie &cookie : cookies) {
        HTTPCookie http;
        http.name = s(cookie.name);
        http.value = s("v-") + http.name;
        http.domain = s(".example.test");
        http.path = s("/");
        if (cookie.expiresInHours) {
            // One cookie with an expiry is enough to send the whole list through the login path,
            // including cookies that have none.
            anyExpiry = true;
            // Saved two days earlier, so that a cookie that has run out by now still had time
            // left when it was saved.
            http.expiresDate = kNow.addSecs(qint64(*cookie.expiresInHours) * 3600);
        }
        captured.append(http);
        values.insert(http.name, http.value);
    }
    if (cookies.isEmpty())
        return;
    if (anyExpiry) {
        // The clock must go back before the save and forward again after it. A cookie at -1 still
        // has 47 hours left when it is saved and is an hour past its end at kNow. Values of -48 or
        // less would be expired already at the save.
        store.setClock([] { return kNow.addDays(-2); });
        store.saveFromHTTPCookies(captured, site);
    } else {
        store.saveCookies(values, site);
    }
    store.setClock([] { return kNow; });
}

TEST(SiteLoginRules, PromptFollowsTheStoredSessionOnly) {
    BridgeTestEnvironment env;
    // Declared after env and therefore destroyed before it, so the registry is emptied while the
    // environment its handlers were built on still exists.
    ScopedSiteRegistry registry(env.bridge());
    CookieManager &store = env.cookies();
    installCookieSessionPolicies(store);

    // The rows differ in which cookies make a session. Bilibili needs "SESSDATA" and xiaohongshu
    // "web_session"; for youtube "LOGIN_INFO" or "SAPISID" alone is too little, while "LOGIN_INFO"
    // with "__Secure-3PAPISID" is enough. One expired cookie can undo a session that is otherwise
    // complete: douyin with "sessionid" at 24 hours and "ttwid" at -1 prompts again.
    const struct {
        const char *site;
        QList<StoredCookie> stored;
        bool prompts;
    } cases[] = {
        {"bilibili", {}, true},
        {"bilibili", {{"buvid3", std::nullopt}, {"bili_jct", std::nullopt}}, true},
        {"bilibili", {{"SESSDATA", std::nullopt}}, false},
        {"bilibili", {{"SESSDATA", 240}, {"bili_jct", 240}}, false},
        // "bili_jct" is one of the cookies whose own expiry decides.
        {"bilibili", {{"SESSDATA", 240}, {"bili_jct", -1}}, true},
        {"bilibili", {{"SESSDATA", -1}, {"bili_jct", 240}}, true},
        {"xiaohongshu", {{"a1", std::nullopt}}, true},
        {"xiaohongshu", {{"a1", std::nullopt}, {"webId", std::nullopt}}, true},
        {"xiaohongshu", {{"web_session", std::nullopt}}, false},
        {"xiaohongshu", {{"web_session", 24}, {"a1", -2}}, true},
        {"douyin", {}, true},
        {"douyin", {{"ttwid", std::nullopt}}, true},
        {"douyin", {{"sessionid_ss", std::nullopt}}, false},
        {"douyin", {{"sessionid", 24}, {"ttwid", -1}}, true},
        {"youtube", {}, true},
        {"youtube", {{"LOGIN_INFO", std::nullopt}}, true},
        {"youtube", {{"SAPISID", std::nullopt}}, true},
        {"youtube", {{"LOGIN_INFO", std::nullopt}, {"__Secure-3PAPISID", std::nullopt}}, false},
        {"youtube", {{"LOGIN_INFO", 24}, {"SAPISID", 24}, {"SID", -1}}, true},
        // Sites without a login rule never prompt, whatever is stored.
        {"tiktok", {}, false},
        {"twitter", {{"auth_token", -1}}, false},
        {"vimeo", {}, false},
    };
    for (const auto &c : cases) {
        const QString site = s(c.site);
        SCOPED_TRACE(QStringLiteral("%1 with %2 cookie(s)").arg(site).arg(c.stored.size()).toStdString());
        storeCookies(store, site, c.stored);
        const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(site);
        ASSERT_NE(handler, nullptr);
        // What the caller hands in plays no part: only the store decides.
        EXPECT_EQ(handler->shouldPromptForLogin({}), c.prompts);
        // These names include "SESSDATA" and "web_session", which end the prompt when they are in
        // the store. The rows that expect a prompt would fail here if the argument were consulted.
        EXPECT_EQ(handler->shouldPromptForLogin({{s("SESSDATA"), s("x")},
                                                 {s("web_session"), s("x")},
                                                 {s("sessionid"), s("x")},
                                                 {s("LOGIN_INFO"), s("x")},
                                                 {s("SAPISID"), s("x")}}),
                  c.prompts);
        EXPECT_FALSE(handler->shouldAutoOpenLoginWebView({}));
        EXPECT_FALSE(handler->shouldAttemptBrowserCookiesBeforeWebLogin({}));
    }
}

TEST(SiteLoginRules, UnregisteredSiteWithUnexpiredCookiesCountsAsLoggedIn) {
    BridgeTestEnvironment env;
    VideoSiteFactory::resetForTesting();
    VideoSiteFactory::setManifestFolders(VideoSiteFactory::ManifestFolders{});
    // The registry is emptied by hand because ScopedSiteRegistry would register bilibili, and this
    // test needs the key to be unknown.
    VideoSiteFactory::setBuiltInHandlers({}, {});
    CookieManager &store = env.cookies();
    EXPECT_TRUE(shouldPromptForSiteLogin(s("bilibili"), store));
    // With bilibili registered, "buvid3" does not make a login, as a row of the previous test
    // shows. Without the site's own rule, one stored cookie that has not expired is enough.
    storeCookies(store, s("bilibili"), {{"buvid3", std::nullopt}});
    EXPECT_FALSE(shouldPromptForSiteLogin(s("bilibili"), store));
    VideoSiteFactory::resetForTesting();
}

TEST(SiteLoginRules, BilibiliStreamsExpireByDeadlineThenExpire) {
    const BridgeTestEnvironment env;
    const BilibiliHandler bilibili(env.bridge());
    const qint64 now = kNow.toSecsSinceEpoch();
    const QString past = QString::number(now - 60);
    const QString future = QString::number(now + 600);
    const QString base = s("https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/1.m4s?");
    // A readable "deadline" decides alone, so a future one wins over a past "expire". An empty or
    // unreadable one, like "soon", leaves the decision to "expire". The exact second of now
    // already counts as expired. The name is case-sensitive, the first of two deadlines counts,
    // and a URL with neither parameter does not expire.
    const struct {
        QString query;
        bool expired;
    } cases[] = {
        {"deadline=" + past + "&expire=" + future, true},
        {"deadline=" + future + "&expire=" + past, false},
        {"deadline=soon&expire=" + past, true},
        {"deadline=&expire=" + past, true},
        {"deadline=" + QString::number(now), true},
        {"deadline=" + QString::number(now) + ".5", false},
        {"Deadline=" + past, false},
        {"Deadline=" + past + "&expire=" + future, false},
        {"deadline=" + future + "&deadline=" + past, false},
        {"expire=" + past, true},
        {"expire=" + future, false},
        {"e=abc&uipk=5", false},
        {QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(bilibili.isStreamUrlExpired(base + c.query, kNow), c.expired);
    }
    // The bracket of the IPv6 host is never closed, so the URL is invalid and counts as not
    // expired, although its deadline is long past.
    EXPECT_FALSE(bilibili.isStreamUrlExpired(s("http://[::1?deadline=1"), kNow));
    // The current time by default: a deadline long gone is expired.
    EXPECT_TRUE(bilibili.isStreamUrlExpired(base + "deadline=1000"));

    // Other sites know only "expire".
    ScopedSiteRegistry registry(env.bridge());
    // The two queries are the first two rows of the table above with the answers turned round: a
    // past deadline with a future "expire" is expired for bilibili but not for these sites.
    for (const char *site : {"youtube", "tiktok", "douyin"}) {
        SCOPED_TRACE(site);
        const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(s(site));
        ASSERT_NE(handler, nullptr);
        EXPECT_FALSE(handler->isStreamUrlExpired(base + "deadline=" + past + "&expire=" + future, kNow));
        EXPECT_TRUE(handler->isStreamUrlExpired(base + "deadline=" + future + "&expire=" + past, kNow));
    }
}

TEST(SiteLoginRules, MismatchedResumeStateIsClearedOnlyWhereTheSiteSaysSo) {
    const BridgeTestEnvironment env;
    ScopedSiteRegistry registry(env.bridge());
    const QString cdn = s("https://rr3---sn-oguelnzz.googlevideo.com/videoplayback?itag=137");
    const QString other = s("https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/1.m4s");
    // Clearing needs an expected size above 0 that differs from the stored one, in either
    // direction: 1000 against 2000 and 2000 against 1000 both clear for bilibili. The host counts
    // as well, since youtube clears for its own stream host but not for the other one. Tiktok and
    // douyin keep their state despite a mismatch.
    const struct {
        const char *site;
        QString url;
        qint64 stored;
        qint64 expected;
        bool clears;
    } cases[] = {
        {"bilibili", other, 1000, 2000, true},
        {"bilibili", other, 2000, 1000, true},
        {"bilibili", cdn, 0, 2000, false},
        {"bilibili", other, 1000, 0, false},
        {"bilibili", other, 1000, 1000, false},
        {"youtube", cdn, 1000, 2000, true},
        // The stored total may be unknown (0); what counts is that it differs.
        {"youtube", cdn, 0, 2000, true},
        {"youtube", cdn, 1000, 0, false},
        {"youtube", cdn, 2000, 2000, false},
        {"youtube", other, 1000, 2000, false},
        {"tiktok", other, 1000, 2000, false},
        {"douyin", other, 1000, 2000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(s(c.site)).arg(c.stored).arg(c.expected).toStdString());
        const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(s(c.site));
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->shouldClearMismatchedResumeState(c.url, c.stored, c.expected), c.clears);
    }
}

} // namespace
} // namespace tarvio
