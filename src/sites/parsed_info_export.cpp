/*
 * Writes one parsed media page as a single compact JSON text. Small builders each make the JSON
 * value of a stream, a quality list, a subtitle list or an audio track, and toFullJson() hangs
 * them under one root object and serialises it. The formats are walked twice, first to be written
 * out and then to be indexed by id, because an audio track carries only a format id and needs that
 * index to find its container. Nothing in the input is changed, and no state outlives a call.
 */
#include "sites/parsed_info_export.h"

#include "sites/parsed_video_info.h"
#include "storage/json_object_reader.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace tarvio {

namespace {

// The test is for presence, not for the value, so a stored 0 is still written. The cast gives
// every T the one integer type that goes into the object; a T with a fraction would lose it here.
template <typename T>
void insertNumberIfPresent(QJsonObject &object, const QString &key, const std::optional<T> &value) {
    if (value)
        object.insert(key, qint64(*value));
}

// The members in the initialiser list are written even when empty or false, so a reader can count
// on their keys. Those added afterwards appear only when the stream has them.
QJsonObject formatObject(const VideoStreamFormat &format) {
    QJsonObject object{
        {QStringLiteral("id"), format.id},
        {QStringLiteral("container"), format.container},
        {QStringLiteral("mimeType"), format.mimeType},
        {QStringLiteral("codec"), format.codec},
        {QStringLiteral("url"), format.url},
        {QStringLiteral("hasVideo"), format.hasVideo},
        {QStringLiteral("hasAudio"), format.hasAudio},
        {QStringLiteral("isDefault"), format.isDefault},
        {QStringLiteral("isDrc"), format.isDrc},
        {QStringLiteral("bitrate"), format.bitrate},
        {QStringLiteral("streamingProtocol"), rawValue(format.streamingProtocol)},
    };
    insertNumberIfPresent(object, QStringLiteral("width"), format.width);
    insertNumberIfPresent(object, QStringLiteral("height"), format.height);
    insertNumberIfPresent(object, QStringLiteral("fps"), format.fps);
    insertNumberIfPresent(object, QStringLiteral("contentLength"), format.contentLength);
    insertIfPresent(object, QStringLiteral("audioTrackId"), format.audioTrackId);
    insertIfPresent(object, QStringLiteral("audioTrackName"), format.audioTrackName);
    insertIfPresent(object, QStringLiteral("hdrType"), format.hdrType);
    insertIfPresent(object, QStringLiteral("qualityNote"), format.qualityNote);
    insertIfPresent(object, QStringLiteral("manifestSource"), format.manifestSource);
    insertIfPresent(object, QStringLiteral("hlsMediaPlaylistUrl"), format.hlsMediaPlaylistUrl);
    insertIfPresent(object, QStringLiteral("dashFragmentBaseUrl"), format.dashFragmentBaseUrl);
    insertIfPresent(object, QStringLiteral("dashManifestUrl"), format.dashManifestUrl);
    // A present but empty fragment list gives a count of 0, which a reader can tell from the
    // missing key of a stream without such a list.
    if (format.dashFragments)
        object.insert(QStringLiteral("dashFragmentCount"), qint64(format.dashFragments->size()));
    return object;
}

QJsonObject qualityObject(const VideoQuality &quality) {
    QJsonObject object{
        {QStringLiteral("id"), quality.id},
        {QStringLiteral("label"), quality.label},
        {QStringLiteral("videoFormatId"), quality.videoFormatId},
        {QStringLiteral("height"), quality.height},
        {QStringLiteral("totalSize"), quality.totalSize},
    };
    insertIfPresent(object, QStringLiteral("audioFormatId"), quality.audioFormatId);
    return object;
}

// Serves both the flat list and the lists per container, so their elements share one layout. An
// empty list gives an empty array.
QJsonArray qualityArray(const QList<VideoQuality> &qualities) {
    QJsonArray array;
    for (const VideoQuality &quality : qualities)
        array.append(qualityObject(quality));
    return array;
}

QJsonArray subtitleArray(const QList<SubtitleTrack> &tracks) {
    QJsonArray array;
    for (const SubtitleTrack &track : tracks)
        array.append(toJson(track));
    return array;
}

// Leaves the container out: toFullJson() adds it to a copy where it is wanted.
QJsonObject audioTrackObject(const AudioTrackOption &option) {
    QJsonObject object{
        {QStringLiteral("id"), option.id},
        {QStringLiteral("trackId"), option.trackId},
        {QStringLiteral("trackName"), option.trackName},
        {QStringLiteral("formatId"), option.formatId},
        {QStringLiteral("codec"), option.codec},
        {QStringLiteral("isDefault"), option.isDefault},
        {QStringLiteral("isDrc"), option.isDrc},
        {QStringLiteral("bitrate"), option.bitrate},
    };
    insertNumberIfPresent(object, QStringLiteral("contentLength"), option.contentLength);
    return object;
}

// The parsed value of an embedded JSON text whose top level is an object or an array.
std::optional<QJsonValue> embeddedJson(const QString &text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A text that is broken anywhere is dropped as a whole; no partly parsed value is kept.
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (document.isObject())
        return QJsonValue(document.object());
    if (document.isArray())
        return QJsonValue(document.array());
    return std::nullopt;
}

} // namespace

std::optional<QString> toFullJson(const ParsedVideoInfo &info) {
    QJsonObject root{
        {QStringLiteral("videoId"), info.videoId},
        {QStringLiteral("title"), info.title},
        {QStringLiteral("author"), info.author},
        {QStringLiteral("duration"), info.duration},
        {QStringLiteral("siteName"), info.siteName},
        {QStringLiteral("pageUrl"), info.pageUrl},
    };
    insertIfPresent(root, QStringLiteral("thumbnailUrl"), info.thumbnailUrl);

    QJsonArray formats;
    for (const VideoStreamFormat &format : info.formats)
        formats.append(formatObject(format));
    root.insert(QStringLiteral("formats"), formats);

    root.insert(QStringLiteral("qualities"), qualityArray(info.qualities));
    QJsonObject qualitiesByContainer;
    // Each container name becomes a key, even when its list is empty.
    for (auto it = info.qualitiesByContainer.begin(); it != info.qualitiesByContainer.end(); ++it)
        qualitiesByContainer.insert(it.key(), qualityArray(it.value()));
    root.insert(QStringLiteral("qualitiesByContainer"), qualitiesByContainer);

    root.insert(QStringLiteral("subtitles"), subtitleArray(info.subtitles));
    root.insert(QStringLiteral("automaticCaptions"), subtitleArray(info.automaticCaptions));

    // Built once so that each audio track finds its container without scanning the formats;
    // the first format wins when an id occurs twice.
    QHash<QString, const VideoStreamFormat *> formatById;
    // The hash holds pointers into info.formats. That list is const here and outlives the hash, so
    // the pointers stay valid and no format is copied.
    formatById.reserve(info.formats.size());
    for (const VideoStreamFormat &format : info.formats) {
        // QHash::insert() replaces an existing entry, so this test is what keeps the first format
        // of a repeated id.
        if (!formatById.contains(format.id))
            formatById.insert(format.id, &format);
    }

    QJsonArray audioTracks;
    QJsonObject audioTracksByContainer;
    for (const AudioTrackOption &option : info.audioTracks) {
        // Null when the page has no format with this id; both uses below test for it.
        const VideoStreamFormat *format = formatById.value(option.formatId, nullptr);
        const QJsonObject object = audioTrackObject(option);

        // The flat list names the container inside each entry, while in the grouped form the
        // group's key already says it. Only this copy gets the extra member, and `object` goes
        // into the group as it is.
        QJsonObject listed = object;
        if (format)
            listed.insert(QStringLiteral("container"), format->container);
        audioTracks.append(listed);

        // Two tracks whose formats are in "m4a" and a third whose format id is not found give the
        // group "m4a" with two members and the group "unknown" with one.
        const QString group = format ? format->container : QStringLiteral("unknown");
        // value() returns a copy, so the extended array has to be inserted again to take effect.
        // For the first track of a group it is undefined and toArray() turns it into an empty
        // array.
        QJsonArray members = audioTracksByContainer.value(group).toArray();
        members.append(object);
        audioTracksByContainer.insert(group, members);
    }
    root.insert(QStringLiteral("audioTracks"), audioTracks);
    root.insert(QStringLiteral("audioTracksByContainer"), audioTracksByContainer);

    QJsonArray chapters;
    for (const VideoChapter &chapter : info.chapters)
        chapters.append(toJson(chapter));
    root.insert(QStringLiteral("chapters"), chapters);

    // Stored as a nested JSON value, not as a string holding JSON, so a reader needs no second
    // parse.
    if (info.normalizedExtractionJson) {
        if (const auto embedded = embeddedJson(*info.normalizedExtractionJson))
            root.insert(QStringLiteral("normalizedExtraction"), *embedded);
    }
    // Unlike the lists above, which are written even when empty, this key is missing when there
    // are no warnings.
    if (!info.warnings.isEmpty())
        root.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(info.warnings));

    // QJsonObject keeps its members sorted by key, so the compact text is already in key
    // order. A '/' can only occur inside a string of compact JSON, so escaping every one of
    // them keeps the text valid.
    QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (text.isEmpty())
        return std::nullopt;
    // The C++ literal is a backslash and a slash: "video/mp4" is written as "video\/mp4", which a
    // JSON parser reads back as the same string.
    text.replace("/", "\\/");
    return QString::fromUtf8(text);
}

} // namespace tarvio
