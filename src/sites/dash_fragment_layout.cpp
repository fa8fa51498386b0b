#include "sites/dash_fragment_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvio::DashMPDParser {
namespace {

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
// 2^63: the first double beyond the 64-bit range.
constexpr double kBeyondInt64 = 9223372036854775808.0;
// A timeline entry's count saturates here, one past the cap, so that no count overflows.
constexpr qint64 kSaturatedCount = kMaxFragmentsPerRepresentation + 1;

using Reason = LayoutRefusal::Reason;
using Layout = std::expected<FragmentLayout, LayoutRefusal>;

std::unexpected<LayoutRefusal> refused(Reason reason, qint64 chargedFragments = 0) {
    return std::unexpected(LayoutRefusal{reason, {chargedFragments, 0}});
}

// Charged all it would have made, not what it took to find out: representations that share
// one timeline that is too long from its first entry on must use up the budget as those that
// walk it do.
std::unexpected<LayoutRefusal> overCap() { return refused(Reason::overCap, kSaturatedCount); }

bool isNegative(const TimelineEntry &entry) { return (entry.t && *entry.t < 0) || entry.d < 0; }

bool fitsPathText(qint64 fragments, qint64 pathLength) {
    return fragments <= kMaxFragmentTextChars / std::max<qint64>(1, pathLength);
}

// Where a repeat count of -1 on the last timeline entry stops, in timescale units: the end of
// the period, or in a live period without a stated length its live edge.
std::optional<double> timelineEnd(const PeriodTiming &period, qint64 timescale) {
    const std::optional<double> seconds = period.length ? period.length : (period.live ? period.live->edge : std::nullopt);
    if (!seconds)
        return std::nullopt;
    return *seconds * double(timescale);
}

// How many fragments timeline entry `index` stands for, starting at `time`. A negative repeat
// count runs up to the next entry's start, or for the last entry up to `end`; without such an
// end, or with a zero length, it stands for one fragment. Saturates just above the cap.
qint64 timelineCount(const QList<TimelineEntry> &timeline, qsizetype index, __int128 time, std::optional<double> end) {
    const TimelineEntry &entry = timeline[index];
    if (entry.r >= 0)
        return entry.r >= kSaturatedCount ? kSaturatedCount : entry.r + 1;
    if (entry.d <= 0)
        return 1;
    std::optional<double> stop = end;
    if (index + 1 < timeline.size())
        stop = timeline[index + 1].t ? std::optional<double>(double(*timeline[index + 1].t)) : std::nullopt;
    if (!stop || !(*stop > double(time)))
        return 1;
    const double count = std::ceil((*stop - double(time)) / double(entry.d));
    return count >= double(kSaturatedCount) ? kSaturatedCount : std::max<qint64>(1, qint64(count));
}

// The timeline's fragments for the first `entries` entries of a segment list; absent when a
// walked timeline entry has a negative value. The list's length bounds the walk.
std::optional<QList<TimelineRun>> listTimelineRuns(const QList<TimelineEntry> &timeline, qint64 entries,
                                                   std::optional<double> end) {
    QList<TimelineRun> runs;
    qint64 next = 0;
    __int128 time = 0;
    for (qsizetype i = 0; i < timeline.size() && next < entries; ++i) {
        const TimelineEntry &entry = timeline[i];
        if (isNegative(entry))
            return std::nullopt;
        if (entry.t)
            time = *entry.t;
        const qint64 count = timelineCount(timeline, i, time, end);
        const qint64 taken = std::min(count, entries - next);
        runs.append({next, time, taken, entry.d});
        next += taken;
        time += __int128(count) * entry.d;
    }
    return runs;
}

Layout layOutSegmentList(const SegmentInfo &segments, const PeriodTiming &period, const DeadlineCheck &inTime) {
    const QStringList &urls = segments.segmentUrls;
    if (urls.size() > kMaxFragmentsPerRepresentation)
        return overCap();
    qint64 chars = 0;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        if ((i & 0xffff) == 0xffff && !inTime())
            return refused(Reason::outOfTime);
        chars += urls[i].size();
    }
    const BudgetCharge charge{urls.size(), chars / std::max<qsizetype>(1, urls.size()) + 1};
    if (segments.timeline.isEmpty())
        return FragmentLayout{{}, SegmentRange{0, urls.size()}, charge};
    auto runs = listTimelineRuns(segments.timeline, urls.size(), timelineEnd(period, segments.timescale));
    if (!runs)
        return std::unexpected(LayoutRefusal{Reason::negativeTimelineValue, charge});
    return FragmentLayout{std::move(*runs), {}, charge};
}

// Every number and time is checked to fit before anything is made. The entries walked before a
// timeline turns out unusable are charged all the same: representations that share one long
// timeline would otherwise each walk it again for nothing.
Layout layOutTimeline(const SegmentInfo &segments, const PeriodTiming &period, qint64 pathLength,
                      const DeadlineCheck &inTime) {
    const QList<TimelineEntry> &timeline = segments.timeline;
    const std::optional<double> end = timelineEnd(period, segments.timescale);
    // Grown as the entries are checked: a timeline that turns out unusable at its first entry
    // costs no room for all the others.
    QList<TimelineRun> runs;
    qint64 total = 0;
    __int128 number = segments.startNumber;
    __int128 time = 0;
    for (qsizetype i = 0; i < timeline.size(); ++i) {
        if ((i & 0xffff) == 0xffff && !inTime())
            return refused(Reason::outOfTime);
        const TimelineEntry &entry = timeline[i];
        if (isNegative(entry))
            return refused(Reason::negativeTimelineValue, i + 1);
        if (entry.t)
            time = *entry.t;
        const qint64 count = timelineCount(timeline, i, time, end);
        if (count > kMaxFragmentsPerRepresentation - total)
            return overCap();
        // Numbers and times only grow, so checking each entry's last fragment is enough.
        if (number + count - 1 > kInt64Max || time + __int128(count - 1) * entry.d > kInt64Max)
            return refused(Reason::beyond64Bits, i + 1);
        runs.append({qint64(number), time, count, entry.d});
        total += count;
        number += count;
        time += __int128(count) * entry.d;
    }
    if (!fitsPathText(total, pathLength))
        return refused(Reason::tooMuchPathText, timeline.size());
    return FragmentLayout{std::move(runs), {}, {total, pathLength}};
}

// Segment j covers [j, j + 1) segment lengths from the period's start; the first segment and
// how many, as doubles that may be out of any range. A live period offers those that are
// complete at the live edge and not older than its window.
struct SegmentSpan {
    double first = 0;
    double count = 0;
};

std::expected<SegmentSpan, LayoutRefusal> segmentSpan(double segmentDuration, const PeriodTiming &period) {
    if (!period.live)
        return SegmentSpan{0, std::ceil(*period.length / segmentDuration)};
    const LiveWindow &live = *period.live;
    if (!live.edge)
        return refused(Reason::liveStartUnknown);
    double complete = std::floor(*live.edge / segmentDuration);
    if (period.length)
        complete = std::min(complete, std::ceil(*period.length / segmentDuration));
    const double first = std::max(0.0, complete - std::ceil(live.depth / segmentDuration));
    return SegmentSpan{first, std::max(0.0, complete - first)};
}

Layout layOutFixedDuration(const SegmentInfo &segments, const PeriodTiming &period, qint64 pathLength) {
    if (!segments.segmentDuration || !(*segments.segmentDuration > 0) || !(period.length || period.live))
        return FragmentLayout{};
    const double segmentDuration = *segments.segmentDuration;
    const auto span = segmentSpan(segmentDuration, period);
    if (!span)
        return std::unexpected(span.error());
    if (!std::isfinite(span->count) || !std::isfinite(span->first) ||
        span->count > double(kMaxFragmentsPerRepresentation))
        return overCap();
    const qint64 count = qint64(span->count);
    if (span->first >= kBeyondInt64 ||
        __int128(segments.startNumber) + qint64(span->first) + count - 1 > kInt64Max ||
        (span->first + double(count) - 1) * segmentDuration * double(segments.timescale) >= kBeyondInt64)
        return refused(Reason::beyond64Bits);
    if (!fitsPathText(count, pathLength))
        return refused(Reason::tooMuchPathText);
    return FragmentLayout{{}, SegmentRange{qint64(span->first), count}, {count, pathLength}};
}

} // namespace

std::expected<FragmentLayout, LayoutRefusal> layOutFragments(const SegmentInfo &segments, const PeriodTiming &period,
                                                             qint64 pathLength, const DeadlineCheck &inTime) {
    if (!segments.segmentUrls.isEmpty())
        return layOutSegmentList(segments, period, inTime);
    if (!segments.timeline.isEmpty())
        return layOutTimeline(segments, period, pathLength, inTime);
    return layOutFixedDuration(segments, period, pathLength);
}

} // namespace tarvio::DashMPDParser
