#include "extractor/ytdlp_answer.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using YTDLPJSONBridge::YTDLPAnswer;

QJsonArray entriesOf(const YTDLPAnswer &answer) {
    QJsonArray entries;
    answer.forEachEntry([&](const QJsonValue &element) {
        entries.append(element);
        return true;
    });
    return entries;
}

// An answer read from its text holds what Qt's reading of the whole text holds: the same
// members, the same entries in order (whatever their type), the same counts of formats and
// fragments at any depth.
TEST(YTDLPAnswerTest, ReadsWhatTheWholeDocumentHolds) {
    const char *texts[] = {
        R"({"_type": "video", "id": "a", "formats": [{"url": "u"}, {"url": "v"}]})",
        R"({"_type":"playlist","id":"p","entries":[{"id":"1","url":"https://a/1","formats":[{},{}]},)"
        R"({"id":"2","title":"t \"quoted\" \\ [not a list] {nor an object}","url":"https://a/2"}],"title":"T"})",
        "  {\n \"entries\" : [ 1 , \"two\" , null , true , [3, 4] , {\"entries\": [{\"url\": \"x\"}]} , -1.5e3 ] ,"
        " \"playlist_count\": 7 }\n",
        R"({"entries": [], "fragments": [{"path": "a"}], "nested": {"formats": [1, 2, 3], "fragments": []}})",
        R"({"title": "entries come last", "entries": [{"url": "https://a/\u00e9", "id": "\u4e2d"}]})",
        // A key written with escapes is the same key.
        R"({"\u0065ntries": [{"url": "https://a/1"}], "form\u0061ts": [{}]})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const auto answer = YTDLPAnswer::read(QByteArray(text));
        ASSERT_TRUE(answer.has_value()) << answer.error().toStdString();
        QJsonObject whole = QJsonDocument::fromJson(QByteArray(text)).object();
        const QJsonValue entries = whole.take(QLatin1String("entries"));
        EXPECT_EQ(answer->info(), whole);
        EXPECT_EQ(answer->hasEntries(), entries.isArray());
        EXPECT_EQ(entriesOf(*answer), entries.toArray());
        EXPECT_EQ(answer->entryCount(), entries.toArray().size());

        const YTDLPAnswer held = YTDLPAnswer::fromObject(QJsonDocument::fromJson(QByteArray(text)).object());
        EXPECT_EQ(answer->formatCount(), held.formatCount());
        EXPECT_EQ(answer->fragmentCount(), held.fragmentCount());
        EXPECT_EQ(entriesOf(held), entries.toArray());
    }
    EXPECT_EQ(YTDLPAnswer::read(QByteArray(texts[1]))->formatCount(), 2);
    EXPECT_EQ(YTDLPAnswer::read(QByteArray(texts[3]))->formatCount(), 3);
    EXPECT_EQ(YTDLPAnswer::read(QByteArray(texts[3]))->fragmentCount(), 1);
}

// Text that is no JSON object fails as Qt's reader says, with its offset; JSON that is not an
// object fails with an empty text. Entries stop being read when the visitor says so, and an
// answer lets go of its entries on request.
TEST(YTDLPAnswerTest, RefusesWhatIsNoObjectAndReadsEntriesOnDemand) {
    struct Case {
        const char *text;
        bool reason;
    } cases[] = {
        {"", true},
        {"{\"entries\": [1, 2", true},
        {"{\"entries\": [1, 2]} trailing", true},
        {"{\"entries\": [1, 2], }", true},
        {"[1, 2]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto answer = YTDLPAnswer::read(QByteArray(c.text));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().contains(QLatin1String("(offset ")), c.reason) << answer.error().toStdString();
    }

    auto answer = YTDLPAnswer::read(QByteArray(R"({"entries": [{"n": 1}, {"n": 2}, {"n": 3}]})"));
    ASSERT_TRUE(answer.has_value());
    int seen = 0;
    answer->forEachEntry([&](const QJsonValue &) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
    answer->dropEntries();
    EXPECT_FALSE(answer->hasEntries());
    EXPECT_EQ(answer->entryCount(), 0);
    EXPECT_TRUE(entriesOf(*answer).isEmpty());
}

} // namespace
} // namespace tarvio
