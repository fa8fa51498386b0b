/*
 * Pins down how playlist and manifest text becomes a list of fragments to fetch, and how an
 * interrupted download decides where to continue. The tests start with the small parsers for
 * attributes, addresses, hex values, keys and byte ranges, then check whole HLS playlists and DASH
 * manifests built from the same pieces. Later tests take a resume record through decoding and
 * encoding and through the decisions for finished and live streams, and the last covers error
 * texts and AES decryption. Most tests walk a table of inputs and expected results, so a new edge
 * case is usually one more row. Inputs are literals or built in memory, and kBase is the one value
 * the tests share.
 */
#include "engines/dash_manifest_plan.h"
#include "engines/fragment_download_engine.h"
#include "engines/fragment_plan_builder.h"
#include "engines/fragment_resume_record.h"
#include "platform/crypto.h"
#include "storage/localization.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvio {
namespace {

namespace FPB = FragmentPlanBuilder;
using Range = std::optional<FPB::ByteRange>;

// This is the address of the playlist itself, not of a directory. Joining replaces its last part,
// so a plain name resolves next to index.m3u8 under /live/v1/.
const QString kBase = QStringLiteral("https://cdn.example/live/v1/index.m3u8");

// The rows fix a lenient grammar. Names are trimmed and upper-cased, but a value keeps its leading
// space, so "A= 1" gives " 1". Quotes protect commas, which the key address "a=1,b=2" depends on.
// An unclosed quote runs to the end of the text, and a closing quote ends the value even when no
// comma follows. For a repeated name the last value wins, and a word without an equals sign is
// dropped.
TEST(FragmentPlanBuilder, AttributeLists) {
    const struct {
        QString text;
        QMap<QString, QString> expected;
    } cases[] = {
        {"", {}},
        {"A=1, b=2", {{"A", "1"}, {"B", "2"}}},
        {"A= 1", {{"A", " 1"}}},
        {R"(METHOD=AES-128,URI="https://k/x?a=1,b=2",IV=0x01)",
         {{"METHOD", "AES-128"}, {"URI", "https://k/x?a=1,b=2"}, {"IV", "0x01"}}},
        {R"(URI="unclosed,A=1)", {{"URI", "unclosed,A=1"}}},
        {R"(A="x"B=2)", {{"A", "x"}, {"B", "2"}}},
        {"A=1,A=2,trailing", {{"A", "2"}}},
        {"A=", {{"A", ""}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FPB::parseM3U8Attributes(c.text), c.expected) << c.text.toStdString();
}

TEST(FragmentPlanBuilder, UrlJoinAndHex) {
    EXPECT_EQ(FPB::urljoin(kBase, "seg1.ts"), "https://cdn.example/live/v1/seg1.ts");
    EXPECT_EQ(FPB::urljoin(kBase, "/root.ts"), "https://cdn.example/root.ts");
    EXPECT_EQ(FPB::urljoin(kBase, "../up.ts"), "https://cdn.example/live/up.ts");
    EXPECT_EQ(FPB::urljoin(kBase, "https://other/x.ts"), "https://other/x.ts");
    // With no base the reference comes back unchanged, still relative.
    EXPECT_EQ(FPB::urljoin("", "seg.ts"), "seg.ts");
    // Another scheme survives joining; the fetch refuses it.
    EXPECT_EQ(FPB::urljoin(kBase, "file:///etc/passwd"), "file:///etc/passwd");

    // Short values are padded with zeros on the left to 16 bytes, the AES block size, so the
    // single digit "1" becomes fifteen zero bytes and 0x01. Padding on the right would give a
    // different IV.
    EXPECT_EQ(FPB::hexToData("1"), QByteArray(15, '\0') + '\x01');
    EXPECT_EQ(FPB::hexToData("000102030405060708090a0B0c0D0e0F"),
              QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
    // Characters that are not hex digits do not make the call fail: "zz01" gives the same bytes as
    // "1".
    EXPECT_EQ(FPB::hexToData("zz01"), QByteArray(15, '\0') + '\x01');
    // Sixteen bytes is a minimum and not a cut-off: 40 digits stay 20 bytes, so a caller that
    // needs exactly 16 has to see to that itself.
    EXPECT_EQ(FPB::hexToData(QString(40, 'f')).size(), 20);
}

TEST(FragmentPlanBuilder, KeyMapAndByteRangeTags) {
    // METHOD=NONE gives a key value without an address rather than no value at all. This lets a
    // playlist switch encryption off again for the segments that follow.
    auto none = FPB::parseKeyTag("#EXT-X-KEY:METHOD=NONE", kBase);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->method, "NONE");
    EXPECT_FALSE(none->keyUrl);

    // The method name is compared with its case intact. The tag still parses and keeps "aes-128"
    // as written, but no key address is taken from it although a URI is present.
    auto lower = FPB::parseKeyTag(R"(#EXT-X-KEY:METHOD=aes-128,URI="k.bin")", kBase);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->method, "aes-128");
    EXPECT_FALSE(lower->keyUrl);

    // The key address is resolved against the playlist like a segment's, so "../k.bin" climbs from
    // /live/v1/ to /live/. The IV prefix is accepted as 0X as well as 0x.
    auto aes = FPB::parseKeyTag(R"(#EXT-X-KEY:METHOD=AES-128,URI="../k.bin",IV=0X1)", kBase);
    ASSERT_TRUE(aes);
    EXPECT_EQ(aes->keyUrl, "https://cdn.example/live/k.bin");
    EXPECT_EQ(aes->iv, QByteArray(15, '\0') + '\x01');
    // A key tag alone knows nothing of its place in the playlist, so the sequence starts at 0. The
    // numbers per segment come from parseMediaPlaylist.
    EXPECT_EQ(aes->mediaSequence, 0);
    // An IV without the 0x prefix is ignored while the key itself still parses.
    EXPECT_FALSE(FPB::parseKeyTag(R"(#EXT-X-KEY:METHOD=AES-128,URI="k",IV=1234)", kBase)->iv);

    // The tag gives a length and an optional start, while the result holds a start and an
    // exclusive end: 1000 at offset 500 becomes 500 to 1500. The offset argument stands in when
    // the start is absent or unreadable, so "1000@x" with offset 7 gives 7 to 1007. Lengths that
    // are zero, negative, fractional or too large give no range. Neither does a sum beyond 64
    // bits: 9223372036854775800 + 10 passes the largest qint64, which ends in 5807.
    const struct {
        QString line;
        qint64 offset;
        Range expected;
    } ranges[] = {
        {"#EXT-X-BYTERANGE:1000", 500, FPB::ByteRange{500, 1500}},
        {"#EXT-X-BYTERANGE:1000@0", 500, FPB::ByteRange{0, 1000}},
        {"#EXT-X-BYTERANGE:1000@x", 7, FPB::ByteRange{7, 1007}},
        {"#EXT-X-BYTERANGE:", 0, std::nullopt},
        {"#EXT-X-BYTERANGE:abc", 0, std::nullopt},
        {"#EXT-X-BYTERANGE:-5@0", 0, std::nullopt},
        {"#EXT-X-BYTERANGE:0@10", 0, std::nullopt},
        {"#EXT-X-BYTERANGE:1.5", 0, std::nullopt},
        {"#EXT-X-BYTERANGE:99999999999999999999999", 0, std::nullopt},
        {"#EXT-X-BYTERANGE:10@9223372036854775800", 0, std::nullopt},
        {"#EXT-X-BYTERANGE", 0, std::nullopt},
    };
    for (const auto &c : ranges)
        EXPECT_EQ(FPB::parseByteRange(c.line, c.offset), c.expected) << c.line.toStdString();

    // BYTERANGE inside a map tag is a quoted attribute with the same length-and-start form.
    // Without a start it begins at byte 0, as no earlier range precedes it.
    const auto map = FPB::parseMapTag(R"(#EXT-X-MAP:URI="init.mp4",BYTERANGE="720")", kBase);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->first, "https://cdn.example/live/v1/init.mp4");
    EXPECT_EQ(map->second, (Range{FPB::ByteRange{0, 720}}));
    EXPECT_EQ(FPB::parseMapTag(R"(#EXT-X-MAP:URI="i.mp4",BYTERANGE="720@100")", kBase)->second,
              (Range{FPB::ByteRange{100, 820}}));
    // A bad range loses the range but not the map, which is why the result can be dereferenced
    // here. In the two checks below the address is missing or empty, and then there is no map at
    // all.
    EXPECT_FALSE(FPB::parseMapTag(R"(#EXT-X-MAP:URI="i.mp4",BYTERANGE="-1")", kBase)->second);
    EXPECT_FALSE(FPB::parseMapTag(R"(#EXT-X-MAP:BYTERANGE="720")", kBase));
    EXPECT_FALSE(FPB::parseMapTag(R"(#EXT-X-MAP:URI="")", kBase));
}

// Runs one playlist through the key, map and range rules together, because their effect depends on
// the order of the tags.
TEST(FragmentPlanBuilder, MediaPlaylistKeysSequencesAndRanges) {
    // The text opens with a UTF-8 byte order mark, uses CRLF line ends and pads c.ts with spaces,
    // and none of that may reach the parsed addresses. The map stands before the key tag, so the
    // initial section is not encrypted. The second b.ts range has no start and continues where the
    // first ended: 5 + 10 = 15, then 15 + 20 = 35.
    const QString text = QString::fromUtf8(
        "\xEF\xBB\xBF#EXTM3U\r\n"
        "#EXT-X-MEDIA-SEQUENCE:100\r\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\r\n"
        "#EXTINF:1,\r\n"
        "a.ts\r\n"
        "#EXT-X-BYTERANGE:10@5\r\n"
        "b.ts\r\n"
        "#EXT-X-BYTERANGE:20\r\n"
        "b.ts\r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n"
        "  c.ts  \r\n"
        "#EXT-X-ENDLIST\r\n");
    const auto entries = FPB::parseMediaPlaylist(text, kBase);
    // Stops the test on a parse error, since everything below dereferences the result. The size
    // check that follows likewise guards the indexing in the loop.
    ASSERT_TRUE(entries) << entries.error().description().toStdString();
    ASSERT_EQ(entries->size(), 5);
    const QString dir = QStringLiteral("https://cdn.example/live/v1/");
    // The initial section takes position 0 but uses up no sequence number, so a.ts carries the
    // playlist's 100 and the two b.ts segments 101 and 102. After METHOD=NONE, c.ts has no key and
    // therefore no sequence to compare.
    const struct {
        QString url;
        Range range;
        std::optional<qint64> sequence;  // of the key, when there is one
    } expected[] = {
        {dir + "init.mp4", std::nullopt, std::nullopt},
        {dir + "a.ts", std::nullopt, 100},
        {dir + "b.ts", FPB::ByteRange{5, 15}, 101},
        {dir + "b.ts", FPB::ByteRange{15, 35}, 102},
        {dir + "c.ts", std::nullopt, std::nullopt},
    };
    for (int i = 0; i < 5; ++i) {
        const FragmentRef &entry = (*entries)[i];
        EXPECT_EQ(entry.index, i);
        EXPECT_EQ(entry.url, expected[i].url);
        EXPECT_EQ(entry.byteRange, expected[i].range) << i;
        // The count includes the initial section, so it is five here although the playlist lists
        // four segments.
        EXPECT_EQ(entry.fragmentCount, 5);
        EXPECT_EQ(entry.decryptInfo.has_value(), expected[i].sequence.has_value()) << i;
        if (entry.decryptInfo) {
            EXPECT_EQ(entry.decryptInfo->mediaSequence, *expected[i].sequence);
            EXPECT_EQ(entry.decryptInfo->keyUrl, dir + "k1");
        }
    }
}

// Each rejection must carry its own cause, so that a caller can tell a master playlist from a page
// that is no playlist at all.
TEST(FragmentPlanBuilder, MediaPlaylistRejectsWhatIsNoMediaPlaylist) {
    QString huge = QStringLiteral("#EXTM3U\n");
    huge.reserve(2 * (FPB::kMaxPlaylistEntries + 2));
    // The bound is inclusive on purpose: it writes kMaxPlaylistEntries + 1 segments, the smallest
    // playlist over the limit.
    for (qsizetype i = 0; i <= FPB::kMaxPlaylistEntries; ++i)
        huge += QStringLiteral("s\n");
    using Cause = ManifestError::Cause;
    // The second row is an error page followed by a line that looks like a segment; without the
    // #EXTM3U header it must not yield a download. The limit field is filled in for the entry
    // limit and is 0 for the other causes.
    const struct {
        QString text;
        Cause cause;
        qint64 limit;
    } cases[] = {
        {"", Cause::notM3u, 0},
        {"<html><body>500 Internal Server Error</body></html>\nseg.ts\n", Cause::notM3u, 0},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", Cause::masterPlaylist, 0},
        {huge, Cause::tooManyEntries, FPB::kMaxPlaylistEntries},
    };
    for (const auto &c : cases) {
        const auto parsed = FPB::parseMediaPlaylist(c.text, kBase);
        ASSERT_FALSE(parsed) << c.text.left(60).toStdString();
        EXPECT_EQ(parsed.error().cause, c.cause) << c.text.left(60).toStdString();
        EXPECT_EQ(parsed.error().limit, c.limit) << c.text.left(60).toStdString();
    }

    // Sequence numbers that are no plain number count as 0; the largest one wraps.
    const struct {
        QString sequence;
        qint64 expected;
    } sequences[] = {{"-5", 0}, {"1e3", 0}, {"99999999999999999999999", 0}, {"18446744073709551615", -1}};
    // The playlist holds two segments so that the step from one number to the next is covered too.
    // For 18446744073709551615 the first segment gets -1, the same 64 bits read as signed, and the
    // second gets 0, so the count wraps without an error.
    for (const auto &c : sequences) {
        const auto entries = FPB::parseMediaPlaylist(
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + c.sequence + "\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\na.ts\nb.ts\n", kBase);
        ASSERT_TRUE(entries);
        EXPECT_EQ((*entries)[0].decryptInfo->mediaSequence, c.expected) << c.sequence.toStdString();
        EXPECT_EQ(FragmentDownloadEngine::ivForSequence((*entries)[1].decryptInfo->mediaSequence),
                  FragmentDownloadEngine::ivForSequence(c.expected + 1));
    }
    // The sequence fills the low eight bytes, highest byte first, and the upper eight stay zero. A
    // negative number must not spread its sign into them, so -1 gives eight zero bytes and then
    // eight 0xff bytes.
    EXPECT_EQ(FragmentDownloadEngine::ivForSequence(-1), QByteArray(8, '\0') + QByteArray(8, '\xff'));
    EXPECT_EQ(FragmentDownloadEngine::ivForSequence(5), QByteArray(15, '\0') + '\x05');
}

TEST(FragmentPlanBuilder, DashFragmentsKeepTheirPositions) {
    // The third entry has neither a full address nor a path and cannot be fetched. The last one
    // has an absolute address in the path field, which joining must leave as it is.
    const QList<DashFragment> list = {
        {QStringLiteral("https://a/init.mp4"), std::nullopt, std::nullopt},
        {std::nullopt, QStringLiteral("seg-1.m4s"), 2.0},
        {std::nullopt, std::nullopt, 2.0},
        {std::nullopt, QStringLiteral("http://b/abs.m4s"), 2.0},
    };
    const auto fragments = FPB::fragmentsFromDash(list, QStringLiteral("https://a/v/"));
    ASSERT_EQ(fragments.size(), 3);
    EXPECT_EQ(fragments[0].url, "https://a/init.mp4");
    EXPECT_EQ(fragments[1].url, "https://a/v/seg-1.m4s");
    EXPECT_EQ(fragments[1].duration, 2.0);
    EXPECT_EQ(fragments[2].url, "http://b/abs.m4s");
    // Dropping the unusable entry does not renumber the rest: the fragment at list position 2
    // keeps index 3, and the count stays 4. Code that uses a fragment's index as a position in
    // this list would miss here.
    EXPECT_EQ(fragments[2].index, 3);
    for (const auto &fragment : fragments)
        EXPECT_EQ(fragment.fragmentCount, 4);
    // Without a base address one entry is left, although both the first and the last hold a full
    // address.
    EXPECT_EQ(FPB::fragmentsFromDash(list, std::nullopt).size(), 1);
}

// A live manifest is planned as a recording of each representation's window that fetches the
// manifest again, as often as the manifest allows; a finished one as its segments alone.
TEST(DashManifestPlan, ALiveManifestIsRecordedFromItsWindowOn) {
    // The timeline entry with r="2" means one segment and two repeats: three segments of 2
    // seconds, numbered from 1 since no start number is given. They end 6 seconds after the
    // availability start, and the clock below stands at 10 seconds, so all three are already
    // complete.
    const QByteArray live =
        R"MPD(<MPD type="dynamic" minimumUpdatePeriod="PT4S" availabilityStartTime="2026-05-01T11:59:50Z"
          timeShiftBufferDepth="PT6S"><Period start="PT0S"><AdaptationSet mimeType="video/mp4">
          <Representation id="v1"><SegmentTemplate media="s-$Number$.m4s" initialization="init.m4s">
          <SegmentTimeline><S t="0" d="2" r="2"/></SegmentTimeline></SegmentTemplate></Representation>
          </AdaptationSet></Period></MPD>)MPD";
    // The copy is changed without touching the live text, as QByteArray detaches on write. The
    // update period stays in the finished manifest, which shows that its presence alone does not
    // make a manifest live.
    QByteArray finished = live;
    finished.replace("type=\"dynamic\"", "type=\"static\" mediaPresentationDuration=\"PT6S\"");
    const QString url = QStringLiteral("https://cdn.example/live/manifest.mpd");
    // The time is passed in as a fixed value, so the result does not depend on the day the test
    // runs.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-05-01T12:00:00Z"), Qt::ISODate);

    const auto livePlan = DashManifestPlan::read(live, url, now);
    ASSERT_TRUE(livePlan) << livePlan.error().detail.toStdString();
    ASSERT_EQ(livePlan->representations.size(), 1);
    // Asked for every 4 s, but a 6-second window moves on: every 3 s.
    EXPECT_EQ(livePlan->liveRefreshInterval, 3.0);
    // For a live stream the plan also carries the manifest address and the representation id,
    // which a later fetch needs to find the same representation again. The finished plan below has
    // no manifest address.
    const FragmentPlan recording = dashFragmentPlan(*livePlan, livePlan->representations.first(), url);
    EXPECT_EQ(recording.liveHLSMode, LiveStreamMode(DashLive{3.0}));
    EXPECT_EQ(recording.mpdUrl, url);
    EXPECT_EQ(recording.dashRepresentationId, QStringLiteral("v1"));
    // Four fragments are the initial section and the three timeline segments, so the last one is
    // s-3.
    ASSERT_EQ(recording.fragments.size(), 4);
    EXPECT_EQ(recording.fragments.last().url, QStringLiteral("https://cdn.example/live/s-3.m4s"));

    const auto finishedPlan = DashManifestPlan::read(finished, url, now);
    ASSERT_TRUE(finishedPlan) << finishedPlan.error().detail.toStdString();
    EXPECT_FALSE(finishedPlan->liveRefreshInterval);
    const FragmentPlan download = dashFragmentPlan(*finishedPlan, finishedPlan->representations.first(), url);
    EXPECT_EQ(download.liveHLSMode, LiveStreamMode(LiveStreamDisabled{}));
    EXPECT_FALSE(download.mpdUrl);
    EXPECT_EQ(download.fragments.size(), 4);

    // Fetched again every second at most, every 5 seconds at least.
    using Timing = DashMPDParser::ManifestTiming;
    EXPECT_EQ(DashManifestPlan::liveRefreshSeconds(Timing{true, 0.2, std::nullopt}), 1.0);
    EXPECT_EQ(DashManifestPlan::liveRefreshSeconds(Timing{true, std::nullopt, std::nullopt}), 5.0);
    // When both values are given the tighter one decides, and the result still does not fall below
    // one second.
    EXPECT_EQ(DashManifestPlan::liveRefreshSeconds(Timing{true, 30.0, 1.0}), 1.0);
}

// The rows separate damage that is tolerated from damage that voids the record. An unreadable
// part_size or a live_sequence that is not a string is treated as absent, and unknown members are
// skipped. A bad index, a fragment_count given as text or an extra_state value that is not a
// string rejects everything. The index must be a whole number from 0 up that fits its type, so -1,
// 1.5 and 1e300 fail.
TEST(FragmentResumeRecord, DecodesWhatOthersWriteAndRejectsTheRest) {
    const struct {
        QByteArray json;
        std::optional<FragmentResumeRecord> expected;
    } cases[] = {
        {R"({"downloader":{"current_fragment":{"index":4}}})", FragmentResumeRecord{4}},
        {R"({"downloader":{"current_fragment":{"index":4},"fragment_count":10,"extra_state":{"a":"b"}},"x":1})",
         FragmentResumeRecord{4, 10, QMap<QString, QString>{{"a", "b"}}}},
        {R"({"downloader":{"current_fragment":{"index":4,"part_size":123},"fragment_count":null,"extra_state":null}})",
         FragmentResumeRecord{4, std::nullopt, std::nullopt, 123}},
        {R"({"downloader":{"current_fragment":{"index":4,"part_size":"x"}}})", FragmentResumeRecord{4}},
        {R"({"downloader":{"current_fragment":{"index":4,"live_sequence":"-9223372036854775808"}}})",
         FragmentResumeRecord{4, std::nullopt, std::nullopt, std::nullopt, std::numeric_limits<qint64>::min()}},
        {R"({"downloader":{"current_fragment":{"index":4,"live_sequence":12}}})", FragmentResumeRecord{4}},
        {R"({"downloader":{"current_fragment":{"index":"4"}}})", std::nullopt},
        {R"({"downloader":{"current_fragment":{"index":-1}}})", std::nullopt},
        {R"({"downloader":{"current_fragment":{"index":1e300}}})", std::nullopt},
        {R"({"downloader":{"current_fragment":{"index":1.5}}})", std::nullopt},
        {R"({"downloader":{"current_fragment":{"index":1},"fragment_count":"10"}})", std::nullopt},
        {R"({"downloader":{"current_fragment":{"index":1},"extra_state":{"a":1}}})", std::nullopt},
        {R"({"downloader":{"current_fragment":{}}})", std::nullopt},
        {R"({"downloader":{}})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeFragmentResumeRecord(c.json), c.expected) << c.json.toStdString();

    // A round trip guards both directions at once: a field that is written but not read back, or
    // the reverse, breaks the equality.
    const FragmentResumeRecord record{7, 9, std::nullopt, 4096};
    EXPECT_EQ(decodeFragmentResumeRecord(encodeFragmentResumeRecord(record)), record);
    // A live segment's time may need all 64 bits.
    const FragmentResumeRecord live{7, 9, std::nullopt, 4096, 9223372036854775807LL};
    // The sequence is stored as a JSON string because a JSON number read as a double is exact only
    // up to 2^53 and would round this value.
    EXPECT_EQ(decodeFragmentResumeRecord(encodeFragmentResumeRecord(live)), live);
    // Compares the exact bytes, so member order, the lack of spaces and the omission of unset
    // fields are all part of the format.
    EXPECT_EQ(encodeFragmentResumeRecord({3, 5}), R"({"downloader":{"current_fragment":{"index":3},"fragment_count":5}})");
}

// A partial file is continued only as far as a record supports it; otherwise the download starts
// again at fragment 0. Truncation is asked for when there are bytes to discard, so a missing or
// empty part gives a warning without it.
TEST(FragmentResumeRecord, KeepsOnlyBytesTheRecordVouchesFor) {
    using R = FragmentResumeRecord;
    // A record that stores the file size is held to it: 400 recorded against 500 on disk cuts back
    // to 400, while 600 recorded against 500 means bytes are missing and starts over. An index
    // equal to the plan's 10 fragments is valid and means nothing is left to fetch, whereas 11 is
    // out of range.
    const struct {
        const char *name;
        std::optional<R> record;
        std::optional<qint64> partSize;
        FragmentResumeDecision expected;  // warning only checked for being empty or not
    } cases[] = {
        {"fresh start", std::nullopt, std::nullopt, {0, 0, false}},
        {"stale part without record", std::nullopt, 500, {0, 0, true, "x"}},
        {"record index 0 with bytes", R{0}, 500, {0, 0, true, "x"}},
        {"record but empty part", R{4}, 0, {0, 0, false, "x"}},
        {"record but no part", R{4}, std::nullopt, {0, 0, false, "x"}},
        {"short record trusts a file its fragments can fill", R{4}, 500, {4, 500, false}},
        {"short record, file longer than its fragments can be", R{4}, 501, {0, 0, true, "x"}},
        {"full record matches", R{4, 10, std::nullopt, 500}, 500, {4, 500, false}},
        {"bytes after the record are cut", R{4, 10, std::nullopt, 400}, 500, {4, 400, true, "x"}},
        {"file shorter than the record", R{4, 10, std::nullopt, 600}, 500, {0, 0, true, "x"}},
        {"index beyond the plan", R{11}, 500, {0, 0, true, "x"}},
        {"other fragment count", R{4, 12}, 500, {0, 0, true, "x"}},
        {"all fragments done", R{10, 10}, 500, {10, 500, false}},
    };
    // Records without a stored size are checked against the largest size their fragments could
    // have. Index 4 allows 4 × 125 = 500 bytes, so 500 is accepted and 501 restarts the download.
    for (const auto &c : cases) {
        // Fragments of 125 bytes at most.
        const auto decision = decideFragmentResume(c.record, c.partSize, 10, [](int n) { return qint64(n) * 125; });
        EXPECT_EQ(decision.index, c.expected.index) << c.name;
        EXPECT_EQ(decision.resumeLength, c.expected.resumeLength) << c.name;
        EXPECT_EQ(decision.truncate, c.expected.truncate) << c.name;
        EXPECT_EQ(decision.warning.isEmpty(), c.expected.warning.isEmpty()) << c.name;
    }
}

// A live recording resumed from a sidecar that names its last segment (sequence 11, 500 bytes)
// goes on after that segment in whatever window the plan now lists.
TEST(FragmentResumeRecord, ALiveRecordingGoesOnAfterItsLastSegment) {
    // Builds a plan's fragment list with positions counted from 0. The optional initial section
    // gets no sequence, so it cannot be mistaken for a media segment when sequences are compared.
    const auto window = [](bool init, std::initializer_list<qint64> sequences) {
        QList<FragmentRef> fragments;
        if (init)
            fragments.append(FragmentRef{0, QStringLiteral("init.mp4")});
        for (const qint64 sequence : sequences) {
            FragmentRef segment{int(fragments.size()), QStringLiteral("s%1.ts").arg(sequence)};
            segment.sequence = sequence;
            fragments.append(segment);
        }
        return fragments;
    };
    // The record's own index 3 refers to an older window and must not be used as a position in the
    // new one. The sequence 11 and the size 500 are what count.
    const FragmentResumeRecord record{3, 3, std::nullopt, 500, 11};
    // The expected index is the position of the first segment with a sequence above 11. In the
    // window 10 to 13 that is 12, at position 2. If the window ends at 11, the index equals the
    // list size and there is nothing to fetch yet. If it starts at 14, recording continues at
    // position 0 without a warning, although 12 and 13 are gone. With an initial section in front
    // the index is 1, as writing that section again would put it in the middle of the file.
    const struct {
        const char *name;
        QList<FragmentRef> fragments;
        std::optional<qint64> partSize;
        FragmentResumeDecision expected;  // warning only checked for being empty or not
    } cases[] = {
        {"the window moved on and grew", window(false, {10, 11, 12, 13}), 500, {2, 500, false}},
        {"the window moved past it", window(false, {14, 15, 16}), 500, {0, 500, false}},
        {"nothing after it yet", window(false, {9, 10, 11}), 500, {3, 500, false}},
        {"the initial section is in the file", window(true, {12, 13}), 500, {1, 500, false}},
        {"bytes after the record are cut", window(false, {12}), 520, {0, 500, true, "x"}},
        {"file shorter than the record", window(false, {12}), 499, {0, 0, true, "x"}},
        {"no file", window(false, {12}), std::nullopt, {0, 0, false, "x"}},
    };
    for (const auto &c : cases) {
        const auto decision = decideLiveResume(record, c.partSize, c.fragments);
        EXPECT_EQ(decision.index, c.expected.index) << c.name;
        EXPECT_EQ(decision.resumeLength, c.expected.resumeLength) << c.name;
        EXPECT_EQ(decision.truncate, c.expected.truncate) << c.name;
        EXPECT_EQ(decision.warning.isEmpty(), c.expected.warning.isEmpty()) << c.name;
    }
}

// Whether a media playlist is still growing, and the durations that say how often to look again.
TEST(FragmentPlanBuilder, PlaylistTimingSaysWhetherMoreIsToCome) {
    // The two segment durations add up to the window length expected below: 2.0 + 1.5 = 3.5. The
    // title contains a comma to make sure that the duration ends at the first one.
    const QString live = QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
                                        "#EXTINF:2.000000,\na.ts\n#EXTINF:1.5,title, with commas\nb.ts\n");
    // An end marker or the VOD type means no more segments will come, while the EVENT type still
    // grows. Negative, NaN and empty durations are left out of the sum, and the sum is absent
    // rather than 0 when none can be read. One readable duration is enough, so "x" and 4 give 4.0.
    const struct {
        const char *name;
        QString text;
        FPB::PlaylistTiming expected;
    } cases[] = {
        {"live window", live, {true, 2.0, 3.5}},
        {"ended", live + "#EXT-X-ENDLIST\n", {false, 2.0, 3.5}},
        {"on demand before its end is written", live + " #EXT-X-PLAYLIST-TYPE:VOD \r\n", {false, 2.0, 3.5}},
        {"an event still growing", live + "#EXT-X-PLAYLIST-TYPE:EVENT\n", {true, 2.0, 3.5}},
        {"unreadable durations",
         "#EXTM3U\n#EXT-X-TARGETDURATION:soon\n#EXTINF:-1,\na.ts\n#EXTINF:nan,\nb.ts\n#EXTINF:,\nc.ts\n",
         {true, std::nullopt, std::nullopt}},
        {"one duration of several reads", "#EXTM3U\n#EXTINF:x,\na.ts\n#EXTINF:4,\nb.ts\n",
         {true, std::nullopt, 4.0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FPB::playlistTiming(c.text), c.expected) << c.name;
}

TEST(FragmentError, DescriptionsAndDecryption) {
    // Expected texts go through the same lookup as the descriptions, so the test holds in whatever
    // language is active. The HTTP error is compared with a fixed English text instead.
    const struct {
        FragmentError error;
        QString text;
    } cases[] = {
        {FragmentError::fileOpenFailed("/x.part"), L(QStringLiteral("engine.fileOpenFailed")).arg(QStringLiteral("/x.part"))},
        {FragmentError::invalidUrl("file:///etc/passwd"), L(QStringLiteral("engine.invalidUrl")).arg(QStringLiteral("file:///etc/passwd"))},
        {FragmentError::httpError(404, 7), "HTTP 404 (fragment 7)"},
        {FragmentError::emptyResponse(3), L(QStringLiteral("engine.emptyFragment")).arg(3)},
        {FragmentError::fragmentFailed(2), L(QStringLiteral("engine.fragmentFailed")).arg(2)},
        {FragmentError::invalidKeyLength(17), L(QStringLiteral("engine.keyLength")).arg(17)},
        {FragmentError::decryptFailed(-1), L(QStringLiteral("engine.decryptFailed")).arg(-1)},
        {FragmentError::manifestParseFailed("x"), L(QStringLiteral("engine.manifestUnreadable")).arg(QStringLiteral("x"))},
        {FragmentError::missingDecryptKey(), L(QStringLiteral("engine.missingKey"))},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.error.description(), c.text);

    const QByteArray key("0123456789abcdef");
    const QByteArray iv = FragmentDownloadEngine::ivForSequence(5);
    // The 13 bytes of text are padded to one 16-byte block, and decryption must take the padding
    // off again.
    const QByteArray cipher = *platform::aes128CbcEncrypt("segment bytes", key, iv);
    // Extra bytes after the first 16 of the IV are ignored, which matters because hexToData can
    // return more than 16.
    EXPECT_EQ(FragmentDownloadEngine::aes128CbcDecrypt(cipher, key, iv + "extra"), QByteArray("segment bytes"));
    // A wrong key length has an error of its own that reports the actual length. A short IV, or
    // input that is not a whole number of blocks such as the 7 bytes below, ends as a general
    // decryption failure with status -1.
    EXPECT_EQ(FragmentDownloadEngine::aes128CbcDecrypt(cipher, key.left(15), iv).error(),
              FragmentError::invalidKeyLength(15));
    EXPECT_EQ(FragmentDownloadEngine::aes128CbcDecrypt(cipher, key, iv.left(8)).error(), FragmentError::decryptFailed(-1));
    EXPECT_EQ(FragmentDownloadEngine::aes128CbcDecrypt(cipher.left(7), key, iv).error(),
              FragmentError::decryptFailed(-1));
}

} // namespace
} // namespace tarvio
