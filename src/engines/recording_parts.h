#pragma once

#include "engines/external_download_error.h"

#include <QString>
#include <QStringList>

#include <expected>

namespace tarvio {

namespace platform {
class CancellationToken;
} // namespace platform

// The files of one recording that was stopped and started again. The first run records into
// the output path itself; a later start never overwrites what is there: it records into a part
// of its own beside it, "<output file name>.part<N>.<extension>" (N counting from 2, so the
// extension still tells ffmpeg the container), and when a run completes, the output and its
// parts are joined into the output by stream copy. Nothing recorded is lost on the way: the
// parts are removed only once the joined file has replaced the output, and a failed join leaves
// every file as it was, so that a later run adds another part and joins them all.
//
// All of it reads and writes the file system of the output's folder; none of it may run while a
// tool still writes one of the files.
class RecordingParts {
public:
    // `muxer`: the ffmpeg muxer the recording is written with ("flv", "mpegts", "matroska"),
    // which the joined file keeps; empty: the one ffmpeg picks by the output's extension.
    explicit RecordingParts(QString outputPath, QString muxer = {});

    [[nodiscard]] const QString &outputPath() const { return m_outputPath; }
    // The parts beside the output, in recording order (by their number).
    [[nodiscard]] QStringList existingParts() const;
    // Where the next run records: the output while nothing was recorded yet (no part, and the
    // output missing or empty), otherwise the part after the last one.
    [[nodiscard]] QString nextRecordingPath() const;
    // The bytes recorded so far: the output and every part.
    [[nodiscard]] qint64 recordedBytes() const;
    // The path of part `number` (2 and up).
    [[nodiscard]] QString partPath(int number) const;

    // Joins the output (when it holds anything) and the non-empty parts, in order, into the
    // output with `ffmpeg` (the concat demuxer, every stream copied), then removes the parts.
    // Nothing to do with no part. On failure (ffmpeg failed or was stopped by `cancel`, or the
    // joined file could not be moved into place) every file stays as it was and the error
    // carries ffmpeg's status and the end of its error output.
    [[nodiscard]] std::expected<void, ExternalDownloadError> join(const QString &ffmpeg,
                                                                  const platform::CancellationToken *cancel) const;

    // The arguments after the ffmpeg executable that join the files listed in `listPath` (an
    // ffconcat list) into `joinedPath`, written with `muxer` when one is given.
    [[nodiscard]] static QStringList joinArguments(const QString &listPath, const QString &joinedPath,
                                                   const QString &muxer = {});
    // The ffconcat list naming `files` (absolute paths) in order.
    [[nodiscard]] static QByteArray concatList(const QStringList &files);

private:
    // "<file name>.<tag>" plus the output's extension, beside the output.
    [[nodiscard]] QString siblingPath(const QString &tag) const;

    QString m_outputPath;
    QString m_muxer;
};

} // namespace tarvio
