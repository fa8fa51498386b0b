/*
 * Checks the two steps that turn a subtitle track into a download request. resolveTarget picks an
 * extension and rewrites the URL so that its fmt item asks for it; buildRequestProfile then wraps
 * a URL with fixed headers, agent and cookie policy. The URL rules are tested first on plain
 * strings, then by parsing the result again with QUrl, then on tracks with variants. The last test
 * chains both steps, where only the target's URL is handed on to the profile.
 */
#include "extractor/youtube_subtitle_request_support.h"

#include "sites/subtitle_track.h"

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace YouTubeSubtitleRequestSupport;

constexpr char kTimedText[] = "https://www.youtube.com/api/timedtext";

// The query text must bring its own "?" or "#". It is appended without escaping, so broken input
// such as %zz reaches the tested code as written.
QString timedText(const char *query) { return QString::fromLatin1(kTimedText) + QString::fromUtf8(query); }

// The extension is the trimmed preferred one, else the trimmed stated one, else "vtt". In a URL
// that parses, all fmt items are removed and one is added at the end of the query, before any
// fragment: "?v=abc&fmt=srv3&lang=en" with "vtt" becomes "?v=abc&lang=en&fmt=vtt".
TEST(YouTubeSubtitleTarget, FormatItemIsForcedIntoTheUrl) {
    const struct {
        const char *name;
        QString url;
        // Missing, empty and blank all count as not stated.
        std::optional<QString> stated;
        QString preferred;
        // Compared as text and not as a parsed URL, so item order, escapes such as %2F and the
        // empty item in "&&" all have to survive.
        QString expectedUrl;
        // The raw extension, while the URL holds its escaped form: "vtt&lang=xx#" is returned as
        // it is but written as fmt=vtt%26lang%3Dxx%23.
        QString expectedExt;
    } cases[] = {
        {"other format between items", timedText("?v=abc&fmt=srv3&lang=en"), std::nullopt, "vtt",
         timedText("?v=abc&lang=en&fmt=vtt"), "vtt"},
        {"every fmt item goes", timedText("?fmt=json3&v=abc&fmt=srv1&lang=en"), std::nullopt, "vtt",
         timedText("?v=abc&lang=en&fmt=vtt"), "vtt"},
        {"same format already last", timedText("?v=abc&fmt=vtt"), "vtt", "vtt", timedText("?v=abc&fmt=vtt"), "vtt"},
        {"no query", timedText(""), std::nullopt, "vtt", timedText("?fmt=vtt"), "vtt"},
        {"empty query", timedText("?"), std::nullopt, "vtt", timedText("?fmt=vtt"), "vtt"},
        {"fragment stays last", timedText("?v=abc#t=10"), std::nullopt, "srv3", timedText("?v=abc&fmt=srv3#t=10"),
         "srv3"},
        {"encoded items kept byte for byte", timedText("?name=a%20b&sig=A%2FB%3D&tlang=zh-Hans&q=x+y"), std::nullopt,
         "vtt", timedText("?name=a%20b&sig=A%2FB%3D&tlang=zh-Hans&q=x+y&fmt=vtt"), "vtt"},
        {"encoded fmt name is still fmt", timedText("?f%6Dt=srv3&v=abc"), std::nullopt, "vtt",
         timedText("?v=abc&fmt=vtt"), "vtt"},
        {"valueless fmt item goes, other valueless items stay", timedText("?asr&fmt&v=abc"), std::nullopt, "vtt",
         timedText("?asr&v=abc&fmt=vtt"), "vtt"},
        {"look-alike names stay", timedText("?fmtx=1&xfmt=2"), std::nullopt, "vtt",
         timedText("?fmtx=1&xfmt=2&fmt=vtt"), "vtt"},
        {"empty items keep their place", timedText("?a=1&&b=2"), std::nullopt, "vtt", timedText("?a=1&&b=2&fmt=vtt"),
         "vtt"},
        {"blank preferred: trimmed stated", timedText("?v=abc"), " srv3\n", "   ", timedText("?v=abc&fmt=srv3"),
         "srv3"},
        {"preferred wins over stated", timedText("?v=abc"), "srv3", "ttml", timedText("?v=abc&fmt=ttml"), "ttml"},
        {"both empty", timedText("?v=abc"), "", "", timedText("?v=abc&fmt=vtt"), "vtt"},
        {"both blank", timedText("?v=abc"), "\t", " \n", timedText("?v=abc&fmt=vtt"), "vtt"},
        {"stated missing, preferred empty", timedText("?v=abc"), std::nullopt, "", timedText("?v=abc&fmt=vtt"), "vtt"},
        {"letter case kept", timedText("?v=abc"), std::nullopt, " VTT ", timedText("?v=abc&fmt=VTT"), "VTT"},
        {"odd extension cannot add items", timedText("?v=abc"), std::nullopt, "vtt&lang=xx#",
         timedText("?v=abc&fmt=vtt%26lang%3Dxx%23"), "vtt&lang=xx#"},
        // Text that does not parse as a URL (a blank, a broken escape) takes the plain route.
        {"unparsable without query", "not a url", std::nullopt, "vtt", "not a url?fmt=vtt", "vtt"},
        {"unparsable with query", "https://www.you tube.com/api/timedtext?v=abc", std::nullopt, "vtt",
         "https://www.you tube.com/api/timedtext?v=abc&fmt=vtt", "vtt"},
        {"unparsable already asking for the format", timedText("?v=%zz&fmt=vtt"), std::nullopt, "vtt",
         timedText("?v=%zz&fmt=vtt"), "vtt"},
        {"unparsable asking for another format keeps it in front", timedText("?v=%zz&fmt=srv3"), std::nullopt, "vtt",
         timedText("?v=%zz&fmt=srv3&fmt=vtt"), "vtt"},
        {"unparsable with a longer value is no match", timedText("?v=%zz&fmt=vtt2"), std::nullopt, "vtt",
         timedText("?v=%zz&fmt=vtt2&fmt=vtt"), "vtt"},
        {"empty url", "", std::nullopt, "vtt", "?fmt=vtt", "vtt"},
    };
    for (const auto &c : cases) {
        // Text that does not parse keeps its old items. It is left alone if it already asks for
        // the format; otherwise the new item is added at the end, after "?" or "&" depending on
        // whether a query exists. "?v=%zz&fmt=srv3" thus ends with two fmt items, the wanted one
        // last, so a single fmt item is assured only for URLs that parse.
        const ResolvedTarget target = resolveTarget(c.url, c.stated, c.preferred);
        EXPECT_EQ(target.url, c.expectedUrl) << c.name;
        EXPECT_EQ(target.ext, c.expectedExt) << c.name;
    }
}

TEST(YouTubeSubtitleTarget, ParsedResultAsksForExactlyTheExtension) {
    // Whatever was in the query before, a URL reader sees one "fmt" item, the last, decoding to
    // the chosen extension.
    const QString urls[] = {
        timedText("?fmt=srv3&v=abc&fmt=json3"),
        timedText(""),
        timedText("?v=abc#frag"),
        timedText("?f%6Dt=srv3"),
    };
    // The last one holds a blank, "&" and "=". Unescaped, its "&" would start a new item c=d, and
    // fmt would no longer be last.
    const QString extensions[] = {"vtt", "srv3", "a b&c=d"};
    for (const QString &url : urls) {
        for (const QString &ext : extensions) {
            // StrictMode refuses bad characters where the default tolerant mode would repair them,
            // so a blank left unescaped in the result fails here.
            const QUrl result(resolveTarget(url, std::nullopt, ext).url, QUrl::StrictMode);
            ASSERT_TRUE(result.isValid()) << url.toStdString() << " " << ext.toStdString();
            // Decoded fully so that the value can be compared with the raw extension.
            const auto items = QUrlQuery(result).queryItems(QUrl::FullyDecoded);
            ASSERT_FALSE(items.isEmpty()) << url.toStdString();
            EXPECT_EQ(items.last(), qMakePair(QStringLiteral("fmt"), ext)) << url.toStdString();
            // Checking the last item alone would still pass with an older fmt item in front of it,
            // so the number of fmt items is checked too.
            EXPECT_EQ(QUrlQuery(result).allQueryItemValues(QStringLiteral("fmt")).size(), 1) << url.toStdString();
        }
    }
}

// Callers vary the base URL and the variants; the rest is fixed. The source id is what the
// end-to-end test hands to buildRequestProfile.
SubtitleTrack track(const QString &baseUrl, QList<SubtitleVariant> variants) {
    SubtitleTrack t;
    t.id = QStringLiteral("subtitles:en");
    t.languageKey = QStringLiteral("en");
    t.languageCode = QStringLiteral("en");
    t.languageName = QStringLiteral("English");
    t.baseUrl = baseUrl;
    t.variants = std::move(variants);
    t.extractorSourceId = QStringLiteral("web_safari");
    return t;
}

// The URL comes from the variant marked as preferred, else from the first variant, else from the
// track's base URL. The chosen variant's extension counts as the stated one, so it matters only
// when the caller's preference is blank.
TEST(YouTubeSubtitleTarget, TrackTargets) {
    const QString base = timedText("?v=abc&lang=en");
    const SubtitleVariant srv3{"srv3", timedText("?v=abc&lang=en&fmt=srv3"), false};
    // kind=asr appears in this variant alone, so finding it in the result proves that this URL was
    // used and not the first variant's.
    const SubtitleVariant vttPreferred{"vtt", timedText("?v=abc&lang=en&fmt=vtt&kind=asr"), true};
    // The blanks around the extension show that it is trimmed on the track route too: the expected
    // result is "json3".
    const SubtitleVariant json3{" json3 ", timedText("?v=abc&fmt=json3&lang=en"), false};
    const struct {
        const char *name;
        SubtitleTrack track;
        QString preferred;
        ResolvedTarget expected;
    } cases[] = {
        {"preferred variant, not the first", track(base, {srv3, vttPreferred}), "vtt",
         {timedText("?v=abc&lang=en&kind=asr&fmt=vtt"), "vtt"}},
        {"first variant when none is preferred", track(base, {json3, srv3}), "vtt",
         {timedText("?v=abc&lang=en&fmt=vtt"), "vtt"}},
        {"variant's extension when none is preferred", track(base, {json3, srv3}), "",
         {timedText("?v=abc&lang=en&fmt=json3"), "json3"}},
        {"no variants: base URL with the preferred extension", track(base, {}), "vtt",
         {timedText("?v=abc&lang=en&fmt=vtt"), "vtt"}},
        {"no variants, no preference", track(base, {}), " ", {timedText("?v=abc&lang=en&fmt=vtt"), "vtt"}},
        {"no variants, empty base URL", track("", {}), "vtt", {"?fmt=vtt", "vtt"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolveTarget(c.track, c.preferred), c.expected) << c.name;
}

TEST(YouTubeSubtitleRequestProfile, FixedHeadersSafariAgentAndSiteCookies) {
    const QString url = timedText("?v=abc&lang=en&fmt=vtt");
    DownloadRequestProfile expected;
    expected.url = url;
    expected.sourceSite = QStringLiteral("youtube");
    expected.streamingProtocolRaw = QStringLiteral("https");
    // Accept-Encoding "identity" asks the server for an uncompressed body.
    expected.httpHeaders = {
        {QStringLiteral("Accept-Encoding"), QStringLiteral("identity")},
        {QStringLiteral("Origin"), QStringLiteral("https://www.youtube.com")},
        {QStringLiteral("Referer"), QStringLiteral("https://www.youtube.com/")},
    };
    expected.cookiePolicy = DownloadCookiePolicy::siteScoped;
    // A Safari agent, unlike the Chrome one expected for media requests, so the two constants must
    // not be merged.
    expected.userAgent = QStringLiteral("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
                                        "(KHTML, like Gecko) Version/15.5 Safari/605.1.15");

    // The source id never changes the profile.
    for (const std::optional<QString> &sourceId : {std::optional<QString>(), std::optional<QString>("android_vr"),
                                                   std::optional<QString>("web_safari")}) {
        const auto profile = buildRequestProfile(url, sourceId);
        ASSERT_TRUE(profile.has_value());
        EXPECT_EQ(*profile, expected);
        // The profile is stored with the task and must read back the same.
        EXPECT_EQ(downloadRequestProfileFromJsonText(toJsonText(*profile)), profile);
    }
    // An empty URL gives no profile, whether or not a source id is passed.
    EXPECT_EQ(buildRequestProfile(QString(), QStringLiteral("web")), std::nullopt);
    EXPECT_EQ(buildRequestProfile(QStringLiteral("")), std::nullopt);
}

TEST(YouTubeSubtitleRequestProfile, TrackToProfileEndToEnd) {
    // The handler's road: the track's target, then a profile for the target's URL.
    const SubtitleTrack t =
        track(timedText("?v=abc&lang=de"), {SubtitleVariant{"srv3", timedText("?fmt=srv3&v=abc&lang=de"), true}});
    // The preferred variant offers srv3 but the caller asks for vtt, so the leading fmt=srv3 has
    // to go and fmt=vtt has to appear at the end.
    const ResolvedTarget target = resolveTarget(t, QStringLiteral("vtt"));
    const auto profile = buildRequestProfile(target.url, t.extractorSourceId);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->url, timedText("?v=abc&lang=de&fmt=vtt"));
    // Compares with the shared header map by name; the test above spells out its three entries.
    EXPECT_EQ(profile->httpHeaders, subtitleHeaders());
    // The track's source id does not turn into a site context, and no download tuning is set for
    // subtitles.
    EXPECT_FALSE(profile->siteContext.has_value());
    EXPECT_FALSE(profile->downloadTuning.has_value());
}

} // namespace
} // namespace tarvio
