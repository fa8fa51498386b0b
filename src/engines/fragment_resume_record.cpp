/*
 * Writes and reads the JSON record of a fragment download's progress, and works out from that
 * record and the partial file's size where the next run starts. Decoding gives up on a bad field
 * that the resume position depends on, but merely drops an unreadable `partSize` or
 * `liveSequence`. Both decision functions first rule out an empty file, then find a list position
 * and leave the byte count to keepVouchedBytes. No file is touched here: the decision only says
 * how many bytes to keep and whether to cut.
 */
#include "engines/fragment_resume_record.h"

#include "storage/json_object_reader.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace tarvio {
namespace {

// The range is checked in 64 bits before narrowing, so 2147483648 is refused instead of wrapping
// to a negative int.
std::optional<int> wholeInt(const QJsonValue &value, qint64 minimum) {
    const auto number = jsonInteger(value);
    if (!number || *number < minimum || *number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*number);
}

// A restart from 0 of a partial file of `onDisk` bytes, for the reason `warning`.
FragmentResumeDecision restartFrom0(qint64 onDisk, QString warning) {
    // `index` and `resumeLength` keep their default of 0; an empty or absent file has nothing to
    // cut, so `truncate` stays false for it.
    FragmentResumeDecision decision;
    decision.truncate = onDisk > 0;
    decision.warning = std::move(warning);
    return decision;
}

// Keeps the bytes of a partial file of `onDisk` bytes that a record's "part_size" vouches for in
// `decision` (all of them without one); a restart when the file holds fewer.
FragmentResumeDecision keepVouchedBytes(FragmentResumeDecision decision, qint64 onDisk, std::optional<qint64> partSize) {
    decision.resumeLength = onDisk;
    if (!partSize)
        return decision;
    // With 1000 bytes recorded, a file of 900 restarts and loses the index already set in
    // `decision`; a file of 1200 keeps 1000 and is cut; one of exactly 1000 goes on without a
    // warning.
    if (onDisk < *partSize)
        return restartFrom0(
            onDisk, QStringLiteral("⚠️ .part 只有 %1 字节，少于 .ytdl 记录的 %2 字节，从头开始").arg(onDisk).arg(*partSize));
    if (onDisk > *partSize) {
        decision.resumeLength = *partSize;
        decision.truncate = true;
        decision.warning =
            QStringLiteral("⚠️ .part 有 %1 字节，超出 .ytdl 记录的 %2 字节，截掉多余部分").arg(onDisk).arg(*partSize);
    }
    return decision;
}

} // namespace

QByteArray encodeFragmentResumeRecord(const FragmentResumeRecord &record) {
    QJsonObject current{{QStringLiteral("index"), record.index}};
    // Stored as a double, which is exact for whole numbers up to 2^53.
    if (record.partSize)
        current.insert(QStringLiteral("part_size"), double(*record.partSize));
    if (record.liveSequence)
        current.insert(QStringLiteral("live_sequence"), QString::number(*record.liveSequence));
    QJsonObject downloader{{QStringLiteral("current_fragment"), current}};
    if (record.fragmentCount)
        downloader.insert(QStringLiteral("fragment_count"), *record.fragmentCount);
    return QJsonDocument(QJsonObject{{QStringLiteral("downloader"), downloader}}).toJson(QJsonDocument::Compact);
}

std::optional<FragmentResumeRecord> decodeFragmentResumeRecord(const QByteArray &data) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue downloaderValue = document.object().value(QStringLiteral("downloader"));
    if (!downloaderValue.isObject())
        return std::nullopt;
    const QJsonObject downloader = downloaderValue.toObject();
    const QJsonValue currentValue = downloader.value(QStringLiteral("current_fragment"));
    if (!currentValue.isObject())
        return std::nullopt;
    const QJsonObject current = currentValue.toObject();

    FragmentResumeRecord record;
    const auto index = wholeInt(current.value(QStringLiteral("index")), 0);
    if (!index)
        return std::nullopt;
    record.index = *index;

    const QJsonValue count = downloader.value(QStringLiteral("fragment_count"));
    if (!count.isUndefined() && !count.isNull()) {
        // Negative counts decode too; decideFragmentResume then turns them down because they
        // differ from the plan's count. An unreadable count must fail the record, since an absent
        // one would skip that comparison.
        record.fragmentCount = wholeInt(count, std::numeric_limits<int>::min());
        if (!record.fragmentCount)
            return std::nullopt;
    }
    const QJsonValue extra = downloader.value(QStringLiteral("extra_state"));
    if (!extra.isUndefined() && !extra.isNull()) {
        record.extraState = jsonStringMap(extra);
        if (!record.extraState)
            return std::nullopt;
    }
    if (const auto size = jsonInteger(current.value(QStringLiteral("part_size"))); size && *size >= 0)
        record.partSize = *size;
    // Text: a time in timescale units may need all 64 bits, more than a JSON number keeps.
    if (const QJsonValue live = current.value(QStringLiteral("live_sequence")); live.isString()) {
        bool ok = false;
        const qint64 sequence = live.toString().toLongLong(&ok);
        if (ok)
            record.liveSequence = sequence;
    }
    return record;
}

FragmentResumeDecision decideFragmentResume(const std::optional<FragmentResumeRecord> &record,
                                            std::optional<qint64> partSize, int fragmentCount,
                                            const std::function<std::optional<qint64>(int)> &mostBytesBefore) {
    const qint64 onDisk = std::max<qint64>(partSize.value_or(0), 0);
    // Index 0 means no fragment was completed, so bytes on disk belong to an unfinished first
    // fragment and are dropped just as they are without a record.
    if (!record || record->index <= 0) {
        if (onDisk > 0)
            return restartFrom0(onDisk, QStringLiteral("⚠️ 没有可用的 .ytdl，丢弃 .part 中的 %1 字节，从头开始").arg(onDisk));
        return {};
    }
    if (onDisk == 0)
        return restartFrom0(onDisk, QStringLiteral("⚠️ .ytdl 说 frag=%1 但 .part 为空，从头开始").arg(record->index));
    // An index equal to the plan's count passes: 10 of 10 means everything is fetched, and the
    // decision points one past the last position. 11 of 10 restarts, as does a recorded count of
    // 12 against a plan of 10.
    if (record->index > fragmentCount || (record->fragmentCount && *record->fragmentCount != fragmentCount))
        return restartFrom0(onDisk, QStringLiteral("⚠️ .ytdl (frag=%1/%2) 与计划的 %3 个片段不符，从头开始")
                                        .arg(record->index)
                                        .arg(record->fragmentCount ? QString::number(*record->fragmentCount)
                                                                   : QStringLiteral("?"))
                                        .arg(fragmentCount));
    if (!record->partSize && mostBytesBefore) {
        // The record cannot say where its fragments end: a file longer than they can be has
        // something after them that nobody vouches for, and appending would keep it.
        if (const auto most = mostBytesBefore(record->index); most && onDisk > *most)
            return restartFrom0(onDisk, QStringLiteral("⚠️ .part 有 %1 字节，多于 %2 个片段最多的 %3 字节，从头开始")
                                            .arg(onDisk)
                                            .arg(record->index)
                                            .arg(*most));
    }
    FragmentResumeDecision decision;
    decision.index = record->index;
    return keepVouchedBytes(decision, onDisk, record->partSize);
}

// The record's `index` and `fragmentCount` are not compared with the plan, because a live window
// moves between runs; the position comes from `liveSequence` alone.
FragmentResumeDecision decideLiveResume(const FragmentResumeRecord &record, std::optional<qint64> partSize,
                                        const QList<FragmentRef> &fragments) {
    const qint64 onDisk = std::max<qint64>(partSize.value_or(0), 0);
    if (onDisk == 0)
        return restartFrom0(onDisk, QStringLiteral("⚠️ .ytdl 记录了直播片段但 .part 为空，从头开始"));
    FragmentResumeDecision decision;
    // Strictly greater, because the named segment is already in the file: after 105, a window of
    // 104, 105, 106 gives position 2. Entries without a sequence never match, so a leading initial
    // section is passed over. The search takes the first match, so it relies on the list being in
    // ascending order.
    const auto after = std::find_if(fragments.cbegin(), fragments.cend(), [&](const FragmentRef &fragment) {
        return fragment.sequence && record.liveSequence && *fragment.sequence > *record.liveSequence;
    });
    // With no match this is the list's size, one past the end. The cap keeps the narrowing to int
    // in range and leaves room to add 1.
    decision.index = int(std::min<qsizetype>(after - fragments.cbegin(), std::numeric_limits<int>::max() - 1));
    return keepVouchedBytes(decision, onDisk, record.partSize);
}

} // namespace tarvio
