#pragma once

#include <QString>
#include <QStringList>

namespace tarvio::test {

// What the system's ffprobe says of a media file: its duration in seconds and the kinds of its
// streams ("audio", "video", "subtitle" ...), sorted. Zero and empty when ffprobe cannot read it.
struct MediaProbe {
    double duration = 0;
    QStringList streams;
};

MediaProbe probe(const QString &path);

// The file's SHA-256 as lower-case hex, the way the task store keeps it; empty when the file
// cannot be read.
QString sha256Of(const QString &path);

} // namespace tarvio::test
