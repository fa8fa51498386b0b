/*
 * Checks how cookies reported in the extractor's JSON end up among a site's stored ones. The
 * parser is tested alone on single strings; the store tests pass whole JSON documents to
 * persistSessionCookies() and then look at two things, the log lines it writes and what a second
 * CookieManager reads from the same directory. Together they fix that only new or changed values
 * cause a save, and that saves made at the same time do not overwrite each other.
 */
#include "extractor/ytdlp_session_cookies.h"

#include "bridge_test_environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;

// Uses EXPECT because the function returns a value. Malformed test input is reported and then
// gives an empty object.
QJsonObject document(const char *json) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

TEST(SessionCookies, ParseSetCookieString) {
    // The separator is a semicolon followed by a space, so "a=1;b=2" and "a=1;\n b=2" each stay
    // one cookie. A piece is split at its first "=", which turns "x=y==" into a whole value;
    // surrounding blanks and quotes go, attribute names are dropped whatever their case, and a
    // piece without "=" gives nothing.
    const struct {
        const char *text;
        CookieMap expected;
    } cases[] = {
        {"sid=abc; Path=/; Domain=.example.com; Max-Age=3600; Secure; HttpOnly; pref=\"dark\"",
         {{QStringLiteral("sid"), QStringLiteral("abc")}, {QStringLiteral("pref"), QStringLiteral("dark")}}},
        {"a=1;b=2", {{QStringLiteral("a"), QStringLiteral("1;b=2")}}},
        {"token=x=y==", {{QStringLiteral("token"), QStringLiteral("x=y==")}}},
        {"a=1; a=2", {{QStringLiteral("a"), QStringLiteral("2")}}},
        {"\ta=1 ;  b=2", {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}},
        {"EXPIRES=Wed, 21 Oct 2015 07:28:00 GMT; SameSite=Lax; priority=High; Partitioned; x=\"\"q\"\"",
         {{QStringLiteral("x"), QStringLiteral("q")}}},
        {"=empty-name", {{QString(), QStringLiteral("empty-name")}}},
        {"a=1;\n b=2", {{QStringLiteral("a"), QStringLiteral("1;\n b=2")}}},
        {"123", {}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseSetCookieString(QString::fromUtf8(c.text)), c.expected) << c.text;
}

class SessionCookieStoreTest : public ::testing::Test {
protected:
    SessionCookieStoreTest()
        : store(dir.filePath(QStringLiteral("cookies")), dir.filePath(QStringLiteral("export"))) {
        // Keeps only lines that mention session cookies, so the size of `saves` tells how many
        // times something was written.
        platform::setLogSinkForTesting([this](const QString &line) {
            if (line.contains(QStringLiteral("会话 cookie")))
                saves.append(line);
        });
    }
    // The sink holds a pointer to this fixture and has to be removed before the fixture goes.
    ~SessionCookieStoreTest() override { platform::setLogSinkForTesting({}); }

    // Reads through a new manager, so a value that lives only in the memory of `store` does not
    // count as saved.
    CookieMap onDisk(const QString &site) {
        CookieManager fresh(dir.filePath(QStringLiteral("cookies")), dir.filePath(QStringLiteral("export")));
        return fresh.getCookies(site);
    }

    // Has to stay ahead of `store`, whose initialiser takes its paths from this directory; members
    // are built in the order of declaration.
    QTemporaryDir dir;
    CookieManager store;
    QStringList saves;
};

TEST_F(SessionCookieStoreTest, MergesFormatCookiesIntoTheSite) {
    store.saveCookies({{QStringLiteral("a"), QStringLiteral("1")},
                       {QStringLiteral("b"), QStringLiteral("2")},
                       {QStringLiteral("c"), QStringLiteral("3")}},
                      QStringLiteral("vimeo"));

    // Nothing to collect: numbers without "=", other types, no formats.
    for (const char *json : {R"({})", R"({"formats": [{"cookies": 123}, {"cookies": true}, {"cookies": ""}]})",
                             R"({"formats": [{"url": "x"}, "not an object"], "cookies": "z=9"})"}) {
        // In the last document "z=9" stands beside the formats and not inside one, so it is
        // ignored.
        persistSessionCookies(store, QStringLiteral("vimeo"), document(json));
        EXPECT_TRUE(saves.isEmpty()) << json;
    }

    // Values already stored: no write, no log line.
    persistSessionCookies(store, QStringLiteral("vimeo"), document(R"({"formats": [{"cookies": "a=1; b=2"}]})"));
    EXPECT_TRUE(saves.isEmpty());

    // One new name, the last format winning a name seen twice.
    persistSessionCookies(store, QStringLiteral("vimeo"),
                          document(R"({"formats": [{"cookies": "d=old"}, {"cookies": "d=4; Path=/"}]})"));
    ASSERT_EQ(saves.size(), 1);
    // The first number counts the cookies written and the last one those with a new name. "d"
    // occurs in two formats but counts once.
    EXPECT_EQ(saves[0], QStringLiteral("[Tarvio] 已保存 1 个 tarvio_helper 会话 cookie → vimeo (新增 1)"));
    EXPECT_EQ(onDisk(QStringLiteral("vimeo")).value(QStringLiteral("d")), QStringLiteral("4"));

    // A changed value: written, nothing added.
    persistSessionCookies(store, QStringLiteral("vimeo"), document(R"({"formats": [{"cookies": "a=changed"}]})"));
    ASSERT_EQ(saves.size(), 2);
    EXPECT_EQ(saves[1], QStringLiteral("[Tarvio] 已保存 1 个 tarvio_helper 会话 cookie → vimeo (新增 0)"));
    EXPECT_EQ(onDisk(QStringLiteral("vimeo")),
              (CookieMap{{QStringLiteral("a"), QStringLiteral("changed")},
                         {QStringLiteral("b"), QStringLiteral("2")},
                         {QStringLiteral("c"), QStringLiteral("3")},
                         {QStringLiteral("d"), QStringLiteral("4")}}));

    // Extractors of the 2023 releases put the cookies into the format's request headers.
    persistSessionCookies(store, QStringLiteral("vimeo"),
                          document(R"({"formats": [{"http_headers": {"User-Agent": "x", "Cookie": "e=5; f=6"}}]})"));
    // "f" is the second pair of the Cookie header, so finding it shows that the header was split
    // and not stored as one value.
    EXPECT_EQ(onDisk(QStringLiteral("vimeo")).value(QStringLiteral("f")), QStringLiteral("6"));
}

TEST_F(SessionCookieStoreTest, ConcurrentSavesOfOneSiteLoseNothing) {
    // Each thread adds its own names one parse at a time; without the read-merge-write being one
    // step per site, a merge that read before another one wrote would drop that one's cookies.
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value, because the loop changes it while the threads are running.
        threads.emplace_back([this, t] {
            for (int round = 0; round < kRounds; ++round) {
                // No two names are equal, from t0r0 to t3r39, so each lost save lowers the final
                // count.
                const QString cookie = QStringLiteral("t%1r%2=v").arg(t).arg(round);
                QJsonObject format{{QStringLiteral("cookies"), cookie}};
                persistSessionCookies(store, QStringLiteral("bilibili"),
                                      QJsonObject{{QStringLiteral("formats"), QJsonArray{format}}});
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // 4 * 40 = 160 cookies are expected, both in the shared manager and in the files.
    EXPECT_EQ(store.getCookies(QStringLiteral("bilibili")).size(), kThreads * kRounds);
    EXPECT_EQ(onDisk(QStringLiteral("bilibili")).size(), kThreads * kRounds);
}

} // namespace
} // namespace tarvio
