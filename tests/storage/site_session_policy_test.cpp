/*
 * Checks the session rules on policies built by hand: which hosts fall under a domain list, which
 * cookie names count as signed in, and how the domain lists merge. The first two tests walk tables
 * whose failure message names the row, and the third grows one policy step by step, so its checks
 * depend on their order.
 */
#include "storage/site_session_policy.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

TEST(SiteSessionPolicy, MatchesHostOnlyOnLabelBoundaries) {
    const struct {
        const char *host;
        QStringList domains;
        bool matches;
    } cases[] = {
        {"www.bilibili.com", {"bilibili.com"}, true},
        {"bilibili.com", {"bilibili.com"}, true},
        {"Media.Alpha", {"alpha"}, true},
        {".Cookie.Alpha.", {"alpha."}, true},
        {"www.bilibili.com", {".BILIBILI.COM"}, true},
        {"a.bilivideo.com", {"bilibili.com", "bilivideo.com"}, true},
        {"evilbilibili.com", {"bilibili.com"}, false},
        {"bilibili.com.evil.net", {"bilibili.com"}, false},
        {"notalpha", {"alpha"}, false},
        {"...", {"alpha"}, false},
        {"", {""}, false},
        {"alpha", {"", "."}, false},
        {"alpha", {}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SiteSessionPolicy::matchesHost(QLatin1String(c.host), c.domains), c.matches) << c.host;
}

TEST(SiteSessionPolicy, AuthenticatedCookieNames) {
    using Names = QSet<QString>;
    const struct {
        const char *name;
        QStringList login, all, any;
        Names present;
        // One login name is enough by itself, but it can't stand in for the any list: A and L
        // present still fails when neither X nor Y is.
        bool authenticated;
    } cases[] = {
        {"all lists empty, some cookie", {}, {}, {}, {"x"}, true},
        {"all lists empty, no cookie", {}, {}, {}, {}, false},
        {"required name, empty set", {}, {"A"}, {}, {}, false},
        {"required name missing", {}, {"A"}, {}, {"B"}, false},
        {"required name present, no other rule", {}, {"A"}, {}, {"A"}, true},
        {"required and one of any", {"L"}, {"A"}, {"X", "Y"}, {"A", "Y"}, true},
        {"required but none of any", {"L"}, {"A"}, {"X", "Y"}, {"A", "L"}, false},
        {"login name present", {"L", "M"}, {}, {}, {"M"}, true},
        {"login name missing", {"L", "M"}, {}, {}, {"x"}, false},
        {"case-sensitive", {"SESSDATA"}, {}, {}, {"sessdata"}, false},
    };
    for (const auto &c : cases) {
        SiteSessionPolicy policy;
        policy.loginCookieNames = c.login;
        policy.authAllCookieNames = c.all;
        policy.authAnyCookieNames = c.any;
        EXPECT_EQ(policy.hasAuthenticatedCookieNames(c.present), c.authenticated) << c.name;
    }
}

TEST(SiteSessionPolicy, WebDataDomains) {
    SiteSessionPolicy policy;
    policy.webDataDomains = {"a"};
    policy.requestDomains = {"a", "", "b"};
    // The repeated "a" and the empty entry drop out, and first-seen order is kept.
    EXPECT_EQ(policy.effectiveWebDataDomains(), (QStringList{"a", "b"}));
    // Looser than host matching: "b" is found inside the value although it isn't the last label.
    EXPECT_TRUE(policy.matchesWebDataValue("Www.B.example"));
    EXPECT_FALSE(policy.matchesWebDataValue("zzz"));

    policy.loginDomains = {"login.c", "a"};
    // Login domains rank between the web data and request domains, even though they were assigned
    // last.
    EXPECT_EQ(policy.effectiveWebDataDomains(), (QStringList{"a", "login.c", "b"}));

    SiteSessionPolicy onlyWebData;
    onlyWebData.webDataDomains = {"w", "w"};
    EXPECT_EQ(onlyWebData.effectiveWebDataDomains(), QStringList{"w"});
}

} // namespace
} // namespace tarvio
