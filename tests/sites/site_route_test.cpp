// URL matching of site routes and the manifest error texts.
#include "sites/manifest_error.h"
#include "sites/site_route.h"

#include "platform/settings_store.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

SiteRouteDescriptor route(const QString &key, QStringList domains, QStringList prefixes = {},
                          std::optional<QString> pattern = std::nullopt) {
    SiteRouteDescriptor descriptor;
    descriptor.routeKey = key;
    descriptor.supportedDomains = std::move(domains);
    descriptor.pathPrefixes = std::move(prefixes);
    descriptor.validURLPattern = std::move(pattern);
    return descriptor;
}

TEST(SiteRouteDescriptor, MatchesURL) {
    const auto patternOnly = route("p", {}, {}, QStringLiteral(R"(watch\?v=)"));
    const auto alpha = route("a", {"alpha"});
    const auto capitalDomain = route("c", {"Alpha"});
    const auto videoPath = route("v", {"alpha"}, {"/Video"});
    const auto brokenPattern = route("b", {"alpha"}, {"/video"}, QStringLiteral("(unclosed"));
    const auto patternOrHost = route("o", {"alpha"}, {"/video"}, QStringLiteral("^https://short\\.beta/"));

    const struct {
        const SiteRouteDescriptor &route;
        const char *url;
        bool matches;
    } cases[] = {
        // The pattern is a way in regardless of host, in any letter case; without domains
        // nothing else gets in.
        {patternOnly, "https://anywhere.example/watch?v=1", true},
        {patternOnly, "HTTPS://ANYWHERE.EXAMPLE/WATCH?V=1", true},
        {patternOnly, "not a url watch?v=1", true},
        {patternOnly, "https://alpha/other", false},
        // Host lower-cased; exact host or a subdomain, never a mere suffix.
        {alpha, "https://alpha/x", true},
        {alpha, "https://Media.Alpha/x", true},
        {alpha, "https://a.b.alpha:8443/x", true},
        {alpha, "https://notalpha/x", false},
        {alpha, "https://alpha.evil/x", false},
        {alpha, "alpha/x", false},
        {alpha, "mailto:someone@alpha", false},
        {alpha, "", false},
        // Domains are compared as written, so a capital letter never matches.
        {capitalDomain, "https://alpha/x", false},
        {capitalDomain, "https://Alpha/x", false},
        // Path prefixes and path both lower-cased.
        {videoPath, "https://alpha/video/1", true},
        {videoPath, "https://alpha:8080/VIDEO/2?x=1", true},
        {videoPath, "https://alpha/v/1", false},
        {videoPath, "https://alpha", false},
        {videoPath, "https://beta/video/1", false},
        // A pattern that does not compile is passed over for the host test.
        {brokenPattern, "https://alpha/video/1", true},
        {brokenPattern, "https://beta/video/(unclosed", false},
        // A pattern that finds nothing does not restrict the host test.
        {patternOrHost, "https://alpha/video/1", true},
        {patternOrHost, "https://short.beta/abc", true},
        {patternOrHost, "https://beta/abc", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.route.matchesURL(QString::fromUtf8(c.url)), c.matches) << c.route.routeKey.toStdString() << " " << c.url;
}

TEST(SiteRouteDescriptor, FirstRouteInListOrderWins) {
    auto general = route("general", {"alpha"});
    general.priority = -1000;
    auto video = route("video", {"alpha"}, {"/video"});
    video.priority = 100;
    const QList<SiteRouteDescriptor> routes{general, video};

    // The earlier route answers although the later one has the higher priority.
    const auto match = firstRouteMatch(QStringLiteral("alpha-site"), routes, QStringLiteral("https://Alpha/video/1"));
    ASSERT_TRUE(match);
    EXPECT_EQ(*match, (SiteRouteMatch{"alpha-site", "general", "https://Alpha/video/1", std::nullopt}));

    const auto reversed = firstRouteMatch(QStringLiteral("alpha-site"), {video, general}, QStringLiteral("https://alpha/video/1"));
    ASSERT_TRUE(reversed);
    EXPECT_EQ(reversed->routeKey, "video");

    EXPECT_FALSE(firstRouteMatch(QStringLiteral("alpha-site"), routes, QStringLiteral("https://beta/video/1")));
    EXPECT_FALSE(firstRouteMatch(QStringLiteral("alpha-site"), {}, QStringLiteral("https://alpha/")));
}

TEST(ManifestError, DescriptionIsPrefixAndDetail) {
    EXPECT_EQ((ManifestError{ManifestError::Kind::downloadFailed, QStringLiteral("HTTP 404")}).description(),
              QStringLiteral("Manifest 下载失败: HTTP 404"));
    EXPECT_EQ((ManifestError{ManifestError::Kind::invalidFormat, QStringLiteral("no MPD")}).description(),
              QStringLiteral("Manifest 格式无效: no MPD"));
    EXPECT_EQ((ManifestError{ManifestError::Kind::unsupported, QString()}).description(),
              QStringLiteral("不支持的 Manifest 类型: "));
}

// Every cause a playlist or manifest is refused for reads as its own words in either language,
// with its limit; a refusal that names no cause reads as its description.
TEST(ManifestError, EachCauseIsToldInEitherLanguage) {
    using Cause = ManifestError::Cause;
    const struct {
        Cause cause;
        qint64 limit;
        const char *shown;  // how the limit reads
    } cases[] = {
        {Cause::notXml, 0, nullptr},
        {Cause::noRootElement, 0, nullptr},
        {Cause::tooManyFragments, 1000000, "1000000"},
        {Cause::tooMuchFragmentText, 128, "128"},
        {Cause::tooSlowToRead, 30000, "30"},
        // Under a second still reads as one.
        {Cause::tooSlowToRead, 1, "1"},
        {Cause::notM3u, 0, nullptr},
        {Cause::masterPlaylist, 0, nullptr},
        {Cause::tooManyEntries, 500000, "500000"},
        {Cause::notUtf8, 0, nullptr},
        {Cause::nothingToDownload, 0, nullptr},
    };
    const auto previous = platform::SettingsStore::shared();
    platform::SettingsStore::setShared(platform::makeMemorySettingsStore());
    const auto textIn = [](const char *language, const ManifestError &error) {
        platform::SettingsStore::shared()->setValue(QStringLiteral("interfaceLanguage"), QString::fromLatin1(language));
        return error.userText();
    };
    QSet<QString> seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.cause));
        const ManifestError error{ManifestError::Kind::invalidFormat, QStringLiteral("日志"), c.cause, c.limit};
        const QString english = textIn("en", error);
        const QString chinese = textIn("zh-Hans", error);
        EXPECT_NE(english, chinese);
        for (const QString &text : {english, chinese}) {
            EXPECT_FALSE(text.contains(QStringLiteral("manifest."))) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("日志"))) << text.toStdString();
            if (c.shown) {
                EXPECT_TRUE(text.contains(QString::fromLatin1(c.shown))) << text.toStdString();
            }
        }
        if (c.cause != Cause::tooSlowToRead || c.limit != 1) {
            EXPECT_FALSE(seen.contains(english)) << english.toStdString();
        }
        seen.insert(english);
    }
    const ManifestError unnamed{ManifestError::Kind::invalidFormat, QStringLiteral("no MPD")};
    EXPECT_EQ(textIn("en", unnamed), unnamed.description());
    platform::SettingsStore::setShared(previous);
}

} // namespace
} // namespace tarvio
