#pragma once

#include "sites/direct_http_file_metadata.h"
#include "platform/http_client.h"
#include "storage/proxy_config.h"

#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

// Decides whether a URL names a plain downloadable file by looking at response heads only: one
// HEAD request and, when its answer does not settle the question (any refusal but 404 and 410 —
// a link signed for GET refuses HEAD with 403 —, a server error, a transport failure, or a
// success without any of Content-Type, Content-Disposition and Content-Length), one GET for the
// single byte "bytes=0-0" whose body is refused unread (its size comes from Content-Range). Both
// requests carry only the desktop browser User-Agent and the proxy of the given settings (none
// without them), follow redirects and give up after the time limit (12 s each by default).
// Holds no state besides the HTTP client, the proxy settings and the limit, so one resolver may
// run several probes, also at once.
class DirectHTTPFileMetadataResolver {
public:
    using Result = std::expected<DirectHTTPFileDetectionResult, DirectHTTPFileError>;
    using Completion = std::function<void(const Result &result)>;

    static constexpr std::chrono::milliseconds kTimeout{12'000};

    // Without proxy settings the requests go direct; without a client the resolver makes its own.
    // `timeout` bounds the connection, each silence and the whole of each of the two requests.
    explicit DirectHTTPFileMetadataResolver(std::optional<ProxyConfig> proxy,
                                            std::shared_ptr<platform::HttpClient> session = nullptr,
                                            std::chrono::milliseconds timeout = kTimeout);

    // Calls `completion` exactly once. A text that is no http(s) URL with a host fails with
    // invalidURL at once, on the calling thread, before resolve returns, and nothing is sent.
    // Everything else is answered later on a worker thread of the global pool (never the main
    // thread): a downloadable or notAFile result, serverRejected for a 404 or 410 answer to the
    // HEAD or a 4xx/5xx answer to the GET, requestFailed when the GET cannot be made
    // (the host refuses, does not resolve or does not answer in time: no answer at all).
    void resolve(const QString &urlString, Completion completion) const;

    // The reason of every notAFile result: "Response is not a direct downloadable file".
    [[nodiscard]] static QString notAFileReason();

    // A 2xx/3xx answer with Content-Type, Content-Disposition or Content-Length (even empty).
    [[nodiscard]] static bool canUseHEADResponse(const platform::HttpResponseHead &response);
    // Applies the name and type rules to one response head. `response.url` is the final URL;
    // when it is empty `originalURL` stands in.
    [[nodiscard]] static DirectHTTPFileDetectionResult detectionResult(const QString &originalURL,
                                                                       const platform::HttpResponseHead &response);
    // The total after the "/" of Content-Range; when there is none or it is "*", Content-Length.
    // Nothing for a value that is not a whole number, and for a negative one.
    [[nodiscard]] static std::optional<qint64> contentLength(const platform::HttpResponseHead &response);
    // "bytes" in Accept-Ranges, or a Content-Range that starts with "bytes" (any letter case).
    [[nodiscard]] static bool acceptsRanges(const platform::HttpResponseHead &response);
    // The kept headers under their usual spellings; no others.
    [[nodiscard]] static QMap<QString, QString> safeHeaders(const platform::HttpResponseHead &response);

private:
    static Result probe(platform::HttpClient &session, const platform::HttpRequest &base, const QString &originalURL);
    static Result resolveWithRangeGET(platform::HttpClient &session, const platform::HttpRequest &base,
                                      const QString &originalURL);

    std::optional<ProxyConfig> m_proxy;
    std::shared_ptr<platform::HttpClient> m_session;
    std::chrono::milliseconds m_timeout;
};

} // namespace tarvio
