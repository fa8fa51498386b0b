/*
 * Turns the metadata of a direct HTTP file into JSON and back, and words the errors of a failed
 * probe. Reading passes the members through one JsonObjectReader that gathers failures, so its
 * verdict is asked once, after the last member, and a half-filled struct does not leave the
 * function. The text variants wrap the object variants and so share their field names and checks.
 */
#include "sites/direct_http_file_metadata.h"

#include "storage/json_object_reader.h"

namespace tarvio {

QJsonObject toJson(const DirectHTTPFileMetadata &metadata) {
    QJsonObject json{
        {QStringLiteral("originalURL"), metadata.originalURL},
        {QStringLiteral("finalURL"), metadata.finalURL},
        {QStringLiteral("suggestedFileName"), metadata.suggestedFileName},
        {QStringLiteral("fileExtension"), metadata.fileExtension},
        {QStringLiteral("acceptsRanges"), metadata.acceptsRanges},
        {QStringLiteral("statusCode"), metadata.statusCode},
        {QStringLiteral("sourceHost"), metadata.sourceHost},
        {QStringLiteral("responseHeaders"), toJson(metadata.responseHeaders)},
    };
    if (metadata.mimeType)
        json.insert(QStringLiteral("mimeType"), *metadata.mimeType);
    // JSON numbers are stored here as double, which holds whole numbers exactly up to 2^53, about
    // 9 petabytes.
    if (metadata.contentLength)
        json.insert(QStringLiteral("contentLength"), double(*metadata.contentLength));
    return json;
}

std::optional<DirectHTTPFileMetadata> directHTTPFileMetadataFromJson(const QJsonObject &json) {
    JsonObjectReader reader(json);
    DirectHTTPFileMetadata metadata;
    metadata.originalURL = reader.requiredString(QStringLiteral("originalURL"));
    metadata.finalURL = reader.requiredString(QStringLiteral("finalURL"));
    metadata.suggestedFileName = reader.requiredString(QStringLiteral("suggestedFileName"));
    metadata.fileExtension = reader.requiredString(QStringLiteral("fileExtension"));
    metadata.mimeType = reader.optionalString(QStringLiteral("mimeType"));
    metadata.contentLength = reader.optionalInt64(QStringLiteral("contentLength"));
    metadata.acceptsRanges = reader.requiredBool(QStringLiteral("acceptsRanges"));
    metadata.statusCode = reader.requiredInt(QStringLiteral("statusCode"));
    metadata.sourceHost = reader.requiredString(QStringLiteral("sourceHost"));
    // The map is read below with an optional getter, so its absence has to be turned into a
    // failure here; the empty map given there merely lets the assignment go through.
    if (reader.isAbsent(QStringLiteral("responseHeaders")))
        reader.fail();
    metadata.responseHeaders = reader.optionalStringMap(QStringLiteral("responseHeaders")).value_or(QMap<QString, QString>{});
    // A negative length can be a well-formed integer, so it needs its own test beside the reader's
    // verdict.
    if (!reader.ok() || (metadata.contentLength && *metadata.contentLength < 0))
        return std::nullopt;
    return metadata;
}

QString toJsonText(const DirectHTTPFileMetadata &metadata) { return compactJsonText(toJson(metadata)); }

std::optional<DirectHTTPFileMetadata> directHTTPFileMetadataFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &directHTTPFileMetadataFromJson);
}

QString DirectHTTPFileError::description() const {
    switch (kind) {
    case Kind::serverRejected:
        return QStringLiteral("Direct HTTP server rejected request with status %1").arg(statusCode);
    case Kind::requestFailed:
        return text;
    case Kind::invalidURL:
        return QStringLiteral("Invalid direct HTTP URL");
    case Kind::noHTTPResponse:
        return QStringLiteral("Direct HTTP request did not return an HTTP response");
    }
    // Reached when kind holds none of the enumerators. Without a default label, compilers can warn
    // about a Kind added later.
    return {};
}

} // namespace tarvio
