#pragma once

#include "platform/http_client.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace tarvio {

// The value of the first header of `response` named `name` (letter case ignored), as text:
// UTF-8 when the bytes are valid UTF-8, Latin-1 otherwise (servers send raw bytes in
// Content-Disposition now and then). Nothing when there is no such header.
[[nodiscard]] std::optional<QString> header(const QString &name, const platform::HttpResponseHead &response);

// Strict percent-decoding: nothing when a "%" is not followed by two hexadecimal digits or the
// decoded bytes are not valid UTF-8. Text without escapes comes back unchanged.
[[nodiscard]] std::optional<QString> percentDecoded(const QString &text);

// The extension of a file name or path: the text after the last dot of its last path component,
// provided that dot is not the component's first character; empty otherwise.
[[nodiscard]] QString pathExtension(const QString &path);

// The last component of a URL's path, percent-decoded once (kept encoded when decoding fails).
// A trailing slash is ignored ("/a/b/" gives "b"); the root path alone gives "/", no path "".
[[nodiscard]] QString decodedLastPathComponent(const QUrl &url);

// The file-name rules of a direct download: which name a response head suggests, and how any
// text becomes a name that stays inside the download folder. Pure functions; any thread.
namespace DirectHTTPFileNameResolver {

// The longest name the sanitiser gives, in UTF-8 bytes. Below the file system's 255, so that
// suffixes added later (".part", ".en.srt", a temporary ".tmp") still fit.
inline constexpr int kMaxFileNameBytes = 200;

// The name from a usable Content-Disposition, else the final URL's last path component
// (percent-decoded), else "download"; always sanitised, never empty.
[[nodiscard]] QString suggestedFileName(const platform::HttpResponseHead &response, const QUrl &finalURL);

// Makes any text usable as one file name inside a folder: trims white space; replaces / \ : * ?
// " < > | and every control, format, private-use, surrogate or unassigned character (NUL
// included) with "_"; trims dots and spaces from both ends (so no "..", no hidden file); cuts
// the name to kMaxFileNameBytes, keeping a short extension; gives "download" when nothing is
// left. The result never contains a path separator and is never "." or "..".
[[nodiscard]] QString sanitizeFileName(const QString &name);

// The file name a Content-Disposition value names, unsanitised: a "filename*=" parameter
// (RFC 5987: charset'language'value, percent-encoded; UTF-8 and ISO-8859-1 are decoded, a value
// that does not decode is kept as sent) wins over "filename=" wherever it stands. Parameters are
// split at ";" outside double quotes. The empty text when "filename*=" holds no name; nothing
// without either parameter.
[[nodiscard]] std::optional<QString> fileName(const QString &contentDisposition);

} // namespace DirectHTTPFileNameResolver

// The file-type rules of a direct download: which extension a file gets and whether a response
// head looks like a downloadable file at all. Pure functions; any thread.
namespace DirectHTTPFileTypeDetector {

// The 33 lower-case extensions that make a response downloadable by themselves.
[[nodiscard]] const QSet<QString> &downloadableExtensions();

// The first non-empty of: the file name's extension, the final URL's path extension, the
// MIME type's extension, "bin". Lower-case; characters that cannot stand in a file name are
// replaced with "_".
[[nodiscard]] QString fileExtension(const QString &fileName, const std::optional<QString> &mimeType,
                                    const QUrl &finalURL);

// Attachment or filename= in Content-Disposition: yes. Then HTML, JSON or plain text: no. Then
// a known extension: yes. Then video/, audio/, image/ and a list of archive, installer and
// binary types: yes; anything else (no type included): no.
[[nodiscard]] bool isDownloadable(const platform::HttpResponseHead &response, const QString &fileExtension,
                                  const std::optional<QString> &mimeType);

// The extension of a few well-known MIME types (parameters ignored, letter case ignored);
// nothing for any other type.
[[nodiscard]] std::optional<QString> extensionForMimeType(const std::optional<QString> &mimeType);

} // namespace DirectHTTPFileTypeDetector

} // namespace tarvio
