// Which fragments a representation's segment addressing gives, or why it cannot be used and
// what that costs the manifest's budget, decided before any fragment is made. The manifest
// parser's own tests cover the same rules end to end; this table holds the edges.
#include "sites/dash_fragment_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvio::DashMPDParser {
namespace {

using Layout = std::expected<FragmentLayout, LayoutRefusal>;
using Reason = LayoutRefusal::Reason;

// Cases start a number or time here to show that the last value of 64 bits is still accepted and
// that the next one is refused.
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
// Serves both as a case's default path length and as the charge that runs() and range() expect, so
// the two have to stay the same. The cases that pass another path length expect a refusal and
// state its charge themselves.
constexpr qint64 kPath = 20;

// A template's layouts: every fragment costs kPath characters.
Layout runs(QList<TimelineRun> timelineRuns) {
    // The charge counts fragments, not runs: counts of 3, 1 and 2 are charged as 6 fragments.
    qint64 fragments = 0;
    for (const TimelineRun &run : timelineRuns)
        fragments += run.count;
    return FragmentLayout{timelineRuns, {}, {fragments, kPath}};
}

// The first segment is an offset from zero, before the start number is added. With segments of 2 s
// and a live edge at 101 s, 50 are complete; a depth of 9 s leaves the last five, so the case
// expects offset 45 and count 5.
Layout range(qint64 first, qint64 count) { return FragmentLayout{{}, {first, count}, {count, kPath}}; }

// Differs from range(0, 0), which has no segments either but still states kPath characters in its
// charge.
Layout nothing() { return FragmentLayout{}; }

// A segment list's: it costs its entries, each at their mean length plus one.
Layout listOf(QList<TimelineRun> runs, SegmentRange range, qint64 entries, qint64 charsEach) {
    // The entries are passed apart from the runs because the whole list is charged even when its
    // timeline uses less of it: three entries with two fragments are still charged as three. Names
    // of 5, 6 and 7 characters have a mean of 6, so each costs 7.
    return FragmentLayout{runs, range, {entries, charsEach}};
}

// The zero defaults suit refusals that cost nothing. A refused timeline passes the entries walked
// but no characters, while a refused list passes both.
Layout refusal(Reason reason, qint64 fragments = 0, qint64 charsEach = 0) {
    return std::unexpected(LayoutRefusal{reason, {fragments, charsEach}});
}

// std::to_string has no overload for __int128, so the value has to be narrowed first, and only
// where it fits.
std::string text(__int128 value) {
    if (value >= std::numeric_limits<qint64>::min() && value <= kInt64Max)
        return std::to_string(qint64(value));
    // Subtracting 2^63 before narrowing keeps the remainder within 64 bits for values below 2^64;
    // 2^63 itself prints as "2^63+0".
    return "2^63+" + std::to_string(qint64(value - (__int128(1) << 63)));
}

std::string describe(const Layout &layout) {
    // error() may only be read when there is no value, so the charge is taken from whichever side
    // exists.
    const BudgetCharge &charge = layout ? layout->charge : layout.error().charge;
    std::string out;
    if (!layout) {
        out = "refused " + std::to_string(int(layout.error().reason));
    } else {
        for (const TimelineRun &run : layout->runs)
            out += "[#" + text(run.firstNumber) + " t" + text(run.firstTime) + " x" + std::to_string(run.count) +
                   " +" + std::to_string(run.step) + "]";
        out += " segments " + std::to_string(layout->segments.first) + " x" + std::to_string(layout->segments.count);
    }
    return out + ", charged " + std::to_string(charge.fragments) + " of " + std::to_string(charge.charsEach);
}

TEST(DashFragmentLayout, LaysOutEachAddressingOrRefusesWithWhatItCosts) {
    const qint64 cap = kMaxFragmentsPerRepresentation;
    // An entry is time, length and repeat, where the repeat counts further fragments. From number
    // 5, {0, 2, 2} gives numbers 5 to 7 at times 0, 2 and 4; an entry without a time then goes on
    // at 6 as number 8.
    const auto timeline = [](QList<TimelineEntry> entries, qint64 startNumber = 1, qint64 timescale = 1) {
        return SegmentInfo{.startNumber = startNumber, .timescale = timescale, .timeline = entries};
    };
    // The duration is in seconds, and the timescale matters only once times are computed. With
    // 1e10 s at a timescale of 1e9, the second segment would start at 1e19, beyond the 64-bit
    // maximum of about 9.22e18.
    const auto fixed = [](double segmentDuration, qint64 startNumber = 1, qint64 timescale = 1) {
        return SegmentInfo{.startNumber = startNumber, .timescale = timescale, .segmentDuration = segmentDuration};
    };
    const auto list = [](QStringList urls, QList<TimelineEntry> entries = {}) {
        return SegmentInfo{.segmentUrls = urls, .timeline = entries};
    };
    // An edge of nullopt stands for a manifest without availabilityStartTime. A length can end the
    // window before the edge: edge 100, depth 60 and length 30 give the 15 segments of 2 s from
    // the period's start.
    const auto live = [](std::optional<double> edge, double depth, std::optional<double> length = {}) {
        return PeriodTiming{length, LiveWindow{edge, depth}};
    };
    const PeriodTiming noLength;
    // One fragment after another, one entry each.
    const QList<TimelineEntry> longTimeline(0x10000, {std::nullopt, 1, 0});
    QList<TimelineRun> longRuns;
    // Equal neighbours are not merged into one run, so 65,535 entries give 65,535 runs. That is
    // one entry fewer than it takes for the deadline to be asked.
    for (qint64 i = 0; i < 0xffff; ++i)
        longRuns.append({1 + i, i, 1, 1});

    const struct {
        const char *name;
        SegmentInfo segments;
        PeriodTiming period;
        Layout expected;
        // A fraction of the text limit makes a few fragments exceed it: five fragments at a
        // quarter each, or four at a third each.
        qint64 pathLength = kPath;
        // False means that the time is already up at the first question, so a case that succeeds
        // with it proves that the question was never put.
        bool inTime = true;
    } cases[] = {
        // A timeline.
        {"repeats; a time runs on from the previous entry unless the entry has its own",
         timeline({{0, 2, 2}, {std::nullopt, 1, 0}, {10, 3, 1}}, 5), noLength,
         runs({{5, 0, 3, 2}, {8, 6, 1, 1}, {9, 10, 2, 3}})},
        {"r = -1 runs to the next entry's time", timeline({{0, 10, -1}, {35, 5, 0}}), noLength,
         runs({{1, 0, 4, 10}, {5, 35, 1, 5}})},
        {"r = -1 before an entry without a time is one fragment", timeline({{0, 10, -1}, {std::nullopt, 5, 0}}),
         noLength, runs({{1, 0, 1, 10}, {2, 10, 1, 5}})},
        {"r = -1 on the last entry runs to the period's end, in timescale units",
         timeline({{30, 20, -1}}, 1, 10), {9.0, std::nullopt}, runs({{1, 30, 3, 20}})},
        {"r = -1 without a period end is one fragment", timeline({{30, 20, -1}}), noLength, runs({{1, 30, 1, 20}})},
        {"r = -1 with no length is one fragment", timeline({{0, 0, -1}}), {9.0, std::nullopt}, runs({{1, 0, 1, 0}})},
        {"r = -1 in a live period without a length runs to the live edge", timeline({{0, 2, -1}}),
         live(7.0, 60), runs({{1, 0, 4, 2}})},
        {"a timeline comes before a fixed duration",
         SegmentInfo{.segmentDuration = 5.0, .timeline = {{0, 2, 1}}}, {10.0, std::nullopt}, runs({{1, 0, 2, 2}})},
        {"a negative time costs the entries walked up to it", timeline({{0, 2, 0}, {-4, 2, 0}, {0, 1, 0}}), noLength,
         refusal(Reason::negativeTimelineValue, 2)},
        {"a negative length", timeline({{std::nullopt, -5, 0}}), noLength, refusal(Reason::negativeTimelineValue, 1)},
        {"over the cap on its second entry costs the cap and one more, not the entries walked",
         timeline({{std::nullopt, 1, 300000}, {std::nullopt, 1, 300000}}), noLength, refusal(Reason::overCap, cap + 1)},
        {"the largest number", timeline({{std::nullopt, 1, 0}}, kInt64Max), noLength, runs({{kInt64Max, 0, 1, 1}})},
        {"a number beyond 64 bits", timeline({{std::nullopt, 1, 1}}, kInt64Max), noLength,
         refusal(Reason::beyond64Bits, 1)},
        {"a time beyond 64 bits on the second entry", timeline({{0, 1, 0}, {kInt64Max - 1, 2, 1}}), noLength,
         refusal(Reason::beyond64Bits, 2)},
        {"more path text than a representation may have costs every entry",
         timeline({{std::nullopt, 1, 1}, {std::nullopt, 1, 1}, {std::nullopt, 1, 0}}), noLength,
         refusal(Reason::tooMuchPathText, 3), kMaxFragmentTextChars / 4},
        {"the deadline is asked at the 65,536th entry", timeline(longTimeline), noLength,
         refusal(Reason::outOfTime), kPath, false},
        {"and not before it", timeline(longTimeline.mid(1)), noLength, runs(longRuns), kPath, false},

        // A fixed segment length.
        {"on demand: the period in segments, rounded up", fixed(4.0), {10.0, std::nullopt}, range(0, 3)},
        {"neither a period length nor a live window: nothing", fixed(4.0), noLength, nothing()},
        {"no segment length: nothing", SegmentInfo{}, {10.0, std::nullopt}, nothing()},
        {"live: complete segments within the window's depth", fixed(2.0), live(101.0, 9), range(45, 5)},
        {"live: the period's length ends the window", fixed(2.0), live(100.0, 60, 30.0), range(0, 15)},
        {"live: nothing complete yet", fixed(2.0), live(1.5, 60), range(0, 0)},
        {"live without availabilityStartTime", fixed(2.0), live(std::nullopt, 60, 30.0),
         refusal(Reason::liveStartUnknown)},
        {"over the cap", fixed(1.0), {double(cap) + 0.5, std::nullopt}, refusal(Reason::overCap, cap + 1)},
        {"more segments than a double holds", fixed(1e-300), {1e300, std::nullopt}, refusal(Reason::overCap, cap + 1)},
        {"a number beyond 64 bits", fixed(2.0, kInt64Max), {4.0, std::nullopt}, refusal(Reason::beyond64Bits)},
        {"a time beyond 64 bits", fixed(1e10, 1, 1'000'000'000), {3e10, std::nullopt}, refusal(Reason::beyond64Bits)},
        {"more path text than a representation may have", fixed(1.0), {4.0, std::nullopt},
         refusal(Reason::tooMuchPathText), kMaxFragmentTextChars / 3},

        // A segment list: charged as a list, at its entries' mean length plus one.
        {"without a timeline, every entry", list({"a.m4s", "bb.m4s", "ccc.m4s"}), noLength,
         listOf({}, {0, 3}, 3, 7)},
        {"shorter than its timeline", list({"a", "b"}, {{0, 2, 5}}), noLength,
         listOf({{0, 0, 2, 2}}, {}, 2, 2)},
        {"r = -1 runs to the period's end; entries beyond the timeline are left out",
         list({"a", "b", "c"}, {{0, 2, -1}}), {3.0, std::nullopt}, listOf({{0, 0, 2, 2}}, {}, 3, 2)},
        {"a negative value costs the list all the same", list({"aaa", "b"}, {{0, 2, 0}, {-1, 2, 0}}), noLength,
         refusal(Reason::negativeTimelineValue, 2, 3)},
        {"a negative value after the list's end is never read", list({"a"}, {{0, 2, 0}, {-1, 2, 0}}), noLength,
         listOf({{0, 0, 1, 2}}, {}, 1, 2)},
        {"times beyond 64 bits are kept", list({"a", "b"}, {{kInt64Max, 5, 1}}), noLength,
         listOf({{0, kInt64Max, 2, 5}}, {}, 2, 2)},
        {"over the cap", list(QStringList(cap + 1, QStringLiteral("a"))), noLength, refusal(Reason::overCap, cap + 1)},
    };

    for (const auto &c : cases) {
        // Some names occur in more than one group, so the described layouts below are needed as
        // well to tell which case failed.
        SCOPED_TRACE(c.name);
        const Layout layout = layOutFragments(c.segments, c.period, c.pathLength, [&] { return c.inTime; });
        // The comparison is made on the values themselves; describe() runs only when it fails, to
        // make the difference readable.
        EXPECT_EQ(layout, c.expected) << describe(layout) << "\nexpected " << describe(c.expected);
    }
}

} // namespace
} // namespace tarvio::DashMPDParser
