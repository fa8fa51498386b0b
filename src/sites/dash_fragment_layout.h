#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <optional>

// Decides which fragments one representation of a DASH manifest has, before any of them is
// made: their numbers, times and count, or why the representation cannot be used and what
// finding that out costs the budget of the whole manifest. Pure functions of their arguments
// (apart from the deadline they are handed), callable from any thread. The manifest parser
// charges the budget and expands the result into fragments.
namespace tarvio::DashMPDParser {

// A representation that would expand into more fragments than this is left out of the result
// (and logged): a hostile repeat count or period length must not exhaust memory.
inline constexpr qsizetype kMaxFragmentsPerRepresentation = 500000;
// Bound on the characters of all template paths of one representation (about 128 MiB): a long
// media template times many fragments must not exhaust memory either.
inline constexpr qint64 kMaxFragmentTextChars = 64LL * 1024 * 1024;
// How far back a live template without a timeline reaches when the manifest names no
// timeShiftBufferDepth, in seconds.
inline constexpr double kDefaultLiveWindowSeconds = 60;

// One "S" element of a SegmentTimeline; "d" and "r" are 0 when absent.
struct TimelineEntry {
    std::optional<qint64> t;
    qint64 d = 0;
    qint64 r = 0;
    friend bool operator==(const TimelineEntry &, const TimelineEntry &) = default;
};

// Segment addressing, inherited from Period to AdaptationSet to Representation.
struct SegmentInfo {
    qint64 startNumber = 1;
    // At least 1.
    qint64 timescale = 1;
    // Seconds.
    std::optional<double> segmentDuration;
    std::optional<QString> mediaTemplate;
    std::optional<QString> initTemplate;
    QStringList segmentUrls;
    std::optional<QString> initUrl;
    QList<TimelineEntry> timeline;
};

// Where "now" stands in a live (dynamic) period: seconds from the period's start to the newest
// moment the manifest makes available, and how far back segments stay available. `edge` is
// absent when the manifest does not say when it started.
struct LiveWindow {
    std::optional<double> edge;
    double depth = kDefaultLiveWindowSeconds;
};

// The period a representation belongs to: its length in seconds when known, and for a live
// manifest its window.
struct PeriodTiming {
    std::optional<double> length;
    std::optional<LiveWindow> live;
};

// Fragments back to back in time, from one timeline entry: fragment k (0 <= k < count) has
// number `firstNumber + k` (in a segment list: the index of its entry) and starts `firstTime +
// k * step` timescale units into the stream. Numbers always fit 64 bits; a time may not, in a
// segment list only.
struct TimelineRun {
    qint64 firstNumber = 0;
    __int128 firstTime = 0;
    qint64 count = 0;
    qint64 step = 0;
    friend bool operator==(const TimelineRun &, const TimelineRun &) = default;
};

// Segments `first` .. `first + count - 1`, counted from 0 at the period's start, each of the
// addressing's `segmentDuration`. In a segment list, the indexes of its entries.
struct SegmentRange {
    qint64 first = 0;
    qint64 count = 0;
    friend bool operator==(const SegmentRange &, const SegmentRange &) = default;
};

// What a representation costs the manifest's budget: `fragments` fragments of about
// `charsEach` characters each.
struct BudgetCharge {
    qint64 fragments = 0;
    qint64 charsEach = 0;
    friend bool operator==(const BudgetCharge &, const BudgetCharge &) = default;
};

// The media fragments of a usable representation (the initialization fragment is not
// counted), in play order, and what they cost: the runs of a timeline, or else a range of
// segments; the other one is empty.
struct FragmentLayout {
    QList<TimelineRun> runs;
    SegmentRange segments;
    BudgetCharge charge;
    friend bool operator==(const FragmentLayout &, const FragmentLayout &) = default;
};

// Why a representation cannot be used, and what finding that out costs all the same: one over
// kMaxFragmentsPerRepresentation counts the fragments it would have made (the cap and one
// more), however early that showed; one that fails on its timeline counts the entries walked
// up to there; a segment list counts itself whatever its timeline holds. `outOfTime` is no
// fault of the representation: the deadline passed while it was laid out, and it costs
// nothing more.
struct LayoutRefusal {
    enum class Reason {
        overCap,
        negativeTimelineValue,
        beyond64Bits,
        tooMuchPathText,
        liveStartUnknown,
        outOfTime,
    };
    Reason reason = Reason::overCap;
    BudgetCharge charge;
    friend bool operator==(const LayoutRefusal &, const LayoutRefusal &) = default;
};

// True while the parse is still in time; asked once every 65,536 entries of a timeline or a
// segment list. Once it says false the layout is refused as `outOfTime`.
using DeadlineCheck = std::function<bool()>;

// The fragments of one representation addressed by `segments`, by the first kind that applies:
// - A segment list (`segmentUrls` not empty): one fragment per entry. With a timeline, the
//   entries take their times from it in order, as `TimelineRun`s, and entries beyond the
//   timeline are left out; without one, a `SegmentRange` of all of them. Costs the list's
//   entries at the list's mean length (plus one) each, also when its timeline turns out to
//   have a negative value.
// - A timeline: the entries' fragments as `TimelineRun`s, numbered from `startNumber`; an
//   entry's time is its "t", else where the previous one ended. A repeat count of -1 runs up
//   to the next entry's "t", or for the last entry up to the period's end (for a live period
//   without a length: its live edge); without such an end, or with "d" 0, it stands for one
//   fragment. Costs every fragment at `pathLength` characters.
// - A fixed segment length (`segmentDuration` above 0) over a known period length or a live
//   window: a `SegmentRange` of the period's segments, or in a live period those complete at
//   the live edge and within its depth (and the period's length when it has one). Costs every
//   fragment at `pathLength` characters.
// - Nothing else: an empty `SegmentRange` that costs nothing.
// `pathLength` is the characters of one expanded media path at most (templates only). Refused
// for more fragments than kMaxFragmentsPerRepresentation, numbers or times beyond 64 bits,
// negative timeline values, more template text than kMaxFragmentTextChars, a live period that
// does not know its edge, or a deadline that passed.
[[nodiscard]] std::expected<FragmentLayout, LayoutRefusal> layOutFragments(const SegmentInfo &segments,
                                                                           const PeriodTiming &period,
                                                                           qint64 pathLength,
                                                                           const DeadlineCheck &inTime);

} // namespace tarvio::DashMPDParser
