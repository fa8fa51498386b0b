/*
 * Converts a user's download request, the formats resolved for it and the chosen subtitle to JSON
 * and back. A resolved selection nests up to two format snapshots and a subtitle snapshot, and a
 * format snapshot nests a site context and a request profile. Writers leave out optional members
 * that are not set. Readers collect members through a JsonObjectReader and return nothing if it
 * reports a failure, so an error deep inside travels up and rejects the outermost record. Format
 * snapshots also accept an older layout with flat client keys, which is read but no longer
 * written.
 */
#include "storage/download_selection.h"

#include "storage/json_object_reader.h"

namespace tarvio {

QJsonObject toJson(const DownloadSubtitleSelectionSnapshot &snapshot) {
    QJsonObject object{
        {QStringLiteral("id"), snapshot.id},
        {QStringLiteral("languageKey"), snapshot.languageKey},
        {QStringLiteral("languageCode"), snapshot.languageCode},
    };
    insertIfPresent(object, QStringLiteral("categoryRaw"), snapshot.categoryRaw);
    insertIfPresent(object, QStringLiteral("preferredExt"), snapshot.preferredExt);
    // The stored key differs from the member name. The decoder reads the same "sourceClientId", so
    // renaming one side alone would silently lose the value, as the member is optional.
    insertIfPresent(object, QStringLiteral("sourceClientId"), snapshot.extractorSourceId);
    return object;
}

QJsonObject toJson(const DownloadResolvedFormatSnapshot &snapshot) {
    QJsonObject object{
        {QStringLiteral("formatId"), snapshot.formatId},
        {QStringLiteral("container"), snapshot.container},
        {QStringLiteral("codec"), snapshot.codec},
        {QStringLiteral("bitrate"), snapshot.bitrate},
        {QStringLiteral("hasVideo"), snapshot.hasVideo},
        {QStringLiteral("hasAudio"), snapshot.hasAudio},
        {QStringLiteral("streamingProtocolRaw"), snapshot.streamingProtocolRaw},
    };
    // An unknown length leaves the key out, which keeps it distinct from a known length of 0 when
    // read back.
    if (snapshot.contentLength)
        object.insert(QStringLiteral("contentLength"), *snapshot.contentLength);
    // The context is written as one nested object, never as flat keys, so a snapshot saved again
    // after an older one was read moves to the current layout.
    insertIfPresent(object, QStringLiteral("siteContext"), snapshot.siteContext);
    insertIfPresent(object, QStringLiteral("requestProfile"), snapshot.requestProfile);
    return object;
}

QJsonObject toJson(const DownloadSelectionRequest &request) {
    QJsonObject object{
        {QStringLiteral("container"), request.container},
        {QStringLiteral("qualityId"), request.qualityId},
        {QStringLiteral("outputFileName"), request.outputFileName},
    };
    insertIfPresent(object, QStringLiteral("subtitle"), request.subtitle);
    insertIfPresent(object, QStringLiteral("audioTrackId"), request.audioTrackId);
    insertIfPresent(object, QStringLiteral("qualityLabel"), request.qualityLabel);
    return object;
}

QJsonObject toJson(const DownloadResolvedSelection &selection) {
    QJsonObject object{
        {QStringLiteral("finalContainer"), selection.finalContainer},
        {QStringLiteral("finalFileName"), selection.finalFileName},
    };
    // Video and audio are independent: either may be left out, and the decoder accepts a selection
    // with neither.
    insertIfPresent(object, QStringLiteral("video"), selection.video);
    insertIfPresent(object, QStringLiteral("audio"), selection.audio);
    insertIfPresent(object, QStringLiteral("subtitle"), selection.subtitle);
    return object;
}

std::optional<DownloadSubtitleSelectionSnapshot> downloadSubtitleSelectionSnapshotFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadSubtitleSelectionSnapshot s;
    s.id = r.requiredString(QStringLiteral("id"));
    s.categoryRaw = r.optionalString(QStringLiteral("categoryRaw"));
    s.languageKey = r.requiredString(QStringLiteral("languageKey"));
    s.languageCode = r.requiredString(QStringLiteral("languageCode"));
    s.preferredExt = r.optionalString(QStringLiteral("preferredExt"));
    s.extractorSourceId = r.optionalString(QStringLiteral("sourceClientId"));
    if (!r.ok())
        return std::nullopt;
    return s;
}

// Decodes in two stages: first the members common to both layouts, then the site context from
// whichever layout the object uses.
std::optional<DownloadResolvedFormatSnapshot> downloadResolvedFormatSnapshotFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadResolvedFormatSnapshot s;
    s.formatId = r.requiredString(QStringLiteral("formatId"));
    s.container = r.requiredString(QStringLiteral("container"));
    s.codec = r.requiredString(QStringLiteral("codec"));
    s.bitrate = r.requiredInt(QStringLiteral("bitrate"));
    s.contentLength = r.optionalInt64(QStringLiteral("contentLength"));
    s.hasVideo = r.requiredBool(QStringLiteral("hasVideo"));
    s.hasAudio = r.requiredBool(QStringLiteral("hasAudio"));
    s.streamingProtocolRaw = r.requiredString(QStringLiteral("streamingProtocolRaw"));
    s.requestProfile = r.optionalRecord(QStringLiteral("requestProfile"), &downloadRequestProfileFromJson);
    // Checked before the site context is looked at, so a bad common member or request profile ends
    // decoding here.
    if (!r.ok())
        return std::nullopt;
    // A current snapshot saved without a context also takes this branch. It holds no flat client
    // keys, so the legacy decoder finds nothing and the context stays empty.
    if (r.isAbsent(QStringLiteral("siteContext"))) {
        // Snapshots written before site contexts kept the YouTube client data flat; only
        // YouTube ever stored them, so the site is taken as YouTube here.
        const auto legacy = decodeLegacySiteRequestContext(json, QStringLiteral("youtube"));
        // Only an error fails the snapshot; incomplete data does not. With "clientId" "web" and no
        // "clientVersion", the result is a valid "no context" and decoding goes on. With
        // "clientVersion" stored as the number 2, it is an error and the snapshot is rejected.
        if (!legacy)
            return std::nullopt;
        // This unwraps the expected value only; what is assigned is itself optional and may be
        // empty.
        s.siteContext = *legacy;
    } else {
        s.siteContext = r.optionalRecord(QStringLiteral("siteContext"), &siteRequestContextFromJson);
        // The earlier check ran before this member was read, so a malformed "siteContext" would go
        // unnoticed without a second one.
        if (!r.ok())
            return std::nullopt;
    }
    return s;
}

std::optional<DownloadSelectionRequest> downloadSelectionRequestFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadSelectionRequest q;
    q.container = r.requiredString(QStringLiteral("container"));
    q.qualityId = r.requiredString(QStringLiteral("qualityId"));
    // No subtitle is a valid request, but a subtitle object lacking, say, "languageKey" makes the
    // whole request undecodable.
    q.subtitle = r.optionalRecord(QStringLiteral("subtitle"), &downloadSubtitleSelectionSnapshotFromJson);
    q.audioTrackId = r.optionalString(QStringLiteral("audioTrackId"));
    q.outputFileName = r.requiredString(QStringLiteral("outputFileName"));
    q.qualityLabel = r.optionalString(QStringLiteral("qualityLabel"));
    if (!r.ok())
        return std::nullopt;
    return q;
}

std::optional<DownloadResolvedSelection> downloadResolvedSelectionFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    DownloadResolvedSelection s;
    // A stream that fails to decode is not treated as absent. If "video" has no "codec", the
    // selection is rejected even when "audio" is intact, so a caller never gets a selection that
    // has quietly lost its picture.
    s.video = r.optionalRecord(QStringLiteral("video"), &downloadResolvedFormatSnapshotFromJson);
    s.audio = r.optionalRecord(QStringLiteral("audio"), &downloadResolvedFormatSnapshotFromJson);
    s.subtitle = r.optionalRecord(QStringLiteral("subtitle"), &downloadSubtitleSelectionSnapshotFromJson);
    s.finalContainer = r.requiredString(QStringLiteral("finalContainer"));
    s.finalFileName = r.requiredString(QStringLiteral("finalFileName"));
    if (!r.ok())
        return std::nullopt;
    return s;
}

QString toJsonText(const DownloadSubtitleSelectionSnapshot &snapshot) { return compactJsonText(toJson(snapshot)); }
QString toJsonText(const DownloadResolvedFormatSnapshot &snapshot) { return compactJsonText(toJson(snapshot)); }
QString toJsonText(const DownloadSelectionRequest &request) { return compactJsonText(toJson(request)); }
QString toJsonText(const DownloadResolvedSelection &selection) { return compactJsonText(toJson(selection)); }

std::optional<DownloadSubtitleSelectionSnapshot>
downloadSubtitleSelectionSnapshotFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadSubtitleSelectionSnapshotFromJson);
}

std::optional<DownloadResolvedFormatSnapshot>
downloadResolvedFormatSnapshotFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadResolvedFormatSnapshotFromJson);
}

std::optional<DownloadSelectionRequest> downloadSelectionRequestFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadSelectionRequestFromJson);
}

// Goes through the same object decoder as nested data, so text and object input follow the same
// rules for required members and the older layout.
std::optional<DownloadResolvedSelection> downloadResolvedSelectionFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &downloadResolvedSelectionFromJson);
}

} // namespace tarvio
