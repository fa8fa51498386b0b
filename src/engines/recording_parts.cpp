/*
 * Keeps an interrupted recording as numbered files beside its output and merges them with ffmpeg.
 * No list of parts is held in memory: the folder is scanned anew on each request, so the file
 * names alone carry the state from one run to the next. The same scan decides where the next run
 * writes, how much is recorded and what join() merges. join() works in a temporary sibling file
 * and renames it over the output, so the output is not touched while ffmpeg runs.
 */
#include "engines/recording_parts.h"

#include "platform/cancellation_token.h"
#include "platform/child_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <map>

#include <cstdio>
#include <sys/stat.h>

namespace tarvio {
namespace {

constexpr qsizetype kErrorTailReported = 500;

// Gives -1 when stat fails, so a missing file differs from an empty one; callers compare with 0 or
// clamp, and both then count as nothing recorded.
qint64 sizeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_size);
}

// One line of an ffconcat list: the path in single quotes, a quote inside it written as '\''.
QByteArray quoted(const QString &path) {
    QByteArray bytes = path.toUtf8();
    bytes.replace("'", "'\\''");
    return "'" + bytes + "'";
}

} // namespace

RecordingParts::RecordingParts(QString outputPath, QString muxer)
    : m_outputPath(std::move(outputPath)), m_muxer(std::move(muxer)) {}

// With the output show.flv, the tag part2 gives show.flv.part2.flv; with an output named show it
// gives show.part2.
QString RecordingParts::siblingPath(const QString &tag) const {
    const QFileInfo info(m_outputPath);
    QString name = info.fileName() + QLatin1Char('.') + tag;
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    return info.dir().filePath(name);
}

QString RecordingParts::partPath(int number) const { return siblingPath(QStringLiteral("part%1").arg(number)); }

QStringList RecordingParts::existingParts() const {
    const QFileInfo info(m_outputPath);
    // The name is escaped because dots or brackets in it would otherwise act as pattern syntax. At
    // most six digits are accepted, so the number fits an int.
    QString pattern = QStringLiteral("^") + QRegularExpression::escape(info.fileName()) + QStringLiteral("\\.part(\\d{1,6})");
    if (!info.suffix().isEmpty())
        pattern += QStringLiteral("\\.") + QRegularExpression::escape(info.suffix());
    const QRegularExpression partName(pattern + QLatin1Char('$'));
    // Ordered by number, not by name: as text, part10 would sort before part2 and the recording
    // would be joined out of order.
    std::map<int, QString> numbered;
    const QStringList names = info.dir().entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const auto match = partName.match(name);
        if (!match.hasMatch())
            continue;
        const int number = match.captured(1).toInt();
        // The output itself is the first piece, so numbers below 2 are not parts. If two names
        // give the same number, such as part2 and part02, the first one listed is kept.
        if (number >= 2)
            numbered.emplace(number, info.dir().filePath(name));
    }
    QStringList parts;
    for (const auto &[number, path] : numbered)
        parts.append(path);
    return parts;
}

QString RecordingParts::nextRecordingPath() const {
    const QStringList parts = existingParts();
    if (parts.isEmpty())
        return sizeOf(m_outputPath) > 0 ? partPath(2) : m_outputPath;
    const QFileInfo last(parts.last());
    // "<name>.part<N>[.<ext>]": the number sits between the last ".part" and the extension.
    const QString tail = last.fileName().mid(QFileInfo(m_outputPath).fileName().size() + 5);
    // For the output show.flv and the last part show.flv.part3.flv, the tail is "3.flv", its first
    // section 3, and the next run gets part 4. Gaps in the numbering are not filled, which keeps
    // the order of recording.
    return partPath(tail.section(QLatin1Char('.'), 0, 0).toInt() + 1);
}

qint64 RecordingParts::recordedBytes() const {
    // Clamped, because the -1 of a missing file would otherwise lower the total.
    qint64 total = std::max<qint64>(sizeOf(m_outputPath), 0);
    for (const QString &part : existingParts())
        total += std::max<qint64>(sizeOf(part), 0);
    return total;
}

QStringList RecordingParts::joinArguments(const QString &listPath, const QString &joinedPath, const QString &muxer) {
    // "-safe 0" lets the concat demuxer accept absolute paths, "-map 0" takes all streams instead
    // of one of each type, and "-y" overwrites a joined file left by an earlier run.
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"),        QStringLiteral("-y"),       QStringLiteral("-f"),
                          QStringLiteral("concat"),       QStringLiteral("-safe"),    QStringLiteral("0"),
                          QStringLiteral("-i"),           listPath,                   QStringLiteral("-map"),
                          QStringLiteral("0"),            QStringLiteral("-c"),       QStringLiteral("copy")};
    // The working file of a recording has no extension for ffmpeg to pick its muxer by.
    if (!muxer.isEmpty())
        arguments << QStringLiteral("-f") << muxer;
    arguments << joinedPath;
    return arguments;
}

QByteArray RecordingParts::concatList(const QStringList &files) {
    QByteArray list = "ffconcat version 1.0\n";
    for (const QString &file : files)
        list += "file " + quoted(file) + '\n';
    return list;
}

std::expected<void, ExternalDownloadError> RecordingParts::join(const QString &ffmpeg,
                                                                const platform::CancellationToken *cancel) const {
    const QStringList parts = existingParts();
    if (parts.isEmpty())
        return {};
    QStringList files;
    if (sizeOf(m_outputPath) > 0)
        files.append(m_outputPath);
    for (const QString &part : parts) {
        // A run that ended before ffmpeg wrote anything leaves an empty part behind.
        if (sizeOf(part) > 0)
            files.append(part);
    }
    // Goes through all parts found at the start, the empty ones included, which are not in the
    // files to be joined.
    const auto removeParts = [&] {
        for (const QString &part : parts)
            QFile::remove(part);
    };
    // For example, an empty output with a filled part 2: the part is renamed over the output and
    // ffmpeg is not needed. If the output is the one filled file, it stays and only the empty
    // parts are removed.
    if (files.size() == 1) {
        // One file holds everything recorded: it becomes the output as it is.
        if (files.first() != m_outputPath &&
            std::rename(QFile::encodeName(files.first()).constData(), QFile::encodeName(m_outputPath).constData()) != 0)
            return std::unexpected(ExternalDownloadError::fileWriteFailed(m_outputPath));
        removeParts();
        return {};
    }
    if (files.isEmpty()) {
        removeParts();
        return {};
    }

    const QString listPath = siblingPath(QStringLiteral("parts.txt"));
    const QString joinedPath = siblingPath(QStringLiteral("joined"));
    const auto cleanUp = [&] {
        QFile::remove(listPath);
        QFile::remove(joinedPath);
    };
    {
        // The enclosing block closes the list before ffmpeg reads it. flush() is checked too,
        // since a buffered write can succeed and fail only when it reaches the disk.
        QFile list(listPath);
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(concatList(files)) < 0 || !list.flush()) {
            cleanUp();
            return std::unexpected(ExternalDownloadError::fileWriteFailed(listPath));
        }
    }

    platform::ChildProcess process(ffmpeg, joinArguments(listPath, joinedPath, m_muxer));
    process.setOutputToNull(platform::ChildProcess::Channel::Stdout);
    QString errorTail;
    process.setOutputToPipe(platform::ChildProcess::Channel::Stderr, /*capture=*/false);
    // Keeps a rolling tail of 2000 characters, so a long error output does not grow in memory; the
    // last 500 go into the error.
    process.onStderrLine = [&errorTail](const QString &line) {
        errorTail = (errorTail.isEmpty() ? line : errorTail + QLatin1Char('\n') + line).right(4 * kErrorTailReported);
    };
    if (auto started = process.start(); !started) {
        cleanUp();
        return std::unexpected(ExternalDownloadError::launchFailed(started.error()));
    }
    // Waits in steps of 250 ms so that a cancellation is noticed while ffmpeg runs.
    while (!process.waitForExit(std::chrono::milliseconds(250))) {
        if (cancel && cancel->isCancelled()) {
            // The second wait lets the killed process end before its status is read and its files
            // are removed.
            process.kill();
            (void)process.waitForExit();
            break;
        }
    }
    const platform::ProcessExitStatus status = process.exitStatus();
    // A successful exit with a missing or empty joined file counts as failure too: renaming an
    // empty one over the output and removing the parts would lose the recording.
    if (!status.succeeded() || sizeOf(joinedPath) <= 0) {
        cleanUp();
        const int exitStatus = status.kind == platform::ProcessExitStatus::Kind::Signaled ? status.signal : status.exitCode;
        return std::unexpected(ExternalDownloadError::processFailed(exitStatus, errorTail.right(kErrorTailReported)));
    }
    // The joined file replaces the output in one step; only then do the parts go.
    if (std::rename(QFile::encodeName(joinedPath).constData(), QFile::encodeName(m_outputPath).constData()) != 0) {
        cleanUp();
        return std::unexpected(ExternalDownloadError::fileWriteFailed(m_outputPath));
    }
    // The rename has already moved the joined file away, so only the list is left to remove here.
    QFile::remove(listPath);
    removeParts();
    return {};
}

} // namespace tarvio
