/*
 * Tests a cookie store that keeps the values, expiries and full records of each site in files, and
 * that answers whether a session is alive and which Cookie header a URL gets. The fixture hands
 * each store a temporary folder plus callbacks that read the fixture's clock and policy table, so
 * a test can move time or change policies. A second store on the same folder plays the part of a
 * restart. Many checks read the files directly, which makes file names, formats and modes part of
 * what is tested. The later tests cover refused site keys, failed writes, privacy of the files and
 * saves from many threads.
 */
#include "storage/cookie_manager.h"
#include "support/files.h"

#include "platform/log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvio {
namespace {

using test::readFile;
using test::readText;
using test::writeFile;

// Where the test clock starts, in whole seconds since the epoch. Most dates in the tests are
// offsets from it.
constexpr qint64 kStart = 1'700'000'000;

// Without expiresAt the date is left untouched, which is how the tests build a session cookie.
// Seconds are scaled to milliseconds before the cast, so a fraction of a second is not cut off.
HTTPCookie cookie(const QString &name, const QString &value, const QString &domain = QStringLiteral(".bilibili.com"),
                  std::optional<double> expiresAt = std::nullopt, bool secure = false,
                  const QString &path = QStringLiteral("/")) {
    HTTPCookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = path;
    c.isSecure = secure;
    if (expiresAt)
        c.expiresDate = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*expiresAt * 1000.0), Qt::UTC);
    return c;
}

// lstat looks at a link itself and not at its target. A path that cannot be read gives 0, which
// differs from every mode expected in these tests. The mask drops the file type bits and keeps the
// permission bits.
mode_t modeOf(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A store on a temporary folder with a clock the test moves and a table of session policies
// standing in for the site registry.
class CookieManagerTest : public ::testing::Test {
protected:
    // sub starts with a slash and gives a case its own pair of folders in the same temporary
    // directory: "/case0" leads to /case0/data/cookies below the root.
    QString cookieDir(const QString &sub = {}) const { return m_root.path() + sub + QStringLiteral("/data/cookies"); }
    QString exportDir(const QString &sub = {}) const {
        return m_root.path() + sub + QStringLiteral("/cache/ytdlp_cookies");
    }

    // Calling this again with the same sub opens the same folders, which is how the tests model a
    // restart. Both callbacks capture the fixture, so a store must not outlive it. They are
    // installed after construction, so the constructor runs without the test clock and policies.
    std::unique_ptr<CookieManager> makeStore(const QString &sub = {}) {
        auto store = std::make_unique<CookieManager>(cookieDir(sub), exportDir(sub));
        store->setClock([this] { return QDateTime::fromMSecsSinceEpoch(m_nowMs.load(), Qt::UTC); });
        store->setSessionPolicyProvider([this](const QString &key) -> std::optional<SiteSessionPolicy> {
            const auto it = m_policies.find(key);
            if (it == m_policies.end())
                return std::nullopt;
            return it->second;
        });
        return store;
    }

    void setNow(double seconds) { m_nowMs.store(static_cast<qint64>(seconds * 1000.0)); }

    QTemporaryDir m_root;
    // Atomic so that a store used from several threads can read the clock through its callback.
    std::atomic<qint64> m_nowMs{kStart * 1000};
    // Site key to policy. A missing entry means that the site has no policy, which is not the same
    // as an entry with empty lists. The map has no lock, so it may change only while no other
    // thread is using a store.
    std::map<QString, SiteSessionPolicy> m_policies;
};

// SESSDATA both marks the login and decides when it ends. The second request domain differs from
// the one the cookies are set for, which lets the header tests tell the site's hosts from a
// cookie's own domain.
SiteSessionPolicy bilibiliPolicy() {
    SiteSessionPolicy policy;
    policy.loginCookieNames = {QStringLiteral("SESSDATA")};
    policy.criticalCookieNames = {QStringLiteral("SESSDATA")};
    policy.requestDomains = {QStringLiteral("bilibili.com"), QStringLiteral("bilivideo.com")};
    return policy;
}

TEST_F(CookieManagerTest, LoginSurvivesRestartAndExpiresByCriticalCookie) {
    ASSERT_TRUE(m_root.isValid());
    m_policies[QStringLiteral("bilibili")] = bilibiliPolicy();
    {
        // The inner block destroys this store, so everything checked below comes from a store that
        // had to read the files.
        auto store = makeStore();
        // Two cookies carry different dates, "lang" has none, "old" is ten seconds past when it is
        // saved, and the "dup" pair shares a name. A map from name to value can hold only one
        // "dup", and the later value, b, is the one expected.
        store->saveFromHTTPCookies(
            {
                cookie(QStringLiteral("SESSDATA"), QStringLiteral("s"), QStringLiteral(".bilibili.com"), kStart + 3600),
                cookie(QStringLiteral("buvid"), QStringLiteral("b"), QStringLiteral(".bilibili.com"), kStart + 7200),
                cookie(QStringLiteral("lang"), QStringLiteral("zh")),
                cookie(QStringLiteral("old"), QStringLiteral("o"), QStringLiteral(".bilibili.com"), kStart - 10),
                cookie(QStringLiteral("dup"), QStringLiteral("a"), QStringLiteral(".bilibili.com")),
                cookie(QStringLiteral("dup"), QStringLiteral("b"), QStringLiteral("www.bilibili.com")),
            },
            QStringLiteral("bilibili"));
    }

    auto store = makeStore();
    const CookieMap expected{{QStringLiteral("SESSDATA"), QStringLiteral("s")},
                             {QStringLiteral("buvid"), QStringLiteral("b")},
                             {QStringLiteral("lang"), QStringLiteral("zh")},
                             {QStringLiteral("old"), QStringLiteral("o")},
                             {QStringLiteral("dup"), QStringLiteral("b")}};
    EXPECT_EQ(store->getCookies(QStringLiteral("bilibili")), expected);
    EXPECT_EQ(store->getExpiry(QStringLiteral("bilibili")),
              QDateTime::fromSecsSinceEpoch(kStart + 7200, Qt::UTC));
    // The site's expiry is the latest date among its cookies: kStart + 7200 wins over kStart +
    // 3600. The file holds it as seconds with one decimal.
    EXPECT_EQ(readText(cookieDir() + QStringLiteral("/bilibili.expiry")), QStringLiteral("1700007200.0"));
    EXPECT_EQ(store->allStoredSites(), QStringList{QStringLiteral("bilibili")});

    // The already expired cookie keeps its value but gives no per-cookie expiry.
    const auto expiries = QJsonDocument::fromJson(readText(cookieDir() + QStringLiteral("/bilibili.expiries.json")).toUtf8());
    EXPECT_EQ(expiries.object().keys(), (QStringList{QStringLiteral("SESSDATA"), QStringLiteral("buvid")}));
    // Both "dup" records are kept, sorted by domain.
    const auto details =
        QJsonDocument::fromJson(readText(cookieDir() + QStringLiteral("/bilibili.cookie-details.json")).toUtf8()).array();
    // Six records stand against five names in the value map, because the records are not merged by
    // name.
    ASSERT_EQ(details.size(), 6);
    QStringList dupDomains;
    for (const QJsonValue &v : details) {
        if (v[QStringLiteral("name")] == QStringLiteral("dup"))
            dupDomains << v[QStringLiteral("domain")].toString();
    }
    EXPECT_EQ(dupDomains, (QStringList{QStringLiteral(".bilibili.com"), QStringLiteral("www.bilibili.com")}));

    EXPECT_FALSE(store->isExpired(QStringLiteral("bilibili")));
    EXPECT_TRUE(store->hasValidSession(QStringLiteral("bilibili")));
    // SESSDATA runs out before the site's latest expiry and decides on its own.
    setNow(kStart + 3601);
    // The clock is one second past SESSDATA's date and still 3599 seconds before the site's
    // expiry.
    EXPECT_TRUE(store->isExpired(QStringLiteral("bilibili")));
    EXPECT_FALSE(store->hasValidSession(QStringLiteral("bilibili")));
}

// A critical cookie with a known date goes before the site's expiry: with A at 1 a site expiry of
// 1800000000.0 does not help, and with B at 1800000000 a past 1600000000.0 does no harm. With no
// such date, or no policy, the site's expiry decides, and with neither the session does not
// expire. The comparison is strict: a date of 1700000000 still holds at that second and has run
// out one second later.
TEST_F(CookieManagerTest, ExpiryRules) {
    const struct {
        const char *name;
        QStringList critical; // empty: no session policy
        // Empty bytes here or in expiryText mean that the file is not written at all, which is
        // different from a file without content.
        QByteArray perCookieJson;
        QByteArray expiryText;
        double now;
        // Text that does not parse counts as no information. The past date followed by a newline
        // leaves the session alive, and the file with "soon" gives way to the site's own past
        // expiry.
        bool expired;
    } cases[] = {
        {"no expiry information", {"A"}, {}, {}, kStart, false},
        {"critical expiring this very second", {"A"}, R"({"A":1700000000})", {}, kStart, false},
        {"critical one second past", {"A"}, R"({"A":1700000000})", {}, kStart + 1, true},
        {"first critical past decides", {"A", "B"}, R"({"A":1,"B":1800000000})", "1800000000.0", kStart, true},
        {"only second critical known, future", {"A", "B"}, R"({"B":1800000000})", "1600000000.0", kStart, false},
        {"no critical known: site expiry", {"A", "B"}, R"({"C":1800000000})", "1600000000.0", kStart, true},
        {"no policy: site expiry", {}, R"({"A":1})", "1800000000.5", kStart, false},
        {"site expiry past", {}, {}, "1699999999.5", kStart, true},
        {"expiry with white space is unreadable", {}, {}, "1600000000.0\n", kStart, false},
        {"unreadable per-cookie file", {"A"}, R"({"A":"soon"})", "1600000000.0", kStart, true},
    };
    int index = 0;
    for (const auto &c : cases) {
        // A folder for each case keeps the files of earlier cases out. They are laid down before
        // the store is made, as they would be after a restart.
        const QString sub = QStringLiteral("/case%1").arg(index++);
        ASSERT_TRUE(writeFile(cookieDir(sub) + QStringLiteral("/site.json"), R"({"A":"1","B":"2"})"));
        if (!c.perCookieJson.isEmpty()) {
            ASSERT_TRUE(writeFile(cookieDir(sub) + QStringLiteral("/site.expiries.json"), c.perCookieJson));
        }
        if (!c.expiryText.isEmpty()) {
            ASSERT_TRUE(writeFile(cookieDir(sub) + QStringLiteral("/site.expiry"), c.expiryText));
        }
        m_policies.clear();
        if (!c.critical.isEmpty()) {
            SiteSessionPolicy policy;
            policy.criticalCookieNames = c.critical;
            m_policies[QStringLiteral("site")] = policy;
        }
        setNow(c.now);
        auto store = makeStore(sub);
        EXPECT_EQ(store->isExpired(QStringLiteral("site")), c.expired) << c.name;
        // A and B are both stored and the policy names nothing but critical cookies, so only
        // expiry can end the session here and the two answers must be opposites.
        EXPECT_EQ(store->hasValidSession(QStringLiteral("site")), !c.expired) << c.name;
    }
}

TEST_F(CookieManagerTest, SessionNeedsAuthenticatedNames) {
    // A session needs every name in the "all" list and at least one from the "any" list. SAPISID
    // alone fails for want of LOGIN_INFO; the two together pass although __Secure-3PAPISID is
    // absent.
    SiteSessionPolicy policy;
    policy.authAllCookieNames = {QStringLiteral("LOGIN_INFO")};
    policy.authAnyCookieNames = {QStringLiteral("SAPISID"), QStringLiteral("__Secure-3PAPISID")};
    m_policies[QStringLiteral("youtube")] = policy;
    auto store = makeStore();

    EXPECT_FALSE(store->hasValidSession(QStringLiteral("youtube")));
    store->saveCookies({{QStringLiteral("SAPISID"), QStringLiteral("x")}}, QStringLiteral("youtube"));
    EXPECT_FALSE(store->hasValidSession(QStringLiteral("youtube")));
    store->saveCookies({{QStringLiteral("SAPISID"), QStringLiteral("x")}, {QStringLiteral("LOGIN_INFO"), QStringLiteral("y")}},
                       QStringLiteral("youtube"));
    EXPECT_TRUE(store->hasValidSession(QStringLiteral("youtube")));
    // Without a policy any stored cookie is a session.
    store->saveCookies({{QStringLiteral("anything"), QStringLiteral("1")}}, QStringLiteral("other"));
    EXPECT_TRUE(store->hasValidSession(QStringLiteral("other")));

    store->clearCookies(QStringLiteral("youtube"));
    EXPECT_FALSE(store->hasValidSession(QStringLiteral("youtube")));
    // A fresh store no longer lists youtube, so clearing took the site off the disk and not just
    // out of memory.
    EXPECT_EQ(makeStore()->allStoredSites(), QStringList{QStringLiteral("other")});
}

// A second login made only of session cookies used to leave the first login's expiries in
// place, so the session counted as expired and the login prompt came back on every add.
TEST_F(CookieManagerTest, LoginOfSessionCookiesReplacesOldExpiries) {
    // With the policy the critical cookie's own date decides, without it the site's expiry does,
    // so the two passes cover both kinds of stale date.
    for (const bool withPolicy : {true, false}) {
        SCOPED_TRACE(withPolicy ? "with policy" : "without policy");
        const QString sub = withPolicy ? QStringLiteral("/policy") : QStringLiteral("/plain");
        m_policies.clear();
        if (withPolicy)
            m_policies[QStringLiteral("bilibili")] = bilibiliPolicy();
        setNow(kStart);
        auto store = makeStore(sub);
        store->saveFromHTTPCookies(
            {cookie(QStringLiteral("SESSDATA"), QStringLiteral("old"), QStringLiteral(".bilibili.com"), kStart + 60)},
            QStringLiteral("bilibili"));
        setNow(kStart + 120);
        // The first login ended at kStart + 60 and the clock stands at kStart + 120. Unless it
        // really counts as expired here, the checks after the second login would prove nothing.
        ASSERT_TRUE(store->isExpired(QStringLiteral("bilibili")));

        store->saveFromHTTPCookies({cookie(QStringLiteral("SESSDATA"), QStringLiteral("new"))}, QStringLiteral("bilibili"));
        EXPECT_FALSE(store->isExpired(QStringLiteral("bilibili")));
        EXPECT_TRUE(store->hasValidSession(QStringLiteral("bilibili")));
        EXPECT_EQ(store->getExpiry(QStringLiteral("bilibili")), std::nullopt);

        // Repeats the checks on what was written, since a store could forget the old dates in
        // memory and still leave them in the files.
        auto reloaded = makeStore(sub);
        EXPECT_FALSE(reloaded->isExpired(QStringLiteral("bilibili")));
        EXPECT_TRUE(reloaded->hasValidSession(QStringLiteral("bilibili")));
        EXPECT_EQ(reloaded->getCookies(QStringLiteral("bilibili")).value(QStringLiteral("SESSDATA")), QStringLiteral("new"));
        // With no dated cookie left the site's expiry file is gone, while the per-cookie file
        // remains as an empty object.
        EXPECT_FALSE(QFile::exists(cookieDir(sub) + QStringLiteral("/bilibili.expiry")));
        EXPECT_EQ(readText(cookieDir(sub) + QStringLiteral("/bilibili.expiries.json")), QStringLiteral("{}"));
    }
}

TEST_F(CookieManagerTest, CookieHeaderGoesOnlyToCoveredHosts) {
    m_policies[QStringLiteral("bilibili")] = bilibiliPolicy();
    m_policies[QStringLiteral("nodomains")] = SiteSessionPolicy{};
    auto store = makeStore();
    // Stored by name and value alone, so the table below depends on the site's hosts and not on
    // the domain, path or secure flag of a cookie.
    for (const char *site : {"bilibili", "vimeo", "nodomains", "a.b"})
        store->saveCookies({{QStringLiteral("k"), QStringLiteral("v")}}, QLatin1String(site));

    const struct {
        const char *site;
        const char *url;
        bool attached;
    } cases[] = {
        // Hosts the session policy covers, and look-alikes it must not.
        {"bilibili", "https://www.bilibili.com/video/BV1", true},
        {"bilibili", "https://bilibili.com/", true},
        {"bilibili", "https://WWW.BiliBili.COM/", true},
        {"bilibili", "https://upos-sz.bilivideo.com/x.m4s", true},
        {"bilibili", "https://evilbilibili.com/", false},
        {"bilibili", "https://bilibili.com.evil.net/", false},
        {"bilibili", "https://bilibili.evil.net/", false},
        {"bilibili", "https://bilibili/", false},
        {"bilibili", "file:///tmp/bilibili.com", false},
        // No policy: the key's own host and its subdomains only.
        {"vimeo", "https://vimeo/", true},
        {"vimeo", "https://player.vimeo/v", true},
        {"vimeo", "https://vimeo.com/1", false},
        {"vimeo", "https://evilvimeo/", false},
        {"vimeo", "https://vimeo.evil.net/", false},
        {"vimeo", "https://notvimeo.com/", false},
        {"a.b", "https://x.a.b/", true},
        {"a.b", "https://xa.b/", false},
        // A policy without request domains never attaches.
        {"nodomains", "https://nodomains/", false},
        {"nodomains", "https://nodomains.com/", false},
        // No stored cookies, nothing to attach.
        {"unknown", "https://unknown/", false},
    };
    for (const auto &c : cases) {
        const auto header = store->cookieHeader(QLatin1String(c.site), QUrl(QLatin1String(c.url)));
        // A URL that is not covered gives no header at all, not an empty one.
        EXPECT_EQ(header.has_value(), c.attached) << c.site << " " << c.url;
        if (c.attached) {
            EXPECT_EQ(header, QStringLiteral("k=v")) << c.url;
        }
    }
}

TEST_F(CookieManagerTest, CookieHeaderHonoursStoredRecords) {
    m_policies[QStringLiteral("bilibili")] = bilibiliPolicy();
    auto store = makeStore();
    // The "sid", "scoped" and "sub" cookies each differ from "plain" in one respect: the secure
    // flag, the path or the domain. "inject" holds a line break, which would start a new header
    // line, and it appears in none of the headers expected below.
    store->saveFromHTTPCookies(
        {
            cookie(QStringLiteral("sid"), QStringLiteral("s"), QStringLiteral(".bilibili.com"), std::nullopt, true),
            cookie(QStringLiteral("plain"), QStringLiteral("p")),
            cookie(QStringLiteral("scoped"), QStringLiteral("v"), QStringLiteral(".bilibili.com"), std::nullopt, false,
                   QStringLiteral("/video")),
            cookie(QStringLiteral("sub"), QStringLiteral("u"), QStringLiteral("space.bilibili.com")),
            cookie(QStringLiteral("inject"), QStringLiteral("a\r\nX-Evil: 1")),
        },
        QStringLiteral("bilibili"));
    // The extractor merges a session cookie that has no stored record.
    CookieMap merged = store->getCookies(QStringLiteral("bilibili"));
    merged.insert(QStringLiteral("noRecord"), QStringLiteral("n"));
    // Saving the merged map must leave the records of the other cookies in place, or the secure,
    // path and domain limits checked below would be lost.
    store->saveCookies(merged, QStringLiteral("bilibili"));

    // A cookie with a record follows its own domain, path and secure flag. One without a record
    // goes to every host the site covers, which is why noRecord alone reaches bilivideo.com. Names
    // are expected in sorted order.
    const struct {
        // The path /video covers /video and /video/BV1 but not /videos, so a match has to end at a
        // slash or at the end of the path. The domain space.bilibili.com also covers
        // a.space.bilibili.com, though it is stored without a leading dot.
        const char *url;
        const char *header;
    } cases[] = {
        {"http://www.bilibili.com/", "noRecord=n; plain=p"},
        {"https://www.bilibili.com/", "noRecord=n; plain=p; sid=s"},
        {"https://www.bilibili.com/video", "noRecord=n; plain=p; scoped=v; sid=s"},
        {"https://www.bilibili.com/video/BV1", "noRecord=n; plain=p; scoped=v; sid=s"},
        {"http://www.bilibili.com/video/BV1", "noRecord=n; plain=p; scoped=v"},
        {"https://www.bilibili.com/videos", "noRecord=n; plain=p; sid=s"},
        {"https://space.bilibili.com/1", "noRecord=n; plain=p; sid=s; sub=u"},
        {"https://a.space.bilibili.com/", "noRecord=n; plain=p; sid=s; sub=u"},
        {"https://upos.bilivideo.com/", "noRecord=n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store->cookieHeader(QStringLiteral("bilibili"), QUrl(QLatin1String(c.url))), QLatin1String(c.header))
            << c.url;
}

TEST_F(CookieManagerTest, HostileSiteKeysTouchNoFile) {
    QStringList logged;
    std::mutex logLock;
    platform::setLogSinkForTesting([&](const QString &line) {
        std::lock_guard lock(logLock);
        logged << line;
    });
    // A file just outside the cookie folder must not be readable through a key either.
    ASSERT_TRUE(writeFile(m_root.path() + QStringLiteral("/data/x.json"), R"({"stolen":"1"})"));
    auto store = makeStore();

    // Besides separators, dot names, blanks and non-ASCII letters, the list has keys that would
    // collide with the store's own files: "bilibili.expiries" plus ".json" is the per-cookie
    // expiry file of bilibili. The last key is refused at 129 characters.
    const QString hostile[] = {
        QStringLiteral("../x"),     QStringLiteral("../../etc/evil"), QStringLiteral("a/b"),
        QStringLiteral("/abs"),     QStringLiteral("."),              QStringLiteral(".."),
        QStringLiteral(".hidden"),  QString(),                        QStringLiteral("a\\b"),
        QStringLiteral("x\ny"),     QStringLiteral("a b"),            QStringLiteral("bilibili.expiries"),
        QStringLiteral("x.cookie-details"), QStringLiteral("caf\u00e9"), QString(129, QLatin1Char('a')),
    };
    for (const QString &key : hostile) {
        const std::string shown = key.toStdString();
        EXPECT_FALSE(CookieManager::isValidSiteKey(key)) << shown;
        store->saveCookies({{QStringLiteral("k"), QStringLiteral("v")}}, key);
        EXPECT_FALSE(store->saveFromHTTPCookies({cookie(QStringLiteral("k"), QStringLiteral("v"), QString(), kStart + 100)}, key))
            << shown;
        store->clearCookies(key);
        const auto exported = store->writeNetscapeCookiesFile({{QStringLiteral("k"), QStringLiteral("v")}}, key);
        // An ASSERT, because error() on the next line may be called only when there is no value.
        ASSERT_FALSE(exported.has_value()) << shown;
        EXPECT_EQ(exported.error().kind, CookieExportError::Kind::invalidSiteKey) << shown;
        EXPECT_TRUE(store->getCookies(key).isEmpty()) << shown;
        EXPECT_FALSE(store->getExpiry(key).has_value()) << shown;
        EXPECT_FALSE(store->cookieHeader(key, QUrl(QStringLiteral("https://x/"))).has_value()) << shown;
    }
    platform::setLogSinkForTesting({});

    QStringList files;
    // Hidden and System are part of the filter so that dot files and dangling links would be
    // listed too, for example one made from the key ".hidden".
    QDirIterator it(m_root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(m_root.path()).relativeFilePath(it.next());
    // The search covers the whole temporary directory, so a file written beside the cookie folder
    // through "../x" would show up as well.
    EXPECT_EQ(files, QStringList{QStringLiteral("data/x.json")});
    EXPECT_TRUE(store->allStoredSites().isEmpty());

    // Every refused save, clear and export says so, on one line each.
    EXPECT_EQ(logged.size(), std::size(hostile) * 4);
    for (const QString &line : logged) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("[Tarvio] "))) << line.toStdString();
        // The key with a newline in it would split its log line in two if it were written out raw.
        EXPECT_FALSE(line.contains(QLatin1Char('\n'))) << line.toStdString();
    }

    // The other side of the rule: dots are allowed inside a key, even two in a row as in "x..y",
    // and capitals, digits, hyphens and underscores pass too. Each key must also come back through
    // a new store.
    for (const char *key : {"bilibili", "my-site_2", "a.b", "A1", "x..y"}) {
        store->saveCookies({{QStringLiteral("k"), QStringLiteral("v")}}, QLatin1String(key));
        EXPECT_TRUE(QFile::exists(cookieDir() + QLatin1Char('/') + QLatin1String(key) + QStringLiteral(".json"))) << key;
        EXPECT_EQ(makeStore()->getCookies(QLatin1String(key)).value(QStringLiteral("k")), QStringLiteral("v")) << key;
    }
}

// A login's save says whether its files were written: one file that cannot be replaced (its
// place is taken by a folder) makes the save fail with the file's name, and the other files are
// written all the same.
TEST_F(CookieManagerTest, ALoginSaveReportsAFileItCouldNotWrite) {
    m_policies[QStringLiteral("bilibili")] = bilibiliPolicy();
    auto store = makeStore();
    const QList<HTTPCookie> login = {cookie(QStringLiteral("SESSDATA"), QStringLiteral("s"), QStringLiteral(".bilibili.com"), kStart + 100)};
    EXPECT_TRUE(store->saveFromHTTPCookies(login, QStringLiteral("bilibili")));

    // A file cannot be renamed over a folder, and since this one is not empty, a plain rmdir could
    // not clear the place either.
    ASSERT_TRUE(QDir().mkpath(cookieDir() + QStringLiteral("/other.json/inside")));
    const auto failed = store->saveFromHTTPCookies(login, QStringLiteral("other"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().contains(QStringLiteral("other.json"))) << failed.error().toStdString();
    // The records file is there although the value file failed, so one failure does not cut the
    // save short.
    EXPECT_TRUE(QFileInfo::exists(cookieDir() + QStringLiteral("/other.cookie-details.json")));
}

TEST_F(CookieManagerTest, FoldersAndFilesArePrivate) {
    // A fixed mask makes the result independent of the shell that runs the test. With 022 new
    // files would be readable by everyone, so the private modes must come from the store itself.
    const mode_t oldMask = ::umask(022);
    // What an older version left: a readable folder and readable files, and a link to a file
    // elsewhere whose mode is not ours to change.
    ASSERT_TRUE(QDir().mkpath(cookieDir()));
    ::chmod(QFile::encodeName(cookieDir()).constData(), 0755);
    ASSERT_TRUE(writeFile(cookieDir() + QStringLiteral("/old.json"), R"({"a":"b"})"));
    ::chmod(QFile::encodeName(cookieDir() + QStringLiteral("/old.json")).constData(), 0644);
    ASSERT_TRUE(writeFile(m_root.path() + QStringLiteral("/elsewhere.txt"), "x"));
    ::chmod(QFile::encodeName(m_root.path() + QStringLiteral("/elsewhere.txt")).constData(), 0644);
    ASSERT_TRUE(QFile::link(m_root.path() + QStringLiteral("/elsewhere.txt"), cookieDir() + QStringLiteral("/link.json")));

    auto store = makeStore();
    // Nothing has been saved yet, so making the store is enough to tighten the folder and the file
    // it finds there.
    EXPECT_EQ(modeOf(cookieDir()), 0700u);
    EXPECT_EQ(modeOf(cookieDir() + QStringLiteral("/old.json")), 0600u);
    // chmod follows links, so treating link.json like the other files would have changed the mode
    // of this one.
    EXPECT_EQ(modeOf(m_root.path() + QStringLiteral("/elsewhere.txt")), 0644u);

    store->saveFromHTTPCookies({cookie(QStringLiteral("SESSDATA"), QStringLiteral("s"), QStringLiteral(".bilibili.com"),
                                       kStart + 100)},
                               QStringLiteral("bilibili"));
    QStringList written;
    for (const char *suffix : {".json", ".expiry", ".expiries.json", ".cookie-details.json"}) {
        const QString path = cookieDir() + QStringLiteral("/bilibili") + QLatin1String(suffix);
        written << QFileInfo(path).fileName();
        EXPECT_EQ(modeOf(path), 0600u) << suffix;
    }
    // Nothing but the four files (no temporary files left behind).
    QStringList present = QDir(cookieDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    // These two were put there by the test itself; what remains must come from the save.
    present.removeAll(QStringLiteral("old.json"));
    present.removeAll(QStringLiteral("link.json"));
    written.sort();
    present.sort();
    EXPECT_EQ(present, written);

    const auto exported = store->writeNetscapeCookiesFile({{QStringLiteral("SESSDATA"), QStringLiteral("s")}},
                                                          QStringLiteral("bilibili"));
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // export.
    ASSERT_TRUE(exported.has_value()) << exported.error().description().toStdString();
    // The export carries cookie values as well, so its folder and file need the same private modes
    // as the store's own.
    EXPECT_EQ(modeOf(exportDir()), 0700u);
    EXPECT_EQ(modeOf(*exported), 0600u);
    ::umask(oldMask);
}

// Saves from many threads at once, while others read: every site keeps exactly what was saved,
// and the site that all threads save ends up with one whole save, the same in memory and on
// disk, not a mixture of several.
TEST_F(CookieManagerTest, ConcurrentSavesLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    auto store = makeStore();
    // Keeps the reader going until the writers have been joined.
    std::atomic<bool> writing{true};
    // Each round all writers save the shared site at the same moment.
    std::barrier roundStart(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running. The rest is shared by reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            const QString own = QStringLiteral("site-%1").arg(t);
            const QString domain = QStringLiteral("t%1.example").arg(t);
            CookieMap values;
            for (int round = 0; round < kRounds; ++round) {
                // The map gains one entry a round and is saved whole each time, so only the last
                // save holds all ten. If an earlier save ended up on disk instead, the final count
                // would be short.
                values.insert(QStringLiteral("c%1").arg(round), QStringLiteral("%1-%2").arg(t).arg(round));
                store->saveCookies(values, own);
                roundStart.arrive_and_wait();
                // The thread number goes into the owner value, the domain and the expiry, so parts
                // of two saves cannot pass for one. Thread 3 writes owner 3, domain t3.example and
                // the date kStart + 1003.
                store->saveFromHTTPCookies(
                    {cookie(QStringLiteral("owner"), QString::number(t), domain, kStart + 1000 + t),
                     cookie(QStringLiteral("round"), QString::number(round), domain)},
                    QStringLiteral("shared"));
            }
        });
    }
    // The results are thrown away. This thread is here to make reads overlap with the saves, where
    // a data race or a crash could show.
    std::thread reader([&] {
        while (writing.load()) {
            (void)store->getCookies(QStringLiteral("shared"));
            (void)store->cookieHeader(QStringLiteral("shared"), QUrl(QStringLiteral("https://shared/")));
            (void)store->isExpired(QStringLiteral("shared"));
        }
    });
    for (auto &thread : threads)
        thread.join();
    // Cleared only after the writers have finished, so that the reader covers the whole time of
    // writing; joining the reader first would never return.
    writing.store(false);
    reader.join();

    auto reloaded = makeStore();
    QStringList sites = reloaded->allStoredSites();
    // Both lists are sorted, so the test does not depend on the order in which the store names its
    // sites.
    sites.sort();
    QStringList expectedSites{QStringLiteral("shared")};
    for (int t = 0; t < kThreads; ++t) {
        expectedSites << QStringLiteral("site-%1").arg(t);
        const CookieMap values = reloaded->getCookies(QStringLiteral("site-%1").arg(t));
        ASSERT_EQ(values.size(), kRounds) << t;
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(values.value(QStringLiteral("c%1").arg(round)), QStringLiteral("%1-%2").arg(t).arg(round));
    }
    expectedSites.sort();
    EXPECT_EQ(sites, expectedSites);

    const CookieMap shared = reloaded->getCookies(QStringLiteral("shared"));
    EXPECT_EQ(shared, store->getCookies(QStringLiteral("shared")));
    // Any thread may have saved last. The winner is taken from the value map, and the expiry and
    // the records must then name the same one.
    const int owner = shared.value(QStringLiteral("owner")).toInt();
    EXPECT_EQ(reloaded->getExpiry(QStringLiteral("shared")), QDateTime::fromSecsSinceEpoch(kStart + 1000 + owner, Qt::UTC));
    const auto details =
        QJsonDocument::fromJson(readText(cookieDir() + QStringLiteral("/shared.cookie-details.json")).toUtf8()).array();
    ASSERT_EQ(details.size(), 2);
    for (const QJsonValue &record : details) {
        EXPECT_EQ(record[QStringLiteral("domain")].toString(), QStringLiteral("t%1.example").arg(owner));
        // This also compares the "round" value, so a mixture of two rounds from the same thread
        // would be noticed, which the domain alone would not show.
        EXPECT_EQ(record[QStringLiteral("value")].toString(), shared.value(record[QStringLiteral("name")].toString()));
    }
}

} // namespace
} // namespace tarvio
