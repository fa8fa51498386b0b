// The bridge against the real extractor (the build links the system's yt-dlp as the resources'
// Bin/tarvio_helper), offline: every page and stream comes from a server on 127.0.0.1, and the
// media are made at test time by the real ffmpeg.
#include "extractor/ytdlp_json_bridge.h"

#include "extractor/ytdlp_invocation.h"

#include "real_extractor_fixture.h"
#include "storage/localization.h"
#include "storage/scoped_env.h"
#include "support/files.h"
#include "support/loopback_ports.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;
using test::BridgeTestEnvironment;
using test::ProgressLog;
using test::RealExtractorMediaTest;
using test::RealExtractorTest;

QString s(const char *text) { return QString::fromUtf8(text); }

TEST_F(RealExtractorMediaTest, LocalMediaAndPagesMapOntoTheMediaModel) {
    // Makes sure the generated playlist really is encrypted. Without this the AES case below could
    // pass on a plain playlist and would only repeat the /hls/ case.
    QFile aesPlaylist(s_media->filePath(s("aes/index.m3u8")));
    ASSERT_TRUE(aesPlaylist.open(QIODevice::ReadOnly));
    ASSERT_TRUE(aesPlaylist.readAll().contains("#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\""));
    test::TestHttpServer server;
    serveMedia(server);
    ASSERT_TRUE(server.start());
    // Builds absolute addresses from the running server, so that expectations carry the same host
    // and port as the page handed to the parser. The server has to be started before this is
    // called.
    const auto url = [&](const char *path) { return server.url(s(path)).toString(); };

    using Check = std::function<void(const SiteExtractionResult &)>;
    // Uses EXPECT because an ASSERT needs a function returning void. A result that is not a single
    // medium gives an empty list, and the size assertion in the calling check then fails before an
    // element is read.
    const auto formatsOf = [](const SiteExtractionResult &result) {
        const NormalizedMediaDescriptor *media = mediaDescriptor(result);
        EXPECT_NE(media, nullptr);
        return media ? media->parsedVideoInfo.formats : QList<VideoStreamFormat>{};
    };
    // Makes one check for both the plain and the encrypted playlist, which must map alike. The
    // path is captured by value because the parameter is gone by the time the check runs in the
    // loop below.
    const auto hlsPlaylist = [&](const char *path) -> Check {
        return [&, path](const SiteExtractionResult &result) {
            const QList<VideoStreamFormat> formats = formatsOf(result);
            ASSERT_EQ(formats.size(), 1);
            const VideoStreamFormat &f = formats[0];
            EXPECT_EQ(f.streamingProtocol, StreamingProtocol::hlsManifest);
            EXPECT_EQ(f.manifestSource, s("m3u8_native"));
            EXPECT_EQ(f.url, url(path));
            // The page given to the parser is itself the media playlist, so both fields hold the
            // same address. In the master case below they both name the variant instead.
            EXPECT_EQ(f.hlsMediaPlaylistUrl, url(path));
            EXPECT_EQ(f.container, s("mp4"));
            // No codecs in a plain playlist: unknown, so the stream counts as video and sound.
            EXPECT_TRUE(f.hasVideo);
            EXPECT_TRUE(f.hasAudio);
        };
    };

    const struct {
        const char *path;
        Check check;
    } cases[] = {
        {"/v.mp4",
         [&](const SiteExtractionResult &result) {
             const ParsedVideoInfo &info = mediaDescriptor(result)->parsedVideoInfo;
             // A bare file has no title of its own, so the file name without its extension serves
             // as both id and title: /v.mp4 gives "v".
             EXPECT_EQ(info.videoId, s("v"));
             EXPECT_EQ(info.title, s("v"));
             EXPECT_EQ(info.extractorKey, s("Generic"));
             EXPECT_EQ(info.pageUrl, url("/v.mp4"));
             ASSERT_EQ(info.formats.size(), 1);
             const VideoStreamFormat &f = info.formats[0];
             EXPECT_EQ(f.streamingProtocol, StreamingProtocol::progressive);
             EXPECT_EQ(f.manifestSource, s("http"));
             EXPECT_EQ(f.container, s("mp4"));
             EXPECT_EQ(f.mimeType, s("video/mp4"));
             EXPECT_EQ(f.url, url("/v.mp4"));
             EXPECT_TRUE(f.hasVideo);
             EXPECT_TRUE(f.hasAudio);
             // The HLS and DASH fields stay empty for a plain download; a value here would
             // describe the file as a playlist or a list of segments.
             EXPECT_FALSE(f.hlsMediaPlaylistUrl.has_value());
             EXPECT_FALSE(f.dashFragments.has_value());
             // Compares only the first three characters: an object is opened and its first key
             // begins with an underscore.
             EXPECT_TRUE(info.metaJson.startsWith(s("{\"_")));
         }},
        {"/hls/index.m3u8", hlsPlaylist("/hls/index.m3u8")},
        {"/aes/index.m3u8", hlsPlaylist("/aes/index.m3u8")},
        {"/master/master.m3u8",
         [&](const SiteExtractionResult &result) {
             const QList<VideoStreamFormat> formats = formatsOf(result);
             ASSERT_EQ(formats.size(), 2);
             // Keyed by width so that the test does not depend on the order of the variants. A
             // format without a width lands under 0 and fails the key check.
             QMap<int, VideoStreamFormat> byWidth;
             for (const VideoStreamFormat &f : formats)
                 byWidth.insert(f.width.value_or(0), f);
             // QMap returns its keys in ascending order, so this one comparison covers missing,
             // duplicate and wrong widths. It has to be fatal, because operator[] below would
             // quietly insert an empty format for a key that is absent.
             ASSERT_EQ(byWidth.keys(), (QList<int>{32, 64}));
             EXPECT_EQ(byWidth[32].height, 24);
             EXPECT_EQ(byWidth[64].height, 48);
             // The 32x24 variant is v1 and the 64x48 one is v0, so sizes paired with the wrong
             // playlists would show here.
             EXPECT_EQ(byWidth[32].url, url("/master/v1.m3u8"));
             EXPECT_EQ(byWidth[64].url, url("/master/v0.m3u8"));
             for (const VideoStreamFormat &f : formats) {
                 EXPECT_EQ(f.streamingProtocol, StreamingProtocol::hlsManifest);
                 // Each variant points at its own media playlist and not at the master that lists
                 // it.
                 EXPECT_EQ(f.hlsMediaPlaylistUrl, f.url);
                 EXPECT_TRUE(f.codec.startsWith(s("avc1."))) << f.codec.toStdString();
                 EXPECT_TRUE(f.acodec.value_or(QString()).startsWith(s("mp4a.")));
                 EXPECT_GT(f.bitrate, 0);
             }
         }},
        {"/dash/manifest.mpd",
         [&](const SiteExtractionResult &result) {
             const QList<VideoStreamFormat> formats = formatsOf(result);
             ASSERT_EQ(formats.size(), 2);
             // Counts formats that carry exactly one kind of stream. One with both kinds, or with
             // neither, raises no counter, so the totals after the loop expose it.
             int videos = 0;
             int audios = 0;
             for (const VideoStreamFormat &f : formats) {
                 EXPECT_EQ(f.streamingProtocol, StreamingProtocol::dashSegments);
                 EXPECT_EQ(f.manifestSource, s("http_dash_segments"));
                 // The format keeps the manifest's address, while its fragments carry paths
                 // relative to the base: /dash/ followed by a name starting with init-stream.
                 EXPECT_EQ(f.url, url("/dash/manifest.mpd"));
                 EXPECT_EQ(f.dashFragmentBaseUrl, url("/dash/"));
                 ASSERT_TRUE(f.dashFragments.has_value());
                 // The init segment first, then the media segments (about one a second).
                 ASSERT_GE(f.dashFragments->size(), 3);
                 EXPECT_TRUE(f.dashFragments->at(0).path.value_or(QString()).startsWith(s("init-stream")));
                 // The init segment holds set-up data and no media time, so its duration must be
                 // absent and not zero.
                 EXPECT_FALSE(f.dashFragments->at(0).duration.has_value());
                 EXPECT_TRUE(f.dashFragments->at(1).path.value_or(QString()).startsWith(s("chunk-stream")));
                 // A missing duration becomes 0 here and fails as well, so the check covers both
                 // presence and a positive value.
                 EXPECT_GT(f.dashFragments->at(1).duration.value_or(0), 0);
                 if (f.hasVideo && !f.hasAudio) {
                     ++videos;
                     EXPECT_EQ(f.width, 64);
                     EXPECT_EQ(f.height, 48);
                     EXPECT_EQ(f.container, s("mp4"));
                     // A stream known to have no sound says "none" explicitly. The plain HLS
                     // playlists above have unknown codecs, and those count as video and sound.
                     EXPECT_EQ(f.acodec, s("none"));
                 } else if (f.hasAudio && !f.hasVideo) {
                     ++audios;
                     EXPECT_EQ(f.container, s("m4a"));
                     EXPECT_EQ(f.asr, 44100);
                 }
             }
             EXPECT_EQ(videos, 1);
             EXPECT_EQ(audios, 1);
         }},
        {"/one.html",
         [&](const SiteExtractionResult &result) {
             const ParsedVideoInfo &info = mediaDescriptor(result)->parsedVideoInfo;
             // Only the beginning is compared, which leaves room for text the extractor may put
             // after the page's own title.
             EXPECT_TRUE(info.title.startsWith(s("One clip"))) << info.title.toStdString();
             // The page stays the page: pageUrl names the HTML document although the only format
             // points at the clip embedded in it.
             EXPECT_EQ(info.pageUrl, url("/one.html"));
             ASSERT_EQ(info.formats.size(), 1);
             EXPECT_EQ(info.formats[0].url, url("/v.mp4"));
             EXPECT_EQ(info.formats[0].streamingProtocol, StreamingProtocol::progressive);
         }},
        {"/two.html",
         [&](const SiteExtractionResult &result) {
             const NormalizedCollectionDescriptor *collection = collectionDescriptor(result);
             ASSERT_NE(collection, nullptr);
             EXPECT_EQ(collection->kind, SiteCollectionKind::playlist);
             EXPECT_EQ(collection->title, s("Two clips"));
             EXPECT_EQ(collection->pageURL, url("/two.html"));
             QStringList urls;
             for (const SiteCollectionEntry &entry : collection->entries)
                 urls.append(entry.url);
             // Comparing lists also fixes the order of the entries: the progressive clip first,
             // then the HLS one.
             EXPECT_EQ(urls, (QStringList{url("/v.mp4"), url("/hls/index.m3u8")}));
             EXPECT_TRUE(collection->allowsImport);
             EXPECT_TRUE(collection->warnings.isEmpty());
         }},
    };
    // An ASSERT inside a check leaves only that check, and the loop goes on with the next row. An
    // ASSERT in the loop body ends the whole test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ProgressLog progress;
        const QString page = url(c.path);
        const SiteRouteMatch route{s("generic"), s("generic"), page, std::nullopt};
        const auto result =
            parseResult(env.bridge(), s("generic"), page, {}, route, std::nullopt, nullptr, progress.callback());
        ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
        EXPECT_EQ(siteKeyOf(*result), s("generic"));
        c.check(*result);
        // Looks after every parse, so a leftover temporary file is reported under the row that
        // left it. The filter matches "tarvio-" anywhere in a name.
        EXPECT_TRUE(env.tmpFiles().filter(s("tarvio-")).isEmpty());
    }
}

// A page that answers only a request carrying the cookie letmein=yes, and then sets a fresh
// session cookie; 403 otherwise. Records which requests carried the cookie.
class GatedPageServer {
public:
    // Binding happens before the thread starts, so the port is known to url() once the constructor
    // returns. The wait for is_running(), at most ten seconds, keeps a test from asking before the
    // server listens.
    GatedPageServer() {
        m_server.Get("/gated.html", [this](const httplib::Request &request, httplib::Response &response) {
            const std::string cookie = request.get_header_value("Cookie");
            // Looks for the pair inside the whole header, since other cookies may be sent along
            // with it.
            const bool allowed = cookie.find("letmein=yes") != std::string::npos;
            {
                // Records before deciding the answer, so refused requests are counted too. The
                // handler runs on the server's threads while the test reads the list, hence the
                // lock, which the inner block releases before the response is built.
                std::lock_guard guard(m_lock);
                m_requests.push_back(allowed);
            }
            if (!allowed) {
                response.status = 403;
                response.set_content("forbidden", "text/plain");
                return;
            }
            // Has no expiry, which makes it a session cookie. The tests look for it afterwards
            // among the site's stored cookies.
            response.set_header("Set-Cookie", "fresh=1; Path=/");
            response.set_content("<html><head><title>Members only</title></head><body>"
                                 "<video src=\"/clip.mp4\"></video></body></html>",
                                 "text/html; charset=utf-8");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~GatedPageServer() {
        // stop() makes listen_after_bind() return, without which the join would wait forever.
        // After the join no handler can touch the lock or the list while the members are
        // destroyed.
        m_server.stop();
        m_thread.join();
    }
    [[nodiscard]] QString url() const { return s("http://127.0.0.1:%1/gated.html").arg(m_port); }
    // For each request so far: whether it carried the cookie.
    [[nodiscard]] std::vector<bool> requests() {
        // Returns a copy made under the lock, so the caller can compare it while the server is
        // still running.
        std::lock_guard guard(m_lock);
        return m_requests;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    // In order of arrival, for /gated.html only; a request for the clip named in the page is not
    // recorded. Guarded by m_lock.
    std::vector<bool> m_requests;
};

// A Firefox profile whose cookies.sqlite holds letmein=yes for 127.0.0.1, as Firefox keeps it.
void writeFirefoxProfile(const QString &home) {
    const QString profile = home + s("/.mozilla/firefox/t3st.default-release");
    ASSERT_TRUE(QDir().mkpath(profile));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(profile + s("/cookies.sqlite")).constData(), &db), SQLITE_OK);
    // Closes the database on every way out of the function, including a failed assertion below.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, &sqlite3_close);
    // The expiry lies far ahead, so the cookie does not lapse, and isSecure is 0 because the page
    // is served over plain HTTP, where a secure cookie would be withheld.
    const char *sql =
        "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, "
        "value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
        "isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
        "rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0, "
        "CONSTRAINT moz_uniqueid UNIQUE (name, host, path, originAttributes));"
        "INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly) "
        "VALUES ('letmein', 'yes', '127.0.0.1', '/', 4102444800, 1700000000000000, 1700000000000000, 0, 0);";
    char *error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

TEST_F(RealExtractorTest, RefusedPageIsRetriedWithFirefoxCookiesOnlyForSitesWithKeywords) {
    GatedPageServer server;
    writeFirefoxProfile(env.home());
    // A failed ASSERT inside writeFirefoxProfile() only returns from that function, so the result
    // is checked here. A list of exactly one browser also means the retry below has a single
    // source to try.
    ASSERT_EQ(preferredBrowserCookieSources(env.home()), QStringList{s("firefox")});
    // The extractor finds the browser's profile under its own HOME.
    ScopedEnv home;
    home.set("HOME", env.home());

    // "vimeo" has no retry keywords: the refusal is the answer.
    ProgressLog vimeoProgress;
    auto result = parseResult(env.bridge(), s("vimeo"), server.url(), {}, std::nullopt, std::nullopt, nullptr,
                              vimeoProgress.callback());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.startsWith(s("tarvio_helper 解析失败: ")));
    EXPECT_TRUE(result.error().message.contains(s("403"))) << result.error().message.toStdString();
    // One request without the cookie: the page was neither asked for a second time nor shown
    // Firefox's cookie.
    EXPECT_EQ(server.requests(), std::vector<bool>{false});
    // No step of a retry with the browser's cookies.
    const QString label = siteDisplayName(s("vimeo"));
    for (const QString &text : vimeoProgress.snapshot()) {
        EXPECT_NE(text, L(s("parse.step.loginRefused")).arg(label));
        EXPECT_NE(text, L(s("parse.step.builtInCookiesInvalid")).arg(label));
        // The browser's name is not known here, so only the text before %2 is compared, with the
        // label filled in. A template "A %1 B %2 C" is cut to "A %1 B ", which matches whichever
        // browser would have been named.
        EXPECT_FALSE(text.startsWith(L(s("parse.step.tryBrowserCookies")).section(s("%2"), 0, 0).arg(label))) << text.toStdString();
    }

    // "bilibili" retries on "403": the second run reads Firefox's store and gets in.
    ProgressLog progress;
    result = parseResult(env.bridge(), s("bilibili"), server.url(), {}, std::nullopt, std::nullopt, nullptr,
                         progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
    const NormalizedMediaDescriptor *media = mediaDescriptor(*result);
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->parsedVideoInfo.title.startsWith(s("Members only")));
    // The server's list still holds the vimeo request. The first false is that one, the second is
    // bilibili's run without cookies, and the true is the run with Firefox's.
    EXPECT_EQ(server.requests(), (std::vector<bool>{false, false, true}));
    const QStringList texts = progress.snapshot();
    const qsizetype refused = texts.indexOf(L(QStringLiteral("parse.step.loginRefused")).arg(QStringLiteral("Bilibili")));
    ASSERT_GE(refused, 0);
    // The step naming Firefox must follow the refusal directly, with no other step reported
    // between them.
    EXPECT_EQ(texts.indexOf(L(QStringLiteral("parse.step.tryBrowserCookies")).arg(QStringLiteral("Bilibili"), QStringLiteral("Firefox"))), refused + 1);
    // The session cookies the extractor reported with the format are kept for the site.
    EXPECT_EQ(env.cookies().getCookies(s("bilibili")),
              (CookieMap{{s("fresh"), s("1")}, {s("letmein"), s("yes")}}));
}

TEST_F(RealExtractorTest, StoredCookiesReachTheExtractorAndNewOnesAreKept) {
    GatedPageServer server;
    // The cookie is stored for "vimeo", a site whose refusal is not retried with a browser's
    // cookies. The single accepted request below can therefore only be due to the stored cookie.
    env.cookies().saveFromHTTPCookies({HTTPCookie{s("letmein"), s("yes"), s("127.0.0.1"), s("/")}}, s("vimeo"));
    const CookieMap stored = env.cookies().getCookies(s("vimeo"));
    const auto result =
        parseResult(env.bridge(), s("vimeo"), server.url(), stored, std::nullopt, std::nullopt, nullptr, {});
    ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
    EXPECT_EQ(server.requests(), std::vector<bool>{true});
    // The new cookie is merged in, and the one that was already stored survives.
    EXPECT_EQ(env.cookies().getCookies(s("vimeo")), (CookieMap{{s("fresh"), s("1")}, {s("letmein"), s("yes")}}));
    // The exported cookie file is gone.
    EXPECT_TRUE(QDir(env.cookies().exportDir()).entryList(QDir::Files).isEmpty());
}

// Whether something accepts connections on 127.0.0.1:`port` now.
bool acceptsConnections(quint16 port) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes started while it is open. Should no
    // socket be had, connect() fails on -1 and the answer is simply false.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// With a proxy in the settings the extractor asks for the page through it, as the application's
// own requests go: the page server sees the Via header the local proxy (tinyproxy) adds. With
// the proxy switched off the same page comes straight.
TEST_F(RealExtractorTest, ThePageIsFetchedThroughTheUsersProxy) {
    // Both directories are named because /usr/sbin, where daemons are often installed, may be
    // absent from a user's PATH.
    const QString program = QStandardPaths::findExecutable(s("tinyproxy"), {s("/usr/bin"), s("/usr/sbin")});
    if (program.isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    test::TestHttpServer server;
    test::TestResponse page;
    page.body = "<html><head><title>Through the proxy</title></head><body><video src=\"/clip.mp4\"></video></body></html>";
    page.contentType = "text/html; charset=utf-8";
    server.serve(s("/page.html"), page);
    ASSERT_TRUE(server.start());

    // The port has to be chosen before the proxy starts, since tinyproxy reads it from the
    // configuration file written next.
    const quint16 port = test::freeLoopbackPorts(1).at(0);
    const QString config = env.path("tinyproxy.conf");
    ASSERT_TRUE(test::writeFile(config, QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                       "Allow 127.0.0.1\nLogLevel Critical\nLogFile \"%2\"\n")
                                            .arg(port)
                                            .arg(env.path("tinyproxy.log"))
                                            .toUtf8()));
    // With -d tinyproxy stays in the foreground, so the child process is the proxy itself and
    // terminate() reaches it.
    platform::ChildProcess proxy(program, {s("-d"), s("-c"), config});
    proxy.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    proxy.setOutputToNull(platform::ChildProcess::Channel::Stderr);
    ASSERT_TRUE(proxy.start().has_value());
    // Ends the proxy on every way out, failed assertions included. It is declared after `proxy`
    // and so destroyed before it, while the reference is still valid.
    struct Stop {
        platform::ChildProcess &process;
        ~Stop() {
            process.terminate();
            process.waitForExit(std::chrono::seconds(10));
        }
    } stop{proxy};
    // A successful start() only means that the program was launched; the first parse must wait
    // until the port answers.
    ASSERT_TRUE(test::waitUntil([&] { return acceptsConnections(port); }, std::chrono::seconds(10)));

    env.settings().setValue(s("proxyType"), s("https"));
    env.settings().setValue(s("proxyServer"), s("127.0.0.1"));
    env.settings().setValue(s("proxyPort"), QString::number(port));
    // Type, server and port stay set in both rounds, so the useProxy switch alone decides the
    // route. This also shows that switching it off takes effect on the same bridge.
    for (const bool useProxy : {true, false}) {
        SCOPED_TRACE(useProxy ? "proxy on" : "proxy off");
        env.settings().setValue(s("useProxy"), useProxy);
        // The server keeps the requests of both rounds. If the first round left n of them, the
        // second examines only those from index n on.
        const size_t before = server.requestsTo(s("/page.html")).size();
        const auto result = parseResult(env.bridge(), s("vimeo"), server.url(s("/page.html")).toString(), {},
                                        std::nullopt, std::nullopt, nullptr, {});
        ASSERT_TRUE(result.has_value()) << result.error().description().toStdString();
        const auto requests = server.requestsTo(s("/page.html"));
        // Without a new request the loop below would have nothing to examine and would pass.
        ASSERT_GT(requests.size(), before);
        // The extractor may ask for the page more than once, and each of those requests has to
        // take the expected route.
        for (size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].header("Via").has_value(), useProxy);
    }
}

// The resident size in KiB of the largest child of this process right now (0 without one).
qint64 largestChildResidentKiB() {
    // The closing newline makes the match exact: without it a parent id of 12 would also match
    // 123. Only direct children are found, not their own children.
    const QString parent = QStringLiteral("PPid:\t%1\n").arg(::getpid());
    qint64 largest = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // Entries of /proc that are not processes are skipped before opening is tried. A process
        // may also end between the listing and the open, which is no error here.
        if (!pid.front().isDigit() || !status.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(status.readAll());
        if (!text.contains(parent))
            continue;
        // A child that has ended but was not yet waited for has no VmRSS line and adds nothing.
        const QRegularExpressionMatch rss = QRegularExpression(QStringLiteral(R"(VmRSS:\s*(\d+) kB)")).match(text);
        if (rss.hasMatch())
            largest = std::max(largest, rss.captured(1).toLongLong());
    }
    return largest;
}

// A 600-byte DASH manifest whose one timeline entry repeats a billion times: the extractor
// expands it into a list of segment URLs that grows until memory ends. Bounded, it fails at its
// limit, and the parse says why. A watchdog cancels the parse should the extractor ever grow to
// four times the limit (as it would without one), so the test fails instead of taking the
// machine's memory.
TEST_F(RealExtractorTest, EndlessManifestStopsAtTheMemoryLimit) {
    constexpr qint64 kLimitMiB = 256;
    // In SegmentTimeline r counts the repeats after the first segment, so this entry stands for
    // 1,000,000,001 segments of one second each, although the presentation claims to last ten
    // seconds.
    const QByteArray manifest =
        R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT10S" minBufferTime="PT1S"
 profiles="urn:mpeg:dash:profile:isoff-live:2011"><Period><AdaptationSet mimeType="video/mp4">
<Representation id="v" bandwidth="1000" codecs="avc1.64000d" width="64" height="48">
<SegmentTemplate timescale="1" initialization="init.mp4" media="seg$Time$.m4s"><SegmentTimeline>
<S t="0" d="1" r="1000000000"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>
</Period></MPD>
)";
    // Keeps the manifest tiny, so that the memory used can only come from expanding it and not
    // from its own size.
    ASSERT_LE(manifest.size(), 620);
    test::TestHttpServer server;
    test::TestResponse response;
    response.body = manifest;
    response.contentType = "application/dash+xml";
    server.serve(s("/bomb.mpd"), response);
    ASSERT_TRUE(server.start());
    env.settings().setValue(s("extractorMemoryLimitMiB"), kLimitMiB);

    ParseCancellationToken cancellation;
    std::atomic<bool> done{false};
    std::atomic<bool> grewPastTheBound{false};
    // Looks about every 50 ms while the main thread is blocked in the parse. The bound is 4 * 256
    // * 1024 = 1048576 KiB, that is 1 GiB. After cancelling, the thread leaves by itself.
    std::thread watchdog([&] {
        while (!done) {
            if (largestChildResidentKiB() > 4 * kLimitMiB * 1024) {
                grewPastTheBound = true;
                cancellation.cancel();
            }
            cancellation.sleepFor(std::chrono::milliseconds(50));
            if (cancellation.isCancelled())
                break;
        }
    });
    const auto result = fetchInfo(env.bridge(), s("generic"), server.url(s("/bomb.mpd")).toString(), {}, std::nullopt,
                                  &cancellation, {});
    // Must come before any ASSERT: returning with the thread still joinable would end the whole
    // program, and the watchdog uses locals of this test.
    done = true;
    watchdog.join();

    EXPECT_FALSE(grewPastTheBound) << "the extractor grew past four times its limit";
    ASSERT_FALSE(result.has_value());
    // The whole error is compared, so the configured figure of 256 has to appear in the text shown
    // to the user.
    EXPECT_EQ(result.error(), VideoError::parse(s("tarvio_helper 解析失败: 解析引擎超出内存上限（256 MiB），已被停止")));
    // The largest child this process has waited for never held more than the limit.
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    // ru_maxrss is in KiB on Linux, so the bound is 262144. It is a peak value and catches growth
    // between two looks of the watchdog, but it also covers children waited for earlier in the
    // same process.
    EXPECT_LE(children.ru_maxrss, kLimitMiB * 1024);
    EXPECT_TRUE(env.tmpFiles().isEmpty());
}

} // namespace
} // namespace tarvio
