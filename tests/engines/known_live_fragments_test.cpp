// What a live recording takes from each refresh of its playlist or manifest, and how much it
// remembers to decide that.
#include "engines/known_live_fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tarvio {
namespace {

// A segment named "s<number>" with sequence <number>; "s<number>@<start>" is the range of file
// "s<number>" from <start> on (100 bytes), without a sequence.
FragmentRef segment(const QString &name) {
    // The sequence is set only in the branch without an "@", so the byte-range cases give the
    // class nothing but address and range to go by.
    FragmentRef fragment;
    // With no "@" in the name, indexOf gives -1, and left(-1) returns the whole string, so "s7"
    // becomes the address ending in "s7". "s9@100" is cut to "s9", which makes the ranges of one
    // file share one address.
    const qsizetype at = name.indexOf(QLatin1Char('@'));
    fragment.url = QStringLiteral("https://cdn.example/live/") + name.left(at);
    if (at >= 0) {
        const qint64 start = name.mid(at + 1).toLongLong();
        fragment.byteRange = std::make_pair(start, start + 100);
    } else {
        fragment.sequence = name.mid(1).toLongLong();
    }
    return fragment;
}

// Order and duplicates are kept, because the cases depend on both: one of them lists "s1" twice in
// a single refresh.
QList<FragmentRef> segments(const QStringList &names) {
    QList<FragmentRef> list;
    for (const QString &name : names)
        list.append(segment(name));
    return list;
}

// Turns fragments back into the notation of segment(), so that a failed comparison prints names.
// The name comes from the last part of the address, not from the sequence.
QStringList namesOf(const QList<FragmentRef> &fragments) {
    QStringList names;
    for (const FragmentRef &fragment : fragments) {
        QString name = fragment.url.section(QLatin1Char('/'), -1);
        if (fragment.byteRange)
            name += QLatin1Char('@') + QString::number(fragment.byteRange->first);
        names.append(name);
    }
    return names;
}

TEST(KnownLiveFragments, EachRefreshYieldsWhatWasNotTakenBefore) {
    struct Refresh {
        QStringList listed;
        QStringList fresh;
        // New segments held back by the limit. With a limit of 2 and "s0" known, a list of "s0" to
        // "s6" has six new ones: two are taken and 4 are deferred.
        qsizetype deferred = 0;
    };
    const struct {
        const char *name;
        QStringList planned;
        std::vector<Refresh> refreshes;
        // Larger than any list in the table, so only the case that sets its own limit defers
        // anything.
        qsizetype limit = 100;
        // The bound is inclusive. With 5 here and "s3", "s4" planned, a list of "s2" to "s6" loses
        // "s2" and "s5" by sequence and the planned two as known, which leaves "s6".
        std::optional<qint64> recordedUpTo;
    } cases[] = {
        {"a window sliding by one and by two",
         {"s0", "s1", "s2"},
         {{{"s1", "s2", "s3"}, {"s3"}}, {{"s3", "s4", "s5"}, {"s4", "s5"}}, {{"s3", "s4", "s5"}, {}}}},
        {"an older copy of the list, answered once between newer ones",
         {"s0", "s1", "s2"},
         {{{"s1", "s2", "s3"}, {"s3"}}, {{"s0", "s1", "s2"}, {}}, {{"s2", "s3", "s4"}, {"s4"}}}},
        {"a stream whose numbering starts again: known by address, not by number",
         {"s5", "s6"},
         {{{"s6", "s7"}, {"s7"}}, {{"s0", "s1"}, {"s0", "s1"}}}},
        {"a window that jumped past everything known", {"s0", "s1"}, {{{"s10", "s11"}, {"s10", "s11"}}}},
        {"a segment listed twice in one refresh is new once", {"s0"}, {{{"s0", "s1", "s1", "s2"}, {"s1", "s2"}}}},
        {"byte ranges of one file are segments of their own",
         {"s9@0"},
         {{{"s9@0", "s9@100", "s9@200"}, {"s9@100", "s9@200"}}, {{"s9@100", "s9@200", "s9@300"}, {"s9@300"}}}},
        {"an empty answer is no window: what was known stays known",
         {"s0", "s1"},
         {{{}, {}}, {{}, {}}, {{}, {}}, {{"s0", "s1", "s2"}, {"s2"}}}},
        {"over the limit: the first ones, the rest at the next refreshes while listed",
         {"s0"},
         {{{"s0", "s1", "s2", "s3", "s4", "s5", "s6"}, {"s1", "s2"}, 4},
          {{"s2", "s3", "s4", "s5", "s6", "s7"}, {"s3", "s4"}, 3},
          {{"s5", "s6", "s7"}, {"s5", "s6"}, 1},
          {{"s7", "s8"}, {"s7", "s8"}, 0}},
         2},
        {"a resumed recording: what the earlier run appended is skipped by sequence at the first refresh only",
         {"s3", "s4"},
         {{{"s2", "s3", "s4", "s5", "s6"}, {"s6"}}, {{"s0", "s1", "s7"}, {"s0", "s1", "s7"}}},
         100,
         5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One object serves all the refreshes of a case, since each expected result depends on
        // what the earlier ones left behind.
        KnownLiveFragments known(segments(c.planned));
        std::optional<qint64> recordedUpTo = c.recordedUpTo;
        int round = 0;
        for (const Refresh &refresh : c.refreshes) {
            SCOPED_TRACE(++round);
            const auto admitted = known.admit(segments(refresh.listed), c.limit, recordedUpTo);
            // Later refreshes must go without the bound: in the resumed case the second one lists
            // "s0" and "s1", both below 5, and expects them as new.
            recordedUpTo.reset();
            EXPECT_EQ(namesOf(admitted.fresh), refresh.fresh);
            EXPECT_EQ(admitted.deferred, refresh.deferred);
        }
    }
}

// However long the recording, what is remembered is two windows at most, and every segment after
// the plan's window is taken once.
TEST(KnownLiveFragments, WhatIsRememberedFollowsTheWindowNotTheRecording) {
    constexpr int kWindow = 50;
    constexpr int kStep = 3;
    // The window that starts at first holds kWindow consecutive segments, so neighbouring
    // refreshes share 47 of their 50.
    const auto window = [](int first) {
        QList<FragmentRef> list;
        for (int i = first; i < first + kWindow; ++i)
            list.append(segment(QStringLiteral("s%1").arg(i)));
        return list;
    };
    KnownLiveFragments known(window(0));
    // Starts from the size after the plan, so the peak covers that state too.
    qsizetype most = known.size();
    int taken = 0;
    int first = 0;
    for (int refresh = 0; refresh < 10'000; ++refresh) {
        first += kStep;
        taken += int(known.admit(window(first), 100).fresh.size());
        most = std::max(most, known.size());
    }
    // Each step brings 3 new segments, for example "s50" to "s52" at the first one, so 10,000
    // refreshes must yield 30,000. A segment forgotten too early would be taken again and raise
    // the count; a missed one would lower it.
    EXPECT_EQ(taken, first);
    EXPECT_LE(most, 2 * kWindow);
}

} // namespace
} // namespace tarvio
