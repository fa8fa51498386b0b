#include "engines/known_live_fragments.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>

namespace tarvio {

KnownLiveFragments::KnownLiveFragments(const QList<FragmentRef> &planned) {
    m_latest.reserve(planned.size());
    for (const FragmentRef &fragment : planned)
        m_latest.insert(digestOf(fragment));
}

KnownLiveFragments::Digest KnownLiveFragments::digestOf(const FragmentRef &fragment) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The URL's length first, so that no URL reads as another URL with a range; then its UTF-16 as
    // it is (no copy of a long URL is made to hash it), then the range when there is one.
    const qint64 length = fragment.url.size();
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(&length), sizeof(length)));
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(fragment.url.utf16()), length * 2));
    if (fragment.byteRange) {
        const qint64 range[] = {fragment.byteRange->first, fragment.byteRange->second};
        hash.addData(QByteArrayView(reinterpret_cast<const char *>(range), sizeof(range)));
    }
    const QByteArrayView result = hash.resultView();
    return {qFromBigEndian<quint64>(result.data()), qFromBigEndian<quint64>(result.data() + 8)};
}

bool KnownLiveFragments::knows(const Digest &digest) const {
    return m_latest.contains(digest) || m_previous.contains(digest);
}

KnownLiveFragments::Admitted KnownLiveFragments::admit(const QList<FragmentRef> &entries, qsizetype limit,
                                                       std::optional<qint64> recordedUpTo) {
    Admitted admitted;
    if (entries.isEmpty())
        return admitted;
    limit = std::max<qsizetype>(limit, 1);
    QSet<Digest> listed;
    listed.reserve(entries.size());
    QSet<Digest> left;
    for (const FragmentRef &entry : entries) {
        const Digest digest = digestOf(entry);
        const bool recorded = entry.sequence && recordedUpTo && *entry.sequence <= *recordedUpTo;
        if (recorded || knows(digest) || listed.contains(digest)) {
            listed.insert(digest);
        } else if (admitted.fresh.size() < limit) {
            admitted.fresh.append(entry);
            listed.insert(digest);
        } else {
            left.insert(digest);
        }
    }
    admitted.deferred = left.size();
    m_previous = std::move(m_latest);
    m_latest = std::move(listed);
    return admitted;
}

qsizetype KnownLiveFragments::size() const {
    // A segment in both refreshes is one segment; it is counted once.
    qsizetype both = 0;
    for (const Digest &digest : m_previous)
        both += m_latest.contains(digest) ? 1 : 0;
    return m_latest.size() + m_previous.size() - both;
}

} // namespace tarvio
