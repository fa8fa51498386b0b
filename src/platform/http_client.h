#pragma once

#include "platform/cancellation_token.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tarvio::platform {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

// The first value of `name` in `headers`, compared without regard to letter case.
std::optional<QByteArray> headerValue(const HttpHeaders &headers, QByteArrayView name);
// Replaces every header named `name` (any letter case) by one with `value`.
void setHeader(HttpHeaders &headers, const QByteArray &name, const QByteArray &value);
void removeHeader(HttpHeaders &headers, QByteArrayView name);

// Whether two URLs share their origin: scheme and host (letter case ignored) and port (the
// scheme's default port when none is given).
[[nodiscard]] bool sameOrigin(const QUrl &a, const QUrl &b);

struct HttpProxy {
    enum class Kind { None, Http, Socks5 };
    Kind kind = Kind::None;
    QString host;
    int port = 0;
    QString user;      // used when not empty
    QString password;  // never logged
    friend bool operator==(const HttpProxy &, const HttpProxy &) = default;
};

// One request. Headers are sent in order, exactly as given; nothing is added apart from what
// HTTP itself needs (Host, Content-Length). No cookies are kept or sent automatically, and no
// Accept-Encoding goes out unless given here (the body is then passed on as it arrives,
// undecoded). HTTP/2 is used when a TLS server offers it; HTTP/3 never.
struct HttpRequest {
    QUrl url;
    QByteArray method = "GET";
    HttpHeaders headers;
    QByteArray body;
    int connectTimeoutMs = 30'000;
    // Fails with IdleTimeout when no byte arrives for this long once the connection is up (time
    // spent inside HttpHooks::onData does not count); 0: none.
    int idleTimeoutMs = 60'000;
    int totalTimeoutMs = 0;       // fails with TotalTimeout after this long in all, redirects
                                  // included; 0: none
    HttpProxy proxy;              // Kind::None: direct, whatever the environment says
    bool followRedirects = true;  // by hand, one hop at a time through HttpHooks::onRedirect
    int maxRedirects = 20;
    int receiveBufferBytes = 512 * 1024;
};

struct HttpResponseHead {
    int status = 0;
    QUrl url;  // the URL that answered
    HttpHeaders headers;
    [[nodiscard]] std::optional<QByteArray> header(QByteArrayView name) const {
        return headerValue(headers, name);
    }
    // Content-Length, or -1 when absent or unreadable.
    [[nodiscard]] qint64 contentLength() const;
};

struct HttpHooks {
    // Called for each redirect before it is followed. `next` comes prefilled: the Location
    // resolved against the answering URL, the method (GET after a 303, or after a 301/302 to a
    // POST) and the headers of the request that was redirected. The hook may rebuild `next`
    // (headers above all: a Cookie for another host must go) and returns false to stop; the
    // redirect response then is the final response. Without a hook, redirects are followed with
    // the Cookie, Authorization and Proxy-Authorization headers dropped whenever the origin
    // (scheme, host or port) changes; once dropped they stay dropped for the rest of the chain.
    // Any other header goes on to every hop: a caller whose headers hold anything secret installs
    // a hook. A redirect to anything but http(s) ends the request with InvalidRequest.
    std::function<bool(const HttpResponseHead &redirect, HttpRequest &next)> onRedirect;
    // Called once with the head of the final response (after redirects). Returning false refuses
    // the body: the transfer ends at once with HttpError::Refused.
    std::function<bool(const HttpResponseHead &head)> onResponseHead;
    // Body bytes as they arrive, on the calling thread. Returning false ends the transfer with
    // HttpError::Aborted. May sleep (rate limiting); the idle timeout does not count that time.
    // Without this hook the body is collected into HttpResult::body.
    std::function<bool(const char *data, qint64 size)> onData;
    // Called on the calling thread whenever the transfer waits for the network, at least every
    // few tens of milliseconds while it waits: for work that must not wait for more bytes.
    std::function<void()> onIdle;
};

enum class HttpError {
    None,
    Cancelled,         // the cancellation token was cancelled
    Refused,           // onResponseHead returned false
    Aborted,           // onData returned false
    IdleTimeout,
    TotalTimeout,
    ConnectFailed,     // includes a proxy that cannot be reached
    ResolveFailed,
    TlsFailed,
    TooManyRedirects,
    InvalidRequest,    // a URL that is not http(s), or a bad proxy
    Transport,         // any other transfer failure (a connection dropped mid-body among them)
    HeadersTooLarge,   // a response head beyond kMaxResponseHeadBytes, or one header line
                       // beyond libcurl's own limit (100 KiB)
    BadResponse,       // an answer that breaks HTTP: a Content-Length that is no number, no
                       // status line at all
};

// The most bytes one response head (its status line and header lines, interim 1xx heads
// included) may take; a larger one ends the request with HeadersTooLarge, as browsers refuse
// such heads too.
inline constexpr qint64 kMaxResponseHeadBytes = 256 * 1024;

struct HttpResult {
    HttpError error = HttpError::None;
    QString errorText;       // for logs; empty when error is None
    int status = 0;          // of the last response; 0 when none arrived
    QUrl effectiveUrl;       // the URL of the last request made
    HttpHeaders headers;     // of the last response
    QByteArray body;         // only when no onData hook was given
    qint64 bytesReceived = 0;
    int redirectCount = 0;
    [[nodiscard]] bool ok() const { return error == HttpError::None; }
    [[nodiscard]] bool isSuccessStatus() const { return status >= 200 && status < 300; }
};

// Blocking HTTP(S) over libcurl. `perform` runs one request (with its redirects) on the calling
// thread and returns when it ends; it may be called from several threads at once. Connections
// are kept and reused between requests of one HttpClient object, so callers that want
// connection reuse share one object. Cancelling `cancel` from any thread ends a running
// `perform` promptly with HttpError::Cancelled (at once when it is cancelled already).
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    HttpResult perform(const HttpRequest &request, const HttpHooks &hooks = {},
                       const CancellationToken *cancel = nullptr);

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

QString describe(HttpError error);

} // namespace tarvio::platform
