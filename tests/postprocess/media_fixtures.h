#pragma once

#include "postprocess/post_processor.h"
#include "support/log_capture.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

// Readable QString values in assertion messages (found through QString's own namespace).
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace tarvio {

// Readable step records in assertion messages.
inline void PrintTo(const PostProcessResult &result, std::ostream *os) {
    static const char *const kKinds[] = {"skipped", "failure", "cancelled", "success"};
    *os << '{' << result.step.toStdString() << ' ' << kKinds[static_cast<int>(result.kind)];
    if (!result.reason.isEmpty())
        *os << " (" << result.reason.toStdString() << ')';
    if (result.error)
        *os << " (" << result.error->description().toStdString() << ')';
    if (!result.output.isEmpty())
        *os << " -> " << result.output.toStdString();
    *os << '}';
}

namespace test {

// Tiny media files made by the real ffmpeg on first use and shared by the tests of one process:
//   "video.mp4"  H.264 video only      "audio.m4a"  AAC audio only
//   "video.webm" VP8 video only        "audio.webm" Opus audio only
//   "audio.wav"  PCM audio only        "av.mp4"     H.264 + AAC
//   "av.webm"    VP8 + Vorbis          "av.mkv"     H.264 + AAC
// Each is 2 s of a 160x120 test pattern and/or a sine tone. "keyframes.mp4" (H.264 + AAC) is
// 6 s long with a key frame every 0.5 s. "cover.jpg", "cover.png" and "cover.webp" are 64x64
// still images.
QString mediaFixture(const QString &name);
// A fresh copy of a fixture at `dir`/`fileName`; returns its path.
QString copyMediaFixture(const QString &name, const QString &dir, const QString &fileName);

// ffprobe -show_format -show_streams -show_chapters as JSON; an empty object when it fails.
QJsonObject probeMedia(const QString &path);
// "<codec_type>:<codec_name>" of every stream, in stream order ("video:h264", "audio:aac").
QStringList streamCodecs(const QJsonObject &probe);
// The container's global tag, case of the key ignored.
std::optional<QString> formatTag(const QJsonObject &probe, const QString &key);
// "format_name" of the container ("matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2").
QString formatName(const QJsonObject &probe);

// `result` as a chain records it for the step named `step`.
inline PostProcessResult stepRecord(const QString &step, PostProcessResult result) {
    result.step = step;
    return result;
}

} // namespace test
} // namespace tarvio
