#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

namespace platform {
class ToolLocator;
}

// What ffmpeg reports about the streams of a media file before it processes it.
struct MediaStreamInfo {
    // The kind of each stream of the file, in stream order, lower case as ffmpeg names them:
    // "video" (cover pictures included), "audio", "subtitle", "data", "attachment".
    QStringList streamTypes;
    // The language of each stream, in the same order, as ffmpeg shows it ("eng"); empty for a
    // stream without one.
    QStringList streamLanguages;
    // The indexes (into streamTypes) of the cover pictures: video streams marked "(attached pic)".
    QList<qsizetype> attachedPictures;
    // The container's duration; nothing when ffmpeg gives none ("N/A").
    std::optional<double> durationSec;

    [[nodiscard]] qsizetype count(const QString &type) const { return streamTypes.count(type); }
    // A stream of that kind in that language is in the file.
    [[nodiscard]] bool has(const QString &type, const QString &language) const {
        for (qsizetype i = 0; i < streamTypes.size(); ++i) {
            if (streamTypes[i] == type && streamLanguages.value(i) == language)
                return true;
        }
        return false;
    }

    friend bool operator==(const MediaStreamInfo &, const MediaStreamInfo &) = default;
};

namespace DownloadPostprocessPipeline {

// Reads the description of the first input ("Input #0") from ffmpeg's error output: its
// "Duration: HH:MM:SS.ss" and each "Stream #0:N...: Kind:" line. Lines of other inputs and
// metadata values (printed indented after a key and a colon, so a tag cannot pose as a stream)
// are ignored. Nothing when the text holds no stream line of input 0.
std::optional<MediaStreamInfo> parseMediaStreamInfo(const QString &ffmpegErrorOutput);

// Runs "ffmpeg -hide_banner -i <file>" (which only probes) with the ffmpeg `tools` find and
// parses its output. Nothing when ffmpeg is missing or cannot read the file. Blocks while ffmpeg
// runs.
std::optional<MediaStreamInfo> probeMediaStreams(const platform::ToolLocator &tools, const QString &filePath);

} // namespace DownloadPostprocessPipeline
} // namespace tarvio
