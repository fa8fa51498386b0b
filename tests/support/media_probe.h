#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace tarvio::test {

// What the system's ffprobe says of a media file: its duration in seconds, the kinds of its
// streams ("audio", "video", "subtitle" ...), sorted, and the duration of the first stream of
// each kind that states one. Zero and empty when ffprobe cannot read it.
struct MediaProbe {
    double duration = 0;
    // The container as ffprobe names it ("flv", "matroska,webm", "mpegts").
    QString formatName;
    QStringList streams;
    QMap<QString, double> streamDurations;
};

MediaProbe probe(const QString &path);

// The file's SHA-256 as lower-case hex, the way the task store keeps it; empty when the file
// cannot be read.
QString sha256Of(const QString &path);

} // namespace tarvio::test
