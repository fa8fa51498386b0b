/*
 * Decodes and builds the JSON text kept in a task row's `extra_json` column. Each reader of that
 * column parses the text anew and looks at one member, so a bad member leaves the others readable,
 * while text that does not parse makes them all come back empty. Two of the builders return the
 * text of a whole object, and torrentFileTargetsJson() returns only the value of one member. A
 * torrent's chosen indices are written by indexRangesText() and read back by
 * indexesFromRangesText().
 */
#include "storage/download_task_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace tarvio {
namespace {
const char *const kTorrentFileIndicesKey = "torrentFileIndices";
const char *const kReplacedFileKey = "replaces";
} // namespace

DownloadState DownloadTaskRecord::downloadState() const { return downloadStateFromStatus(status); }

std::optional<QList<int>> DownloadTaskRecord::torrentFileSelection() const {
    if (!extraJson)
        return std::nullopt;
    // No parse check is needed: text that is not JSON gives a null document, whose object is
    // empty, so the lookup finds an undefined value and the method ends with nothing.
    const QJsonDocument document = QJsonDocument::fromJson(extraJson->toUtf8());
    const QJsonValue value = document.object().value(QLatin1String(kTorrentFileIndicesKey));
    if (value.isString())
        return indexesFromRangesText(value.toString());
    if (!value.isArray())
        return std::nullopt;
    QList<int> indices;
    for (const QJsonValue &entry : value.toArray()) {
        // aria2's indices start at 1; anything else means the text is not ours.
        const double number = entry.toDouble(-1);
        if (!entry.isDouble() || number < 1 || number != double(int(number)))
            return std::nullopt;
        indices.append(int(number));
    }
    // An empty array counts as no choice, like a missing member, and not as a choice of no files.
    if (indices.isEmpty())
        return std::nullopt;
    return indices;
}

QMap<int, QString> DownloadTaskRecord::torrentFileTargets() const {
    QMap<int, QString> targets;
    if (!extraJson)
        return targets;
    const QJsonObject object =
        QJsonDocument::fromJson(extraJson->toUtf8()).object().value(QLatin1String(kTorrentFileTargetsKey)).toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        bool isNumber = false;
        const int index = it.key().toInt(&isNumber);
        const QString path = it.value().toString();
        // A bad entry is skipped alone, whereas one bad entry in torrentFileSelection() rejects
        // the list. A value that is not a string became an empty path above and fails the slash
        // test.
        if (isNumber && index >= 1 && path.startsWith(QLatin1Char('/')))
            targets.insert(index, path);
    }
    return targets;
}

std::optional<TaskFailureReason> DownloadTaskRecord::failureReason() const {
    if (!extraJson)
        return std::nullopt;
    const QJsonValue value = QJsonDocument::fromJson(extraJson->toUtf8()).object().value(QLatin1String(kFailureReasonExtraKey));
    return value.isObject() ? taskFailureReasonFromJson(value.toObject()) : std::nullopt;
}

std::optional<ReplacedFile> DownloadTaskRecord::replacedFile() const {
    if (!extraJson)
        return std::nullopt;
    const QJsonObject object =
        QJsonDocument::fromJson(extraJson->toUtf8()).object().value(QLatin1String(kReplacedFileKey)).toObject();
    const QJsonValue path = object.value(QLatin1String("path"));
    const QJsonValue size = object.value(QLatin1String("size"));
    const QJsonValue modified = object.value(QLatin1String("modified"));
    // A missing or non-object member gave an empty object, so its three undefined values are
    // turned away here too.
    if (!path.isString() || path.toString().isEmpty() || !size.isDouble() || !modified.isDouble())
        return std::nullopt;
    return ReplacedFile{path.toString(), qint64(size.toDouble()), qint64(modified.toDouble())};
}

std::optional<QString> DownloadTaskRecord::downloadFolder() const {
    if (!extraJson)
        return std::nullopt;
    const QJsonValue value = QJsonDocument::fromJson(extraJson->toUtf8()).object().value(QLatin1String(kDownloadFolderExtraKey));
    if (!value.isString() || !value.toString().startsWith(QLatin1Char('/')))
        return std::nullopt;
    return value.toString();
}

QString newTaskExtraJson(const QString &downloadFolder, const std::optional<ReplacedFile> &replaced) {
    QJsonObject object{{QLatin1String(kDownloadFolderExtraKey), downloadFolder}};
    if (replaced) {
        // JSON numbers are doubles, exact for whole numbers up to 2^53 (about 9.0e15), far above
        // present-day millisecond times of about 1.7e12.
        const QJsonObject file{{QLatin1String("path"), replaced->path},
                               {QLatin1String("size"), double(replaced->size)},
                               {QLatin1String("modified"), double(replaced->modifiedMsecs)}};
        object.insert(QLatin1String(kReplacedFileKey), file);
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The text holds this one member only, so storing it as it is drops whatever else the column held.
// An empty list writes an empty text, which reads back as no choice.
QString torrentFileSelectionExtraJson(const QList<int> &indices) {
    const QJsonObject object{{QLatin1String(kTorrentFileIndicesKey), indexRangesText(indices)}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject torrentFileTargetsJson(const QMap<int, QString> &targets) {
    QJsonObject object;
    for (auto it = targets.cbegin(); it != targets.cend(); ++it)
        object.insert(QString::number(it.key()), it.value());
    return object;
}

QString indexRangesText(const QList<int> &indexes) {
    QStringList runs;
    // The step is at the bottom, past the run just written: 1, 2, 3, 7 gives "1-3" with `at`
    // moving to 3, then "7". Nothing is sorted, so 3, 1, 2 gives "3,1-2".
    for (qsizetype at = 0; at < indexes.size();) {
        qsizetype end = at;
        while (end + 1 < indexes.size() && indexes[end + 1] == indexes[end] + 1)
            ++end;
        runs.append(end == at ? QString::number(indexes[at])
                              : QStringLiteral("%1-%2").arg(indexes[at]).arg(indexes[end]));
        at = end + 1;
    }
    return runs.join(QLatin1Char(','));
}

std::optional<QList<int>> indexesFromRangesText(const QString &text) {
    if (text.isEmpty())
        return std::nullopt;
    // Gives 0 for a bad number, which no valid index can equal. Empty digits fail too, so "1,,2"
    // and "-3" are rejected.
    const auto number = [](QStringView digits) -> int {
        bool ok = false;
        const int value = digits.toInt(&ok);
        // Digits only: no sign, no blanks.
        const bool plain = std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
        return ok && plain && value >= 1 ? value : 0;
    };
    QList<int> indexes;
    for (const QStringView run : QStringView(text).split(QLatin1Char(','))) {
        // Only the first dash splits: "1-2-3" leaves "2-3" on the right, which is not all digits.
        const qsizetype dash = run.indexOf(QLatin1Char('-'));
        const int from = number(dash < 0 ? run : run.left(dash));
        const int to = dash < 0 ? from : number(run.mid(dash + 1));
        // A bad right side is 0 and so below `from`, as in "5-x". The count is checked before the
        // run is added, so a huge range is refused without filling memory.
        if (from == 0 || to < from || indexes.size() + (qsizetype(to) - from + 1) > kMaxRangeIndexes)
            return std::nullopt;
        for (int index = from; index <= to; ++index)
            indexes.append(index);
    }
    return indexes;
}

} // namespace tarvio
