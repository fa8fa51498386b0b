#pragma once

#include "sites/dash_fragment.h"
#include "sites/parse_runtime_metadata.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace tarvio {

// How a stream is fetched. The raw texts are what request profiles store in
// `streamingProtocolRaw`: "https" (one file), "m3u8_native" (HLS playlist, fragment by fragment)
// and "http_dash_segments" (DASH segments).
enum class StreamingProtocol { progressive, hlsManifest, dashSegments };

// Exact, case-sensitive match of the raw text; nothing for any other text. The JSON form is the
// raw text as a single string; any other JSON value gives nothing.
QString rawValue(StreamingProtocol value);
std::optional<StreamingProtocol> streamingProtocolFromRaw(const QString &raw);
std::optional<StreamingProtocol> streamingProtocolFromJson(const QJsonValue &json);
inline QJsonValue toJson(StreamingProtocol value) { return rawValue(value); }

// One downloadable stream of a parsed page, identified by `id` within the page.
struct VideoStreamFormat {
    QString id;
    // Written as a file extension ("mp4", "webm", "m4a" ...).
    QString container;
    QString mimeType;
    bool hasVideo = false;
    bool hasAudio = false;
    std::optional<int> width;
    std::optional<int> height;
    QString codec;
    // Total bits per second; 0 when unknown.
    int bitrate = 0;
    // Exact size in bytes.
    std::optional<qint64> contentLength;
    QString url;
    // Request headers the source requires for this stream.
    std::optional<QMap<QString, QString>> httpHeaders;
    std::optional<int> fps;
    // The audio track (language or dub) this stream belongs to.
    std::optional<QString> audioTrackId;
    std::optional<QString> audioTrackName;
    bool isDefault = false;
    // A dynamic-range-compressed audio variant.
    bool isDrc = false;
    std::optional<QString> hdrType;
    std::optional<QString> qualityNote;
    std::optional<QString> vcodec;
    std::optional<QString> acodec;
    // Audio and video bitrates as the source reports them, kilobits per second.
    std::optional<int> abr;
    std::optional<int> vbr;
    // Audio sampling rate, hertz.
    std::optional<int> asr;
    std::optional<int> audioChannels;
    std::optional<QString> language;
    std::optional<QString> formatNote;
    std::optional<QString> dynamicRange;
    bool hasDrm = false;
    // Estimated size in bytes.
    std::optional<qint64> filesizeApprox;
    std::optional<int> quality;
    std::optional<int> preference;
    std::optional<int> languagePreference;
    StreamingProtocol streamingProtocol = StreamingProtocol::progressive;
    // Tag of the manifest or scraper the format came from ("douyin-share" ...).
    std::optional<QString> manifestSource;
    std::optional<ParseRuntimeMetadata> runtimeMetadata;
    // The source's preference among equal formats; the extractor bridge writes -1 for none.
    int sourcePreference = 0;
    // In play order.
    std::optional<QList<DashFragment>> dashFragments;
    // What relative fragment paths are resolved against.
    std::optional<QString> dashFragmentBaseUrl;
    std::optional<QString> hlsMediaPlaylistUrl;
    // The DASH manifest the stream was listed from: a live one is fetched again when the download
    // starts, since only the manifest tells where its window stands.
    std::optional<QString> dashManifestUrl;
    friend bool operator==(const VideoStreamFormat &, const VideoStreamFormat &) = default;
};

} // namespace tarvio
