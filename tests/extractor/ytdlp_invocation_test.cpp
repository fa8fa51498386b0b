#include "extractor/ytdlp_invocation.h"

#include "bridge_test_environment.h"
#include "platform/secret_store.h"
#include "storage/localization.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;
using test::BridgeTestEnvironment;
using test::ProgressLog;

const QString kUrl = QStringLiteral("https://www.example.com/watch?v=1");

QStringList base(std::initializer_list<const char *> middle = {}) {
    QStringList args{QStringLiteral("--dump-single-json"), QStringLiteral("--skip-download"),
                     QStringLiteral("--no-warnings")};
    for (const char *word : middle)
        args << QString::fromUtf8(word);
    args << kUrl;
    return args;
}

DownloadParsePolicy bridgePolicy(const YTDLPBridgeSiteParseOptions &options) {
    return makeDownloadParsePolicy(QStringLiteral("vimeo"), DownloadParseMode::standard, options);
}

TEST(ExtractorCommandLine, BuildArguments) {
    YTDLPBridgeSiteParseOptions full;
    full.preferFlatCollectionPreview = true;
    full.collectionPreviewEntryLimit = 20;
    full.extractorArgs = QMap<QString, QString>{{QStringLiteral("youtube"), QStringLiteral("player_client=web")}};
    full.geoBypassCountry = QStringLiteral("US");
    full.proxy = QString();  // empty: left out
    full.formatFilter = QStringLiteral("bv*+ba/b");
    full.userAgent = QStringLiteral("UA/1");
    full.httpHeaders = QMap<QString, QString>{{QStringLiteral("User-Agent"), QStringLiteral("Header UA")},
                                              {QStringLiteral("Referer"), QStringLiteral("https://r/")},
                                              {QStringLiteral("cookie"), QStringLiteral("a=b")},
                                              {QStringLiteral("COOKIE"), QStringLiteral("c=d")},
                                              {QStringLiteral("Accept"), QString()},
                                              {QStringLiteral("x-lower"), QStringLiteral("1")}};
    YTDLPBridgeSiteParseOptions limitOnly;
    limitOnly.collectionPreviewEntryLimit = 50;
    YTDLPBridgeSiteParseOptions zeroLimit;
    zeroLimit.collectionPreviewEntryLimit = 0;
    YTDLPBridgeSiteParseOptions negativeLimit;
    negativeLimit.collectionPreviewEntryLimit = -3;
    YTDLPBridgeSiteParseOptions noCookies;
    noCookies.cookiePolicy = DownloadCookiePolicy::none;
    YTDLPBridgeSiteParseOptions siteScoped;
    siteScoped.cookiePolicy = DownloadCookiePolicy::siteScoped;
    YTDLPBridgeSiteParseOptions proxied;
    proxied.proxy = QStringLiteral("socks5://u:p@127.0.0.1:1080");
    YTDLPBridgeSiteParseOptions noSiteProxy;
    noSiteProxy.geoBypassCountry = QStringLiteral("US");
    noSiteProxy.proxy = QString();
    noSiteProxy.formatFilter = QStringLiteral("best");
    const QString userProxy = QStringLiteral("socks5://me:pw@10.0.0.2:1080");

    const QString file = QStringLiteral("/tmp/c.txt");
    const struct {
        const char *name;
        std::optional<QString> cookieFile;
        std::optional<DownloadParsePolicy> policy;
        std::optional<QString> browser;
        QStringList expected;
        std::optional<QString> userProxy;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, base()},
        {"cookie file", file, std::nullopt, std::nullopt, base({"--cookies", "/tmp/c.txt"})},
        {"browser wins over the file", file, std::nullopt, QStringLiteral("firefox"),
         base({"--cookies-from-browser", "firefox"})},
        {"an empty browser key is none", file, std::nullopt, QString(), base({"--cookies", "/tmp/c.txt"})},
        {"every option",
         file,
         bridgePolicy(full),
         std::nullopt,
         base({"--flat-playlist", "--playlist-end", "20", "--extractor-args", "youtube:player_client=web",
               "--geo-bypass-country", "US", "-f", "bv*+ba/b", "--user-agent", "UA/1", "--add-header",
               "Referer: https://r/", "--add-header", "User-Agent: Header UA", "--add-header", "x-lower: 1",
               "--cookies", "/tmp/c.txt"})},
        {"a limit without flat listing", std::nullopt, bridgePolicy(limitOnly), std::nullopt,
         base({"--playlist-end", "50"})},
        {"limit 0", std::nullopt, bridgePolicy(zeroLimit), std::nullopt, base()},
        {"negative limit", std::nullopt, bridgePolicy(negativeLimit), std::nullopt, base()},
        {"cookie policy none keeps the file away", file, bridgePolicy(noCookies), std::nullopt, base()},
        {"cookie policy none does not stop a browser", file, bridgePolicy(noCookies), QStringLiteral("chrome"),
         base({"--cookies-from-browser", "chrome"})},
        {"cookie policy siteScoped", file, bridgePolicy(siteScoped), std::nullopt, base({"--cookies", "/tmp/c.txt"})},
        {"the proxy goes to the program unmasked", std::nullopt, bridgePolicy(proxied), std::nullopt,
         base({"--proxy", "socks5://u:p@127.0.0.1:1080"})},
        {"the user's proxy", file, std::nullopt, std::nullopt,
         base({"--proxy", "socks5://me:pw@10.0.0.2:1080", "--cookies", "/tmp/c.txt"}), userProxy},
        {"the user's proxy where the site names none", std::nullopt, bridgePolicy(noSiteProxy), std::nullopt,
         base({"--geo-bypass-country", "US", "--proxy", "socks5://me:pw@10.0.0.2:1080", "-f", "best"}), userProxy},
        {"a site's own proxy wins over the user's", std::nullopt, bridgePolicy(proxied), std::nullopt,
         base({"--proxy", "socks5://u:p@127.0.0.1:1080"}), userProxy},
        {"YouTube options are no extractor options", file,
         makeDownloadParsePolicy(QStringLiteral("youtube"), DownloadParseMode::standard, YouTubeSiteParseOptions{}),
         std::nullopt, base({"--cookies", "/tmp/c.txt"})},
        {"undecodable options", std::nullopt,
         DownloadParsePolicy{QStringLiteral("vimeo"), DownloadParseMode::standard, QStringLiteral("{not json")},
         std::nullopt, base()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(buildArguments(kUrl, c.cookieFile, c.policy, c.browser, c.userProxy), c.expected) << c.name;
}

TEST(ExtractorCommandLine, RetryKeywords) {
    const struct {
        const char *site;
        const char *message;
        bool retry;
    } cases[] = {
        {"youtube", "ERROR: [youtube] x: SIGN IN TO CONFIRM you're not a bot", true},
        {"youtube", "HTTP Error 403: Forbidden", false},
        {"bilibili", "ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden", true},
        {"bilibili", "需要大会员才能观看", true},
        {"bilibili", "Video unavailable", false},
        {"douyin", "触发风控", true},
        {"douyin", "Fresh cookies (not necessarily logged in) are needed", true},
        {"xiaohongshu", "blocked by CAPTCHA", true},
        {"vimeo", "This video requires login", false},
        {"generic", "use --cookies-from-browser", false},
        {"YouTube", "sign in to confirm", false},  // keys match exactly
    };
    for (const auto &c : cases)
        EXPECT_EQ(shouldRetryWithBrowserCookies(QString::fromUtf8(c.site), VideoError::parse(QString::fromUtf8(c.message))),
                  c.retry)
            << c.site << ": " << c.message;
}

TEST(ExtractorCommandLine, UsableBrowsersFollowTheLinuxProfileFolders) {
    BridgeTestEnvironment env;
    EXPECT_TRUE(preferredBrowserCookieSources(env.home()).isEmpty());
    env.touchInHome(QStringLiteral(".mozilla/firefox/"));
    env.touchInHome(QStringLiteral(".config/chromium/Default/Network/Cookies"));
    env.touchInHome(QStringLiteral(".config/google-chrome/Default/"));  // a profile without cookies
    env.touchInHome(QStringLiteral(".config/microsoft-edge/Default/Cookies"));
    EXPECT_EQ(preferredBrowserCookieSources(env.home()),
              (QStringList{QStringLiteral("edge"), QStringLiteral("chromium"), QStringLiteral("firefox")}));
    env.touchInHome(QStringLiteral(".config/BraveSoftware/Brave-Browser/Default/Cookies"));
    EXPECT_EQ(preferredBrowserCookieSources(env.home()), (QStringList{QStringLiteral("edge"), QStringLiteral("brave"),
                                                            QStringLiteral("chromium"), QStringLiteral("firefox")}));
}

class FetchInfoTest : public ::testing::Test {
protected:
    // A helper that prints a document for the runs whose arguments contain `acceptWhen`, and
    // fails with `error` on every other run.
    void helperAcceptingOnly(const QString &acceptWhen, const QString &error) {
        env.writeRecordingHelper(QStringLiteral("case \" $* \" in *'%1'*) echo '{\"id\": \"ok\"}'; exit 0;; esac\n"
                                                "echo \"%2\" >&2\nexit 1\n")
                                     .arg(acceptWhen, error));
    }
    std::expected<YTDLPJSONBridge::YTDLPAnswer, VideoError> fetch(const QString &site, const CookieMap &cookies,
                                                 const std::optional<DownloadParsePolicy> &policy = std::nullopt) {
        return fetchInfo(env.bridge(), site, kUrl, cookies, policy, nullptr, progress.callback());
    }
    static QString valueAfter(const QStringList &args, const char *option) {
        const qsizetype i = args.indexOf(QString::fromLatin1(option));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    }

    BridgeTestEnvironment env;
    ProgressLog progress;
    const CookieMap stored{{QStringLiteral("SID"), QStringLiteral("abc")}};
};

TEST_F(FetchInfoTest, RefusedYouTubeRetriesEachBrowserInOrder) {
    env.touchInHome(QStringLiteral(".config/google-chrome/Default/Cookies"));
    env.touchInHome(QStringLiteral(".mozilla/firefox/"));
    helperAcceptingOnly(QStringLiteral("--cookies-from-browser firefox"),
                        QStringLiteral("ERROR: [youtube] x: Sign in to confirm you're not a bot"));

    const auto result = fetch(QStringLiteral("youtube"), stored);
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
    EXPECT_EQ(result->info().value(QLatin1String("id")).toString(), QStringLiteral("ok"));

    const QList<QStringList> runs = env.recordedRuns();
    ASSERT_EQ(runs.size(), 3);
    const QString cookieFile = valueAfter(runs[0], "--cookies");
    EXPECT_FALSE(cookieFile.isEmpty());
    EXPECT_EQ(runs[0], base({"--cookies", qPrintable(cookieFile)}));
    EXPECT_EQ(runs[1], base({"--cookies-from-browser", "chrome"}));
    EXPECT_EQ(runs[2], base({"--cookies-from-browser", "firefox"}));
    EXPECT_FALSE(QFileInfo::exists(cookieFile)) << "the exported cookie file outlived the parse";

    QStringList cookieTexts;
    for (const QString &text : progress.snapshot()) {
        if (text.contains(QStringLiteral("cookie"), Qt::CaseInsensitive) && text.startsWith(QStringLiteral("YouTube")))
            cookieTexts.append(text);
    }
    EXPECT_EQ(cookieTexts, (QStringList{L(QStringLiteral("parse.step.loginRefused")).arg(QStringLiteral("YouTube")),
                                        L(QStringLiteral("parse.step.tryBrowserCookies")).arg(QStringLiteral("YouTube"), QStringLiteral("Google Chrome")),
                                        L(QStringLiteral("parse.step.tryBrowserCookies")).arg(QStringLiteral("YouTube"), QStringLiteral("Firefox"))}));
    // The first run's file held the one stored cookie; the browser runs got none.
    const QList<QStringList> cookieFiles = env.recordedCookieFiles();
    ASSERT_EQ(cookieFiles.size(), 1);
    ASSERT_EQ(cookieFiles[0].size(), 1) << cookieFiles[0].join('\n').toStdString();
    EXPECT_TRUE(cookieFiles[0][0].endsWith(QStringLiteral("\tSID\tabc"))) << cookieFiles[0][0].toStdString();
}

TEST_F(FetchInfoTest, SitesWithoutKeywordsAndTheSettingOffAreNotRetried) {
    env.touchInHome(QStringLiteral(".mozilla/firefox/"));
    helperAcceptingOnly(QStringLiteral("--cookies-from-browser"), QStringLiteral("ERROR: This video requires login"));

    auto result = fetch(QStringLiteral("vimeo"), stored);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VideoError::parse(QStringLiteral("tarvio_helper 解析失败: ERROR: This video requires login"),
                                                UserFacingErrorCode::loginRequired));
    EXPECT_EQ(env.recordedRuns().size(), 1);

    env.settings().setValue(QStringLiteral("enableAutoBrowserCookie"), false);
    helperAcceptingOnly(QStringLiteral("--cookies-from-browser"), QStringLiteral("ERROR: login required, cookie"));
    result = fetch(QStringLiteral("douyin"), stored);
    ASSERT_FALSE(result.has_value());
    const QList<QStringList> runs = env.recordedRuns();
    ASSERT_EQ(runs.size(), 2);  // one more: the stored-cookie attempt alone
    EXPECT_TRUE(runs[1].contains(QStringLiteral("--cookies")));
}

TEST_F(FetchInfoTest, DouyinTriesBrowsersFirstWithoutAValidSession) {
    // No stored cookies and no browser: nothing to run.
    env.writeRecordingHelper(QStringLiteral("echo '{}'\n"));
    auto result = fetch(QStringLiteral("douyin"), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              VideoError::parse(QStringLiteral("未找到可用浏览器 Cookie 数据库"), UserFacingErrorCode::loginRequired));
    EXPECT_TRUE(env.recordedRuns().isEmpty());
    EXPECT_EQ(progress.snapshot().first(), L(QStringLiteral("parse.step.builtInCookiesInvalid")).arg(QStringLiteral("抖音")));

    // Stored cookies whose session is not valid (the store has none): browsers, then the
    // stored cookies, then, on a keyword match, the browsers once more.
    env.touchInHome(QStringLiteral(".config/google-chrome/Default/Network/Cookies"));
    helperAcceptingOnly(QStringLiteral("never"), QStringLiteral("ERROR: [douyin] Fresh cookies are needed"));
    result = fetch(QStringLiteral("douyin"), stored);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, QStringLiteral("tarvio_helper 解析失败: ERROR: [douyin] Fresh cookies are needed"));
    const QList<QStringList> runs = env.recordedRuns();
    ASSERT_EQ(runs.size(), 3);
    EXPECT_EQ(valueAfter(runs[0], "--cookies-from-browser"), QStringLiteral("chrome"));
    EXPECT_FALSE(valueAfter(runs[1], "--cookies").isEmpty());
    EXPECT_EQ(valueAfter(runs[2], "--cookies-from-browser"), QStringLiteral("chrome"));
}

TEST_F(FetchInfoTest, CookiePolicyNoneExportsButDoesNotPassTheFile) {
    env.writeRecordingHelper(QStringLiteral("echo '{\"id\": \"x\"}'\n"));
    YTDLPBridgeSiteParseOptions options;
    options.cookiePolicy = DownloadCookiePolicy::none;
    const auto result = fetch(QStringLiteral("vimeo"), stored, bridgePolicy(options));
    ASSERT_TRUE(result.has_value());
    const QList<QStringList> runs = env.recordedRuns();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0], base());
    // The log names the exported file; it is gone afterwards.
    QString exported;
    for (const QString &line : env.log()) {
        const qsizetype at = line.indexOf(QStringLiteral("policy=none file="));
        if (at >= 0)
            exported = line.mid(at + 17);
    }
    ASSERT_FALSE(exported.isEmpty());
    EXPECT_NE(exported, QStringLiteral("<none>"));
    EXPECT_FALSE(QFileInfo::exists(exported));
}

TEST_F(FetchInfoTest, MissingExtractorRuntimeAndCancellation) {
    // Nothing in the resources and nothing on the search path.
    auto result = fetch(QStringLiteral("vimeo"), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              VideoError::parse(QStringLiteral("未检测到可用的 tarvio_helper 解析引擎，请先安装或打包 tarvio_helper")));

    // A Deno on the search path is handed to an extractor that takes a runtime (its help names
    // the option), before the other arguments.
    const QString tools = env.path("tools");
    QDir().mkpath(tools);
    env.writeScript(tools + QStringLiteral("/deno"), QStringLiteral("echo 'deno 2.0'\n"));
    env.setSearchPath({tools, QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    env.writeRecordingHelper(
        QStringLiteral("if [ \"$1\" = --help ]; then echo '  --js-runtimes RUNTIMES'; exit 0; fi\necho '{}'\n"));
    result = fetch(QStringLiteral("vimeo"), {});
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
    ASSERT_EQ(env.recordedRuns().size(), 2);
    EXPECT_EQ(env.recordedRuns()[0], QStringList{QStringLiteral("--help")});
    EXPECT_EQ(env.recordedRuns()[1].mid(0, 2),
              (QStringList{QStringLiteral("--js-runtimes"), QStringLiteral("deno:") + tools + QStringLiteral("/deno")}));

    // Cancelled while the refused attempt ends: no browser attempt follows.
    env.setSearchPath({QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    env.touchInHome(QStringLiteral(".mozilla/firefox/"));
    helperAcceptingOnly(QStringLiteral("never"), QStringLiteral("ERROR: Sign in to confirm"));
    ParseCancellationToken cancellation;
    auto progressCancelling = [&](const QString &text) {
        if (text == L(QStringLiteral("parse.step.helperReturned")))
            cancellation.cancel();
    };
    result = fetchInfo(env.bridge(), QStringLiteral("youtube"), kUrl, stored, std::nullopt, &cancellation,
                       progressCancelling);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isCancellation());
    EXPECT_EQ(env.recordedRuns().size(), 3);  // the two above and the refused one
}

// Every run of the extractor is bounded in address space by the setting, in MiB; a missing or
// unusable setting gives the default of 4 GiB.
TEST_F(FetchInfoTest, EveryAttemptRunsWithTheMemoryLimitOfTheSetting) {
    env.writeHelper(QStringLiteral("printf '{\"soft\": \"%s\", \"hard\": \"%s\"}' \"$(ulimit -S -v)\" \"$(ulimit -H -v)\"\n"));
    const struct {
        const char *name;
        std::optional<QJsonValue> setting;
        qint64 expectedKiB;
    } cases[] = {
        {"default", std::nullopt, 4096 * 1024},
        {"set", QJsonValue(512), 512 * 1024},
        {"large", QJsonValue(65536), qint64(65536) * 1024},
        {"too small to start", QJsonValue(16), 4096 * 1024},
        {"zero", QJsonValue(0), 4096 * 1024},
        {"negative", QJsonValue(-1), 4096 * 1024},
        {"not a number", QJsonValue(QStringLiteral("512")), 4096 * 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting)
            env.settings().setValue(QStringLiteral("extractorMemoryLimitMiB"), *c.setting);
        else
            env.settings().remove(QStringLiteral("extractorMemoryLimitMiB"));
        const auto result = fetch(QStringLiteral("vimeo"), {});
        ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
        EXPECT_EQ(result->info().value(QLatin1String("soft")).toString(), QString::number(c.expectedKiB));
        EXPECT_EQ(result->info().value(QLatin1String("hard")).toString(), QString::number(c.expectedKiB));
    }
}

// The extractor's requests go through the user's proxy as the application's own do: on its
// command line, or with a user name and password only through its private configuration file.
// A site that names a proxy of its own keeps it.
TEST_F(FetchInfoTest, EveryAttemptGoesThroughTheUsersProxy) {
    const QString conf = env.path("conf.txt");
    env.writeRecordingHelper(QStringLiteral("prev=; for a in \"$@\"; do [ \"$prev\" = --config-locations ] && "
                                            "cp \"$a\" '%1'; prev=$a; done\necho '{\"id\": \"ok\"}'\n")
                                 .arg(conf));
    YTDLPBridgeSiteParseOptions ownProxy;
    ownProxy.proxy = QStringLiteral("http://site-proxy.example:8080");
    const struct {
        const char *name;
        const char *type;  // nullptr: no proxy
        const char *user;
        std::optional<DownloadParsePolicy> policy;
        QStringList onCommandLine;  // the values after "--proxy" there
        QString inConfigFile;       // "<missing>": no file
    } cases[] = {
        {"no proxy", nullptr, "", std::nullopt, {}, "<missing>"},
        {"HTTP proxy", "https", "", std::nullopt, {"http://127.0.0.1:3128"}, "<missing>"},
        {"SOCKS proxy with a password", "socks", "me", std::nullopt, {},
         "# coding: utf-8\n'--proxy'\n'socks5://me:s3cret@127.0.0.1:3128'\n"},
        {"a site's own proxy", "socks", "", bridgePolicy(ownProxy), {"http://site-proxy.example:8080"}, "<missing>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(env.argvLog());
        QFile::remove(conf);
        env.settings().setValue(QStringLiteral("useProxy"), c.type != nullptr);
        env.settings().setValue(QStringLiteral("proxyType"), QString::fromLatin1(c.type ? c.type : "https"));
        env.settings().setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
        env.settings().setValue(QStringLiteral("proxyPort"), QStringLiteral("3128"));
        env.settings().setValue(QStringLiteral("proxyUsername"), QString::fromLatin1(c.user));
        env.services().secrets->write(QStringLiteral("proxyPassword"), QStringLiteral("s3cret"));

        ASSERT_TRUE(fetch(QStringLiteral("vimeo"), {}, c.policy).has_value());
        ASSERT_EQ(env.recordedRuns().size(), 1);
        const QStringList arguments = env.recordedRuns()[0];
        QStringList proxies;
        for (qsizetype i = 0; i + 1 < arguments.size(); ++i) {
            if (arguments[i] == QLatin1String("--proxy"))
                proxies.append(arguments[i + 1]);
        }
        EXPECT_EQ(proxies, c.onCommandLine);
        EXPECT_FALSE(arguments.join(u' ').contains(QStringLiteral("s3cret")));
        EXPECT_EQ(test::readText(conf), c.inConfigFile);
        for (const QString &line : env.log())
            EXPECT_FALSE(line.contains(QStringLiteral("s3cret"))) << line.toStdString();
    }
}

// A page URL may carry a user name and password: the extractor gets the URL whole through its
// private configuration file, never on its command line; the log (the command line, the
// extractor's own lines) never shows the password.
TEST_F(FetchInfoTest, URLCredentialsReachTheExtractorButNotTheLog) {
    const QString url = QStringLiteral("https://someone:s3cr%3At@www.example.com/watch?v=1");
    env.writeRecordingHelper(QStringLiteral("for last; do :; done\n"
                                            "url=$(grep -o \"https://[^']*\" \"$last\")\n"
                                            "echo \"[generic] Extracting URL: $url\" >&2\n"
                                            "echo \"ERROR: unable to open $url\" >&2\nexit 1\n"));
    const auto result = fetchInfo(env.bridge(), QStringLiteral("vimeo"), url, {}, std::nullopt, nullptr, {});
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(env.recordedRuns().size(), 1);
    const QStringList arguments = env.recordedRuns()[0];
    EXPECT_EQ(arguments.value(arguments.size() - 2), QStringLiteral("--config-locations"));
    for (const QString &argument : arguments)
        EXPECT_FALSE(argument.contains(QStringLiteral("s3cr"))) << argument.toStdString();

    const QStringList log = env.log();
    EXPECT_TRUE(env.logContains(QStringLiteral("tarvio_helper 调用命令: ")));
    EXPECT_TRUE(env.logContains(QStringLiteral("Extracting URL: https://www.example.com/watch?v=1")));
    for (const QString &line : log) {
        EXPECT_FALSE(line.contains(QStringLiteral("s3cr"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("someone"))) << line.toStdString();
    }
}

} // namespace
} // namespace tarvio
