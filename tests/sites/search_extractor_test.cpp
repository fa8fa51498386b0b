// Search shortcuts, report file naming and client codes.
#include "sites/inner_tube_client_config.h"
#include "sites/parse_report_file_exporter.h"
#include "sites/search_extractor.h"

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// The input is trimmed, must then begin with a known prefix, and what follows the prefix is
// trimmed again: "  bilisearch:  cats \n" gives "cats". A prefix later in the text, or inside an
// address, doesn't count.
TEST(SearchExtractor, RecognisesShortcuts) {
    const struct {
        const char *input;
        const char *siteKey; // nullptr: not a search
        const char *query;
    } cases[] = {
        {"ytsearch:cats", "youtube", "cats"},
        {"  bilisearch:  cats \n", "bilibili", "cats"},
        {"vmsearch:", "vimeo", ""},
        {"gvsearch: tom & jerry ", "generic", "tom & jerry"},
        {"\tytsearch:c++", "youtube", "c++"},
        {"YTSEARCH:cats", nullptr, nullptr}, // the prefix is case-sensitive
        {"https://example.org/?q=ytsearch:cats", nullptr, nullptr},
        {"http://ytsearch:cats", nullptr, nullptr},
        {"search ytsearch:cats", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const auto extractor = SearchExtractorRegistry::findExtractor(QString::fromUtf8(c.input));
        // Rows that are no search have a null query as well, so they must stop before the
        // comparisons below.
        if (!c.siteKey) {
            EXPECT_FALSE(extractor) << c.input;
            continue;
        }
        // Fatal, because the extractor is dereferenced next. A bare "vmsearch:" passes here: it is
        // a search with an empty query.
        ASSERT_TRUE(extractor) << c.input;
        EXPECT_EQ(extractor->searchSiteKey().toStdString(), c.siteKey) << c.input;
        EXPECT_EQ(extractor->extractQuery(QString::fromUtf8(c.input)).toStdString(), c.query) << c.input;
    }
    // Without the prefix the trimmed input is the query.
    EXPECT_EQ(VimeoSearchExtractor().extractQuery(QStringLiteral("  dogs ")), "dogs");
}

// The query reaches the site as typed, whatever characters it holds.
TEST(SearchExtractor, SearchURLsCarryTheQueryAsTyped) {
    // The extractor member is a reference bound to a temporary. Brace initialisation of an
    // aggregate extends the temporary's life to that of the array; a constructor taking the
    // reference would not. The generic site counts results and not pages: page 3 gives start = (3
    // - 1) * 10 = 20.
    const struct {
        const SearchExtractor &extractor;
        const char *start;
        const char *queryKey;
        qint64 page;
        QList<QPair<QString, QString>> otherItems;
    } sites[] = {
        {YouTubeSearchExtractor(), "https://www.youtube.com/results?", "search_query", 1, {{"page", "1"}}},
        {BilibiliSearchExtractor(), "https://search.bilibili.com/all?", "keyword", 2, {{"page", "2"}}},
        {VimeoSearchExtractor(), "https://vimeo.com/search?", "q", 1, {{"page", "1"}}},
        {GenericSearchExtractor(), "https://www.google.com/search?", "q", 3, {{"tbm", "vid"}, {"start", "20"}}},
    };
    // Mostly characters with a meaning of their own in an address, such as & = # ? % and +, along
    // with text outside ASCII and an empty query.
    const char *queries[] = {"cats", "tom & jerry", "c++", "a=b;c", "100% #1?", "naïve 東京 🎬", "x/y", ""};
    for (const auto &site : sites) {
        for (const char *typed : queries) {
            const QString query = QString::fromUtf8(typed);
            const auto url = site.extractor.buildSearchURL(query, site.page);
            ASSERT_TRUE(url) << typed;
            EXPECT_TRUE(url->startsWith(site.start)) << url->toStdString();
            // Strict mode makes a stray percent sign an error, where the tolerant mode would
            // repair it and hide a missing escape.
            const QUrl parsed(*url, QUrl::StrictMode);
            ASSERT_TRUE(parsed.isValid()) << url->toStdString();
            // An unescaped # in "100% #1?" would start a fragment and cut the query short.
            EXPECT_FALSE(parsed.hasFragment()) << url->toStdString();
            const QUrlQuery items(parsed);
            QList<QPair<QString, QString>> expected{{site.queryKey, query}};
            expected.append(site.otherItems);
            // Compares the whole ordered list, so an item too many, such as one split off at a
            // bare &, fails as well.
            EXPECT_EQ(items.queryItems(QUrl::FullyDecoded), expected) << url->toStdString();
        }
    }
    // The exact text matters too, since QUrlQuery doesn't read a plus sign as a space. A raw "c++"
    // would pass the loop above, yet a server that decodes form data would see "c" and two spaces.
    EXPECT_EQ(BilibiliSearchExtractor().buildSearchURL(QStringLiteral("tom & jerry"), 1),
              "https://search.bilibili.com/all?keyword=tom%20%26%20jerry&page=1");
    EXPECT_EQ(GenericSearchExtractor().buildSearchURL(QStringLiteral("c++"), 1),
              "https://www.google.com/search?q=c%2B%2B&tbm=vid&start=0");
}

// Each run of characters other than letters and digits becomes one hyphen, with none left at the
// ends, and an empty part is left out with its hyphen. Only the site name is lowered; the video id
// keeps its case, so "?id=Ab/Cd.." gives "id-Ab-Cd".
TEST(ParseReportFileExporter, DefaultBaseName) {
    const struct {
        const char *siteName;
        const char *videoId;
        const char *baseName;
    } cases[] = {
        {"YouTube", "a_b", "youtube-a-b-parse-report"},
        {"", "", "parse-report"},
        {"哔哩哔哩", "BV1xx411c7mD", "哔哩哔哩-BV1xx411c7mD-parse-report"},
        {"  --Generic site!! ", "", "generic-site-parse-report"},
        {"", "?id=Ab/Cd..", "id-Ab-Cd-parse-report"},
        {"niconico", "sm9", "niconico-sm9-parse-report"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ParseReportFileExporter::defaultBaseName(QString::fromUtf8(c.siteName), QString::fromUtf8(c.videoId)),
                  QString::fromUtf8(c.baseName))
            << c.siteName << " " << c.videoId;
    }
}

// The code isn't simply the key in capitals: web_safari shares the code WEB, and web_remix comes
// back as it was given. The size has to be changed along with the map.
TEST(InnerTubeClientConfig, ClientCodes) {
    EXPECT_EQ(InnerTubeClientConfig::clientCodeMap().size(), 13);
    EXPECT_EQ(InnerTubeClientConfig::clientCode("web_safari"), "WEB");
    EXPECT_EQ(InnerTubeClientConfig::clientCode("tv_downgraded"), "TV_DOWNGRADED");
    EXPECT_EQ(InnerTubeClientConfig::clientCode("web_remix"), "web_remix");
}

} // namespace
} // namespace tarvio
