#include "extractor/ytdlp_json_bridge.h"

#include "bridge_test_environment.h"
#include "storage/localization.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;
using test::BridgeTestEnvironment;
using test::ProgressLog;

const QString kPage = QStringLiteral("https://www.example.com/page");

class ParseResultTest : public ::testing::Test {
protected:
    // A helper that prints `json` (written to a file, so that any bytes survive the shell).
    void helperPrinting(const QByteArray &json) {
        const QString file = env.path("document.json");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(json);
        out.close();
        env.writeRecordingHelper(QStringLiteral("cat '%1'\n").arg(file));
    }
    std::expected<SiteExtractionResult, VideoError> parse(const QString &site = QStringLiteral("vimeo"),
                                                          const ParseCancellationToken *cancellation = nullptr) {
        return parseResult(env.bridge(), site, kPage, {}, route, std::nullopt, cancellation, progress.callback());
    }

    BridgeTestEnvironment env;
    ProgressLog progress;
    const std::optional<SiteRouteMatch> route =
        SiteRouteMatch{QStringLiteral("vimeo"), QStringLiteral("video"), kPage, std::nullopt};
};

TEST_F(ParseResultTest, DocumentTypeChoosesTheKindOfResult) {
    env.setSiteKeyResolver([](const QString &url) -> std::optional<QString> {
        if (url.startsWith(QLatin1String("https://www.youtube.com/")))
            return QStringLiteral("youtube");
        return std::nullopt;
    });
    const struct {
        const char *json;
        SiteExtractionResultKind kind;
        const char *step;
        QString target;  // redirects
        std::optional<QString> targetSite;
    } cases[] = {
        {R"({"id": "a"})", SiteExtractionResultKind::media, "parse.step.videoMetadata", {}, {}},
        {R"({"_type": "video", "id": "a"})", SiteExtractionResultKind::media, "parse.step.videoMetadata", {}, {}},
        {R"({"_type": "Playlist", "id": "a"})", SiteExtractionResultKind::media, "parse.step.videoMetadata", {}, {}},
        {R"({"_type": 7, "id": "a"})", SiteExtractionResultKind::media, "parse.step.videoMetadata", {}, {}},
        {R"({"_type": "playlist", "entries": [{"url": "https://www.youtube.com/watch?v=1"}]})",
         SiteExtractionResultKind::playlist, "parse.step.collectionPreview", {}, {}},
        {R"({"_type": "multi_video", "entries": []})", SiteExtractionResultKind::multiEntry, "parse.step.multiVideoPreview", {}, {}},
        {R"({"_type": "url"})", SiteExtractionResultKind::redirect, "parse.step.redirect", kPage, std::nullopt},
        {R"({"_type": "url", "url": ""})", SiteExtractionResultKind::redirect, "parse.step.redirect", QString(), std::nullopt},
        {R"({"_type": "url_transparent", "url": "https://www.youtube.com/watch?v=9"})",
         SiteExtractionResultKind::redirect, "parse.step.redirect", QStringLiteral("https://www.youtube.com/watch?v=9"),
         QStringLiteral("youtube")},
    };
    for (const auto &c : cases) {
        helperPrinting(c.json);
        progress.texts.clear();
        const auto result = parse();
        ASSERT_TRUE(result.has_value()) << c.json << ": " << result.error().message.toStdString();
        EXPECT_EQ(siteExtractionResultKind(*result), c.kind) << c.json;
        EXPECT_EQ(siteKeyOf(*result), QStringLiteral("vimeo")) << c.json;
        const QStringList texts = progress.snapshot();
        EXPECT_EQ(texts.first(), L(QStringLiteral("parse.step.callHelper"))) << c.json;
        EXPECT_TRUE(texts.contains(L(QStringLiteral("parse.step.saveSessionCookies")))) << c.json;
        EXPECT_TRUE(texts.contains(L(QString::fromUtf8(c.step)))) << c.json;
        if (const auto *redirect = redirectDescriptor(*result)) {
            EXPECT_EQ(redirect->originalURL, kPage);
            EXPECT_EQ(redirect->targetURL, c.target) << c.json;
            EXPECT_EQ(redirect->targetSiteKey, c.targetSite) << c.json;
            EXPECT_EQ(redirect->route, route);
        }
        if (const auto *media = mediaDescriptor(*result)) {
            EXPECT_EQ(media->route, route);
            EXPECT_EQ(media->parsedVideoInfo.pageUrl, kPage);
        }
        if (const auto *collection = collectionDescriptor(*result)) {
            EXPECT_EQ(collection->route, route);
            EXPECT_TRUE(collection->allowsImport);
        }
    }
    const auto playlist = (helperPrinting(cases[4].json), parse());
    ASSERT_TRUE(playlist.has_value());
    EXPECT_EQ(collectionDescriptor(*playlist)->entries.value(0).siteKey, QStringLiteral("youtube"));
}

TEST_F(ParseResultTest, OddDocumentsNeverFailTheMapping) {
    helperPrinting(R"({"id": {"x": 1}, "title": [1, 2], "duration": "long", "formats": [
        {"url": 5, "vcodec": ["a"], "acodec": false, "width": "wide", "fragments": "none", "protocol": 3},
        {"url": "https://v/a.mp4", "ext": null, "tbr": "fast", "filesize": -1, "http_headers": [1]}],
        "subtitles": {"en": [{"url": 1}, {"data": 2}]}, "thumbnails": {"url": "x"}, "chapters": [{"title": null}],
        "entries": 3, "playlist_count": "many", "is_live": "yes"})");
    const auto result = parse();
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
    const ParsedVideoInfo &info = mediaDescriptor(*result)->parsedVideoInfo;
    EXPECT_EQ(info.duration, 0);
    ASSERT_EQ(info.formats.size(), 2);
    EXPECT_EQ(info.formats[0].url, QStringLiteral("5"));
    EXPECT_FALSE(info.formats[0].width.has_value());
    EXPECT_EQ(info.formats[1].container, QStringLiteral("mp4"));
    EXPECT_EQ(info.formats[1].contentLength, -1);
    EXPECT_EQ(info.subtitles.size(), 1);  // a number is read as its text, URL or data
}

TEST_F(ParseResultTest, SessionCookiesAreStoredUnlessCancelled) {
    helperPrinting(R"({"id": "a", "formats": [{"url": "https://v/a", "cookies": "sess=1; Path=/"}]})");
    ParseCancellationToken cancellation;
    auto result = parse(QStringLiteral("vimeo"), &cancellation);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(env.cookies().getCookies(QStringLiteral("vimeo")).value(QStringLiteral("sess")), QStringLiteral("1"));

    // Cancelled once the document is read: no result and nothing stored.
    helperPrinting(R"({"id": "a", "formats": [{"url": "https://v/a", "cookies": "late=1"}]})");
    result = parseResult(env.bridge(), QStringLiteral("vimeo"), kPage, {}, route, std::nullopt, &cancellation,
                         [&](const QString &text) {
                             if (text == L(QStringLiteral("parse.step.readHelperJSON")))
                                 cancellation.cancel();
                         });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isCancellation());
    EXPECT_FALSE(env.cookies().getCookies(QStringLiteral("vimeo")).contains(QStringLiteral("late")));

    // Cancelled before the call: nothing runs and nothing is reported.
    const qsizetype runs = env.recordedRuns().size();
    progress.texts.clear();
    result = parse(QStringLiteral("vimeo"), &cancellation);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isCancellation());
    EXPECT_EQ(env.recordedRuns().size(), runs);
    EXPECT_TRUE(progress.snapshot().isEmpty());
}

TEST(ParseResultErrors, MediaOnlyErrorByKind) {
    const NormalizedMediaDescriptor media;
    NormalizedCollectionDescriptor playlist;
    NormalizedCollectionDescriptor multi;
    multi.kind = SiteCollectionKind::multiEntry;
    const NormalizedRedirectDescriptor redirect;
    const struct {
        SiteExtractionResult result;
        const char *key;
    } cases[] = {
        {media, "error.unsupportedExtractionResult"},
        {playlist, "error.collectionPreviewUnsupported"},
        {multi, "error.collectionPreviewUnsupported"},
        {redirect, "error.redirectResolveFailed"},
    };
    for (const auto &c : cases) {
        const VideoError error = mediaOnlyError(c.result);
        EXPECT_EQ(error.kind, VideoError::Kind::parse) << c.key;
        EXPECT_EQ(error.message, L(QString::fromLatin1(c.key))) << c.key;
        EXPECT_NE(error.message, QString::fromLatin1(c.key)) << "no text in the string table for " << c.key;
        EXPECT_EQ(error.description(), L(QStringLiteral("error.parse")) + QStringLiteral(": ") + error.message);
    }
    EXPECT_EQ(VideoError::cancelled().description(), L(QStringLiteral("add.cancel")));
}

} // namespace
} // namespace tarvio
