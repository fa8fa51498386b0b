#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>
#include <variant>

namespace tarvio {

// What the direct-file probe learnt from one response head: shown by the file preview, turned
// into a task by the task planner and stored with the task as JSON.
struct DirectHTTPFileMetadata {
    // The URL text exactly as given to the probe.
    QString originalURL;
    // The URL of the response that was used, after redirects.
    QString finalURL;
    // Sanitised; never empty.
    QString suggestedFileName;
    // Lower case, without the dot; never empty ("bin" at worst).
    QString fileExtension;
    // The Content-Type up to its first ";", as sent.
    std::optional<QString> mimeType;
    // The whole file's size; never negative.
    std::optional<qint64> contentLength;
    bool acceptsRanges = false;
    int statusCode = 0;
    // Host of the final URL; "" when it has none.
    QString sourceHost;
    // Content-Type, Content-Length, Content-Range, Content-Disposition, Accept-Ranges, ETag and
    // Last-Modified when present, under these spellings.
    QMap<QString, QString> responseHeaders;
    friend bool operator==(const DirectHTTPFileMetadata &, const DirectHTTPFileMetadata &) = default;
};

// The ten members under the field names; "mimeType" and "contentLength" only when present.
QJsonObject toJson(const DirectHTTPFileMetadata &metadata);
// Nothing when one of the eight other members is missing, null or of the wrong type, when an
// optional member holds the wrong type, or when "contentLength" is negative.
std::optional<DirectHTTPFileMetadata> directHTTPFileMetadataFromJson(const QJsonObject &json);
QString toJsonText(const DirectHTTPFileMetadata &metadata);
std::optional<DirectHTTPFileMetadata> directHTTPFileMetadataFromJsonText(const std::optional<QString> &text);

// The probe's answer: a downloadable file, or not a file (a web page, an API answer), with the
// reason.
struct DirectHTTPFileDetectionResult {
    struct Downloadable {
        DirectHTTPFileMetadata metadata;
        friend bool operator==(const Downloadable &, const Downloadable &) = default;
    };
    struct NotAFile {
        QString reason;
        friend bool operator==(const NotAFile &, const NotAFile &) = default;
    };

    std::variant<Downloadable, NotAFile> value;

    [[nodiscard]] static DirectHTTPFileDetectionResult downloadable(DirectHTTPFileMetadata metadata) {
        return {Downloadable{std::move(metadata)}};
    }
    [[nodiscard]] static DirectHTTPFileDetectionResult notAFile(QString reason) {
        return {NotAFile{std::move(reason)}};
    }
    // The metadata of a downloadable result; null otherwise.
    [[nodiscard]] const DirectHTTPFileMetadata *metadata() const {
        const auto *downloadable = std::get_if<Downloadable>(&value);
        return downloadable ? &downloadable->metadata : nullptr;
    }
    friend bool operator==(const DirectHTTPFileDetectionResult &, const DirectHTTPFileDetectionResult &) = default;
};

// Why a probe failed. The texts are fixed English.
struct DirectHTTPFileError {
    enum class Kind { serverRejected, requestFailed, invalidURL, noHTTPResponse };
    Kind kind = Kind::invalidURL;
    int statusCode = 0;  // serverRejected
    QString text;        // requestFailed: the HTTP client's description

    [[nodiscard]] static DirectHTTPFileError serverRejected(int status) { return {Kind::serverRejected, status, {}}; }
    [[nodiscard]] static DirectHTTPFileError requestFailed(QString text) {
        return {Kind::requestFailed, 0, std::move(text)};
    }
    [[nodiscard]] static DirectHTTPFileError invalidURL() { return {Kind::invalidURL, 0, {}}; }
    [[nodiscard]] static DirectHTTPFileError noHTTPResponse() { return {Kind::noHTTPResponse, 0, {}}; }

    // "Direct HTTP server rejected request with status <n>", the client's text, "Invalid direct
    // HTTP URL", "Direct HTTP request did not return an HTTP response".
    [[nodiscard]] QString description() const;
    friend bool operator==(const DirectHTTPFileError &, const DirectHTTPFileError &) = default;
};

} // namespace tarvio
