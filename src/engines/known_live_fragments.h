#pragma once

#include "engines/fragment_plan.h"

#include <QList>
#include <QSet>
#include <QtGlobal>

#include <optional>

namespace tarvio {

// What a live recording remembers of the segments its playlist or manifest listed, so that a
// refresh yields only the segments it has not taken yet. A segment that has left a live window does
// not come back, so only the segments of the last two refreshes are remembered (the one before the
// last for a server that answers once with an older copy of its list): what is kept follows the
// length of the window, never the length of the recording. Two entries are the same segment when
// URL and byte range agree (the ranges of one file are different segments); each is kept as a
// 128-bit digest of that identity, whatever the length of its URL. One per stream of a run, used by
// its execution thread only.
class KnownLiveFragments {
public:
    // Remembers the plan's own fragments as taken.
    explicit KnownLiveFragments(const QList<FragmentRef> &planned);

    struct Admitted {
        // The new entries, in list order.
        QList<FragmentRef> fresh;
        // New entries left for a later refresh because `limit` was reached.
        qsizetype deferred = 0;
    };

    // The entries of one refresh that were neither taken before nor recorded already (a segment
    // whose `sequence` is at or before `recordedUpTo`), in list order and at most `limit` of them
    // (at least 1); an entry listed twice is new once. What they and the entries already known are
    // is remembered from now on; the entries past `limit` are not, so that the next refresh offers
    // them again while its window still lists them. A refresh that lists nothing changes nothing:
    // an empty answer is no window.
    [[nodiscard]] Admitted admit(const QList<FragmentRef> &entries, qsizetype limit,
                                 std::optional<qint64> recordedUpTo = std::nullopt);

    // How many segments are remembered now.
    [[nodiscard]] qsizetype size() const;

    // 128 bits of the SHA-256 of a segment's identity.
    struct Digest {
        quint64 high = 0;
        quint64 low = 0;
        friend bool operator==(const Digest &, const Digest &) = default;
        friend size_t qHash(const Digest &digest, size_t seed = 0) noexcept { return qHash(digest.low, seed); }
    };
    [[nodiscard]] static Digest digestOf(const FragmentRef &fragment);

private:
    [[nodiscard]] bool knows(const Digest &digest) const;

    // The segments of the last refresh that were known or taken, and those of the one before.
    QSet<Digest> m_latest;
    QSet<Digest> m_previous;
};

} // namespace tarvio
