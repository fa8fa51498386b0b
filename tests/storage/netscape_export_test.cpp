/*
 * Tests the export of stored cookies to a Netscape cookie file, from saved records and a map of
 * current values to the exact bytes on disk. The fixture gives each test its own cookie and export
 * folders, a fixed clock and a policy table that the store consults. Further tests cover damaged
 * detail files, failed exports, logging and the cleanup of old exports. The last one hands an
 * exported file to yt-dlp and reads, from a local HTTP server, which cookies it really sent.
 */
#include "storage/cookie_manager.h"
#include "support/files.h"

#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <httplib.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace tarvio {
namespace {

using test::readFile;
using test::readText;
using test::writeFile;

// The store's fixed "now", in seconds since the epoch; expiries in the tests are offsets from it,
// so results don't depend on the real date.
constexpr qint64 kStart = 1'700'000'000;

// Builds a cookie from plain values. expiresAt is in seconds and is converted to milliseconds so
// that a fraction such as 100.9 survives into the record; without it the expiry stays unset and
// exports as 0.
HTTPCookie cookie(const QString &name, const QString &value, const QString &domain, const QString &path = QStringLiteral("/"),
                  std::optional<double> expiresAt = std::nullopt, bool secure = false, bool httpOnly = false) {
    HTTPCookie c;
    c.name = name;
    c.value = value;
    c.domain = domain;
    c.path = path;
    c.isSecure = secure;
    c.isHTTPOnly = httpOnly;
    if (expiresAt)
        c.expiresDate = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*expiresAt * 1000.0), Qt::UTC);
    return c;
}

class NetscapeExportTest : public ::testing::Test {
protected:
    QString cookieDir() const { return m_root.path() + QStringLiteral("/data/cookies"); }
    QString exportDir() const { return m_root.path() + QStringLiteral("/cache/ytdlp_cookies"); }

    // Builds a store over the fixture's folders. Files that the store should find must be written
    // to cookieDir() by the test itself.
    std::unique_ptr<CookieManager> makeStore() {
        auto store = std::make_unique<CookieManager>(cookieDir(), exportDir());
        store->setClock([] { return QDateTime::fromSecsSinceEpoch(kStart, Qt::UTC); });
        // Looks up m_policies at the time of each call, so a test may change policies after the
        // store is made. The lambda holds the fixture's pointer, so the store must not outlive the
        // fixture.
        store->setSessionPolicyProvider([this](const QString &key) -> std::optional<SiteSessionPolicy> {
            const auto it = m_policies.find(key);
            if (it == m_policies.end())
                return std::nullopt;
            return it->second;
        });
        return store;
    }

    QTemporaryDir m_root;
    std::map<QString, SiteSessionPolicy> m_policies;
};

// The value map decides what is exported, and stored records supply the attributes. SESSDATA is
// stored as "stale" but exported as "current"; storedOnly is not in the map and is left out; plain
// has no record and gets defaults.
TEST_F(NetscapeExportTest, WritesStoredRecordsAndPlainValues) {
    auto store = makeStore();
    // The records cover the awkward inputs: an empty domain and path, a carriage return in a name,
    // and a path with a newline and tabs that would forge a second line if it were written as is.
    store->saveFromHTTPCookies(
        {
            cookie(QStringLiteral("SESSDATA"), QStringLiteral("stale"), QStringLiteral("bilibili.com"), QStringLiteral("/"),
                   kStart + 100.9, true, true),
            cookie(QStringLiteral("noDomain"), QStringLiteral("e"), QString(), QString()),
            cookie(QStringLiteral("storedOnly"), QStringLiteral("o"), QStringLiteral(".bilibili.com")),
            cookie(QStringLiteral("tabbed"), QStringLiteral("t"), QStringLiteral(".bilibili.com")),
            cookie(QStringLiteral("bad\rname"), QStringLiteral("v"), QStringLiteral(".bilibili.com")),
            cookie(QStringLiteral("evilPath"), QStringLiteral("v"), QStringLiteral(".bilibili.com"),
                   QStringLiteral("/\n.evil.example\tTRUE\t/")),
        },
        QStringLiteral("bilibili"));
    // The tab in the value of "tabbed" would shift the columns, so that cookie must be missing
    // from the file, like "bad\rname" and "evilPath".
    const CookieMap values{
        {QStringLiteral("SESSDATA"), QStringLiteral("current")}, {QStringLiteral("noDomain"), QStringLiteral("e")},
        {QStringLiteral("tabbed"), QStringLiteral("x\ty")},      {QStringLiteral("bad\rname"), QStringLiteral("v")},
        {QStringLiteral("evilPath"), QStringLiteral("v")},       {QStringLiteral("plain"), QStringLiteral("p")},
    };
    const QString header = QStringLiteral("# Netscape HTTP Cookie File\n# Tarvio cookie export\n");

    const struct {
        const char *name;
        std::optional<QString> exportDomain; // nothing: no session policy
        QString plainDomain;
    } cases[] = {
        {"no policy", std::nullopt, QStringLiteral(".bilibili.com")},
        {"policy export domain", QStringLiteral(".bili.example"), QStringLiteral(".bili.example")},
    };
    for (const auto &c : cases) {
        // Starts each case without policies, so the first one tests the built-in domain.
        m_policies.clear();
        if (c.exportDomain) {
            SiteSessionPolicy policy;
            policy.cookieExportDomain = c.exportDomain;
            m_policies[QStringLiteral("bilibili")] = policy;
        }
        const auto path = store->writeNetscapeCookiesFile(values, QStringLiteral("bilibili"));
        ASSERT_TRUE(path.has_value()) << path.error().description().toStdString();
        // The policy's export domain changes just the line without a record; SESSDATA keeps its
        // own domain. Its expiry, kStart + 100.9, is cut to 1700000100, and HttpOnly shows as a
        // prefix on the domain. The record without a domain is written under ".invalid".
        QStringList lines{
            QStringLiteral(".invalid\tTRUE\t/\tFALSE\t0\tnoDomain\te"),
            c.plainDomain + QStringLiteral("\tTRUE\t/\tFALSE\t0\tplain\tp"),
            QStringLiteral("#HttpOnly_.bilibili.com\tTRUE\t/\tTRUE\t1700000100\tSESSDATA\tcurrent"),
        };
        // The lines are joined without a newline after the last one, so the comparison also fixes
        // how the file ends.
        EXPECT_EQ(readText(*path), header + lines.join(QLatin1Char('\n'))) << c.name;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^bilibili_netscape_[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.txt$"))
                        .match(QFileInfo(*path).fileName())
                        .hasMatch())
            << QFileInfo(*path).fileName().toStdString();
    }
    // Hidden files are listed too, so a temporary file left behind by an export would raise the
    // count above two.
    EXPECT_EQ(QDir(exportDir()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "one new file per export";
}

TEST_F(NetscapeExportTest, PlainValuesWithoutUsableRecords) {
    // Per-cookie expiries, and a detail file that fails to decode (a record lacks "isSecure"),
    // which counts as no detail file at all.
    ASSERT_TRUE(writeFile(cookieDir() + QStringLiteral("/acfun.expiries.json"), R"({"tok":1700000500.7})"));
    // If this record were used, the line for "tok" would carry ".acfun.example" and "/p". The
    // expected text has the site's default domain and "/" instead, while the expiry still comes
    // from the separate expiries file, cut from 1700000500.7 to 1700000500.
    ASSERT_TRUE(writeFile(cookieDir() + QStringLiteral("/acfun.cookie-details.json"),
                          R"([{"name":"tok","value":"old","domain":".acfun.example","path":"/p","isHTTPOnly":false}])"));
    auto store = makeStore();
    const auto path = store->writeNetscapeCookiesFile(
        {{QStringLiteral("tok"), QStringLiteral("t")}, {QStringLiteral("other"), QStringLiteral("o")}},
        QStringLiteral("acfun"));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(readText(*path), QStringLiteral("# Netscape HTTP Cookie File\n# Tarvio cookie export\n"
                                              ".acfun.com\tTRUE\t/\tFALSE\t0\tother\to\n"
                                              ".acfun.com\tTRUE\t/\tFALSE\t1700000500\ttok\tt"));
}

// Separates three outcomes: no cookies at all is an error, cookies that are all skipped still give
// a file, and a blocked folder is a file system error.
TEST_F(NetscapeExportTest, EmptyAndUnwritableExports) {
    QStringList logged;
    // The sink writes to a local list by reference, so it has to be removed before this test ends.
    platform::setLogSinkForTesting([&](const QString &line) { logged << line; });
    auto store = makeStore();

    const auto empty = store->writeNetscapeCookiesFile({}, QStringLiteral("youtube"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, CookieExportError::Kind::noCookies);
    EXPECT_EQ(empty.error().description(), QStringLiteral("无 Cookie 可导出"));
    // An empty export fails before it touches the disk.
    EXPECT_FALSE(QFileInfo::exists(exportDir()));
    EXPECT_TRUE(logged.isEmpty());

    // Every record skipped: the file is exactly the two header lines.
    const auto skipped = store->writeNetscapeCookiesFile({{QStringLiteral("a"), QStringLiteral("x\ny")}},
                                                         QStringLiteral("bilibili"));
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(readText(*skipped), QStringLiteral("# Netscape HTTP Cookie File\n# Tarvio cookie export"));

    // Names only, never values.
    const auto youtube = store->writeNetscapeCookiesFile(
        {{QStringLiteral("SAPISID"), QStringLiteral("secret1")}, {QStringLiteral("HSID"), QStringLiteral("secret2")}},
        QStringLiteral("youtube"));
    ASSERT_TRUE(youtube.has_value());
    platform::setLogSinkForTesting({});
    // Comparing the whole list also shows that the bilibili export above logged nothing.
    EXPECT_EQ(logged, QStringList{QStringLiteral(
                          "[Tarvio] YouTube cookie 字段检查: LOGIN_INFO=no SAPISID=yes __Secure-1PAPISID=no "
                          "__Secure-3PAPISID=no SID=no __Secure-1PSID=no __Secure-3PSID=no HSID=yes SSID=no total=2")});

    // The export folder's place is taken by a file.
    QFile::remove(*skipped);
    QFile::remove(*youtube);
    // The folder must be gone before a plain file can take its path; the next export then has
    // nowhere to write.
    ASSERT_TRUE(QDir(exportDir()).removeRecursively());
    ASSERT_TRUE(writeFile(exportDir(), "not a folder"));
    const auto blocked = store->writeNetscapeCookiesFile({{QStringLiteral("a"), QStringLiteral("b")}},
                                                         QStringLiteral("bilibili"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, CookieExportError::Kind::fileSystem);
    EXPECT_FALSE(blocked.error().description().isEmpty());
}

// Cleanup goes by file name: a finished export and a hidden one with an extra suffix are removed,
// while an unrelated file in the same folder stays.
TEST_F(NetscapeExportTest, StaleExportsAreRemovedAtStart) {
    ASSERT_TRUE(writeFile(exportDir() + QStringLiteral("/bilibili_netscape_0D3E3A54-5C1A-4B4B-9E39-0E1B2C3D4E5F.txt"), "# old"));
    ASSERT_TRUE(writeFile(exportDir() + QStringLiteral("/.youtube_netscape_0D3E3A54-5C1A-4B4B-9E39-0E1B2C3D4E5F.txt.Ab12Cd"), "#"));
    ASSERT_TRUE(writeFile(exportDir() + QStringLiteral("/notes.txt"), "not ours"));
    auto store = makeStore();
    store->removeStaleExportedCookieFiles();
    EXPECT_EQ(QDir(exportDir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("notes.txt")});
    // By now the folder must also be closed to group and others, since exports hold cookie values.
    EXPECT_FALSE(QFileInfo(exportDir()).permissions().testAnyFlags(QFileDevice::ReadOther | QFileDevice::ReadGroup));
}

// A tiny page on 127.0.0.1 that remembers the Cookie header of every request.
class CookieRecordingServer {
public:
    CookieRecordingServer() {
        // The pattern matches any path. The page offers no media on purpose: the request's header
        // is what counts, not a successful extraction.
        m_server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            {
                // Handlers run on the server's own threads while the test reads the list from
                // another, so both sides take the lock.
                std::lock_guard lock(m_lock);
                m_cookieHeaders.push_back(request.get_header_value("Cookie"));
            }
            response.set_content("<html><head><title>nothing here</title></head><body>no media</body></html>",
                                 "text/html");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // The socket listens from bind on, so requests wait in its backlog until the loop runs.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~CookieRecordingServer() {
        // stop() makes listen_after_bind return; joining first would wait forever, and destroying
        // a joinable thread would end the process.
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    // Returns a copy made under the lock, so the caller can read it while requests still arrive.
    std::vector<std::string> cookieHeaders() {
        std::lock_guard lock(m_lock);
        return m_cookieHeaders;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_cookieHeaders;
};

// The real extractor reads the exported file and sends what a browser would send to the page.
TEST_F(NetscapeExportTest, ExtractorSendsExportedCookies) {
    const QString ytdlp = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    ASSERT_FALSE(ytdlp.isEmpty()) << "yt-dlp is not installed";
    CookieRecordingServer server;
    ASSERT_GT(server.port(), 0);

    // The extractor judges expiry by the real clock.
    const double future = static_cast<double>(QDateTime::currentSecsSinceEpoch() + 86400);
    SiteSessionPolicy policy;
    policy.cookieExportDomain = QStringLiteral("127.0.0.1");
    m_policies[QStringLiteral("local")] = policy;
    // Built by hand and not with makeStore(), whose fixed clock would disagree with the real one
    // used here.
    auto store = std::make_unique<CookieManager>(cookieDir(), exportDir());
    store->setSessionPolicyProvider([this](const QString &key) -> std::optional<SiteSessionPolicy> {
        return m_policies.count(key) ? std::optional(m_policies.at(key)) : std::nullopt;
    });
    store->saveFromHTTPCookies(
        {
            cookie(QStringLiteral("sid"), QStringLiteral("s1"), QStringLiteral("127.0.0.1"), QStringLiteral("/"), future,
                   false, true),
            cookie(QStringLiteral("lang"), QStringLiteral("zh"), QStringLiteral(".127.0.0.1")),
            cookie(QStringLiteral("secureOnly"), QStringLiteral("x"), QStringLiteral("127.0.0.1"), QStringLiteral("/"),
                   future, true),
            cookie(QStringLiteral("elsewhere"), QStringLiteral("x"), QStringLiteral("127.0.0.1"),
                   QStringLiteral("/other")),
            cookie(QStringLiteral("foreign"), QStringLiteral("x"), QStringLiteral("example.invalid")),
        },
        QStringLiteral("local"));
    CookieMap values = store->getCookies(QStringLiteral("local"));
    values.insert(QStringLiteral("plain"), QStringLiteral("p"));
    const auto path = store->writeNetscapeCookiesFile(values, QStringLiteral("local"));
    ASSERT_TRUE(path.has_value()) << path.error().description().toStdString();

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A proxy from the caller's environment could divert the request away from the local server.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"})
        env.remove(QLatin1String(name));
    // Points home, configuration and cache at an empty folder, so the user's own yt-dlp setup
    // can't influence the result.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home.path());
    const QString url = QStringLiteral("http://127.0.0.1:%1/page").arg(server.port());
    process.start(ytdlp, {QStringLiteral("--cookies"), *path, QStringLiteral("--no-config"), QStringLiteral("--ignore-config"),
                          QStringLiteral("--no-cache-dir"), QStringLiteral("--socket-timeout"), QStringLiteral("10"),
                          QStringLiteral("-j"), url});
    ASSERT_TRUE(process.waitForStarted(10'000));
    // The result is kept and asserted after the kill below, so a hung process is ended before the
    // test returns. The exit code goes unchecked, because a page without media is expected to make
    // yt-dlp fail.
    const bool finished = process.waitForFinished(120'000);
    if (!finished)
        process.kill(), process.waitForFinished(5'000);
    ASSERT_TRUE(finished) << "yt-dlp did not finish";

    const auto headers = server.cookieHeaders();
    ASSERT_FALSE(headers.empty()) << process.readAllStandardError().toStdString();
    std::map<std::string, std::string> received;
    // Takes the first request's header apart, for example "sid=s1; lang=zh", into a map, so the
    // order in which cookies were sent doesn't matter.
    for (const QString &pair : QString::fromStdString(headers.front()).split(QStringLiteral("; "))) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        // Splits at the first "=", so a value may contain more of them. A part without "=" is kept
        // whole as a name with an empty value, since left(-1) returns the full string.
        received[pair.left(eq).toStdString()] = eq < 0 ? std::string() : pair.mid(eq + 1).toStdString();
    }
    const std::map<std::string, std::string> expected{{"lang", "zh"}, {"plain", "p"}, {"sid", "s1"}};
    EXPECT_EQ(received, expected) << headers.front();
}

} // namespace
} // namespace tarvio
