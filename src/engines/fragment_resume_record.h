#pragma once

#include "engines/fragment_plan.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace tarvio {

// The ".ytdl" sidecar of a fragment download, the JSON object
// {"downloader":{"current_fragment":{"index":N,"part_size":L,"live_sequence":"S"},"fragment_count":M}}:
// N fragments are in the ".part" file, which then held L bytes; a live recording has appended
// stream segments after the plan's N up to the one named S (FragmentRef::sequence).
// "part_size" and "live_sequence" are our additions (other readers ignore them); records written
// by others lack them, and so may "fragment_count".
struct FragmentResumeRecord {
    int index = 0;
    std::optional<int> fragmentCount;
    // Accepted when present; never written.
    std::optional<QMap<QString, QString>> extraState;
    std::optional<qint64> partSize;
    std::optional<qint64> liveSequence;
    friend bool operator==(const FragmentResumeRecord &, const FragmentResumeRecord &) = default;
};

// The compact JSON text, without "extra_state".
[[nodiscard]] QByteArray encodeFragmentResumeRecord(const FragmentResumeRecord &record);

// Nothing for text that is not a JSON object, lacks "downloader", "current_fragment" or "index",
// has an "index" that is no whole number from 0 to INT_MAX, a "fragment_count" that is no whole
// number, or an "extra_state" that is not an object of strings (null counts as absent). A
// "part_size" that is no whole number of 0 or more, or a "live_sequence" that is no whole
// number, is ignored.
[[nodiscard]] std::optional<FragmentResumeRecord> decodeFragmentResumeRecord(const QByteArray &data);

// How a run starts from the sidecar and the partial file.
struct FragmentResumeDecision {
    int index = 0;           // first list position to fetch
    qint64 resumeLength = 0;  // bytes of the partial file that are kept
    // Cut the partial file to `resumeLength` before appending (bytes after it are not covered
    // by the record, or the record cannot be used).
    bool truncate = false;
    QString warning;  // for the log; empty when the record was used as it stands
    friend bool operator==(const FragmentResumeDecision &, const FragmentResumeDecision &) = default;
};

// `partSize` is the size of the partial file (nothing when it does not exist), `fragmentCount`
// the number of fragments of the plan. Bytes are only kept when a record vouches for them: a
// record that says fragments are done while the file is empty, that names more fragments than
// the plan has or another fragment count, or that covers more bytes than the file holds
// restarts from 0; without a record the file starts empty; bytes beyond the record's
// "part_size" (a fragment written just before an interruption) are cut off. A record without
// "part_size" trusts the whole file unless the file is longer than its fragments can be:
// `mostBytesBefore(n)`, when given, is the most bytes the first n fragments of the plan can
// hold (nothing when unknown); a longer file holds bytes nobody vouches for and restarts from 0.
[[nodiscard]] FragmentResumeDecision
decideFragmentResume(const std::optional<FragmentResumeRecord> &record, std::optional<qint64> partSize,
                     int fragmentCount, const std::function<std::optional<qint64>(int)> &mostBytesBefore = {});

// How a live recording goes on from a sidecar that names the last stream segment in its partial
// file (`record.liveSequence`), whatever window of the stream `fragments` (the plan's) lists now:
// the first position to fetch is that of the first segment after the named one, or the plan's
// end when the window lists none after it (the live refresh then finds what follows). Initial
// sections before that position are in the file already. The bytes the record vouches for are
// kept as decideFragmentResume keeps them: an empty file, or one shorter than the record's
// "part_size", restarts from 0; bytes beyond it are cut off.
[[nodiscard]] FragmentResumeDecision decideLiveResume(const FragmentResumeRecord &record,
                                                      std::optional<qint64> partSize,
                                                      const QList<FragmentRef> &fragments);

} // namespace tarvio
