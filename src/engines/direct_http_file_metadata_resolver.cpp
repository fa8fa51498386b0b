/*
 * Finds out from response heads whether a URL leads to a downloadable file, and collects its name,
 * type, size and range support. resolve() checks the URL on the caller's thread and hands the rest
 * to a pool thread, where probe() sends a HEAD and, if that settles nothing, a ranged GET.
 * Whichever head is used goes through the same detectionResult(), so the two paths differ in how
 * they get an answer and not in how they judge it. The functions that read a head are static and
 * share no state.
 */
#include "engines/direct_http_file_metadata_resolver.h"

#include "sites/direct_http_file_rules.h"
#include "engines/download_request_headers.h"
#include "platform/dispatch.h"
#include "platform/log.h"

#include <QStringList>

namespace tarvio {

namespace {

// The request both probes start from: the URL, the User-Agent, the time limit and the proxy.
platform::HttpRequest baseRequest(const std::optional<ProxyConfig> &proxy, const QUrl &url,
                                  std::chrono::milliseconds timeout) {
    platform::HttpRequest request;
    request.url = url;
    request.headers.append({QByteArrayLiteral("User-Agent"), DownloadRequestHeaders::defaultUserAgent().toUtf8()});
    const int limit = int(timeout.count());
    request.connectTimeoutMs = limit;
    request.idleTimeoutMs = limit;
    request.totalTimeoutMs = limit;
    if (proxy)
        proxy->apply(request);
    return request;
}

// Brings the HEAD's result into the form that the GET's hook receives, so that one set of checks
// serves both.
platform::HttpResponseHead headOf(const platform::HttpResult &result) {
    return {result.status, result.effectiveUrl, result.headers};
}

// A decimal number with an optional sign and nothing else; negative sizes are no sizes.
std::optional<qint64> parseLength(const QString &text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // toLongLong() skips white space around a number, so both ends are checked here: "1024" gives
    // 1024, while " 1024", "12a", "-5" and a number too large for qint64 give nothing. An empty
    // text is turned down before at(0) and back() could be reached.
    if (!ok || value < 0 || text.isEmpty() || text.at(0).isSpace() || text.back().isSpace())
        return std::nullopt;
    return value;
}

} // namespace

// A null session is replaced by a new client, so m_session is never null and the work item can
// dereference it without a check.
DirectHTTPFileMetadataResolver::DirectHTTPFileMetadataResolver(std::optional<ProxyConfig> proxy,
                                                               std::shared_ptr<platform::HttpClient> session,
                                                               std::chrono::milliseconds timeout)
    : m_proxy(std::move(proxy)), m_session(session ? std::move(session) : std::make_shared<platform::HttpClient>()),
      m_timeout(timeout) {}

QString DirectHTTPFileMetadataResolver::notAFileReason() {
    return QStringLiteral("Response is not a direct downloadable file");
}

void DirectHTTPFileMetadataResolver::resolve(const QString &urlString, Completion completion) const {
    // Tolerant parsing mends small slips such as a bare space. The text as it was given travels on
    // beside the parsed URL and ends up as originalURL in the metadata.
    const QUrl url(urlString, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty()) {
        completion(std::unexpected(DirectHTTPFileError::invalidURL()));
        return;
    }
    // The work item owns the client and the completion until it has answered. The proxy's
    // password may come from the keychain: it is read there, not on the caller's thread.
    platform::dispatchGlobal([session = m_session, proxy = m_proxy, timeout = m_timeout, url, urlString,
                              completion = std::move(completion)] {
        // The work item uses copies of the members and static functions, not the resolver itself,
        // so the resolver may be destroyed before the answer comes.
        completion(probe(*session, baseRequest(proxy, url, timeout), urlString));
    });
}

DirectHTTPFileMetadataResolver::Result DirectHTTPFileMetadataResolver::probe(platform::HttpClient &session,
                                                                             const platform::HttpRequest &base,
                                                                             const QString &originalURL) {
    platform::HttpRequest headRequest = base;
    headRequest.method = QByteArrayLiteral("HEAD");
    const platform::HttpResult head = session.perform(headRequest);
    // A result that is ok() but has status 0 fits neither branch and goes on to the GET without a
    // log line.
    if (head.ok() && head.status > 0) {
        const platform::HttpResponseHead response = headOf(head);
        if (canUseHEADResponse(response))
            return detectionResult(originalURL, response);
        // Only "not there" is final. Any other refusal may be of HEAD alone (a link signed for
        // GET answers HEAD with 403): the ranged GET asks again.
        if (head.status == 404 || head.status == 410)
            return std::unexpected(DirectHTTPFileError::serverRejected(head.status));
    } else if (!head.ok()) {
        // A URL may carry a user name and password; the log never does.
        platform::logLine(QStringLiteral("[DirectHTTP] HEAD failed url=%1 error=%2")
                              .arg(base.url.toString(QUrl::RemoveUserInfo), head.errorText));
    }
    // From here the GET alone decides. Nothing of the HEAD's answer is passed on, and its error
    // text reaches only the log.
    return resolveWithRangeGET(session, base, originalURL);
}

DirectHTTPFileMetadataResolver::Result
DirectHTTPFileMetadataResolver::resolveWithRangeGET(platform::HttpClient &session,
                                                    const platform::HttpRequest &base, const QString &originalURL) {
    platform::HttpRequest request = base;
    request.method = QByteArrayLiteral("GET");
    // A server that serves ranges answers with a header such as "Content-Range: bytes 0-0/5000".
    // contentLength() takes the 5000 from it, whereas Content-Length would count just the one byte
    // sent.
    request.headers.append({QByteArrayLiteral("Range"), QByteArrayLiteral("bytes=0-0")});
    // The head is all we want; a server that ignores the range must not stream the whole file.
    std::optional<platform::HttpResponseHead> received;
    platform::HttpHooks hooks;
    hooks.onResponseHead = [&received](const platform::HttpResponseHead &head) {
        received = head;
        return false;
    };
    const platform::HttpResult result = session.perform(request, hooks);
    // The hook ends the transfer on purpose, so `result` may report a failure although a head
    // arrived. `received` is therefore tested first, and `result` matters only when there is no
    // head.
    if (!received) {
        if (!result.ok())
            return std::unexpected(DirectHTTPFileError::requestFailed(result.errorText));
        return std::unexpected(DirectHTTPFileError::noHTTPResponse());
    }
    // Unlike for the HEAD, every 4xx and 5xx is final here, since no further request follows.
    if (received->status >= 400 && received->status <= 599)
        return std::unexpected(DirectHTTPFileError::serverRejected(received->status));
    return detectionResult(originalURL, *received);
}

bool DirectHTTPFileMetadataResolver::canUseHEADResponse(const platform::HttpResponseHead &response) {
    if (response.status < 200 || response.status > 399)
        return false;
    return header(QStringLiteral("Content-Type"), response) ||
           header(QStringLiteral("Content-Disposition"), response) ||
           header(QStringLiteral("Content-Length"), response);
}

DirectHTTPFileDetectionResult DirectHTTPFileMetadataResolver::detectionResult(const QString &originalURL,
                                                                              const platform::HttpResponseHead &response) {
    const QUrl finalURL = response.url.isEmpty() ? QUrl(originalURL, QUrl::TolerantMode) : response.url;
    // The order matters: the extension is worked out from the suggested name, and the verdict
    // below needs the extension.
    const QString suggested = DirectHTTPFileNameResolver::suggestedFileName(response, finalURL);
    const std::optional<QString> contentType = header(QStringLiteral("Content-Type"), response);
    const QString extension = DirectHTTPFileTypeDetector::fileExtension(suggested, contentType, finalURL);
    if (!DirectHTTPFileTypeDetector::isDownloadable(response, extension, contentType))
        return DirectHTTPFileDetectionResult::notAFile(notAFileReason());

    DirectHTTPFileMetadata metadata;
    metadata.originalURL = originalURL;
    // Kept percent-encoded, because the task planner uses this text as the URL to download from.
    metadata.finalURL = finalURL.toString(QUrl::FullyEncoded);
    metadata.suggestedFileName = suggested;
    metadata.fileExtension = extension;
    if (contentType) {
        // "text/html; charset=utf-8" gives "text/html". An empty value, or one of semicolons only,
        // has no pieces and sets no type.
        const QStringList pieces = contentType->split(QLatin1Char(';'), Qt::SkipEmptyParts);
        if (!pieces.isEmpty())
            metadata.mimeType = pieces.first();
    }
    metadata.contentLength = contentLength(response);
    metadata.acceptsRanges = acceptsRanges(response);
    metadata.statusCode = response.status;
    metadata.sourceHost = finalURL.host();
    metadata.responseHeaders = safeHeaders(response);
    return DirectHTTPFileDetectionResult::downloadable(std::move(metadata));
}

std::optional<qint64> DirectHTTPFileMetadataResolver::contentLength(const platform::HttpResponseHead &response) {
    if (const auto range = header(QStringLiteral("Content-Range"), response)) {
        // "bytes 0-0/5000" splits into "bytes 0-0" and "5000", and the last piece is the total.
        // Once a piece other than "*" stands there it decides: if it is not a number the result is
        // nothing, and Content-Length is not consulted.
        const QStringList pieces = range->split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!pieces.isEmpty() && pieces.last() != QLatin1String("*"))
            return parseLength(pieces.last());
    }
    if (const auto length = header(QStringLiteral("Content-Length"), response))
        return parseLength(*length);
    return std::nullopt;
}

bool DirectHTTPFileMetadataResolver::acceptsRanges(const platform::HttpResponseHead &response) {
    if (const auto accept = header(QStringLiteral("Accept-Ranges"), response);
        accept && accept->toLower().contains(QLatin1String("bytes")))
        return true;
    // A Content-Range in the answer shows that the server honoured a range, even if it sent no
    // Accept-Ranges or one without "bytes".
    const auto range = header(QStringLiteral("Content-Range"), response);
    return range && range->toLower().startsWith(QLatin1String("bytes"));
}

QMap<QString, QString> DirectHTTPFileMetadataResolver::safeHeaders(const platform::HttpResponseHead &response) {
    // This lists what to keep, not what to drop, so a header not named here, such as Set-Cookie,
    // stays out of the metadata.
    static const char *const kKept[] = {"Content-Type",  "Content-Length", "Content-Range", "Content-Disposition",
                                        "Accept-Ranges", "ETag",           "Last-Modified"};
    QMap<QString, QString> kept;
    for (const char *name : kKept) {
        const QString spelling = QString::fromLatin1(name);
        if (const auto value = header(spelling, response))
            kept.insert(spelling, *value);
    }
    return kept;
}

} // namespace tarvio
